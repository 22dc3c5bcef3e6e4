/*
 * Manages folders and node placement in a knowledge base's tree: creating, renaming, deleting and
 * moving nodes, trashing subtrees and loading trash items. Each HTTP handler reads the JSON body,
 * parses IDs and calls a node function, which checks ownership of the knowledge base or node
 * before running SQL scoped by user_id. Sibling order is stored in sort_order and renumbered from
 * 1 when a node moves. Deleting a folder moves its whole subtree to the trash inside one
 * transaction, and replies carry IDs as JSON strings.
 */
#include "internal/kb/folder.h"

#include <algorithm>
#include <cmath>

#include "internal/core/text.h"
#include "internal/kb/helpers.h"
#include "internal/kb/trash.h"
#include "internal/kb/tree.h"

namespace navoq::kb {
namespace {

// Counted in runes by checkFolderName, so a multibyte character counts once.
constexpr size_t kMaxFolderNameRunes = 200;

constexpr std::string_view kInsertFolder =
    "INSERT INTO kestrabel_kb_node (user_id, knowledge_base_id, parent_id, type, name, "
    "sort_order) VALUES ($1, $2, $3, 'FOLDER', $4, $5) RETURNING id";

constexpr std::string_view kRenameNode =
    "UPDATE kestrabel_kb_node SET name = $3, updated_at = now() WHERE id = $1 AND user_id = $2";

// A single statement that deletes only an owned folder with no children; in any other case no row
// is affected.
constexpr std::string_view kDeleteEmptyFolder = R"sql(
DELETE FROM kestrabel_kb_node n
WHERE n.id = $1 AND n.user_id = $2 AND n.type = 'FOLDER'
  AND NOT EXISTS (SELECT 1 FROM kestrabel_kb_node c WHERE c.parent_id = n.id))sql";

constexpr std::string_view kSetSortOrder =
    "UPDATE kestrabel_kb_node SET sort_order = $3, updated_at = now() "
    "WHERE id = $1 AND user_id = $2";

constexpr std::string_view kSetParentAndSortOrder =
    "UPDATE kestrabel_kb_node SET parent_id = $3, sort_order = $4, updated_at = now() "
    "WHERE id = $1 AND user_id = $2";

constexpr std::string_view kSelectTrashItem =
    "SELECT id, knowledge_base_id, kind, title, original_path, article_count, node_count "
    "FROM kestrabel_kb_trash_item WHERE id = $1 AND user_id = $2";

core::Status checkFolderName(std::string_view name) {
  size_t n = core::RuneCount(name);
  // Handlers trim the name first, so a blank name arrives here as zero runes and is refused.
  if (n < 1 || n > kMaxFolderNameRunes) return core::Fail(badReq(kMsgFolderName));
  return core::Ok();
}

// "targetIndex": a JSON number must be whole and not negative; anything else means the end.
core::Result<std::optional<int64_t>> readTargetIndex(const core::Json& body) {
  const core::Json* v = field(body, "targetIndex");
  // An absent key or a non-number value, such as a string "2", means the end rather than an error.
  if (v == nullptr || !v->is_number()) return std::optional<int64_t>();
  // Unsigned values above INT64_MAX are clamped to it.
  if (v->is_number_unsigned()) {
    return std::optional<int64_t>(
        static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX)));
  }
  if (v->is_number_integer()) {
    if (v->get<int64_t>() < 0) return core::Fail(badReq(kMsgBadTargetIndex));
    return std::optional<int64_t>(v->get<int64_t>());
  }
  // A whole float such as 3.0 gives 3; 2.5, -1.0, NaN and infinity are refused.
  double f = v->get<double>();
  if (!std::isfinite(f) || f != std::trunc(f) || f < 0) {
    return core::Fail(badReq(kMsgBadTargetIndex));
  }
  // Past the end is clamped to the end anyway.
  if (f >= 9223372036854775807.0) return std::optional<int64_t>(INT64_MAX);
  return std::optional<int64_t>(static_cast<int64_t>(f));
}

// Every reply in this file sends IDs as JSON strings through this helper.
core::Json idText(int64_t id) { return std::to_string(id); }

}  // namespace

