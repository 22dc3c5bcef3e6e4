/*
 * Implements the article endpoints of the knowledge base library on top of SQL. Each handler reads
 * the JSON body and validates it. It then checks ownership through loadOwnedArticle or the assert
 * helpers, runs its statements through the connection pool, and replies with JSON whose ids are
 * strings. Create and update touch several rows, so each runs in one transaction; this keeps the
 * ARTICLE node's name equal to the article title and keeps the tags in step with the article.
 * Search filters by title in SQL and by tags in memory, then adds each article's path from a map
 * of the knowledge base's nodes.
 */
#include "internal/kb/article.h"

#include <algorithm>
#include <set>

#include "internal/activity/activity.h"
#include "internal/core/text.h"
#include "internal/kb/helpers.h"
#include "internal/kb/s4_cleanup.h"
#include "internal/kb/trash.h"

namespace navoq::kb {
namespace {

// Cap on how many names one path walk collects, so a damaged tree cannot keep the walk going.
constexpr size_t kMaxPathNodes = 101;

// IDs go out as JSON strings rather than numbers; the tests read them back with std::stoll.
core::Json idText(int64_t id) { return std::to_string(id); }

// The node takes the title as its name. The article row references the node, so this insert must
// run before kInsertArticle.
constexpr std::string_view kInsertArticleNode =
    "INSERT INTO kestrabel_kb_node (user_id, knowledge_base_id, parent_id, type, name, "
    "sort_order) VALUES ($1, $2, $3, 'ARTICLE', $4, $5) RETURNING id";

constexpr std::string_view kInsertArticle =
    "INSERT INTO kestrabel_kb_article (user_id, knowledge_base_id, node_id, title, content_md, "
    "content_json, content_meta_json) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id";

constexpr std::string_view kUpdateArticle =
    "UPDATE kestrabel_kb_article SET title = $3, content_md = $4, content_json = $5, "
    "content_meta_json = $6, updated_at = now() WHERE id = $1 AND user_id = $2";

constexpr std::string_view kRenameArticleNode =
    "UPDATE kestrabel_kb_node SET name = $3, updated_at = now() WHERE id = $1 AND user_id = $2";

// Ordering by tag over the whole result means each article's list comes out ascending, because
// loadTagsByArticleIDs appends rows in the order they arrive.
constexpr std::string_view kSelectTagsOfArticles =
    "SELECT article_id, tag FROM kestrabel_kb_article_tag WHERE article_id = ANY($1::bigint[]) "
    "ORDER BY tag ASC";

// Filters by knowledge base only; SearchArticles asserts that the user owns that base before it
// calls loadNodeMap.
constexpr std::string_view kSelectNodeMap =
    "SELECT id, parent_id, name FROM kestrabel_kb_node WHERE knowledge_base_id = $1";

// The LEFT JOIN keeps articles that have no source row; their source_type scans as none. ANY
// returns each matching article once even when its id repeats, and array_position orders rows by
// the id's first place in $2, so [7, 3, 7] gives 7 then 3. The user_id clause drops other users'
// rows.
constexpr std::string_view kSelectBrief = R"sql(
SELECT a.id, a.title, a.knowledge_base_id, kb.name, s.source_type
FROM kestrabel_kb_article a
JOIN kestrabel_kb_knowledge_base kb ON kb.id = a.knowledge_base_id
LEFT JOIN kestrabel_kb_article_source s ON s.article_id = a.id
WHERE a.user_id = $1 AND a.id = ANY($2::bigint[])
ORDER BY array_position($2::bigint[], a.id))sql";

// queryArticles scans the kArticleColumns list, so any SQL passed to it must be built through this
// helper.
std::string articleSelect(std::string_view where) {
  return "SELECT " + std::string(kArticleColumns) + " FROM kestrabel_kb_article " +
         std::string(where);
}

// A ParentID of none files the article at the knowledge base root.
struct createInput {
  int64_t KnowledgeBaseID = 0;
  std::optional<int64_t> ParentID;
  articleUpdate Fields;
};

// The order of the checks decides which error a bad body reports: the knowledge base id first,
// then the title, then the tags. A non-string contentMd stays empty. parentId goes through
// parseOptionalID, and the tests show that -1 becomes none rather than an error.
core::Result<createInput> readCreateInput(const core::Json& body) {
  createInput in;
  in.KnowledgeBaseID = TRY(reqID(field(body, "knowledgeBaseId"), kMsgBadID));
  in.Fields.Title = TRY(parseTitleField(body, kMaxTitleRunes));
  const core::Json* md = field(body, "contentMd");
  if (md != nullptr && md->is_string()) in.Fields.ContentMd = md->get<std::string>();
  in.Fields.ContentJson = nullableString(body, "contentJson");
  in.Fields.ContentMetaJson = nullableString(body, "contentMetaJson");
  in.ParentID = parseOptionalID(body, "parentId");
  in.Fields.Tags = TRY(parseTagsField(body));
  return in;
}

// Runs inside the caller's transaction and returns {article id, node id}. It first checks that the
// user owns the base and that the parent is a folder of it. It then takes the sort order in the
// same transaction, inserts the node, inserts the article with that node id, and writes the tags.
core::Result<std::pair<int64_t, int64_t>> insertArticle(const core::Context& ctx, db::Tx& tx,
                                                        int64_t user_id, const createInput& in) {
  TRY(assertKnowledgeBaseOwner(ctx, tx, user_id, in.KnowledgeBaseID));
  TRY(assertFolderParent(ctx, tx, user_id, in.KnowledgeBaseID, in.ParentID));
  int32_t order = TRY(nextSortOrder(ctx, tx, user_id, in.KnowledgeBaseID, in.ParentID));
  int64_t node_id = 0;
  {
    auto row = TRY(tx.QueryRow(ctx, kInsertArticleNode, user_id, in.KnowledgeBaseID, in.ParentID,
                               in.Fields.Title, order));
    TRY(row.Scan(node_id));
  }
  int64_t article_id = 0;
  {
    auto row =
        TRY(tx.QueryRow(ctx, kInsertArticle, user_id, in.KnowledgeBaseID, node_id, in.Fields.Title,
                        in.Fields.ContentMd, in.Fields.ContentJson, in.Fields.ContentMetaJson));
    TRY(row.Scan(article_id));
  }
  TRY(replaceArticleTags(ctx, tx, article_id, in.Fields.Tags));
  return std::pair{article_id, node_id};
}

// `node` supplies parentId and `nodes` the path. A summary is stale only when one exists and its
// stored hash no longer equals the MD5 of the current Markdown. displaySummary still shows the
// trimmed text when it is stale.
core::Json articleDetail(const ArticleRow& a, const NodeRow& node,
                         const std::map<int64_t, NodeRow>& nodes,
                         const std::vector<std::string>& tags) {
  std::string current_hash = md5Hex(a.ContentMd);
  bool stale = !trimSpace(derefStr(a.AiSummary)).empty() &&
               resolveUsableAiSummary(a.AiSummary, a.AiSummaryContentHash, current_hash).empty();
  return core::Json{
      {"articleId", idText(a.ID)},
      {"nodeId", idText(a.NodeID)},
      {"knowledgeBaseId", idText(a.KnowledgeBaseID)},
      {"parentId", nullableIDString(node.ParentID)},
      {"title", a.Title},
      {"contentMd", a.ContentMd},
      {"contentJson", a.ContentJson ? core::Json(*a.ContentJson) : core::Json()},
      {"contentMetaJson", a.ContentMetaJson ? core::Json(*a.ContentMetaJson) : core::Json()},
      {"aiSummary", displaySummary(a.AiSummary)},
      {"aiSummaryGeneratedAt", isoPtr(a.AiSummaryGeneratedAt)},
      {"aiSummaryStale", stale},
      {"tags", tags},
      {"path", buildPath(nodes, a.NodeID)},
      {"permission", "OWNER"},
      {"readOnly", false},
      {"createdAt", iso(a.CreatedAt)},
      {"updatedAt", iso(a.UpdatedAt)},
  };
}

}  // namespace

