/*
 * Serves the knowledge-base routes (list, create, detail, update, delete) and the record functions
 * behind them. Each handler reads the JSON body, takes the user from the request, and calls a
 * record function that checks the name length and, where needed, ownership before writing.
 * Deletion first gathers every object key the base still holds: keys that retainedObjectKeys gives
 * for its articles, trash-item keys, and import-job source keys. It then removes the import jobs
 * and deletes the content tables and the base row in one transaction. Only after the commit does
 * it schedule cleanup of those keys.
 */
#include "internal/kb/knowledge_base.h"

#include <set>
#include <stdexcept>

#include "internal/core/text.h"
#include "internal/kb/helpers.h"
#include "internal/kb/s4_cleanup.h"
#include "internal/kb/trash.h"
#include "internal/kb/tree.h"
#include "internal/taskqueue/document_import_store.h"
#include "internal/taskqueue/tasks.h"

namespace navoq::kb {
namespace {

// Both limits count code points, not bytes. The name limit is used by checkName and the
// description limit by nullableTrimmed.
constexpr size_t kMaxNameRunes = 120;
constexpr size_t kMaxDescriptionRunes = 500;

constexpr std::string_view kCountKBs =
    "SELECT count(*)::bigint FROM kestrabel_kb_knowledge_base WHERE user_id = $1";

constexpr std::string_view kSelectKBPageDesc =
    "SELECT id, user_id, name, description, created_at, updated_at "
    "FROM kestrabel_kb_knowledge_base WHERE user_id = $1 "
    "ORDER BY updated_at DESC LIMIT $2 OFFSET $3";
// Two fixed texts are used instead of a spliced sort direction. ListKnowledgeBases picks one from
// the resolved pagination.
constexpr std::string_view kSelectKBPageAsc =
    "SELECT id, user_id, name, description, created_at, updated_at "
    "FROM kestrabel_kb_knowledge_base WHERE user_id = $1 "
    "ORDER BY updated_at ASC LIMIT $2 OFFSET $3";

constexpr std::string_view kInsertKB =
    "INSERT INTO kestrabel_kb_knowledge_base (user_id, name, description) VALUES ($1, $2, $3) "
    "RETURNING id, user_id, name, description, created_at, updated_at";

constexpr std::string_view kUpdateKB =
    "UPDATE kestrabel_kb_knowledge_base SET name = $3, description = $4, updated_at = now() "
    "WHERE id = $1 AND user_id = $2 "
    "RETURNING id, user_id, name, description, created_at, updated_at";

// The base is deleted only when it has no node and no trash item. Otherwise, or when the id or
// owner does not match, no row is affected.
constexpr std::string_view kDeleteEmptyKB = R"sql(
DELETE FROM kestrabel_kb_knowledge_base kb
WHERE kb.id = $1 AND kb.user_id = $2
  AND NOT EXISTS (SELECT 1 FROM kestrabel_kb_node n WHERE n.knowledge_base_id = kb.id)
  AND NOT EXISTS (SELECT 1 FROM kestrabel_kb_trash_item t WHERE t.knowledge_base_id = kb.id))sql";

constexpr std::string_view kSelectKBArticles =
    "SELECT id, user_id, knowledge_base_id, node_id, title, content_md, content_json, "
    "content_meta_json, ai_summary, ai_summary_content_hash, ai_summary_generated_at, "
    "mindmap_json, mindmap_content_hash, mindmap_generated_at, mindmap_kg_json, "
    "mindmap_kg_content_hash, mindmap_kg_generated_at, created_at, updated_at "
    "FROM kestrabel_kb_article WHERE user_id = $1 AND knowledge_base_id = $2";

// unnest gives one row per key from each trash item's key array.
constexpr std::string_view kSelectTrashKeys =
    "SELECT unnest(object_keys) FROM kestrabel_kb_trash_item "
    "WHERE user_id = $1 AND knowledge_base_id = $2";

// The chunk and wiki tables carry the knowledge base's id without a reference that would remove
// their rows with it; they go in the same transaction as the knowledge base row, so a failure
// leaves both in place. Source references, links from pages and heading-tree rows follow their
// pages.
constexpr std::string_view kDeleteKBContent[] = {
    "DELETE FROM kestrabel_kb_article_chunk_index WHERE user_id = $1 AND knowledge_base_id = $2",
    "DELETE FROM kestrabel_kb_article_chunk WHERE user_id = $1 AND knowledge_base_id = $2",
    "DELETE FROM kestrabel_kb_wiki_link WHERE user_id = $1 AND knowledge_base_id = $2",
    "DELETE FROM kestrabel_kb_wiki_tree_node WHERE user_id = $1 AND knowledge_base_id = $2",
    "DELETE FROM kestrabel_kb_wiki_patch WHERE user_id = $1 AND knowledge_base_id = $2",
    "DELETE FROM kestrabel_kb_wiki_event_log WHERE user_id = $1 AND knowledge_base_id = $2",
    "DELETE FROM kestrabel_kb_wiki_page WHERE user_id = $1 AND knowledge_base_id = $2",
};

constexpr std::string_view kDeleteKB =
    "DELETE FROM kestrabel_kb_knowledge_base WHERE id = $1 AND user_id = $2";

struct listRequest {
  httpx::PaginationInput page;
};

// Typed like the usual decoder: a value of the wrong JSON type is a binding failure.
void from_json(const core::Json& j, listRequest& r) {
  httpx::from_json(j, r.page);
  if (auto it = j.find("orderByColumn"); it != j.end() && !it->is_null() && !it->is_string()) {
    throw std::invalid_argument("orderByColumn must be a text");
  }
}

// Callers trim before this, so a blank name has 0 code points and fails, 120 passes and 121 fails.
core::Status checkName(std::string_view name) {
  size_t n = core::RuneCount(name);
  if (n < 1 || n > kMaxNameRunes) return core::Fail(badReq(kMsgKBName));
  return core::Ok();
}

}  // namespace