core::Result<int64_t> CreateFolderNode(const core::Context& ctx, db::Querier& q, int64_t user_id,
                                       int64_t knowledge_base_id, std::optional<int64_t> parent_id,
                                       std::string_view name) {
  // The name is checked before any query; then the knowledge base must be owned, the parent must
  // pass assertFolderParent, and the sort order is taken for that parent.
  TRY(checkFolderName(name));
  TRY(assertKnowledgeBaseOwner(ctx, q, user_id, knowledge_base_id));
  TRY(assertFolderParent(ctx, q, user_id, knowledge_base_id, parent_id));
  int32_t order = TRY(nextSortOrder(ctx, q, user_id, knowledge_base_id, parent_id));
  auto row =
      TRY(q.QueryRow(ctx, kInsertFolder, user_id, knowledge_base_id, parent_id, name, order));
  int64_t id = 0;
  TRY(row.Scan(id));
  return id;
}

core::Result<NodeRow> RenameFolderNode(const core::Context& ctx, db::Querier& q, int64_t user_id,
                                       int64_t node_id, std::string_view name) {
  TRY(checkFolderName(name));
  NodeRow node = TRY(assertNodeOwner(ctx, q, user_id, node_id));
  // An article node takes its name from its article's title.
  if (node.Type != kTypeFolder) return core::Fail(badReq(kMsgRenameFolderOnly));
  TRY(q.Exec(ctx, kRenameNode, node_id, user_id, name));
  return node;
}

core::Status DeleteEmptyFolderNode(const core::Context& ctx, db::Execer& ex, int64_t user_id,
                                   int64_t node_id) {
  auto tag = TRY(ex.Exec(ctx, kDeleteEmptyFolder, node_id, user_id));
  // A missing node, another user's node, an article node and a folder with children all end here
  // with the same not-empty message.
  if (tag.RowsAffected() != 1) return core::Fail(badReq(kMsgFolderNotEmpty));
  return core::Ok();
}

std::vector<int64_t> moveNodeIDIntoSiblingOrder(std::vector<int64_t> ids, int64_t moved,
                                                std::optional<int64_t> index) {
  // Removing the ID first lets a move within one parent work, and the index counts among the other
  // siblings: for [1,2,3] moving 1 to index 2 gives [2,3] then [2,3,1]; index 9 clamps to 2 with
  // the same result, and no index appends.
  std::erase(ids, moved);
  const auto size = static_cast<int64_t>(ids.size());
  int64_t at = index ? std::clamp<int64_t>(*index, 0, size) : size;
  ids.insert(ids.begin() + at, moved);
  return ids;
}

core::Result<std::vector<int64_t>> MoveLibraryNode(const core::Context& ctx, db::Querier& q,
                                                   int64_t user_id, int64_t knowledge_base_id,
                                                   int64_t node_id,
                                                   std::optional<int64_t> target_parent,
                                                   std::optional<int64_t> target_index) {
  TRY(assertKnowledgeBaseOwner(ctx, q, user_id, knowledge_base_id));
  NodeRow node = TRY(assertNodeOwner(ctx, q, user_id, node_id));
  // A node of another knowledge base is reported as not found rather than moved across.
  if (node.KnowledgeBaseID != knowledge_base_id) return core::Fail(notFoundErr(kMsgNodeNotFound));
  TRY(assertFolderParent(ctx, q, user_id, knowledge_base_id, target_parent));
  std::vector<NodeRow> nodes = TRY(loadKnowledgeBaseNodes(ctx, q, user_id, knowledge_base_id));
  // The move is refused with the move-into-self message when isDescendantNode holds for the node
  // and the target parent.
  if (isDescendantNode(nodes, node.ID, target_parent)) {
    return core::Fail(badReq(kMsgMoveIntoSelf));
  }
  std::vector<int64_t> target_ids;
  for (const NodeRow& n : siblingsOf(nodes, target_parent)) target_ids.push_back(n.ID);
  // The order is computed from the snapshot loaded before any update in this call.
  std::vector<int64_t> order = moveNodeIDIntoSiblingOrder(target_ids, node.ID, target_index);

  // Leaving a parent leaves a gap, so the old siblings are renumbered 1..n without the node;
  // within one parent the loop below renumbers everything.
  if (node.ParentID != target_parent) {
    int32_t pos = 0;
    for (const NodeRow& n : siblingsOf(nodes, node.ParentID)) {
      if (n.ID == node.ID) continue;
      TRY(q.Exec(ctx, kSetSortOrder, n.ID, user_id, ++pos));
    }
  }
  // Positions start at 1; only the moved node's parent_id changes, while every node in the new
  // order gets its sort_order.
  int32_t pos = 0;
  for (int64_t id : order) {
    ++pos;
    if (id == node.ID) {
      TRY(q.Exec(ctx, kSetParentAndSortOrder, id, user_id, target_parent, pos));
    } else {
      TRY(q.Exec(ctx, kSetSortOrder, id, user_id, pos));
    }
  }
  return order;
}