// Trimming comes first, so "  " counts 0 runes and fails. Runes are counted, not bytes, so 200 CJK
// characters pass even though they take 600 UTF-8 bytes.
core::Result<std::string> parseTitleField(const core::Json& body, size_t max_runes) {
  std::string title = trimmedString(body, "title");
  size_t n = core::RuneCount(title);
  if (n < 1 || n > max_runes) return core::Fail(badReq(kMsgTitleLength));
  return title;
}

// An error from normalizeTags, such as too many tags, propagates. A missing or non-list value
// means no tags, not an error.
core::Result<std::vector<std::string>> parseTagsField(const core::Json& body) {
  const core::Json* v = field(body, "tags");
  if (v == nullptr || !v->is_array()) return std::vector<std::string>();
  return normalizeTags(*v);
}

std::optional<std::string> nullableString(const core::Json& body, std::string_view key) {
  const core::Json* v = field(body, key);
  if (v == nullptr) return std::nullopt;
  std::string s = toStr(*v);
  // An empty string counts as absent, so "contentJson": "" is stored as NULL.
  if (s.empty()) return std::nullopt;
  return s;
}

core::Result<ArticleRow> loadOwnedArticle(const core::Context& ctx, db::Queryer& q, int64_t user_id,
                                          int64_t article_id) {
  // Built once, on first use. The user_id clause makes another user's article look the same as a
  // missing one: both give 404.
  static const std::string sql = articleSelect("WHERE id = $1 AND user_id = $2 LIMIT 1");
  std::optional<ArticleRow> a = TRY(queryArticle(ctx, q, sql, article_id, user_id));
  if (!a) return core::Fail(notFoundErr(kMsgArticleNotFound));
  return std::move(*a);
}

