/*
 * Moves a node and everything under it into a trash item, and later puts it back or purges it. The
 * move walks the subtree breadth first, collects its articles and the object keys they still
 * reference, and has the database copy each table in kTrashTables into numbered parts of the item.
 * Tables within the byte budget are then folded into the item's payload and their parts dropped;
 * after that the live rows are deleted. A restore locks the item and reads only an outline of its
 * payload. It chooses a parent, reinserts the node table first with the top node reparented, then
 * the other tables inline or from their parts, and finally deletes the item.
 */
#include "internal/kb/trash.h"

#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/core/time.h"
#include "internal/dbrows/dbrows.h"
#include "internal/kb/article_source.h"
#include "internal/kb/folder.h"
#include "internal/kb/helpers.h"
#include "internal/kb/s4_cleanup.h"
#include "internal/kb/tree.h"
#include "internal/kb/wiki_index.h"

namespace navoq::kb {
namespace {

// TrashList returns at most this many items, the most recently deleted first.
constexpr size_t kMaxTrashListItems = 500;

// Test override of the byte budget; zero or less falls back to kTrashInlineBytes.
std::atomic<int64_t> inline_bytes_for_testing{0};

// One budget serves both as the size at which a new part starts and as the most a table may hold
// and still be inlined.
int64_t inlineBytes() {
  int64_t v = inline_bytes_for_testing.load();
  return v > 0 ? v : kTrashInlineBytes;
}

// Every malformed trash item, whatever the cause, gives this same error.
core::Error damaged() { return core::Error(std::string(kMsgTrashDamaged)); }

constexpr std::string_view kSelectSubtreeArticles =
    "SELECT id, user_id, knowledge_base_id, node_id, title, content_md, content_json, "
    "content_meta_json, ai_summary, ai_summary_content_hash, ai_summary_generated_at, "
    "mindmap_json, mindmap_content_hash, mindmap_generated_at, mindmap_kg_json, "
    "mindmap_kg_content_hash, mindmap_kg_generated_at, created_at, updated_at "
    "FROM kestrabel_kb_article WHERE user_id = $1 AND node_id = ANY($2::bigint[]) ORDER BY id";

// Each revision of the articles can hold object keys in its content and in its source's
// object_key.
constexpr std::string_view kSelectRevisionKeys =
    "SELECT content_json, content_md, source->>'object_key' FROM kestrabel_kb_article_revision "
    "WHERE user_id = $1 AND article_id = ANY($2::bigint[])";

// The payload is filled in once the rows are stored (kFillPayload): the parts need the item's id.
constexpr std::string_view kInsertTrashItem = R"sql(
INSERT INTO kestrabel_kb_trash_item
    (user_id, knowledge_base_id, kind, title, original_parent_id, original_path, article_count,
     node_count, payload, object_keys)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, '{}'::jsonb, $9)
RETURNING id)sql";

// One table's rows ($1 = node ids, $2 = article ids in the condition) go into parts of the item
// $3 in the table's order, a new part starting once the rows before it in the part reach $5 bytes
// of JSON; the database writes the rows itself, so large snapshots never pass through this
// process. Answers the number of parts, of rows and of bytes.
constexpr std::string_view kInsertPartsFormat = R"sql(
WITH ins AS (
  INSERT INTO kestrabel_kb_trash_item_part
      (trash_item_id, table_name, part_no, row_count, byte_count, rows)
  SELECT $3, $4, (dense_rank() OVER (ORDER BY g) - 1)::int, count(*)::int, sum(len)::bigint,
         jsonb_agg(j::jsonb ORDER BY n)
  FROM (SELECT j, n, len, ((sum(len) OVER (ORDER BY n))::bigint - len) / $5::bigint AS g
        FROM (SELECT j, n, octet_length(j::text)::bigint AS len
              FROM (SELECT row_to_json(t) AS j, row_number() OVER (ORDER BY {order}) AS n
                    FROM (SELECT {columns} FROM {table} {condition}) t) a) b) c
  GROUP BY g
  RETURNING row_count, byte_count)
