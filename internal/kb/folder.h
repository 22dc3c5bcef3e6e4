// Changing the tree: folders are created, renamed and sent to the trash; any node moves to another
// folder or position. The operations take a query handle, so the HTTP handlers run them on the
// pool (each statement commits by itself) and the assistant inside its own transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/db.h"
#include "internal/httpx/request.h"
#include "internal/kb/request.h"
#include "internal/kb/rows.h"

namespace navoq::kb {

inline constexpr std::string_view kMsgFolderName = "文件夹名称必须在 1 到 200 个字符之间";
inline constexpr std::string_view kMsgRenameFolderOnly = "只能重命名文件夹";
inline constexpr std::string_view kMsgDeleteFolderOnly = "只能删除文件夹";
inline constexpr std::string_view kMsgMoveIntoSelf = "不能把文件夹移动到自身或子文件夹中";
inline constexpr std::string_view kMsgBadTargetIndex = "targetIndex 非法";
inline constexpr std::string_view kMsgFolderNotEmpty = "文件夹已有内容或不存在，不能撤销新建";
inline constexpr std::string_view kMsgTrashItemNotFound = "回收站中没有这一项";

struct TrashItemSummary {
  int64_t ID = 0;
  int64_t KnowledgeBaseID = 0;
  std::string Kind;  // "article" or "folder"
  std::string Title;
  std::string OriginalPath;
  int32_t ArticleCount = 0;
  int32_t NodeCount = 0;
};

// A folder at the end of its siblings. The name (used as given) must hold 1 to 200 code points,
// else 400 "文件夹名称必须在 1 到 200 个字符之间", checked before any database access; then 404
// "知识库不存在", 404 "节点不存在" or 400 "父节点必须是当前知识库下的文件夹". Returns the new id.
[[nodiscard]] core::Result<int64_t> CreateFolderNode(const core::Context& ctx, db::Querier& q,
                                                     int64_t user_id, int64_t knowledge_base_id,
                                                     std::optional<int64_t> parent_id,
                                                     std::string_view name);
// Renames a folder (name check as above; 404 "节点不存在"; 400 "只能重命名文件夹"). Returns the
// node as it was before, so its Name is the previous name.
[[nodiscard]] core::Result<NodeRow> RenameFolderNode(const core::Context& ctx, db::Querier& q,
                                                     int64_t user_id, int64_t node_id,
                                                     std::string_view name);
// Deletes the user's folder only when nothing lies in it; otherwise (or when there is no such
// folder) 400 "文件夹已有内容或不存在，不能撤销新建".
[[nodiscard]] core::Status DeleteEmptyFolderNode(const core::Context& ctx, db::Execer& ex,
                                                 int64_t user_id, int64_t node_id);
// Moves the node under `target_parent` (none: the root) at the 0-based `target_index` among the
// target's other children (none or past the end: at the end), renumbering the old and the new
// sibling lists 1..n. A target that is the node or lies below it is 400
// "不能把文件夹移动到自身或子文件夹中". Returns the target's children ids in their new order.
[[nodiscard]] core::Result<std::vector<int64_t>> MoveLibraryNode(
    const core::Context& ctx, db::Querier& q, int64_t user_id, int64_t knowledge_base_id,
    int64_t node_id, std::optional<int64_t> target_parent, std::optional<int64_t> target_index);
// The list without `moved`, then `moved` inserted at the index clamped to 0..size (none: the end).
std::vector<int64_t> moveNodeIDIntoSiblingOrder(std::vector<int64_t> ids, int64_t moved,
                                                std::optional<int64_t> index);
// The 0-based position of `node` among the nodes of the list that share its parent, in sibling
// order; 0 when it is not among them.
int NodeIndexAmongSiblings(const std::vector<NodeRow>& nodes, const NodeRow& node);
// The user's node (404 "节点不存在"), folder or article, into the trash on the caller's
// transaction. Returns the trash item id.
[[nodiscard]] core::Result<int64_t> TrashLibraryNode(const core::Context& ctx, db::Tx& tx,
                                                     int64_t user_id, int64_t node_id);
// The user's trash item; none is 404 "回收站中没有这一项".
[[nodiscard]] core::Result<TrashItemSummary> LoadTrashItem(const core::Context& ctx,
                                                           db::RowQueryer& q, int64_t user_id,
                                                           int64_t trash_item_id);

// Handlers (POST).
// {"knowledgeBaseId", "parentId"?, "name"} → {"nodeId"}.
LibraryResult CreateFolder(httpx::Request& req, httpx::ResponseWriter& w);
// {"nodeId", "name"} → {"nodeId"}.
LibraryResult UpdateFolder(httpx::Request& req, httpx::ResponseWriter& w);
// {"nodeId"} → {"nodeId", "trashItemId"}: the folder and its subtree into the trash in one
// transaction.
LibraryResult DeleteFolder(httpx::Request& req, httpx::ResponseWriter& w);
// {"knowledgeBaseId", "nodeId", "targetParentId"?, "targetIndex"?} → {"knowledgeBaseId",
// "nodeId", "orderedNodeIds", "parentId"}.
LibraryResult MoveNode(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::kb