core::Result<std::map<int64_t, std::vector<std::string>>> loadTagsByArticleIDs(
    const core::Context& ctx, db::Queryer& q, const std::vector<int64_t>& article_ids) {
  std::map<int64_t, std::vector<std::string>> out;
  // An empty id list skips the query.
  if (article_ids.empty()) return out;
  auto rows = TRY(q.Query(ctx, kSelectTagsOfArticles, article_ids));
  for (const db::Row& row : rows) {
    int64_t id = 0;
    std::string tag;
    TRY(row.Scan(id, tag));
    // Articles without tags get no entry; tagsOrEmpty fills that gap.
    out[id].push_back(std::move(tag));
  }
  return out;
}

core::Result<std::map<int64_t, pathNode>> loadNodeMap(const core::Context& ctx, db::Queryer& q,
                                                      int64_t knowledge_base_id) {
  std::map<int64_t, pathNode> out;
  auto rows = TRY(q.Query(ctx, kSelectNodeMap, knowledge_base_id));
  for (const db::Row& row : rows) {
    pathNode n;
    TRY(row.Scan(n.ID, n.ParentID, n.Name));
    // Keyed by id so that buildArticlePath can walk parent links with find.
    out[n.ID] = std::move(n);
  }
  return out;
}

// Collects names from the node upward through ParentID links, then joins them root first. With 1
// "A", 2 "B" (parent 1) and 3 "C" (parent 2), starting at 3 gathers C, B, A and yields "/A/B/C".
std::string buildArticlePath(const std::map<int64_t, pathNode>& nodes, int64_t node_id) {
  if (node_id <= 0) return "/";
  std::vector<const std::string*> names;
  std::set<int64_t> seen;
  std::optional<int64_t> at = node_id;
  while (at) {
    auto it = nodes.find(*at);
    // A missing start node gives "/". A missing ancestor only cuts the path short, so D under an
    // absent 99 gives "/D".
    if (it == nodes.end()) {
      if (names.empty()) return "/";
      break;
    }
    // A revisited id means a cycle. The size check runs before the push, so a chain of exactly 101
    // nodes still renders and one of 102 gives "/".
    if (!seen.insert(*at).second || names.size() == kMaxPathNodes) return "/";
    // Stores pointers into the map instead of copies; they stay valid because `nodes` outlives
    // this call.
    names.push_back(&it->second.Name);
    at = it->second.ParentID;
  }
  std::string out = "/";
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    // The separator goes only between names, since `out` already starts with "/".
    if (n != names.rbegin()) out += '/';
    out += **n;
  }
  return out;
}

