#include "internal/taskqueue/document_import_store.h"

#include <memory>
#include <mutex>
#include <set>

#include "internal/core/json.h"

namespace navoq::taskqueue {
namespace {

// Job ids whose lock is held in this process.
std::mutex& lockMu() {
  static std::mutex mu;
  return mu;
}
std::set<int64_t>& lockedJobs() {
  static std::set<int64_t> jobs;
  return jobs;
}

constexpr std::string_view kSelectJobForUpdate =
    "SELECT id, user_id, knowledge_base_id, status, data FROM kestrabel_document_import_job "
    "WHERE id = $1 FOR UPDATE";

constexpr std::string_view kDeleteJob = "DELETE FROM kestrabel_document_import_job WHERE id = $1";

constexpr std::string_view kSelectKBJobIDs =
    "SELECT id FROM kestrabel_document_import_job WHERE user_id = $1 AND knowledge_base_id = $2 "
    "ORDER BY id";

std::optional<int64_t> optionalID(const core::Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

core::Result<DocumentImportJob> scanJob(const db::Row& row) {
  DocumentImportJob job;
  core::Json data;
  TRY(row.Scan(job.ID, job.UserID, job.KnowledgeBaseID, job.Status, data));
  if (data.is_object()) {
    if (auto it = data.find("sourceKey"); it != data.end() && it->is_string()) {
      job.SourceKey = it->get<std::string>();
    }
    job.PendingArticleID = optionalID(data, "pendingArticleId");
    job.ArticleID = optionalID(data, "articleId");
  }
  return job;
}

}  // namespace

core::Result<ReleaseFunc> DocumentImportStore::AcquireJobLock(int64_t job_id) {
  std::lock_guard lock(lockMu());
  if (!lockedJobs().insert(job_id).second)
    return core::Fail(core::Error::Of(kErrDocumentImportBusy));
  auto released = std::make_shared<std::once_flag>();
  return ReleaseFunc([job_id, released](const core::Context&) {
    std::call_once(*released, [job_id] {
      std::lock_guard l(lockMu());
      lockedJobs().erase(job_id);
    });
  });
}

core::Result<std::vector<DocumentImportJob>> DocumentImportStore::DeleteOwned(
    const core::Context& ctx, int64_t user_id, const std::vector<int64_t>& job_ids,
    std::vector<DocumentImportJob>* deleted_before_error) {
  std::vector<DocumentImportJob> deleted;
  auto fail = [&](core::Error err) -> core::Result<std::vector<DocumentImportJob>> {
    if (deleted_before_error) *deleted_before_error = deleted;
    return core::Fail(std::move(err));
  };
  for (int64_t id : job_ids) {
    auto release = AcquireJobLock(id);
    if (!release) return fail(release.error());
    // True when the job was deleted (into `job`); false when it is gone or another user's.
    DocumentImportJob job;
    auto step = [&]() -> core::Result<bool> {
      auto tx = TRY(pool_.Begin(ctx));
      auto rows = TRY(tx.Query(ctx, kSelectJobForUpdate, id));
      if (rows.empty()) return false;
      job = TRY(scanJob(rows[0]));
      if (job.UserID != user_id) return false;
      // The uncommitted transaction rolls back when it goes, on a context of its own.
      if (job.PendingArticleID && !job.ArticleID) {
        return core::Fail(core::Error::Of(kErrDocumentImportFinalizing));
      }
      auto tag = TRY(tx.Exec(ctx, kDeleteJob, id));
      TRY(tx.Commit(ctx));
      return tag.RowsAffected() == 1;
    };
    auto out = step();
    (*release)(core::WithoutCancel(ctx));
    if (!out) return fail(out.error());
    if (*out) deleted.push_back(std::move(job));
  }
  return deleted;
}

core::Result<std::vector<DocumentImportJob>> DocumentImportStore::DeleteKnowledgeBase(
    const core::Context& ctx, int64_t user_id, int64_t knowledge_base_id) {
  auto rows = TRY(pool_.Query(ctx, kSelectKBJobIDs, user_id, knowledge_base_id));
  std::vector<int64_t> ids;
  for (const db::Row& row : rows) {
    int64_t id = 0;
    TRY(row.Scan(id));
    ids.push_back(id);
  }
  return DeleteOwned(ctx, user_id, ids);
}

DocumentImportStore DocumentImports() { return DocumentImportStore(db::Pool()); }

}  // namespace navoq::taskqueue
