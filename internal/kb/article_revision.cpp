/*
 * Keeps a per-article history of replaced versions in Postgres and serves it through three POST
 * handlers. snapshotArticleRevision locks the article row and copies its content, source
 * registration and block map into a revision row stamped with the current revision_no. It then
 * increments that number. replaceArticleFromImport and restoreArticleRevision both call it first,
 * inside the caller's transaction, before overwriting the article. loadArticleRevision reads a
 * revision back and decodes its stored source and block JSON with the readText/readInt helpers,
 * which a restore then writes back. The handlers pass the current user's id to the queries that
 * find the article, so another user's article reads as not found.
 */
#include "internal/kb/article_revision.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "internal/kb/article.h"
#include "internal/kb/helpers.h"

namespace navoq::kb {
namespace {

// FOR UPDATE holds the row lock until the transaction ends. A second snapshot of the same article
// therefore waits, then reads the number this one already incremented.
constexpr std::string_view kLockRevisionNo =
    "SELECT revision_no FROM kestrabel_kb_article WHERE id = $1 AND user_id = $2 FOR UPDATE";

// The registration as a JSON object without article_id, user_id and created_at, so its keys follow
// the registration's columns; the source map in block order. Both null when there are none.
constexpr std::string_view kInsertRevision = R"sql(
INSERT INTO kestrabel_kb_article_revision
    (article_id, user_id, revision_no, reason, title, content_md, content_json, content_meta_json,
     source, source_blocks, import_job_id)
SELECT a.id, a.user_id, a.revision_no, $3, a.title, a.content_md, a.content_json,
       a.content_meta_json,
       (SELECT to_jsonb(s) - 'article_id' - 'user_id' - 'created_at'
        FROM kestrabel_kb_article_source s WHERE s.article_id = a.id),
       (SELECT jsonb_agg(jsonb_build_object('block_index', b.block_index,
                                            'block_hash', b.block_hash,
                                            'locator', b.locator) ORDER BY b.block_index)
        FROM kestrabel_kb_article_source_block b WHERE b.article_id = a.id),
       $4
FROM kestrabel_kb_article a WHERE a.id = $1 AND a.user_id = $2)sql";

// Runs after the insert, so the revision carries the number the article had while that content was
// current. For example, an article at 1 yields revision 1 and moves to 2.
constexpr std::string_view kBumpRevisionNo =
    "UPDATE kestrabel_kb_article SET revision_no = revision_no + 1, updated_at = now() "
    "WHERE id = $1 AND user_id = $2";

// Matches on the job id alone, without article or user. A revision carrying this job id means the
// import already snapshotted and replaced.
constexpr std::string_view kSelectJobRevision =
    "SELECT EXISTS (SELECT 1 FROM kestrabel_kb_article_revision WHERE import_job_id = $1)";

// Only the Markdown is replaced. Both editor JSON columns become NULL while the title stays, as
// the round-trip test checks.
constexpr std::string_view kReplaceContent =
    "UPDATE kestrabel_kb_article SET content_md = $3, content_json = NULL, "
    "content_meta_json = NULL, updated_at = now() WHERE id = $1 AND user_id = $2";

// Keyed by article id only. Both callers run it after the snapshot's lock query has matched the
// user's article.
constexpr std::string_view kDeleteSource =
    "DELETE FROM kestrabel_kb_article_source WHERE article_id = $1";

// RETURNING node_id lets the restore rename the article's tree node in the same transaction
// without another lookup.
constexpr std::string_view kWriteRevisionContent =
    "UPDATE kestrabel_kb_article SET title = $3, content_md = $4, content_json = $5, "
    "content_meta_json = $6, updated_at = now() WHERE id = $1 AND user_id = $2 "
    "RETURNING node_id";

constexpr std::string_view kRenameNode =
    "UPDATE kestrabel_kb_node SET name = $3, updated_at = now() WHERE id = $1 AND user_id = $2";

// $11 arrives as the timestamp text captured in the snapshot and is cast back by ::timestamptz.
constexpr std::string_view kInsertSourceFromSnapshot = R"sql(
INSERT INTO kestrabel_kb_article_source
    (article_id, user_id, object_key, file_name, source_type, size_bytes, sha256, page_count,
     import_job_id, origin_path, origin_modified_at, source_url)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11::timestamptz, $12))sql";