std::vector<std::string> tagsOrEmpty(const std::map<int64_t, std::vector<std::string>>& tags,
                                     int64_t article_id) {
  auto it = tags.find(article_id);
  // Returns a copy, which the caller may move into its reply.
  return it == tags.end() ? std::vector<std::string>() : it->second;
}

core::Json displaySummary(const std::optional<std::string>& summary) {
  std::string s = trimSpace(derefStr(summary));
  // Blank after trimming gives JSON null, not "".
  if (s.empty()) return core::Json();
  return s;
}

std::string resolveUsableAiSummary(const std::optional<std::string>& summary,
                                   const std::optional<std::string>& stored_hash,
                                   const std::optional<std::string>& current_hash) {
  std::string s = trimSpace(derefStr(summary));
  // If any piece is missing, the summary cannot count as current; articleDetail reads the "" as
  // stale.
  if (s.empty() || !stored_hash || !current_hash) return "";
  std::string a = trimSpace(*stored_hash);
  std::string b = trimSpace(*current_hash);
  // Both hashes are trimmed before the comparison, so a stored " abc " matches "abc".
  if (a.empty() || b.empty() || a != b) return "";
  return s;
}

core::Result<std::vector<std::string>> UpdateArticleRecord(const core::Context& ctx,
                                                           db::ConnPool& pool, int64_t user_id,
                                                           const ArticleRow& article,
                                                           const articleUpdate& update) {
  // Compares the stored row, loaded before the transaction, with the new content, before any
  // write. Only keys belonging to user_id are extracted.
  std::vector<std::string> removed = RemovedS4ObjectKeys(
      ExtractS4ObjectKeysFromArticleContent(article.ContentJson, article.ContentMd, user_id),
      ExtractS4ObjectKeysFromArticleContent(update.ContentJson, update.ContentMd, user_id));
  // One transaction: a half-applied edit would leave the title and the node's name apart or
  // the article without its tags, and its clean-up could delete pictures still shown.
  auto tx = TRY(pool.Begin(ctx));
  // The statements run in this order inside the transaction. A failure in any of them returns
  // through TRY before Commit; FailedUpdateChangesNothing shows that the title, the node name and
  // the tags all keep their old values.
  TRY(tx.Exec(ctx, kUpdateArticle, article.ID, user_id, update.Title, update.ContentMd,
              update.ContentJson, update.ContentMetaJson));
  TRY(tx.Exec(ctx, kRenameArticleNode, article.NodeID, user_id, update.Title));
  // Tags are replaced wholesale, so an update without "tags" clears them.
  TRY(replaceArticleTags(ctx, tx, article.ID, update.Tags));
  TRY(tx.Commit(ctx));
  // Reached only after a successful commit, so the caller never schedules clean-up for an edit
  // that did not land.
  return removed;
}

// Parsing and validation finish before Begin, so a bad request never opens a transaction.
LibraryResult CreateArticle(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  createInput in = TRY(readCreateInput(body));
  const core::Context& ctx = req.Context();
  auto tx = TRY(db::Pool().Begin(ctx));
  // The current user's id is passed as user_id to every check and insert.
  auto [article_id, node_id] = TRY(insertArticle(ctx, tx, currentUser(req).ID, in));
  TRY(tx.Commit(ctx));
  return std::optional<core::Json>(
      core::Json{{"articleId", idText(article_id)}, {"nodeId", idText(node_id)}});
}