SELECT count(*)::bigint, COALESCE(sum(row_count), 0)::bigint, COALESCE(sum(byte_count), 0)::bigint
FROM ins)sql";

// The payload from its outline ($2): every table that was not split takes the rows of its only
// part (none: the outline's []).
constexpr std::string_view kFillPayload = R"sql(
UPDATE kestrabel_kb_trash_item i SET payload = jsonb_build_object('version', 1, 'tables',
  (SELECT jsonb_agg(CASE WHEN p.rows IS NULL THEN e.t ELSE jsonb_set(e.t, '{rows}', p.rows) END
                    ORDER BY e.n)
   FROM jsonb_array_elements($2::jsonb) WITH ORDINALITY AS e(t, n)
   LEFT JOIN kestrabel_kb_trash_item_part p
     ON p.trash_item_id = $1 AND p.table_name = e.t->>'name' AND NOT (e.t ? 'parts')))
WHERE i.id = $1)sql";

// Runs only after kFillPayload has copied these tables' single parts into the payload.
constexpr std::string_view kDeleteInlinedParts =
    "DELETE FROM kestrabel_kb_trash_item_part WHERE trash_item_id = $1 AND table_name = "
    "ANY($2::text[])";

// The snapshot does not hold the wiki rows of the articles; the chunk rows are deleted first so
// that their index rows do not each cascade on their own.
constexpr std::string_view kDeleteChunkIndex =
    "DELETE FROM kestrabel_kb_article_chunk_index WHERE user_id = $1 AND article_id = "
    "ANY($2::bigint[])";
// Chunks go before articles, and articles before the nodes that hold them.
constexpr std::string_view kDeleteChunks =
    "DELETE FROM kestrabel_kb_article_chunk WHERE user_id = $1 AND article_id = ANY($2::bigint[])";
constexpr std::string_view kDeleteArticles =
    "DELETE FROM kestrabel_kb_article WHERE user_id = $1 AND id = ANY($2::bigint[])";
constexpr std::string_view kDeleteNodes =
    "DELETE FROM kestrabel_kb_node WHERE user_id = $1 AND id = ANY($2::bigint[])";

// How each snapshot table is selected ($1 = node ids, $2 = article ids) and ordered.
struct snapshotQuery {
  // A SQL condition using $1 (node ids) or $2 (article ids).
  std::string_view condition;
  // Sets row_number, which decides both which part a row falls into and the order of rows inside a
  // part.
  std::string_view order;
};
// The entries line up by index with kTrashTables. The node table keeps node_ids order, which is
// breadth first from the top node, so the top node is the first row of part 0 and of the inline
// rows; reparentRoot depends on that.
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
// Keeps the query list and the table list the same length.
static_assert(std::size(kSnapshotQueries) == std::size(kTrashTables));

// The item and an outline of its payload: every table entry without its rows, with "rowsType"
// (the JSON type of "rows") and "rowsLength" in their place, so that a large payload is never
// read whole. A payload without a table list gives only its version.
constexpr std::string_view kSelectTrashForRestore = R"sql(
SELECT knowledge_base_id, original_parent_id,
  (CASE WHEN jsonb_typeof(payload->'tables') = 'array' THEN
     jsonb_build_object('version', payload->'version', 'tables',
       (SELECT COALESCE(jsonb_agg(CASE WHEN jsonb_typeof(e.t) = 'object' THEN
                 (e.t - 'rows') || jsonb_build_object(
                     'rowsType', COALESCE(jsonb_typeof(e.t->'rows'), 'missing'),
                     'rowsLength', CASE WHEN jsonb_typeof(e.t->'rows') = 'array'
                                        THEN jsonb_array_length(e.t->'rows') END)
                 ELSE 'null'::jsonb END ORDER BY e.n), '[]'::jsonb)
        FROM jsonb_array_elements(payload->'tables') WITH ORDINALITY AS e(t, n)))
   ELSE jsonb_build_object('version', payload->'version') END)::text
FROM kestrabel_kb_trash_item WHERE id = $1 AND user_id = $2
FOR UPDATE)sql";