// source and source_blocks are read as text so they scan into optional strings for decodeSource
// and decodeBlocks, with SQL NULL becoming nullopt.
constexpr std::string_view kSelectRevision = R"sql(
SELECT revision_no, reason, title, content_md, content_json, content_meta_json, source::text,
       source_blocks::text, replaced_at
FROM kestrabel_kb_article_revision
WHERE article_id = $1 AND user_id = $2 AND revision_no = $3)sql";

constexpr std::string_view kSelectCurrentRevision =
    "SELECT revision_no, updated_at FROM kestrabel_kb_article WHERE id = $1 AND user_id = $2";

// char_length counts characters, not bytes, so "md 1" reports 4. The file name is NULL for a
// revision without an original.
constexpr std::string_view kSelectRevisionList = R"sql(
SELECT revision_no, reason, title, char_length(content_md)::bigint, source->>'file_name',
       replaced_at
FROM kestrabel_kb_article_revision
WHERE article_id = $1 AND user_id = $2
ORDER BY revision_no DESC)sql";

// Only the owner's article matches, so a foreign id gives no rows and parseImportTarget turns that
// into 404.
constexpr std::string_view kSelectImportTarget =
    "SELECT knowledge_base_id FROM kestrabel_kb_article WHERE id = $1 AND user_id = $2";

// The argument names the failing member or section, e.g. "source_blocks" when the map is not an
// array.
core::Error snapshotError(std::string_view what) {
  return core::Error(fmt::format("解析版本快照失败: {}", what));
}

// Members of a snapshot object: a missing or null member reads as empty; another type is an
// error.
core::Status readText(const core::Json& o, std::string_view key, std::optional<std::string>& out) {
  // Absent and JSON null both leave `out` untouched, so the field keeps its default (nullopt for
  // the optional members).
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return core::Fail(snapshotError(key));
  out = it->get<std::string>();
  return core::Ok();
}
core::Status readText(const core::Json& o, std::string_view key, std::string& out) {
  std::optional<std::string> v;
  TRY(readText(o, key, v));
  out = v.value_or("");
  return core::Ok();
}
core::Status readInt(const core::Json& o, std::string_view key, std::optional<int64_t>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return core::Ok();
  // A value stored as a floating-point number fails this check rather than being truncated.
  if (!it->is_number_integer()) return core::Fail(snapshotError(key));
  out = it->get<int64_t>();
  return core::Ok();
}
core::Status readInt(const core::Json& o, std::string_view key, int64_t& out) {
  std::optional<int64_t> v;
  TRY(readInt(o, key, v));
  // An absent or null size_bytes or page_count becomes 0.
  out = v.value_or(0);
  return core::Ok();
}

core::Result<std::optional<revisionSource>> decodeSource(const std::optional<std::string>& text) {
  // Blank text, which is a revision stored with no registration, means no source rather than an
  // error.
  if (!text || trimSpace(*text).empty()) return std::optional<revisionSource>();
  core::Json j = core::ParseJSON(*text);
  if (j.is_null()) return std::optional<revisionSource>();
  // Any parsed value other than an object or null fails the whole load.
  if (!j.is_object()) return core::Fail(snapshotError("source"));
  revisionSource s;
  TRY(readText(j, "object_key", s.ObjectKey));
  TRY(readText(j, "file_name", s.FileName));
  TRY(readText(j, "source_type", s.SourceType));
  TRY(readInt(j, "size_bytes", s.SizeBytes));
  TRY(readText(j, "sha256", s.SHA256));
  TRY(readInt(j, "page_count", s.PageCount));
  TRY(readInt(j, "import_job_id", s.ImportJobID));
  TRY(readText(j, "origin_path", s.OriginPath));
  TRY(readText(j, "origin_modified_at", s.OriginModifiedAt));
  TRY(readText(j, "source_url", s.SourceURL));
  return std::optional<revisionSource>(std::move(s));
}