// Runs four reads: the article by owner, its node (for parentId), all nodes of its knowledge base
// (for the path), and its tags.
LibraryResult DetailArticle(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t article_id = TRY(reqID(field(body, "articleId"), kMsgBadID));
  const core::Context& ctx = req.Context();
  int64_t user_id = currentUser(req).ID;
  db::ConnPool& pool = db::Pool();
  ArticleRow a = TRY(loadOwnedArticle(ctx, pool, user_id, article_id));
  NodeRow node = TRY(assertNodeOwner(ctx, pool, user_id, a.NodeID));
  std::vector<NodeRow> nodes = TRY(loadKnowledgeBaseNodes(ctx, pool, user_id, a.KnowledgeBaseID));
  std::map<int64_t, NodeRow> by_id;
  // Moves each row into a map keyed by id; `nodes` is not read after this.
  for (NodeRow& n : nodes) by_id[n.ID] = std::move(n);
  std::vector<std::string> tags = TRY(loadTags(ctx, pool, a.ID));
  return std::optional<core::Json>(articleDetail(a, node, by_id, tags));
}

// Replaces every editable field. A missing contentMd, contentJson, contentMetaJson or tags becomes
// empty or none.
LibraryResult UpdateArticle(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t article_id = TRY(reqID(field(body, "articleId"), kMsgBadID));
  articleUpdate update;
  update.Title = TRY(parseTitleField(body, kMaxTitleRunes));
  const core::Json* md = field(body, "contentMd");
  if (md != nullptr && md->is_string()) update.ContentMd = md->get<std::string>();
  update.Tags = TRY(parseTagsField(body));
  const core::Context& ctx = req.Context();
  int64_t user_id = currentUser(req).ID;
  db::ConnPool& pool = db::Pool();
  // Loaded before the write so that UpdateArticleRecord can compare old content with new; another
  // user's article stops here with 404.
  ArticleRow a = TRY(loadOwnedArticle(ctx, pool, user_id, article_id));
  update.ContentJson = nullableString(body, "contentJson");
  update.ContentMetaJson = nullableString(body, "contentMetaJson");
  std::vector<std::string> removed = TRY(UpdateArticleRecord(ctx, pool, user_id, a, update));
  // Runs only after the commit, with the keys the edit dropped; the label names the caller.
  ScheduleUnreferencedS4Cleanup(user_id, removed, "updateArticle");
  // Its result is not checked, so the reply does not depend on it.
  activity::RecordEditBestEffort(ctx, pool, user_id, a.ID);
  return std::optional<core::Json>(
      core::Json{{"articleId", idText(a.ID)}, {"nodeId", idText(a.NodeID)}});
}

// Ownership is checked here; moveArticleToTrash does the removal and returns the trash item id. A
// second delete of the same id gives 404.
LibraryResult DeleteArticle(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t article_id = TRY(reqID(field(body, "articleId"), kMsgBadID));
  const core::Context& ctx = req.Context();
  int64_t user_id = currentUser(req).ID;
  ArticleRow a = TRY(loadOwnedArticle(ctx, db::Pool(), user_id, article_id));
  int64_t trash_id = TRY(moveArticleToTrash(ctx, user_id, a));
  return std::optional<core::Json>(core::Json{{"articleId", idText(a.ID)},
                                              {"nodeId", idText(a.NodeID)},
                                              {"trashItemId", idText(trash_id)}});
}

