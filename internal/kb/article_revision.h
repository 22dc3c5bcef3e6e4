// Article revisions: the append-only history of versions that were replaced wholesale, by a
// re-import of the article's document or by restoring an older version. A snapshot copies the
// current title, Markdown, editor JSONs, original-file registration and source map into a
// revision row and moves the article's revision_no on by one; ordinary edits make none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/db/db.h"
#include "internal/httpx/httpx.h"
#include "internal/kb/article_source.h"
#include "internal/kb/request.h"
#include "internal/taskqueue/document_import_store.h"

namespace navoq::kb {

inline constexpr std::string_view kMsgRevisionNotFound = "版本不存在";
inline constexpr std::string_view kMsgBadRevisionNo = "版本号必须是正整数";
inline constexpr std::string_view kMsgBadImportTarget = "targetArticleId 必须是正整数";
inline constexpr std::string_view kMsgImportTargetMissing = "要更新的文档不存在";
inline constexpr std::string_view kMsgImportTargetElsewhere = "要更新的文档不在所选文档库中";

// The snapshot of an original-file registration (the registration's columns but article_id,
// user_id and created_at).
struct revisionSource {
  std::string ObjectKey;
  std::string FileName;
  std::string SourceType;
  int64_t SizeBytes = 0;
  std::string SHA256;
  int64_t PageCount = 0;
  std::optional<int64_t> ImportJobID;
  std::optional<std::string> OriginPath;
  std::optional<std::string> OriginModifiedAt;  // timestamp text as the database wrote it
  std::optional<std::string> SourceURL;
};

struct revisionBlock {
  int64_t BlockIndex = 0;
  std::string BlockHash;
  core::Json Locator;  // the stored locator object
};

struct articleRevision {
  int32_t RevisionNo = 0;
  std::string Reason;  // "update_from_source" or "restore"
  std::string Title;
  std::string ContentMd;
  std::optional<std::string> ContentJson;
  std::optional<std::string> ContentMetaJson;
  std::optional<revisionSource> Source;
  std::vector<revisionBlock> Blocks;
  core::Time ReplacedAt;
};

// Copies the user's article into a revision row (with `reason` and the import job, if any) and
// moves its revision_no on, on the caller's transaction; the article row stays locked until the
// transaction ends. 404 "文章不存在". Returns the new current revision number.
[[nodiscard]] core::Result<int32_t> snapshotArticleRevision(const core::Context& ctx, db::Tx& tx,
                                                            int64_t user_id, int64_t article_id,
                                                            std::string_view reason,
                                                            std::optional<int64_t> import_job_id);

// Replaces the target article's Markdown (editor JSONs cleared; title, tags and AI fields kept)
// and original by a re-import, after a snapshot "update_from_source" with the job's id. A job that
// already made its revision changes nothing, so a replayed import is harmless. 404 "文章不存在".
[[nodiscard]] core::Status replaceArticleFromImport(const core::Context& ctx, db::Tx& tx,
                                                    const taskqueue::DocumentImportJob& job,
                                                    int64_t article_id, std::string_view markdown,
                                                    const std::optional<articleSource>& source);

// Puts revision `revision_no` back into the article (title also as its node's name, Markdown,
// editor JSONs, original and source map) after a snapshot "restore" of the current version.
// 404 "版本不存在" / "文章不存在". Returns the new current revision number.
[[nodiscard]] core::Result<int32_t> restoreArticleRevision(const core::Context& ctx, db::Tx& tx,
                                                           int64_t user_id, int64_t article_id,
                                                           int32_t revision_no);

// The user's revision of the article; none without error. A snapshot that does not decode is an
// error.
[[nodiscard]] core::Result<std::optional<articleRevision>> loadArticleRevision(
    const core::Context& ctx, db::Queryer& q, int64_t user_id, int64_t article_id,
    int32_t revision_no);

// {"articleId", "fileName", "mapped", "objectKey", "originPath": null, "pageCount", "sha256",
// "sizeBytes", "sourceType", "url"} of a revision's original.
core::Json revisionSourceResponse(int64_t article_id, int32_t revision_no,
                                  const revisionSource& source, size_t block_count);

// "targetArticleId" of an import: absent or null is none; else an id (400 "targetArticleId
// 必须是正整数") of the user's article (404 "要更新的文档不存在") in the knowledge base (400
// "要更新的文档不在所选文档库中").
[[nodiscard]] core::Result<std::optional<int64_t>> parseImportTarget(const core::Context& ctx,
                                                                     const core::Json& body,
                                                                     int64_t user_id,
                                                                     int64_t knowledge_base_id);

// "revisionNo": an id (reqID) that fits a revision number, at most 2147483647; anything else is
// 400 "版本号必须是正整数" (a larger number is refused, never cut to 32 bits).
[[nodiscard]] core::Result<int32_t> readRevisionNo(const core::Json& body);

// Handlers (POST).
// {"articleId"} → {"currentRevisionNo", "updatedAt", "items": [...]}, newest first.
LibraryResult ArticleRevisionList(httpx::Request& req, httpx::ResponseWriter& w);
// {"articleId", "revisionNo"} → {"contentMd", "reason", "replacedAt", "revisionNo", "source",
// "title"}.
LibraryResult ArticleRevisionDetail(httpx::Request& req, httpx::ResponseWriter& w);
// {"articleId", "revisionNo"} → {"articleId", "currentRevisionNo"}.
LibraryResult ArticleRevisionRestore(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::kb