core::Result<std::vector<revisionBlock>> decodeBlocks(const std::optional<std::string>& text) {
  std::vector<revisionBlock> out;
  // Same blank and null rule as decodeSource. Each element must be an object, and the first bad
  // one aborts the decode.
  if (!text || trimSpace(*text).empty()) return out;
  core::Json j = core::ParseJSON(*text);
  if (j.is_null()) return out;
  if (!j.is_array()) return core::Fail(snapshotError("source_blocks"));
  for (const core::Json& b : j) {
    if (!b.is_object()) return core::Fail(snapshotError("source_blocks"));
    revisionBlock r;
    TRY(readInt(b, "block_index", r.BlockIndex));
    TRY(readText(b, "block_hash", r.BlockHash));
    // The locator is kept as raw JSON (null Json when absent) because restore only re-serializes
    // it.
    r.Locator = b.value("locator", core::Json());
    out.push_back(std::move(r));
  }
  return out;
}

// Ids are sent as JSON strings, e.g. 42 becomes "42", which is what the tests compare against.
core::Json idText(int64_t id) { return std::to_string(id); }

}  // namespace

core::Result<int32_t> snapshotArticleRevision(const core::Context& ctx, db::Tx& tx, int64_t user_id,
                                              int64_t article_id, std::string_view reason,
                                              std::optional<int64_t> import_job_id) {
  // The lock query both checks ownership and pins the row. The result is the number after the
  // bump: 1 locked, revision 1 inserted, article now 2, returns 2.
  int32_t current = 0;
  {
    auto row = tx.QueryRow(ctx, kLockRevisionNo, article_id, user_id);
    if (!row) {
      // No row means the user has no such article (404). Any other database error passes through
      // unchanged.
      if (core::Is(row.error(), db::kErrNoRows)) {
        return core::Fail(notFoundErr(kMsgArticleNotFound));
      }
      return core::Fail(row.error());
    }
    TRY(row->Scan(current));
  }
  // Must follow the lock so INSERT … SELECT copies the locked row's state. import_job_id is NULL
  // for restores.
  TRY(tx.Exec(ctx, kInsertRevision, article_id, user_id, reason, import_job_id));
  TRY(tx.Exec(ctx, kBumpRevisionNo, article_id, user_id));
  return current + 1;
}

core::Status replaceArticleFromImport(const core::Context& ctx, db::Tx& tx,
                                      const taskqueue::DocumentImportJob& job, int64_t article_id,
                                      std::string_view markdown,
                                      const std::optional<articleSource>& source) {
  {
    // Checked before snapshotting, so a replayed job returns Ok without a second revision or any
    // content change.
    auto row = TRY(tx.QueryRow(ctx, kSelectJobRevision, job.ID));
    bool done = false;
    TRY(row.Scan(done));
    if (done) return core::Ok();
  }
  // Must precede the overwrite so it copies the old Markdown, source and blocks. It also yields
  // the 404 when the job user has no such article.
  TRY(snapshotArticleRevision(ctx, tx, job.UserID, article_id, "update_from_source", job.ID));
  TRY(tx.Exec(ctx, kReplaceContent, article_id, job.UserID, markdown));
  // The old registration goes first. With a nullopt source the article ends up with none, as the
  // test's second import shows.
  TRY(tx.Exec(ctx, kDeleteSource, article_id));
  return insertArticleSource(ctx, tx, job.UserID, article_id, source);
}