LibraryResult SearchArticles(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t kb_id = TRY(reqID(field(body, "knowledgeBaseId"), kMsgBadKBID));
  std::string keyword = trimmedString(body, "keyword");
  std::vector<std::string> wanted;
  if (const core::Json* t = field(body, "tags"); t != nullptr && t->is_array()) {
    // Wanted tags go through normalizeTags, the same call that create and update use on stored
    // tags.
    wanted = TRY(normalizeTags(*t));
  }
  const core::Context& ctx = req.Context();
  int64_t user_id = currentUser(req).ID;
  db::ConnPool& pool = db::Pool();
  // Checked before any read, so a foreign knowledge base fails here with this helper's own error.
  TRY(assertKnowledgeBaseOwner(ctx, pool, user_id, kb_id));
  // Newest edit first; id breaks ties, so equal timestamps keep a fixed order.
  static const std::string all_sql = articleSelect(
      "WHERE user_id = $1 AND knowledge_base_id = $2 ORDER BY updated_at DESC, id DESC");
  // "%" and "_" in the keyword stay wildcards of the match.
  static const std::string title_sql = articleSelect(
      "WHERE user_id = $1 AND knowledge_base_id = $2 AND title ILIKE $3 "
      "ORDER BY updated_at DESC, id DESC");
  std::vector<ArticleRow> found;
  if (keyword.empty()) {
    found = TRY(queryArticles(ctx, pool, all_sql, user_id, kb_id));
  } else {
    // ILIKE ignores case, so "OTH" finds "other". The keyword "50%" becomes "%50%%", which matches
    // both "50% off" and "50 and more".
    found = TRY(queryArticles(ctx, pool, title_sql, user_id, kb_id, "%" + keyword + "%"));
  }
  std::vector<int64_t> ids;
  for (const ArticleRow& a : found) ids.push_back(a.ID);
  // Tags for all found articles come in one query and all nodes in one more, rather than a query
  // per article.
  auto tags = TRY(loadTagsByArticleIDs(ctx, pool, ids));
  auto nodes = TRY(loadNodeMap(ctx, pool, kb_id));
  core::Json items = core::Json::array();
  for (const ArticleRow& a : found) {
    std::vector<std::string> have = tagsOrEmpty(tags, a.ID);
    // Keeps an article only if every wanted tag is among its own, compared exactly; an empty
    // wanted list keeps all. For example, ["x","y"] keeps an article tagged x and y, and drops one
    // tagged only x or one tagged X and y.
    bool keep = std::ranges::all_of(
        wanted, [&](const std::string& t) { return std::ranges::find(have, t) != have.end(); });
    // Filtering happens after the SQL, so the kept items stay in the SQL order.
    if (!keep) continue;
    items.push_back(core::Json{{"articleId", idText(a.ID)},
                               {"nodeId", idText(a.NodeID)},
                               {"title", a.Title},
                               {"tags", std::move(have)},
                               {"path", buildArticlePath(nodes, a.NodeID)},
                               {"updatedAt", iso(a.UpdatedAt)}});
  }
  return std::optional<core::Json>(core::Json{{"items", std::move(items)}});
}

// Unknown ids and other users' ids drop out silently rather than giving an error.
LibraryResult ArticleBrief(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  std::vector<int64_t> ids;
  if (const core::Json* list = field(body, "articleIds"); list != nullptr && list->is_array()) {
    // The count is checked before any id is read. One id that fails reqID fails the whole request,
    // and a non-list articleIds means no ids.
    if (list->size() > kMaxBriefIDs) return core::Fail(badReq(kMsgBriefTooMany));
    for (const core::Json& v : *list) ids.push_back(TRY(reqID(&v, kMsgBadID)));
  }
  core::Json items = core::Json::array();
  // No ids gives an empty list without a query.
  if (ids.empty()) return std::optional<core::Json>(core::Json{{"items", std::move(items)}});
  auto rows = TRY(db::Pool().Query(req.Context(), kSelectBrief, currentUser(req).ID, ids));
  for (const db::Row& row : rows) {
    int64_t id = 0;
    int64_t kb_id = 0;
    std::string title;
    std::string kb_name;
    std::optional<std::string> source_type;
    // The scan order matches kSelectBrief's SELECT list.
    TRY(row.Scan(id, title, kb_id, kb_name, source_type));
    items.push_back(
        core::Json{{"articleId", idText(id)},
                   {"title", title},
                   {"knowledgeBaseId", idText(kb_id)},
                   {"knowledgeBaseName", kb_name},
                   {"sourceType", source_type ? core::Json(*source_type) : core::Json()}});
  }
  return std::optional<core::Json>(core::Json{{"items", std::move(items)}});
}

}  // namespace navoq::kb