// The id goes out as decimal text, and an absent description as JSON null.
core::Json toKBResponse(const KBRow& kb) {
  core::Json j = core::Json::object();
  j["id"] = std::to_string(kb.ID);
  j["name"] = kb.Name;
  j["description"] = kb.Description ? core::Json(*kb.Description) : core::Json(nullptr);
  j["createdAt"] = iso(kb.CreatedAt);
  j["updatedAt"] = iso(kb.UpdatedAt);
  return j;
}

core::Result<KBRow> CreateKnowledgeBaseRecord(const core::Context& ctx, db::RowQueryer& q,
                                              int64_t user_id, std::string_view name,
                                              const std::optional<std::string>& description) {
  // Create checks only the name; ownership does not apply to a new row.
  TRY(checkName(name));
  auto row = TRY(q.QueryRow(ctx, kInsertKB, user_id, name, description));
  return scanKB(row);
}

core::Result<KBRow> UpdateKnowledgeBaseRecord(const core::Context& ctx, db::RowQueryer& q,
                                              int64_t user_id, int64_t knowledge_base_id,
                                              std::string_view name,
                                              const std::optional<std::string>& description) {
  TRY(checkName(name));
  // The owner check runs first, so a base of another user fails with that check's error. The
  // UPDATE also filters on user_id.
  TRY(assertKnowledgeBaseOwner(ctx, q, user_id, knowledge_base_id));
  auto row = q.QueryRow(ctx, kUpdateKB, knowledge_base_id, user_id, name, description);
  if (!row) {
    // Deleted between the check and the update.
    if (core::Is(row.error(), db::kErrNoRows)) return core::Fail(notFoundErr(kMsgKBNotFound));
    return core::Fail(row.error());
  }
  return scanKB(*row);
}

core::Status DeleteEmptyKnowledgeBase(const core::Context& ctx, db::Execer& ex, int64_t user_id,
                                      int64_t knowledge_base_id) {
  auto tag = TRY(ex.Exec(ctx, kDeleteEmptyKB, knowledge_base_id, user_id));
  // Any count other than 1 gives the not-empty error, including a missing or foreign id.
  if (tag.RowsAffected() != 1) return core::Fail(badReq(kMsgKBNotEmpty));
  return core::Ok();
}

