// The trash: moving a subtree (a folder or an article node with everything below it) into one
// trash item, which keeps a snapshot of every row of the subtree and the stored objects the
// snapshot refers to; restoring an item with its rows' own ids; purging items; and the four
// handlers of /api/kb/trash/.
//
// The snapshot is the payload {"version": 1, "tables": [{"name", "columns", "rows"}, ...]}. A
// table whose rows come to more than kTrashInlineBytes of JSON would make the payload too big for
// one jsonb value (embedding vectors of a large folder easily pass the limit), so its entry
// carries "rows": [] with "parts" (the number of parts) and "rowCount", and its rows lie in
// kestrabel_kb_trash_item_part, each part holding rows of about kTrashInlineBytes. Small items
// are a payload alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/httpx/httpx.h"
#include "internal/kb/request.h"
#include "internal/kb/rows.h"

namespace navoq::kb {

inline constexpr std::string_view kMsgTrashDamaged = "回收站记录已损坏，无法恢复";

// The tables of a snapshot, in the order it lists and restores them.
inline constexpr std::string_view kTrashTables[] = {
    "kestrabel_kb_node",
    "kestrabel_kb_article",
    "kestrabel_kb_article_tag",
    "kestrabel_kb_article_source",
    "kestrabel_kb_article_source_block",
    "kestrabel_kb_article_chunk",
    "kestrabel_kb_article_chunk_index",
    "kestrabel_kb_article_revision",
    "navoq_extract_result",
};

// Rows of one table up to this much JSON text stay in the payload; more go into parts of about
// this size. Nine tables at this size keep the payload far below the jsonb limit (256 MiB).
inline constexpr int64_t kTrashInlineBytes = 8 << 20;
// Tests: the size above in place of kTrashInlineBytes (0 restores it), so that small fixtures
// take the path of large ones.
void SetTrashInlineBytesForTesting(int64_t bytes);

// What a restore answers.
struct TrashRestoreResult {
  int64_t NodeID = 0;
  std::optional<int64_t> ParentNodeID;
  int64_t KnowledgeBaseID = 0;
  bool RestoredToRoot = false;  // the original folder is gone and no folder was asked for

  // {"knowledgeBaseId", "nodeId", "parentNodeId", "restoredToRoot"}; ids as decimal texts.
  core::Json toMap() const;
};

// Moves `node` and its subtree into a new trash item, on the caller's transaction (committing is
// the caller's): the snapshot of the subtree's rows, the kept object keys, the path of the node's
// folder; then the articles' source wiki pages, chunks and articles go, then the nodes. Returns
// the trash item id; any failure returns its error and the caller's rollback undoes everything.
[[nodiscard]] core::Result<int64_t> moveSubtreeToTrash(const core::Context& ctx, db::Tx& tx,
                                                       int64_t user_id, const NodeRow& node);

// Moves the article's node (and anything below it) into the trash on the caller's transaction;
// the node must be the user's (404 "节点不存在"). Returns the trash item id.
[[nodiscard]] core::Result<int64_t> MoveArticleToTrashForAgent(const core::Context& ctx, db::Tx& tx,
                                                               int64_t user_id,
                                                               const ArticleRow& article);
// The same in a transaction of its own, committed here; rolled back on any failure.
[[nodiscard]] core::Result<int64_t> moveArticleToTrash(const core::Context& ctx, int64_t user_id,
                                                       const ArticleRow& article);

// The distinct stored-object keys the articles keep alive: the owned keys in their content; and,
// when there are articles, their original files and the content and original-file snapshot of
// their revisions. In no particular order.
[[nodiscard]] core::Result<std::vector<std::string>> retainedObjectKeys(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<ArticleRow>& articles);

// Puts the user's trash item back on the caller's transaction, every row with its own id: under
// `parent` when given (it must pass assertFolderParent: 404 "节点不存在", 400
// "父节点必须是当前知识库下的文件夹"), else under its original folder while that is still a
// folder of the knowledge base, else at the root; at the end of the parent's children. Then the
// item is deleted. 404 "回收站中没有这一项" when there is no such item; a snapshot that cannot be
// read back (another version, no tables, the node table not first, no node rows, missing parts)
// is the plain error "回收站记录已损坏，无法恢复".
[[nodiscard]] core::Result<TrashRestoreResult> restoreTrashItem(const core::Context& ctx,
                                                                db::Tx& tx, int64_t user_id,
                                                                int64_t trash_item_id,
                                                                std::optional<int64_t> parent);

// The node rows (a JSON list) with the first row moved under `parent` (none: null) at
// `sort_order` and updated_at set to now (UTC); numbers stay exact. Returns the rows and the
// first row's id as text. Invalid JSON, no rows or a first row without an integer id is the
// plain error "回收站记录已损坏，无法恢复".
[[nodiscard]] core::Result<std::pair<std::string, std::string>> reparentRoot(
    std::string_view rows_json, std::optional<int64_t> parent, int32_t sort_order);

// Deletes the user's trash items with the id (0: any) in the knowledge base (0: any) in one
// statement on the pool and hands their kept object keys to the clean-up ("purgeTrash").
// Returns the number deleted.
[[nodiscard]] core::Result<int64_t> purgeTrashItems(const core::Context& ctx, int64_t user_id,
                                                    int64_t trash_item_id,
                                                    int64_t knowledge_base_id);

// Handlers (POST).
// {"knowledgeBaseId"?} → {"items": [...]}, newest first, at most 500.
LibraryResult TrashList(httpx::Request& req, httpx::ResponseWriter& w);
// {"trashItemId", "parentNodeId"?} → the TrashRestoreResult.
LibraryResult TrashRestore(httpx::Request& req, httpx::ResponseWriter& w);
// {"trashItemId"} → {"purged": 1}; 404 "回收站中没有这一项" when nothing was deleted.
LibraryResult TrashPurge(httpx::Request& req, httpx::ResponseWriter& w);
// {"knowledgeBaseId"?} → {"purged": n}: the whole trash of one knowledge base, or of all.
LibraryResult TrashEmpty(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::kb