// $2 is the table's position in the payload's list, which restore takes from the outline's order.
constexpr std::string_view kSelectInlineRows =
    "SELECT (payload->'tables'->$2::int->'rows')::text FROM kestrabel_kb_trash_item "
    "WHERE id = $1";

// Counts the table's parts and, among them, those whose rows are not a JSON array.
constexpr std::string_view kSelectPartsCheck =
    "SELECT count(*)::bigint, count(*) FILTER (WHERE jsonb_typeof(rows) <> 'array')::bigint "
    "FROM kestrabel_kb_trash_item_part WHERE trash_item_id = $1 AND table_name = $2";

constexpr std::string_view kSelectFirstPart =
    "SELECT rows::text FROM kestrabel_kb_trash_item_part "
    "WHERE trash_item_id = $1 AND table_name = $2 AND part_no = 0";

// The rows of the parts from $3 on, written by the database from the parts themselves.
constexpr std::string_view kInsertFromPartsFormat = R"sql(
INSERT INTO {table} ({columns}) OVERRIDING SYSTEM VALUE
SELECT {source_columns}
FROM kestrabel_kb_trash_item_part p
CROSS JOIN LATERAL jsonb_populate_recordset(NULL::{table}, p.rows) r
WHERE p.trash_item_id = $1 AND p.table_name = $2 AND p.part_no >= $3)sql";

// True only for a FOLDER node of the same user and knowledge base.
constexpr std::string_view kSelectFolderOfKB =
    "SELECT EXISTS (SELECT 1 FROM kestrabel_kb_node WHERE id = $1 AND user_id = $2 "
    "AND knowledge_base_id = $3 AND type = 'FOLDER')";

constexpr std::string_view kDeleteTrashItem =
    "DELETE FROM kestrabel_kb_trash_item WHERE id = $1 AND user_id = $2";

// Zero for $2 or $3 means that filter is off; both zero purges all of the user's trash. Each
// deleted item's object keys come back.
constexpr std::string_view kPurgeTrashItems = R"sql(
DELETE FROM kestrabel_kb_trash_item
WHERE user_id = $1 AND ($2::bigint = 0 OR id = $2) AND ($3::bigint = 0 OR knowledge_base_id = $3)
RETURNING object_keys)sql";

// The last column is true when the item came from the root or a node with the original parent's id
// still exists.
constexpr std::string_view kSelectTrashList = R"sql(
SELECT t.id, t.knowledge_base_id, kb.name, t.kind, t.title, t.original_path, t.article_count,
       t.node_count, cardinality(t.object_keys)::bigint, t.deleted_at,
       (t.original_parent_id IS NULL OR
        EXISTS (SELECT 1 FROM kestrabel_kb_node n WHERE n.id = t.original_parent_id))
FROM kestrabel_kb_trash_item t
JOIN kestrabel_kb_knowledge_base kb ON kb.id = t.knowledge_base_id
WHERE t.user_id = $1 AND ($2::bigint = 0 OR t.knowledge_base_id = $2)
ORDER BY t.deleted_at DESC
LIMIT $3)sql";

// Joins the quoted names with ", ", each preceded by `prefix`; with "r." every column is read from
// the recordset alias r.
std::string quotedColumns(const std::vector<std::string>& columns, std::string_view prefix) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += prefix;
    out += db::QuoteIdentifier(columns[i]);
  }
  return out;
}

// One table entry of a payload outline.
struct outlineTable {
  // The live table's name, written back into on restore.
  std::string name;
  // The column list taken when the item was made; restore writes exactly these.
  std::vector<std::string> columns;
  int64_t rows = 0;              // inline rows
  // Present only for a split table; an inline table has none.
  std::optional<int64_t> parts;  // split: the number of parts
  int64_t row_count = 0;         // split: the number of rows in them
};

// Only JSON integers count, so 3.0 is rejected. An unsigned value above INT64_MAX is rejected
// rather than wrapped.
std::optional<int64_t> nonNegative(const core::Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.get<int64_t>() < 0) return std::nullopt;
  return v.get<int64_t>();
}