core::Status DeleteKnowledgeBaseRecord(const core::Context& ctx, int64_t user_id,
                                       int64_t knowledge_base_id) {
  db::ConnPool& pool = db::Pool();
  TRY(assertKnowledgeBaseOwner(ctx, pool, user_id, knowledge_base_id));
  // Keys are gathered before anything is deleted, because the rows that hold them are removed
  // below.
  std::vector<ArticleRow> articles =
      TRY(queryArticles(ctx, pool, kSelectKBArticles, user_id, knowledge_base_id));
  std::vector<std::string> keys = TRY(retainedObjectKeys(ctx, pool, user_id, articles));

  auto trash_rows = TRY(pool.Query(ctx, kSelectTrashKeys, user_id, knowledge_base_id));
  for (const db::Row& row : trash_rows) {
    std::string k;
    TRY(row.Scan(k));
    keys.push_back(std::move(k));
  }

  // The deleted jobs are returned so their queued tasks and stored sources can be handled here.
  auto jobs =
      TRY(taskqueue::DocumentImports().DeleteKnowledgeBase(ctx, user_id, knowledge_base_id));
  for (const taskqueue::DocumentImportJob& job : jobs) {
    // A queued task of a deleted job would only find its job gone.
    (void)taskqueue::RemoveDocumentImportTask(job.ID);
    // An absent or empty source key is skipped.
    if (job.SourceKey && !job.SourceKey->empty()) keys.push_back(*job.SourceKey);
  }

  {
    auto tx = TRY(pool.Begin(ctx));
    // kDeleteKBContent takes (user, base) while kDeleteKB takes (base, user), each matching its
    // own placeholder order.
    for (std::string_view sql : kDeleteKBContent)
      TRY(tx.Exec(ctx, sql, user_id, knowledge_base_id));
    TRY(tx.Exec(ctx, kDeleteKB, knowledge_base_id, user_id));
    TRY(tx.Commit(ctx));
  }

  // This is reached only after the commit. Any earlier failure returns before here, so no cleanup
  // is queued for a base that still exists.
  ScheduleUnreferencedS4Cleanup(user_id, keys, "deleteKnowledgeBase");
  return core::Ok();
}

LibraryResult ListKnowledgeBases(httpx::Request& req, httpx::ResponseWriter& w) {
  listRequest in;
  TRY(httpx::ReadJSON(req, in));
  httpx::Pagination p = httpx::ResolvePagination(in.page);
  const core::Context& ctx = req.Context();
  int64_t user_id = currentUser(req).ID;
  db::ConnPool& pool = db::Pool();
  // The total is counted with a separate query so TableData can report it next to the page.
  auto count_row = TRY(pool.QueryRow(ctx, kCountKBs, user_id));
  int64_t total = 0;
  TRY(count_row.Scan(total));
  auto rows = TRY(pool.Query(ctx, p.ascending ? kSelectKBPageAsc : kSelectKBPageDesc, user_id,
                             p.limit, p.offset));
  core::Json list = core::Json::array();
  // One row that fails to scan makes the whole list fail.
  for (const db::Row& row : rows) list.push_back(toKBResponse(TRY(scanKB(row))));
  httpx::TableData(req, w, list, total);
  // Unlike the other handlers, this returns an empty result, because the list and total were
  // handed to httpx::TableData with the writer.
  return std::optional<core::Json>();
}

LibraryResult CreateKnowledgeBase(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  // The description is read before the name: it is trimmed, a blank value gives null, and more
  // than 500 code points gives 400.
  auto description = TRY(nullableTrimmed(body, "description", kMaxDescriptionRunes));
  // A missing name gives "", which checkName then rejects.
  std::string name = trimmedString(body, "name");
  KBRow kb = TRY(
      CreateKnowledgeBaseRecord(req.Context(), db::Pool(), currentUser(req).ID, name, description));
  return std::optional<core::Json>(toKBResponse(kb));
}

LibraryResult DetailKnowledgeBase(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t id = TRY(reqID(field(body, "knowledgeBaseId"), kMsgBadID));
  KBRow kb = TRY(assertKnowledgeBaseOwner(req.Context(), db::Pool(), currentUser(req).ID, id));
  return std::optional<core::Json>(toKBResponse(kb));
}

LibraryResult UpdateKnowledgeBase(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t id = TRY(reqID(field(body, "knowledgeBaseId"), kMsgBadID));
  auto description = TRY(nullableTrimmed(body, "description", kMaxDescriptionRunes));
  std::string name = trimmedString(body, "name");
  KBRow kb = TRY(UpdateKnowledgeBaseRecord(req.Context(), db::Pool(), currentUser(req).ID, id, name,
                                           description));
  return std::optional<core::Json>(toKBResponse(kb));
}

LibraryResult DeleteKnowledgeBase(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t id = TRY(reqID(field(body, "knowledgeBaseId"), kMsgBadID));
  TRY(DeleteKnowledgeBaseRecord(req.Context(), currentUser(req).ID, id));
  // The deleted id is echoed back as decimal text.
  return std::optional<core::Json>(core::Json{{"knowledgeBaseId", std::to_string(id)}});
}

}  // namespace navoq::kb
