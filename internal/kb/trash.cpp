#include "internal/kb/trash.h"

#include <map>
#include <optional>
#include <set>

#include "internal/core/json.h"
#include "internal/dbrows/dbrows.h"
#include "internal/kb/article_source.h"
#include "internal/kb/s4_cleanup.h"
#include "internal/kb/tree.h"
#include "internal/kb/wiki_index.h"

namespace navoq::kb {
namespace {

constexpr std::string_view kSelectSubtreeArticles =
    "SELECT id, user_id, knowledge_base_id, node_id, title, content_md, content_json, "
    "content_meta_json, ai_summary, ai_summary_content_hash, ai_summary_generated_at, "
    "mindmap_json, mindmap_content_hash, mindmap_generated_at, mindmap_kg_json, "
    "mindmap_kg_content_hash, mindmap_kg_generated_at, created_at, updated_at "
    "FROM kestrabel_kb_article WHERE user_id = $1 AND node_id = ANY($2::bigint[]) ORDER BY id";

constexpr std::string_view kSelectRevisionKeys =
    "SELECT content_json, content_md, source->>'object_key' FROM kestrabel_kb_article_revision "
    "WHERE user_id = $1 AND article_id = ANY($2::bigint[])";

constexpr std::string_view kInsertTrashItem = R"sql(
INSERT INTO kestrabel_kb_trash_item
    (user_id, knowledge_base_id, kind, title, original_parent_id, original_path, article_count,
     node_count, payload, object_keys)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
RETURNING id)sql";

// The snapshot does not hold the wiki rows of the articles, and the chunk tables carry no
// reference to the article that would remove them with it: they are deleted here so that a
// restore can put the snapshot's chunk rows back under their own ids.
constexpr std::string_view kDeleteChunkIndex =
    "DELETE FROM kestrabel_kb_article_chunk_index WHERE user_id = $1 AND article_id = "
    "ANY($2::bigint[])";
constexpr std::string_view kDeleteChunks =
    "DELETE FROM kestrabel_kb_article_chunk WHERE user_id = $1 AND article_id = ANY($2::bigint[])";
constexpr std::string_view kDeleteArticles =
    "DELETE FROM kestrabel_kb_article WHERE user_id = $1 AND id = ANY($2::bigint[])";
constexpr std::string_view kDeleteNodes =
    "DELETE FROM kestrabel_kb_node WHERE user_id = $1 AND id = ANY($2::bigint[])";

// How each snapshot table is selected ($1 = node ids, $2 = article ids) and ordered.
struct snapshotQuery {
  std::string_view condition;
  std::string_view order;
};
constexpr snapshotQuery kSnapshotQueries[] = {
    {"WHERE id = ANY($1::bigint[])", "array_position($1::bigint[], id)"},
    {"WHERE id = ANY($2::bigint[])", "id"},
    {"WHERE article_id = ANY($2::bigint[])", "id"},
    {"WHERE article_id = ANY($2::bigint[])", "article_id"},
    {"WHERE article_id = ANY($2::bigint[])", "article_id, block_index"},
    {"WHERE article_id = ANY($2::bigint[])", "id"},
    {"WHERE article_id = ANY($2::bigint[])", "id"},
    {"WHERE article_id = ANY($2::bigint[])", "id"},
    {"WHERE article_id = ANY($2::bigint[])", "article_id"},
};
static_assert(std::size(kSnapshotQueries) == std::size(kTrashTables));

}  // namespace