// Zero-based position among siblingsOf; a node not found among them gives 0, the same as the first
// sibling.
int NodeIndexAmongSiblings(const std::vector<NodeRow>& nodes, const NodeRow& node) {
  std::vector<NodeRow> siblings = siblingsOf(nodes, node.ParentID);
  for (size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i].ID == node.ID) return static_cast<int>(i);
  }
  return 0;
}

core::Result<int64_t> TrashLibraryNode(const core::Context& ctx, db::Tx& tx, int64_t user_id,
                                       int64_t node_id) {
  // No type check here, so an article node is trashed like a folder, within the caller's
  // transaction.
  NodeRow node = TRY(assertNodeOwner(ctx, tx, user_id, node_id));
  return moveSubtreeToTrash(ctx, tx, user_id, node);
}

core::Result<TrashItemSummary> LoadTrashItem(const core::Context& ctx, db::RowQueryer& q,
                                             int64_t user_id, int64_t trash_item_id) {
  auto row = q.QueryRow(ctx, kSelectTrashItem, trash_item_id, user_id);
  if (!row) {
    // No row, including an item of another user, becomes not found; any other error passes through
    // unchanged.
    if (core::Is(row.error(), db::kErrNoRows)) {
      return core::Fail(notFoundErr(kMsgTrashItemNotFound));
    }
    return core::Fail(row.error());
  }
  TrashItemSummary s;
  TRY(row->Scan(s.ID, s.KnowledgeBaseID, s.Kind, s.Title, s.OriginalPath, s.ArticleCount,
                s.NodeCount));
  return s;
}

LibraryResult CreateFolder(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t kb_id = TRY(reqID(field(body, "knowledgeBaseId"), kMsgBadID));
  std::optional<int64_t> parent = parseOptionalID(body, "parentId");
  std::string name = trimmedString(body, "name");
  int64_t id =
      TRY(CreateFolderNode(req.Context(), db::Pool(), currentUser(req).ID, kb_id, parent, name));
  return std::optional<core::Json>(core::Json{{"nodeId", idText(id)}});
}

LibraryResult UpdateFolder(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t node_id = TRY(reqID(field(body, "nodeId"), kMsgBadID));
  std::string name = trimmedString(body, "name");
  // The row returned by the rename is not used; the reply echoes the requested ID.
  TRY(RenameFolderNode(req.Context(), db::Pool(), currentUser(req).ID, node_id, name));
  return std::optional<core::Json>(core::Json{{"nodeId", idText(node_id)}});
}

LibraryResult DeleteFolder(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t node_id = TRY(reqID(field(body, "nodeId"), kMsgBadID));
  const core::Context& ctx = req.Context();
  int64_t user_id = currentUser(req).ID;
  db::ConnPool& pool = db::Pool();
  // Ownership and the folder type are checked on the pool before the transaction begins.
  NodeRow node = TRY(assertNodeOwner(ctx, pool, user_id, node_id));
  if (node.Type != kTypeFolder) return core::Fail(badReq(kMsgDeleteFolderOnly));
  // Rolled back when it goes out of scope uncommitted, on a context of its own.
  auto tx = TRY(pool.Begin(ctx));
  int64_t trash_id = TRY(moveSubtreeToTrash(ctx, tx, user_id, node));
  TRY(tx.Commit(ctx));
  return std::optional<core::Json>(
      core::Json{{"nodeId", idText(node_id)}, {"trashItemId", idText(trash_id)}});
}

LibraryResult MoveNode(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t kb_id = TRY(reqID(field(body, "knowledgeBaseId"), kMsgBadID));
  int64_t node_id = TRY(reqID(field(body, "nodeId"), kMsgBadID));
  std::optional<int64_t> target = parseOptionalID(body, "targetParentId");
  // An invalid targetIndex fails here before any query runs.
  std::optional<int64_t> index = TRY(readTargetIndex(body));
  std::vector<int64_t> order = TRY(MoveLibraryNode(req.Context(), db::Pool(), currentUser(req).ID,
                                                   kb_id, node_id, target, index));
  core::Json ids = core::Json::array();
  for (int64_t id : order) ids.push_back(idText(id));
  // orderedNodeIds is the new order of the target parent's children, the moved node included.
  return std::optional<core::Json>(core::Json{{"knowledgeBaseId", idText(kb_id)},
                                              {"nodeId", idText(node_id)},
                                              {"parentId", nullableIDString(target)},
                                              {"orderedNodeIds", std::move(ids)}});
}

}  // namespace navoq::kb