// The outline's tables; anything but version 1 with at least one well-formed table is damaged.
core::Result<std::vector<outlineTable>> readOutline(std::string_view text) {
  core::Json outline = core::ParseJSON(text);
  if (!outline.is_object()) return core::Fail(damaged());
  auto version = outline.find("version");
  // Any version but exactly 1 is damaged, as is a missing one.
  if (version == outline.end() || nonNegative(*version) != 1) return core::Fail(damaged());
  auto tables = outline.find("tables");
  // An empty table list is damaged because restore needs the node table in first place.
  if (tables == outline.end() || !tables->is_array() || tables->empty()) {
    return core::Fail(damaged());
  }
  std::vector<outlineTable> out;
  for (const core::Json& t : *tables) {
    if (!t.is_object()) return core::Fail(damaged());
    outlineTable o;
    auto name = t.find("name");
    auto columns = t.find("columns");
    if (name == t.end() || !name->is_string() || columns == t.end() || !columns->is_array() ||
        t.value("rowsType", "") != "array") {
      return core::Fail(damaged());
    }
    o.name = name->get<std::string>();
    for (const core::Json& c : *columns) {
      if (!c.is_string()) return core::Fail(damaged());
      o.columns.push_back(c.get<std::string>());
    }
    // A split table reports 0 here because its inline list is empty.
    o.rows = nonNegative(t.value("rowsLength", core::Json())).value_or(0);
    if (auto p = t.find("parts"); p != t.end()) {
      o.parts = nonNegative(*p);
      std::optional<int64_t> n = nonNegative(t.value("rowCount", core::Json()));
      // A split table needs both a part count and a row count.
      if (!o.parts || !n) return core::Fail(damaged());
      o.row_count = *n;
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Reads one text column. No row, or a NULL value, is damage; any other query error passes through
// unchanged.
core::Result<std::string> textRow(const core::Context& ctx, db::Tx& tx, std::string_view sql,
                                  const auto&... args) {
  auto row = tx.QueryRow(ctx, sql, args...);
  if (!row) {
    if (core::Is(row.error(), db::kErrNoRows)) return core::Fail(damaged());
    return core::Fail(row.error());
  }
  if (row->IsNull(0)) return core::Fail(damaged());
  return std::string(row->Text(0));
}

// Puts back the rows of a split table: every part must be there and hold a list, and together
// they must give the recorded number of rows. The first part of the node table, which holds the
// top node, goes through reparentRoot; `top` then receives its id.
core::Status restoreParts(const core::Context& ctx, db::Tx& tx, int64_t trash_item_id,
                          const outlineTable& t, bool node_table, std::optional<int64_t> parent,
                          int32_t sort_order, std::string* top) {
  {
    auto row = TRY(tx.QueryRow(ctx, kSelectPartsCheck, trash_item_id, t.name));
    int64_t parts = 0, bad = 0;
    TRY(row.Scan(parts, bad));
    // The number of parts must be exactly the recorded one and every part must hold a list, before
    // anything is written.
    if (parts != *t.parts || bad != 0) return core::Fail(damaged());
  }
  if (*t.parts == 0) {
    // Zero parts is acceptable only for a non-node table of zero rows; the node table must at
    // least hold the top node.
    if (node_table || t.row_count != 0) return core::Fail(damaged());
    return core::Ok();
  }
  int64_t inserted = 0;
  int32_t from_part = 0;
  // Part 0 of the node table is rewritten in this process and inserted on its own; the SQL below
  // then starts at part 1.
  if (node_table) {
    std::string rows = TRY(textRow(ctx, tx, kSelectFirstPart, trash_item_id, t.name));
    auto [moved, id] = TRY(reparentRoot(rows, parent, sort_order));
    *top = std::move(id);
    inserted += TRY(dbrows::InsertJSON(ctx, tx, t.name, t.columns, moved));
    from_part = 1;
  }
  // The statement below cannot be built without columns.
  if (t.columns.empty()) return core::Fail(fmt::format("{} 没有可写入的列", t.name));
  // OVERRIDING SYSTEM VALUE lets the stored ids go back in even for identity columns, so
  // references between the restored rows still hold.
  const std::string sql = fmt::format(fmt::runtime(kInsertFromPartsFormat),
                                      fmt::arg("table", dbrows::QuoteTable(t.name)),
                                      fmt::arg("columns", quotedColumns(t.columns, "")),
                                      fmt::arg("source_columns", quotedColumns(t.columns, "r.")));
  auto tag = tx.Exec(ctx, sql, trash_item_id, t.name, from_part);
  if (!tag) return core::Fail(core::Wrap(fmt::format("写入 {} 失败", t.name), tag.error()));
  inserted += tag->RowsAffected();
  // The rows written must add up to the recorded count. For example, a rowCount of 3 is met by 2
  // rows from part 0 and 1 from part 1.
  if (inserted != t.row_count) return core::Fail(damaged());
  return core::Ok();
}

// Ids leave as JSON strings.
core::Json idText(int64_t id) { return std::to_string(id); }

// "knowledgeBaseId" of the list and the empty: absent or null is every knowledge base (0).
core::Result<int64_t> optionalKBID(const core::Json& body) {
  // An absent or null field means every knowledge base (0); a present one must be a valid id or
  // the call fails with kMsgBadID.
  const core::Json* v = field(body, "knowledgeBaseId");
  if (v == nullptr) return int64_t{0};
  return reqID(v, kMsgBadID);
}

}  // namespace

// Stored atomically, so a test may set it while other threads read it.
void SetTrashInlineBytesForTesting(int64_t bytes) { inline_bytes_for_testing.store(bytes); }

core::Json TrashRestoreResult::toMap() const {
  return core::Json{{"nodeId", idText(NodeID)},
                    {"parentNodeId", nullableIDString(ParentNodeID)},
                    {"knowledgeBaseId", idText(KnowledgeBaseID)},
                    {"restoredToRoot", RestoredToRoot}};
}

// The keys are the union of those in the articles' content, their source files and their
// revisions' content and sources. The set removes duplicates and sorts them.
core::Result<std::vector<std::string>> retainedObjectKeys(const core::Context& ctx, db::Queryer& q,
                                                          int64_t user_id,
                                                          const std::vector<ArticleRow>& articles) {
  std::vector<std::string> content = collectArticleS4ObjectKeys(articles, user_id);
  std::set<std::string> keys(content.begin(), content.end());
  // With no articles there are no keys to keep, so no queries run.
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
    // Revisions with no source, or an empty key, add nothing.
    if (source_key && !source_key->empty()) keys.insert(*source_key);
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

// Must run inside the caller's transaction, since it inserts the item and parts and deletes the
// live rows; a failure anywhere is undone only by rolling that transaction back.
core::Result<int64_t> moveSubtreeToTrash(const core::Context& ctx, db::Tx& tx, int64_t user_id,
                                         const NodeRow& node) {
  std::vector<NodeRow> nodes = TRY(loadKnowledgeBaseNodes(ctx, tx, user_id, node.KnowledgeBaseID));
  std::map<int64_t, std::vector<int64_t>> children;
  std::map<int64_t, NodeRow> by_id;
  // Loads every node of the knowledge base once and builds the child lists in memory, rather than
  // querying level by level.
  for (const NodeRow& n : nodes) {
    by_id[n.ID] = n;
    if (n.ParentID) children[*n.ParentID].push_back(n.ID);
  }
  // Breadth first from the node; the set guards against a cycle in stored data.
  std::vector<int64_t> node_ids{node.ID};
  std::set<int64_t> seen{node.ID};
  // node_ids grows while it is walked, so the index loop visits each added child in turn.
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

  // The keys are stored on the item so that purging it later can hand them to cleanup.
  std::vector<std::string> object_keys = TRY(retainedObjectKeys(ctx, tx, user_id, articles));
  // A top-level node has no parent and an empty path.
  std::string original_path = node.ParentID ? buildPath(by_id, *node.ParentID) : std::string();
  // Any node type other than the article type is recorded as "folder".
  std::string kind = node.Type == kTypeArticle ? "article" : "folder";
  int64_t trash_id = 0;
  {
    // The article and node counts are stored as 32-bit integers.
    auto row =
        TRY(tx.QueryRow(ctx, kInsertTrashItem, user_id, node.KnowledgeBaseID, kind, node.Name,
                        node.ParentID, original_path, static_cast<int32_t>(articles.size()),
                        static_cast<int32_t>(node_ids.size()), object_keys));
    TRY(row.Scan(trash_id));
  }

  // Every table's rows go into parts first; the small ones then move into the payload.
  const int64_t budget = inlineBytes();
  core::Json outline = core::Json::array();
  std::vector<std::string> inlined;
  for (size_t t = 0; t < std::size(kTrashTables); ++t) {
    std::string table(kTrashTables[t]);
    // The columns are read from the live table now and kept in the outline, so restore writes what
    // was stored.
    std::vector<std::string> columns = TRY(dbrows::Columns(ctx, tx, table));
    const std::string sql =
        fmt::format(fmt::runtime(kInsertPartsFormat), fmt::arg("order", kSnapshotQueries[t].order),
                    fmt::arg("columns", quotedColumns(columns, "")),
                    fmt::arg("table", dbrows::QuoteTable(table)),
                    fmt::arg("condition", kSnapshotQueries[t].condition));
    // $1 node ids, $2 article ids, $3 the item, $4 the table name, $5 the budget.
    auto row = tx.QueryRow(ctx, sql, node_ids, article_ids, trash_id, table, budget);
    if (!row) return core::Fail(core::Wrap(fmt::format("读取 {} 失败", table), row.error()));
    int64_t parts = 0, rows = 0, bytes = 0;
    TRY(row->Scan(parts, rows, bytes));
    core::Json entry = {{"name", table}, {"columns", columns}, {"rows", core::Json::array()}};
    // With a budget of 100 and three rows of 60 bytes, the group is (bytes before the row) / 100 =
    // 0, 0, 1: two parts, 180 bytes, split. A table within budget always lands in a single part 0.
    // An empty table makes no part and keeps its [] rows.
    if (bytes > budget) {
      entry["parts"] = parts;
      entry["rowCount"] = rows;
    } else {
      inlined.push_back(table);
    }
    outline.push_back(std::move(entry));
  }
  // Must run after every table's parts exist, because it copies the single part of each unsplit
  // table.
  TRY(tx.Exec(ctx, kFillPayload, trash_id, db::Jsonb{core::WriteJSON(outline)}));
  // Only after the payload holds their rows may the inlined tables' parts go.
  TRY(tx.Exec(ctx, kDeleteInlinedParts, trash_id, inlined));

  // A folder holding no articles skips the article deletes.
  if (!articles.empty()) {
    TRY(deleteArticleWikiPages(ctx, tx, user_id, articles, true));
    TRY(tx.Exec(ctx, kDeleteChunkIndex, user_id, article_ids));
    TRY(tx.Exec(ctx, kDeleteChunks, user_id, article_ids));
    TRY(tx.Exec(ctx, kDeleteArticles, user_id, article_ids));
  }
  // Nodes go last, after the articles that point at them.
  TRY(tx.Exec(ctx, kDeleteNodes, user_id, node_ids));
  return trash_id;
}

// Checks that the user owns the article's node, then trashes that node's subtree within the
// caller's transaction.
core::Result<int64_t> MoveArticleToTrashForAgent(const core::Context& ctx, db::Tx& tx,
                                                 int64_t user_id, const ArticleRow& article) {
  NodeRow node = TRY(assertNodeOwner(ctx, tx, user_id, article.NodeID));
  return moveSubtreeToTrash(ctx, tx, user_id, node);
}

// Commits only when the whole move succeeded.
core::Result<int64_t> moveArticleToTrash(const core::Context& ctx, int64_t user_id,
                                         const ArticleRow& article) {
  // Rolled back when it goes out of scope uncommitted, on a context of its own.
  auto tx = TRY(db::Pool().Begin(ctx));
  int64_t id = TRY(MoveArticleToTrashForAgent(ctx, tx, user_id, article));
  TRY(tx.Commit(ctx));
  return id;
}

// Rewrites only the first row, the top node. It takes the node's parent (JSON null means the
// root), its new sort order and a fresh updated_at. The id is returned as its JSON text, for
// example 42 gives "42".
core::Result<std::pair<std::string, std::string>> reparentRoot(std::string_view rows_json,
                                                               std::optional<int64_t> parent,
                                                               int32_t sort_order) {
  // Integers decode as 64-bit integers, so ids come back exactly as they were.
  core::Json rows = core::ParseJSON(rows_json);
  // An empty list, or a first row that is not an object, is damaged.
  if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return core::Fail(damaged());
  core::Json& top = rows[0];
  auto id = top.find("id");
  if (id == top.end() || !id->is_number_integer()) return core::Fail(damaged());
  std::string top_id = id->dump();
  top["parent_id"] = parent ? core::Json(*parent) : core::Json();
  top["sort_order"] = sort_order;
  top["updated_at"] = core::FormatRFC3339(core::Time::Now());
  return std::pair{core::WriteJSON(rows), std::move(top_id)};
}

core::Result<TrashRestoreResult> restoreTrashItem(const core::Context& ctx, db::Tx& tx,
                                                  int64_t user_id, int64_t trash_item_id,
                                                  std::optional<int64_t> parent) {
  int64_t kb_id = 0;
  std::optional<int64_t> original_parent;
  std::string outline_text;
  {
    // FOR UPDATE holds the item's row, so a second restore or purge of it waits for this
    // transaction to end.
    auto row = tx.QueryRow(ctx, kSelectTrashForRestore, trash_item_id, user_id);
    if (!row) {
      if (core::Is(row.error(), db::kErrNoRows)) {
        return core::Fail(notFoundErr(kMsgTrashItemNotFound));
      }
      return core::Fail(row.error());
    }
    TRY(row->Scan(kb_id, original_parent, outline_text));
  }
  std::vector<outlineTable> tables = TRY(readOutline(outline_text));

  TrashRestoreResult out;
  out.KnowledgeBaseID = kb_id;
  // An explicit parent wins. Otherwise the original parent is used if it is still a folder of the
  // same knowledge base, else the item goes to the root with RestoredToRoot set. An item from the
  // root goes back there without that flag.
  if (parent) {
    out.ParentNodeID = parent;
  } else if (original_parent) {
    auto row = TRY(tx.QueryRow(ctx, kSelectFolderOfKB, *original_parent, user_id, kb_id));
    bool exists = false;
    TRY(row.Scan(exists));
    if (exists) {
      out.ParentNodeID = original_parent;
    } else {
      out.RestoredToRoot = true;
    }
  }
  TRY(assertFolderParent(ctx, tx, user_id, kb_id, out.ParentNodeID));
  // The top node is placed after its new siblings.
  int32_t order = TRY(nextSortOrder(ctx, tx, user_id, kb_id, out.ParentNodeID));

  // The node table must come first, so the top node is known and in place before rows that refer
  // to it.
  if (tables.front().name != kTrashTables[0]) return core::Fail(damaged());
  std::string top_id;
  for (size_t i = 0; i < tables.size(); ++i) {
    const outlineTable& t = tables[i];
    const bool node_table = i == 0;
    if (t.parts) {
      TRY(restoreParts(ctx, tx, trash_item_id, t, node_table, out.ParentNodeID, order, &top_id));
      continue;
    }
    // Empty inline tables are skipped. The node table is always read, so one without rows fails in
    // reparentRoot.
    if (!node_table && t.rows == 0) continue;
    // The index i is the table's position in the payload's list, which the outline keeps in order.
    std::string rows =
        TRY(textRow(ctx, tx, kSelectInlineRows, trash_item_id, static_cast<int32_t>(i)));
    if (node_table) {
      auto [moved, id] = TRY(reparentRoot(rows, out.ParentNodeID, order));
      rows = std::move(moved);
      top_id = std::move(id);
    }
    TRY(dbrows::InsertJSON(ctx, tx, t.name, t.columns, rows));
  }
  // Deleted in the same transaction as the reinsertion, so a failed restore leaves the item in the
  // trash.
  TRY(tx.Exec(ctx, kDeleteTrashItem, trash_item_id, user_id));
  // top_id was set by the node table, whether it was split or inline.
  out.NodeID = std::stoll(top_id);
  return out;
}

core::Result<int64_t> purgeTrashItems(const core::Context& ctx, int64_t user_id,
                                      int64_t trash_item_id, int64_t knowledge_base_id) {
  // Runs on the pool without a transaction; the count of deleted items is the result.
  auto rows =
      TRY(db::Pool().Query(ctx, kPurgeTrashItems, user_id, trash_item_id, knowledge_base_id));
  std::vector<std::string> keys;
  for (const db::Row& row : rows) {
    std::vector<std::string> item_keys;
    TRY(row.Scan(item_keys));
    keys.insert(keys.end(), item_keys.begin(), item_keys.end());
  }
  // The object keys of every purged item go to cleanup together, tagged "purgeTrash".
  ScheduleUnreferencedS4Cleanup(user_id, keys, "purgeTrash");
  return static_cast<int64_t>(rows.size());
}

// Lists the user's trash, optionally for one knowledge base, newest first and capped at
// kMaxTrashListItems.
LibraryResult TrashList(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t kb_id = TRY(optionalKBID(body));
  auto rows = TRY(db::Pool().Query(req.Context(), kSelectTrashList, currentUser(req).ID, kb_id,
                                   static_cast<int64_t>(kMaxTrashListItems)));
  core::Json items = core::Json::array();
  for (const db::Row& row : rows) {
    int64_t id = 0, item_kb = 0, files = 0;
    std::string kb_name, kind, title, path;
    int32_t articles = 0, nodes = 0;
    core::Time deleted;
    bool parent_exists = false;
    TRY(row.Scan(id, item_kb, kb_name, kind, title, path, articles, nodes, files, deleted,
                 parent_exists));
    items.push_back(core::Json{{"id", idText(id)},
                               {"knowledgeBaseId", idText(item_kb)},
                               {"knowledgeBaseName", kb_name},
                               {"kind", kind},
                               {"title", title},
                               {"originalPath", path},
                               {"articleCount", articles},
                               {"nodeCount", nodes},
                               {"fileCount", files},
                               {"deletedAt", localTime(deleted)},
                               {"originalParentExists", parent_exists}});
  }
  return std::optional<core::Json>(core::Json{{"items", std::move(items)}});
}

LibraryResult TrashRestore(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t id = TRY(reqID(field(body, "trashItemId"), kMsgBadID));
  // parentNodeId is optional; without it restoreTrashItem picks the original parent or the root.
  std::optional<int64_t> parent = parseOptionalID(body, "parentNodeId");
  const core::Context& ctx = req.Context();
  // Rolled back when it goes out of scope uncommitted, on a context of its own.
  auto tx = TRY(db::Pool().Begin(ctx));
  TrashRestoreResult out = TRY(restoreTrashItem(ctx, tx, currentUser(req).ID, id, parent));
  TRY(tx.Commit(ctx));
  return std::optional<core::Json>(out.toMap());
}

LibraryResult TrashPurge(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t id = TRY(reqID(field(body, "trashItemId"), kMsgBadID));
  int64_t n = TRY(purgeTrashItems(req.Context(), currentUser(req).ID, id, 0));
  // Zero rows purged means there is no such item for this user.
  if (n == 0) return core::Fail(notFoundErr(kMsgTrashItemNotFound));
  return std::optional<core::Json>(core::Json{{"purged", 1}});
}

LibraryResult TrashEmpty(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t kb_id = TRY(optionalKBID(body));
  // A knowledge base id of 0 empties the user's trash in every knowledge base; the answer is how
  // many items went.
  int64_t n = TRY(purgeTrashItems(req.Context(), currentUser(req).ID, 0, kb_id));
  return std::optional<core::Json>(core::Json{{"purged", n}});
}

}  // namespace navoq::kb