core::Result<std::vector<std::string>> retainedObjectKeys(const core::Context& ctx, db::Queryer& q,
                                                          int64_t user_id,
                                                          const std::vector<ArticleRow>& articles) {
  std::vector<std::string> content = collectArticleS4ObjectKeys(articles, user_id);
  std::set<std::string> keys(content.begin(), content.end());
  if (articles.empty()) return std::vector<std::string>();
  std::vector<int64_t> ids;
  for (const ArticleRow& a : articles) ids.push_back(a.ID);
  for (std::string& k : TRY(loadArticleSourceKeys(ctx, q, user_id, ids))) keys.insert(std::move(k));
  auto rows = TRY(q.Query(ctx, kSelectRevisionKeys, user_id, ids));
  for (const db::Row& row : rows) {
    std::optional<std::string> json, source_key;
    std::string md;
    TRY(row.Scan(json, md, source_key));
    for (std::string& k : ExtractS4ObjectKeysFromArticleContent(json, md, user_id)) {
      keys.insert(std::move(k));
    }
    if (source_key && !source_key->empty()) keys.insert(*source_key);
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

core::Result<int64_t> moveSubtreeToTrash(const core::Context& ctx, db::Tx& tx, int64_t user_id,
                                         const NodeRow& node) {
  std::vector<NodeRow> nodes = TRY(loadKnowledgeBaseNodes(ctx, tx, user_id, node.KnowledgeBaseID));
  std::map<int64_t, std::vector<int64_t>> children;
  std::map<int64_t, NodeRow> by_id;
  for (const NodeRow& n : nodes) {
    by_id[n.ID] = n;
    if (n.ParentID) children[*n.ParentID].push_back(n.ID);
  }
  // Breadth first from the node; the set guards against a cycle in stored data.
  std::vector<int64_t> node_ids{node.ID};
  std::set<int64_t> seen{node.ID};
  for (size_t i = 0; i < node_ids.size(); ++i) {
    auto it = children.find(node_ids[i]);
    if (it == children.end()) continue;
    for (int64_t c : it->second) {
      if (seen.insert(c).second) node_ids.push_back(c);
    }
  }

  std::vector<ArticleRow> articles =
      TRY(queryArticles(ctx, tx, kSelectSubtreeArticles, user_id, node_ids));
  std::vector<int64_t> article_ids;
  for (const ArticleRow& a : articles) article_ids.push_back(a.ID);

  // The rows are spliced in as the database wrote them, so 64-bit ids and every value stay exact.
  std::string payload = R"({"version":1,"tables":[)";
  for (size_t t = 0; t < std::size(kTrashTables); ++t) {
    std::string_view table = kTrashTables[t];
    std::vector<std::string> columns = TRY(dbrows::Columns(ctx, tx, table));
    std::string rows =
        TRY(dbrows::SelectJSON(ctx, tx, table, columns, kSnapshotQueries[t].condition,
                               kSnapshotQueries[t].order, node_ids, article_ids));
    core::Json head = {{"name", std::string(table)}, {"columns", columns}};
    if (t > 0) payload += ",";
    payload += R"({"name":)" + core::WriteJSON(head["name"]) + R"(,"columns":)" +
               core::WriteJSON(head["columns"]) + R"(,"rows":)" + rows + "}";
  }
  payload += "]}";

  std::vector<std::string> object_keys = TRY(retainedObjectKeys(ctx, tx, user_id, articles));
  std::string original_path = node.ParentID ? buildPath(by_id, *node.ParentID) : std::string();
  std::string kind = node.Type == kTypeArticle ? "article" : "folder";
  auto row =
      TRY(tx.QueryRow(ctx, kInsertTrashItem, user_id, node.KnowledgeBaseID, kind, node.Name,
                      node.ParentID, original_path, static_cast<int32_t>(articles.size()),
                      static_cast<int32_t>(node_ids.size()), db::Jsonb{payload}, object_keys));
  int64_t trash_id = 0;
  TRY(row.Scan(trash_id));

  if (!articles.empty()) {
    TRY(deleteArticleWikiPages(ctx, tx, user_id, articles, true));
    TRY(tx.Exec(ctx, kDeleteChunkIndex, user_id, article_ids));
    TRY(tx.Exec(ctx, kDeleteChunks, user_id, article_ids));
    TRY(tx.Exec(ctx, kDeleteArticles, user_id, article_ids));
  }
  TRY(tx.Exec(ctx, kDeleteNodes, user_id, node_ids));
  return trash_id;
}

core::Result<int64_t> MoveArticleToTrashForAgent(const core::Context& ctx, db::Tx& tx,
                                                 int64_t user_id, const ArticleRow& article) {
  NodeRow node = TRY(assertNodeOwner(ctx, tx, user_id, article.NodeID));
  return moveSubtreeToTrash(ctx, tx, user_id, node);
}

core::Result<int64_t> moveArticleToTrash(const core::Context& ctx, int64_t user_id,
                                         const ArticleRow& article) {
  // Rolled back when it goes out of scope uncommitted, on a context of its own.
  auto tx = TRY(db::Pool().Begin(ctx));
  int64_t id = TRY(MoveArticleToTrashForAgent(ctx, tx, user_id, article));
  TRY(tx.Commit(ctx));
  return id;
}

}  // namespace navoq::kb