core::Result<int32_t> restoreArticleRevision(const core::Context& ctx, db::Tx& tx, int64_t user_id,
                                             int64_t article_id, int32_t revision_no) {
  // Loaded before the snapshot. At revision_no 3, a request for 3 therefore finds no row and gets
  // 404 instead of restoring the copy just made.
  std::optional<articleRevision> rev =
      TRY(loadArticleRevision(ctx, tx, user_id, article_id, revision_no));
  if (!rev) return core::Fail(notFoundErr(kMsgRevisionNotFound));
  // `current` is the number after the bump and is returned as currentRevisionNo, e.g. 4 when
  // revision 2 is restored at 3.
  int32_t current = TRY(snapshotArticleRevision(ctx, tx, user_id, article_id, "restore", {}));
  int64_t node_id = 0;
  {
    auto row = TRY(tx.QueryRow(ctx, kWriteRevisionContent, article_id, user_id, rev->Title,
                               rev->ContentMd, rev->ContentJson, rev->ContentMetaJson));
    TRY(row.Scan(node_id));
  }
  // Keeps the tree node's name equal to the restored title.
  TRY(tx.Exec(ctx, kRenameNode, node_id, user_id, rev->Title));
  // Cleared unconditionally. Restoring a revision that had no original leaves source and blocks
  // empty, as the test checks.
  TRY(tx.Exec(ctx, kDeleteSource, article_id));
  // Blocks are written only together with a source. A source with no blocks passes empty vectors.
  if (rev->Source) {
    const revisionSource& s = *rev->Source;
    TRY(tx.Exec(ctx, kInsertSourceFromSnapshot, article_id, user_id, s.ObjectKey, s.FileName,
                s.SourceType, s.SizeBytes, s.SHA256, static_cast<int32_t>(s.PageCount),
                s.ImportJobID, s.OriginPath, s.OriginModifiedAt, s.SourceURL));
    // Three parallel column arrays where element i of each describes block i. Locators go back as
    // JSON text.
    std::vector<int64_t> indexes;
    std::vector<std::string> hashes, locators;
    for (const revisionBlock& b : rev->Blocks) {
      indexes.push_back(b.BlockIndex);
      hashes.push_back(b.BlockHash);
      locators.push_back(core::WriteJSON(b.Locator));
    }
    TRY(insertArticleSourceBlocks(ctx, tx, article_id, indexes, hashes, locators));
  }
  return current;
}

core::Result<std::optional<articleRevision>> loadArticleRevision(const core::Context& ctx,
                                                                 db::Queryer& q, int64_t user_id,
                                                                 int64_t article_id,
                                                                 int32_t revision_no) {
  auto rows = TRY(q.Query(ctx, kSelectRevision, article_id, user_id, revision_no));
  // No row (wrong user, article or number) is an empty optional, not an error. Only rows[0] is
  // read because the filter names one revision.
  if (rows.empty()) return std::optional<articleRevision>();
  articleRevision r;
  std::optional<std::string> source, blocks;
  TRY(rows[0].Scan(r.RevisionNo, r.Reason, r.Title, r.ContentMd, r.ContentJson, r.ContentMetaJson,
                   source, blocks, r.ReplacedAt));
  // A snapshot that fails to decode returns an error here, so a restore stops before any write.
  r.Source = TRY(decodeSource(source));
  r.Blocks = TRY(decodeBlocks(blocks));
  return std::optional<articleRevision>(std::move(r));
}

core::Json revisionSourceResponse(int64_t article_id, int32_t revision_no,
                                  const revisionSource& source, size_t block_count) {
  // originPath is null whatever the snapshot holds. mapped is true once the revision has at least
  // one block, and url embeds the article id and revision number.
  return core::Json{
      {"originPath", nullptr},
      {"articleId", idText(article_id)},
      {"fileName", source.FileName},
      {"sourceType", source.SourceType},
      {"sizeBytes", source.SizeBytes},
      {"sha256", source.SHA256},
      {"pageCount", source.PageCount},
      {"mapped", block_count > 0},
      {"objectKey", source.ObjectKey},
      {"url", fmt::format("/api/kb/article/source/file/{}?revision={}", article_id, revision_no)},
  };
}

core::Result<std::optional<int64_t>> parseImportTarget(const core::Context& ctx,
                                                       const core::Json& body, int64_t user_id,
                                                       int64_t knowledge_base_id) {
  const core::Json* v = field(body, "targetArticleId");
  // An absent target, or a null one per the header and test, means the import creates no
  // replacement.
  if (v == nullptr) return std::optional<int64_t>();
  // Numeric text such as "42" is accepted, as the test's std::to_string id shows.
  int64_t id = TRY(reqID(v, kMsgBadImportTarget));
  // Runs on the pool outside any transaction, only to validate the target before the import is
  // queued.
  auto row = db::Pool().QueryRow(ctx, kSelectImportTarget, id, user_id);
  if (!row) {
    if (core::Is(row.error(), db::kErrNoRows)) {
      return core::Fail(notFoundErr(kMsgImportTargetMissing));
    }
    return core::Fail(row.error());
  }
  int64_t kb = 0;
  TRY(row->Scan(kb));
  // The article exists but lives in another knowledge base, so this is 400 rather than 404.
  if (kb != knowledge_base_id) return core::Fail(badReq(kMsgImportTargetElsewhere));
  return std::optional<int64_t>(id);
}

core::Result<int32_t> readRevisionNo(const core::Json& body) {
  // reqID already refuses 0, negatives, non-numeric text and null, per the test cases.
  int64_t n = TRY(reqID(field(body, "revisionNo"), kMsgBadRevisionNo));
  // Refuses 2147483648 and 4294967297 rather than letting the cast turn 4294967297 into revision
  // 1.
  if (n > std::numeric_limits<int32_t>::max()) return core::Fail(badReq(kMsgBadRevisionNo));
  return static_cast<int32_t>(n);
}

LibraryResult ArticleRevisionList(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t article_id = TRY(reqID(field(body, "articleId"), kMsgBadID));
  const core::Context& ctx = req.Context();
  int64_t user_id = currentUser(req).ID;
  db::ConnPool& pool = db::Pool();
  // The current number comes from the article itself. A fresh article still reports 1 with an
  // empty list.
  int32_t current = 0;
  core::Time updated;
  {
    auto row = pool.QueryRow(ctx, kSelectCurrentRevision, article_id, user_id);
    if (!row) {
      if (core::Is(row.error(), db::kErrNoRows)) {
        return core::Fail(notFoundErr(kMsgArticleNotFound));
      }
      return core::Fail(row.error());
    }
    // Unknown or foreign article is 404 before the revision list is queried.
    TRY(row->Scan(current, updated));
  }
  auto rows = TRY(pool.Query(ctx, kSelectRevisionList, article_id, user_id));
  core::Json items = core::Json::array();
  for (const db::Row& row : rows) {
    int32_t no = 0;
    std::string reason, title;
    int64_t length = 0;
    std::optional<std::string> file_name;
    core::Time replaced;
    // file_name is nullopt when the revision had no original and is sent as JSON null.
    TRY(row.Scan(no, reason, title, length, file_name, replaced));
    items.push_back(
        core::Json{{"revisionNo", no},
                   {"reason", reason},
                   {"title", title},
                   {"contentLength", length},
                   {"sourceFileName", file_name ? core::Json(*file_name) : core::Json()},
                   {"replacedAt", localTime(replaced)}});
  }
  return std::optional<core::Json>(core::Json{{"currentRevisionNo", current},
                                              {"updatedAt", localTime(updated)},
                                              {"items", std::move(items)}});
}

LibraryResult ArticleRevisionDetail(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t article_id = TRY(reqID(field(body, "articleId"), kMsgBadID));
  int32_t revision_no = TRY(readRevisionNo(body));
  std::optional<articleRevision> rev = TRY(
      loadArticleRevision(req.Context(), db::Pool(), currentUser(req).ID, article_id, revision_no));
  // Covers a wrong user as well, since the loader filters by user_id.
  if (!rev) return core::Fail(notFoundErr(kMsgRevisionNotFound));
  core::Json source;
  // A revision without an original returns "source": null.
  if (rev->Source) {
    source = revisionSourceResponse(article_id, rev->RevisionNo, *rev->Source, rev->Blocks.size());
  }
  return std::optional<core::Json>(core::Json{{"revisionNo", rev->RevisionNo},
                                              {"reason", rev->Reason},
                                              {"title", rev->Title},
                                              {"contentMd", rev->ContentMd},
                                              {"replacedAt", localTime(rev->ReplacedAt)},
                                              {"source", std::move(source)}});
}

LibraryResult ArticleRevisionRestore(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t article_id = TRY(reqID(field(body, "articleId"), kMsgBadID));
  int32_t revision_no = TRY(readRevisionNo(body));
  const core::Context& ctx = req.Context();
  // Rolled back when it goes out of scope uncommitted, on a context of its own.
  auto tx = TRY(db::Pool().Begin(ctx));
  // Snapshot and all writes share this transaction. Any error returns before Commit and nothing is
  // kept.
  int32_t current =
      TRY(restoreArticleRevision(ctx, tx, currentUser(req).ID, article_id, revision_no));
  TRY(tx.Commit(ctx));
  return std::optional<core::Json>(
      core::Json{{"articleId", idText(article_id)}, {"currentRevisionNo", current}});
}

}  // namespace navoq::kb
