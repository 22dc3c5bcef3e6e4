/*
 * Stores document-import jobs and their pages as JSON records in a data column, next to plain
 * columns such as status and runnable that queries filter on. Reads go straight to the pool. Every
 * change runs in one transaction: it loads the job row FOR UPDATE, hands the decoded records to a
 * caller's mutation, checks frozen inputs and the terminal fence, then writes back the job and
 * only the pages that differ. A process-wide set of job ids acts as a non-waiting lock, which
 * cancel and delete take before their transactions. Free functions at the end decide readiness and
 * runnability, and check and complete page plans before their first write.
 */
#include "internal/taskqueue/document_import_store.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/taskqueue/document_import_rows.h"

namespace navoq::taskqueue {
namespace detail {
namespace {

constexpr std::string_view kSelectJob =
    "SELECT data FROM kestrabel_document_import_job WHERE id = $1";
constexpr std::string_view kSelectJobForUpdate =
    "SELECT data FROM kestrabel_document_import_job WHERE id = $1 FOR UPDATE";

}  // namespace

// for_update selects the locking query, so the row stays locked until the caller's transaction
// ends. Only the first row returned is decoded, and its decoding error is passed up as is.
core::Result<DocumentImportJob> loadJob(const core::Context& ctx, db::Queryer& q, int64_t job_id,
                                        bool for_update) {
  auto rows = TRY(q.Query(ctx, for_update ? kSelectJobForUpdate : kSelectJob, job_id));
  if (rows.empty()) return core::Fail(core::Error::Of(kErrDocumentImportNotFound));
  return decodeDocumentImportJob(rows[0].Text(0));
}

constexpr std::string_view kSelectPages =
    "SELECT data FROM kestrabel_document_import_page WHERE job_id = $1 ORDER BY page_no";

// Decodes rows in page_no order. The first row that cannot be decoded aborts the whole load with
// its error; List, by contrast, skips such rows.
core::Result<std::vector<DocumentImportPage>> loadPages(const core::Context& ctx, db::Queryer& q,
                                                        int64_t job_id) {
  auto rows = TRY(q.Query(ctx, kSelectPages, job_id));
  std::vector<DocumentImportPage> pages;
  pages.reserve(rows.size());
  for (const db::Row& row : rows) pages.push_back(TRY(decodeDocumentImportPage(row.Text(0))));
  return pages;
}

constexpr std::string_view kHasPages =
    "SELECT EXISTS (SELECT 1 FROM kestrabel_document_import_page WHERE job_id = $1)";

// Compares the boolean's text form with "t"; an empty result gives false.
core::Result<bool> hasPages(const core::Context& ctx, db::Queryer& q, int64_t job_id) {
  auto rows = TRY(q.Query(ctx, kHasPages, job_id));
  return !rows.empty() && rows[0].Text(0) == "t";
}

constexpr std::string_view kUpdateJob =
    "UPDATE kestrabel_document_import_job SET status = $2, data = $3, updated_at = $4, "
    "runnable = COALESCE($5::boolean, runnable) WHERE id = $1";

// A nullopt runnable binds NULL, and COALESCE then keeps the stored column. A terminal status
// forces false whatever the caller passed, so a finished job drops out of RunnableJobIDs.
core::Status writeJob(const core::Context& ctx, db::Execer& e, const DocumentImportJob& job,
                      std::optional<bool> runnable) {
  if (documentImportTerminal(job.Status)) runnable = false;
  TRY(e.Exec(ctx, kUpdateJob, job.ID, job.Status, db::Jsonb{EncodeDocumentImportJob(job)},
             job.UpdatedAt, runnable));
  return core::Ok();
}

// One statement for the whole batch, so a plan of a thousand pages is one round trip.
constexpr std::string_view kUpsertPages =
    "INSERT INTO kestrabel_document_import_page (job_id, page_no, data) "
    "SELECT $1, t.page_no, t.data::jsonb FROM unnest($2::bigint[], $3::text[]) AS t(page_no, data) "
    "ON CONFLICT (job_id, page_no) DO UPDATE SET data = EXCLUDED.data";

// Builds two parallel arrays, where index i of each belongs to the same page, and sends them as
// one upsert. An existing (job_id, page_no) row has its data replaced. An empty list returns
// before any query.
core::Status writePages(const core::Context& ctx, db::Execer& e, int64_t job_id,
                        const std::vector<const DocumentImportPage*>& pages) {
  if (pages.empty()) return core::Ok();
  std::vector<int64_t> numbers;
  std::vector<std::string> data;
  numbers.reserve(pages.size());
  data.reserve(pages.size());
  for (const DocumentImportPage* p : pages) {
    numbers.push_back(p->PageNo);
    data.push_back(EncodeDocumentImportPage(*p));
  }
  TRY(e.Exec(ctx, kUpsertPages, job_id, numbers, data));
  return core::Ok();
}

// Points into the caller's vector. The pointers are used only during the call, so the vector must
// not change meanwhile.
core::Status writePages(const core::Context& ctx, db::Execer& e, int64_t job_id,
                        const std::vector<DocumentImportPage>& pages) {
  std::vector<const DocumentImportPage*> all;
  all.reserve(pages.size());
  for (const DocumentImportPage& p : pages) all.push_back(&p);
  return writePages(ctx, e, job_id, all);
}

// Counts a page without Markdown as 0; for example, pages of 3 bytes, 5 bytes and none give 8.
size_t markdownBytes(const std::vector<DocumentImportPage>& pages) {
  size_t n = 0;
  for (const DocumentImportPage& p : pages)
    if (p.Markdown) n += p.Markdown->size();
  return n;
}

}  // namespace detail

namespace {

using detail::inTx;

// Job ids whose lock is held in this process.
std::mutex& lockMu() {
  // Function-local statics are built on first use, so the lock state exists before any caller
  // touches it.
  static std::mutex mu;
  return mu;
}
// Guarded by lockMu(). Ids are inserted by AcquireJobLock and erased by the function it returns.
std::set<int64_t>& lockedJobs() {
  static std::set<int64_t> jobs;
  return jobs;
}

core::Error sentinel(const core::ErrorId& id) { return core::Error::Of(id); }

// Failed or dead-lettered jobs are not sealed here; updateJobAndPages relies on that so retries
// can reopen them.
bool sealedForPages(const DocumentImportJob& job) {
  return job.Status == kImportStatusCanceled || job.Status == kImportStatusCompleted ||
         job.ArticleID.has_value();
}

// The terminal fence between the job as read (b) and as mutated (a).
core::Status terminalFence(const DocumentImportJob& b, const DocumentImportJob& a) {
  // A sealed job may not change status at all, so completed to failed is refused; keeping the same
  // status passes.
  if (sealedForPages(b) && a.Status != b.Status)
    return core::Fail(sentinel(kErrDocumentImportSealed));
  // A canceled job may not gain an article id, even when its status stays canceled.
  if (b.Status == kImportStatusCanceled && a.ArticleID)
    return core::Fail(sentinel(kErrDocumentImportSealed));
  // Once set, an article id can be neither cleared nor replaced.
  if (b.ArticleID && a.ArticleID != b.ArticleID)
    return core::Fail(sentinel(kErrDocumentImportSealed));
  // Any terminal status may change only to canceled or completed.
  if (documentImportTerminal(b.Status) && a.Status != b.Status &&
      a.Status != kImportStatusCanceled && a.Status != kImportStatusCompleted) {
    return core::Fail(sentinel(kErrDocumentImportSealed));
  }
  return core::Ok();
}

void normalizeMutatedJob(DocumentImportJob& job) {
  // A zero or negative attempt limit becomes 5. Stage normalisation runs here too, before the
  // fence, so the fence judges the values that will be written.
  if (job.PrepareMaxAttempts <= 0) job.PrepareMaxAttempts = 5;
  normalizeDocumentImportStage(job);
}

}  // namespace

// Unlocked read. After a successful load, the job is passed with the context to
// captureDocumentImportExecution.
core::Result<DocumentImportJob> DocumentImportStore::Get(const core::Context& ctx, int64_t job_id) {
  DocumentImportJob job = TRY(detail::loadJob(ctx, pool_, job_id, false));
  detail::captureDocumentImportExecution(ctx, job);
  return job;
}

core::Result<DocumentImportJob> DocumentImportStore::GetOwned(const core::Context& ctx,
                                                              int64_t user_id, int64_t job_id) {
  DocumentImportJob job = TRY(Get(ctx, job_id));
  // Another user's job answers NotFound, not a permission error, so its existence is not revealed.
  if (job.UserID != user_id) return core::Fail(sentinel(kErrDocumentImportNotFound));
  return job;
}

core::Result<std::vector<DocumentImportPage>> DocumentImportStore::Pages(const core::Context& ctx,
                                                                         int64_t job_id) {
  return detail::loadPages(ctx, pool_, job_id);
}

constexpr std::string_view kSelectPage =
    "SELECT data FROM kestrabel_document_import_page WHERE job_id = $1 AND page_no = $2";

core::Result<DocumentImportPage> DocumentImportStore::Page(const core::Context& ctx, int64_t job_id,
                                                           int32_t page_no) {
  auto rows = TRY(pool_.Query(ctx, kSelectPage, job_id, page_no));
  if (rows.empty()) return core::Fail(sentinel(kErrDocumentImportNotFound));
  return decodeDocumentImportPage(rows[0].Text(0));
}

// The filter of List: $1 user, $2 knowledge base or NULL, $3 statuses (empty: any), $4 search
// text (empty: any), matched as a plain substring, never as a pattern.
constexpr std::string_view kCountJobs =
    "SELECT count(*) FROM kestrabel_document_import_job WHERE user_id = $1 "
    "AND ($2::bigint IS NULL OR knowledge_base_id = $2) "
    "AND (cardinality($3::text[]) = 0 OR status = ANY($3::text[])) "
    "AND ($4::text = '' OR strpos(lower(coalesce(data->>'title', '') || ' ' || "
    "coalesce(data->>'fileName', '')), lower($4::text)) > 0)";
constexpr std::string_view kListJobs =
    "SELECT id, data FROM kestrabel_document_import_job WHERE user_id = $1 "
    "AND ($2::bigint IS NULL OR knowledge_base_id = $2) "
    "AND (cardinality($3::text[]) = 0 OR status = ANY($3::text[])) "
    "AND ($4::text = '' OR strpos(lower(coalesce(data->>'title', '') || ' ' || "
    "coalesce(data->>'fileName', '')), lower($4::text)) > 0) "
    "ORDER BY created_at DESC, id DESC OFFSET $5 LIMIT $6";

core::Result<DocumentImportListResult> DocumentImportStore::List(
    const core::Context& ctx, int64_t user_id, std::optional<int64_t> knowledge_base_id,
    const std::vector<std::string>& statuses, std::string_view search, int64_t offset,
    int64_t limit) {
  // Trimming turns a blank search into "", which both queries treat as matching every row.
  std::string text(core::TrimSpace(search));
  DocumentImportListResult out;
  auto count = TRY(pool_.QueryRow(ctx, kCountJobs, user_id, knowledge_base_id, statuses, text));
  TRY(count.Scan(out.total));
  // The count runs first so the total covers every filtered row. For example, a total of 7 with
  // offset 7, or a limit of 0, returns the total with no jobs and skips the second query.
  if (limit <= 0 || offset >= out.total) return out;
  // A negative offset passes the check above and is bound as 0.
  auto rows = TRY(pool_.Query(ctx, kListJobs, user_id, knowledge_base_id, statuses, text,
                              std::max<int64_t>(offset, 0), limit));
  for (const db::Row& row : rows) {
    // Column 1 holds the record and column 0 holds only the id used in the warning.
    auto job = decodeDocumentImportJob(row.Text(1));
    if (!job) {
      // One broken row must not hide the user's other jobs.
      core::LogWarn("视觉导入任务数据无法读取，已跳过",
                    {{"jobId", std::string(row.Text(0))}, {"err", job.error()}});
      continue;
    }
    out.jobs.push_back(std::move(*job));
  }
  return out;
}

constexpr std::string_view kCountByStatus =
    "SELECT status, count(*) FROM kestrabel_document_import_job WHERE user_id = $1 "
    "AND ($2::bigint IS NULL OR knowledge_base_id = $2) GROUP BY status";

core::Result<std::map<std::string, int64_t>> DocumentImportStore::CountByStatusGroup(
    const core::Context& ctx, int64_t user_id, std::optional<int64_t> knowledge_base_id) {
  // Seeds "all" and every group with 0, so each key is present even for a user with no jobs.
  std::map<std::string, int64_t> counts{{"all", 0}};
  for (const auto& [group, _] : DocumentImportStatusGroups()) counts[std::string(group)] = 0;
  auto rows = TRY(pool_.Query(ctx, kCountByStatus, user_id, knowledge_base_id));
  for (const db::Row& row : rows) {
    std::string status;
    int64_t n = 0;
    TRY(row.Scan(status, n));
    counts["all"] += n;
    // A status listed in several groups adds to each of them; a status listed in none adds only to
    // "all".
    for (const auto& [group, members] : DocumentImportStatusGroups()) {
      if (std::find(members.begin(), members.end(), status) != members.end())
        counts[std::string(group)] += n;
    }
  }
  return counts;
}

core::Result<DocumentImportJob> DocumentImportStore::UpdateJob(
    const core::Context& ctx, int64_t job_id, const DocumentImportJobMutation& mutate) {
  return inTx(pool_, ctx, [&](db::Tx& tx) -> core::Result<DocumentImportJob> {
    DocumentImportJob job = TRY(detail::loadJob(ctx, tx, job_id, true));
    // Copied after the locked load, so the frozen-input check and the fence compare against the
    // stored state.
    const DocumentImportJob before = job;
    TRY(mutate(job));
    TRY(detail::checkFrozenInputs(before, job));
    normalizeMutatedJob(job);
    TRY(terminalFence(before, job));
    job.UpdatedAt = core::Time::Now();
    // nullopt keeps the runnable column, unless writeJob forces it false for a terminal status.
    TRY(detail::writeJob(ctx, tx, job, std::nullopt));
    return job;
  });
}

namespace detail {

core::Result<std::pair<DocumentImportJob, std::vector<DocumentImportPage>>> updateJobAndPages(
    db::ConnPool& pool, const core::Context& ctx, int64_t job_id,
    const DocumentImportJobPagesMutation& mutate) {
  using Written = std::pair<DocumentImportJob, std::vector<DocumentImportPage>>;
  return inTx(pool, ctx, [&](db::Tx& tx) -> core::Result<Written> {
    DocumentImportJob job = TRY(detail::loadJob(ctx, tx, job_id, true));
    // Checked before the pages are loaded, so a sealed job costs no page read.
    if (sealedForPages(job)) return core::Fail(sentinel(kErrDocumentImportSealed));
    std::vector<DocumentImportPage> pages = TRY(detail::loadPages(ctx, tx, job_id));
    const size_t before_bytes = detail::markdownBytes(pages);
    const DocumentImportJob before = job;
    // Kept to find out afterwards which pages the mutation changed, and to catch added or removed
    // pages.
    const std::vector<DocumentImportPage> pages_before = pages;

    TRY(mutate(job, pages));
    if (pages.size() != pages_before.size())
      return core::Fail("视觉导入页的修改不能增加或删除页面");
    TRY(detail::checkFrozenInputs(before, job));
    normalizeMutatedJob(job);

    const size_t after_bytes = detail::markdownBytes(pages);
    // Only growth past the limit is refused. A job already over it may still change if its total
    // does not grow: 17 MiB before and 16.5 MiB after passes, while 15 MiB before and 17 MiB after
    // fails.
    if (after_bytes > kDocumentImportJobMarkdownLimit && after_bytes > before_bytes)
      return core::Fail(sentinel(kErrMarkdownTooLarge));

    // Only the pages the mutation touched are written: rewriting every page on every change
    // would cost a scan of n pages n² row writes. An untouched page keeps its stored row.
    const core::Time now = core::Time::Now();
    std::vector<const DocumentImportPage*> changed;
    for (size_t i = 0; i < pages.size(); ++i) {
      // Compared before UpdatedAt is stamped, so an unchanged page is neither written nor
      // re-stamped.
      if (pages[i] == pages_before[i]) continue;
      pages[i].UpdatedAt = now;
      changed.push_back(&pages[i]);
    }
    job.UpdatedAt = now;
    TRY(detail::writePages(ctx, tx, job_id, changed));
    // Runnable is recomputed from the mutated job and every page, changed or not, in the same
    // transaction as the page writes.
    TRY(detail::writeJob(ctx, tx, job, DocumentImportRunnable(&job, pages)));
    return Written{std::move(job), std::move(pages)};
  });
}

}  // namespace detail

core::Result<std::vector<DocumentImportPage>> DocumentImportStore::UpdateJobPages(
    const core::Context& ctx, int64_t job_id, const DocumentImportJobPagesMutation& mutate) {
  // The job as written is dropped; callers of this method get only the pages.
  auto written = TRY(detail::updateJobAndPages(pool_, ctx, job_id, mutate));
  return std::move(written.second);
}

core::Result<DocumentImportPage> DocumentImportStore::UpdatePage(
    const core::Context& ctx, int64_t job_id, int32_t page_no,
    const DocumentImportPageMutation& mutate) {
  auto by_number = [page_no](const DocumentImportPage& p) { return p.PageNo == page_no; };
  auto pages = TRY(UpdateJobPages(
      ctx, job_id,
      [&](DocumentImportJob& job, std::vector<DocumentImportPage>& pages) -> core::Status {
        // Stricter than updateJobAndPages, which lets failed and dead-lettered jobs through: here
        // any status documentImportTerminal reports is refused. The check is against the locked
        // job.
        if (documentImportTerminal(job.Status) || job.ArticleID)
          return core::Fail(sentinel(kErrDocumentImportSealed));
        auto it = std::find_if(pages.begin(), pages.end(), by_number);
        if (it == pages.end()) return core::Fail(sentinel(kErrDocumentImportNotFound));
        // A done page returns Ok without calling mutate, and the job is still rewritten with a new
        // UpdatedAt.
        if (it->Status == kImportPageDone) return core::Ok();
        TRY(mutate(*it));
        // The job total is measured after the mutation, over all pages including this one.
        // Oversize Markdown becomes a failed page rather than an error, so the transaction still
        // commits.
        if (it->Markdown && (it->Markdown->size() > kDocumentImportPageMarkdownLimit ||
                             detail::markdownBytes(pages) > kDocumentImportJobMarkdownLimit)) {
          const std::string text = kErrMarkdownTooLarge.name;
          it->Status = kImportPageFailed;
          it->Markdown.reset();
          it->Error = text;
          it->LastError = text;
          // Cleared so the failed page is not left looking dead-lettered.
          it->DeadLetteredAt.reset();
        }
        return core::Ok();
      }));
  // Looked up again in the pages the transaction returned, so the caller sees the stored state.
  auto it = std::find_if(pages.begin(), pages.end(), by_number);
  if (it == pages.end()) return core::Fail(sentinel(kErrDocumentImportNotFound));
  return std::move(*it);
}

core::Result<std::vector<DocumentImportPage>> DocumentImportStore::UpdatePages(
    const core::Context& ctx, int64_t job_id, const DocumentImportPagesMutation& mutate) {
  return UpdateJobPages(
      ctx, job_id,
      [&](DocumentImportJob& job, std::vector<DocumentImportPage>& pages) -> core::Status {
        // The same stricter seal as UpdatePage, checked under the row lock.
        if (documentImportTerminal(job.Status) || job.ArticleID)
          return core::Fail(sentinel(kErrDocumentImportSealed));
        return mutate(pages);
      });
}

constexpr std::string_view kSetRunnable =
    "UPDATE kestrabel_document_import_job SET runnable = $2 WHERE id = $1";

core::Status DocumentImportStore::SetRunnable(const core::Context& ctx, int64_t job_id) {
  return inTx(pool_, ctx, [&](db::Tx& tx) -> core::Status {
    auto job = detail::loadJob(ctx, tx, job_id, true);
    if (!job) {
      // A job deleted meanwhile has nothing left to flag, so it is no error; any other load error
      // fails.
      if (core::Is(job.error(), kErrDocumentImportNotFound)) return core::Ok();
      return core::Fail(job.error());
    }
    // Stays false for a terminal job or one with an article; pages are loaded only otherwise.
    bool runnable = false;
    if (!documentImportTerminal(job->Status) && !job->ArticleID) {
      auto pages = TRY(detail::loadPages(ctx, tx, job_id));
      runnable = DocumentImportRunnable(&*job, pages);
    }
    // Touches only the runnable column, leaving the data and updated_at as they are.
    TRY(tx.Exec(ctx, kSetRunnable, job_id, runnable));
    return core::Ok();
  });
}

constexpr std::string_view kSelectRunnable =
    "SELECT id FROM kestrabel_document_import_job WHERE runnable ORDER BY updated_at, id";

core::Result<std::vector<int64_t>> DocumentImportStore::RunnableJobIDs(const core::Context& ctx) {
  // Ordered by updated_at, so the job left longest comes first.
  auto rows = TRY(pool_.Query(ctx, kSelectRunnable));
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const db::Row& row : rows) {
    int64_t id = 0;
    TRY(row.Scan(id));
    ids.push_back(id);
  }
  return ids;
}

core::Result<ReleaseFunc> DocumentImportStore::AcquireJobLock(int64_t job_id) {
  std::lock_guard lock(lockMu());
  // A failed insert means this process already holds the id, so the caller is refused without
  // waiting.
  if (!lockedJobs().insert(job_id).second) return core::Fail(sentinel(kErrDocumentImportBusy));
  // Shared by every copy of the returned function, so only the first call erases the id. A
  // repeated call could otherwise erase a lock taken later by another holder.
  auto released = std::make_shared<std::once_flag>();
  return ReleaseFunc([job_id, released](const core::Context&) {
    std::call_once(*released, [job_id] {
      std::lock_guard l(lockMu());
      lockedJobs().erase(job_id);
    });
  });
}

core::Result<DocumentImportJob> DocumentImportStore::CancelOwned(const core::Context& ctx,
                                                                 int64_t user_id, int64_t job_id) {
  ReleaseFunc release = TRY(AcquireJobLock(job_id));
  // The owner and status checks run inside UpdateJob, against the row-locked record.
  auto out = UpdateJob(ctx, job_id, [&](DocumentImportJob& job) -> core::Status {
    if (job.UserID != user_id) return core::Fail(sentinel(kErrDocumentImportNotFound));
    if (job.Status == kImportStatusCompleted || job.ArticleID)
      return core::Fail(sentinel(kErrDocumentImportSealed));
    // A reserved but unwritten article means finalizing is in progress, so cancelling is refused
    // rather than racing it.
    if (job.PendingArticleID) return core::Fail(sentinel(kErrDocumentImportFinalizing));
    job.Status = kImportStatusCanceled;
    return core::Ok();
  });
  // Released whether UpdateJob succeeded or failed, before the result is returned.
  release(core::WithoutCancel(ctx));
  return out;
}

namespace {

constexpr std::string_view kSelectJobColumnsForUpdate =
    "SELECT id, user_id, knowledge_base_id, status, data FROM kestrabel_document_import_job "
    "WHERE id = $1 FOR UPDATE";

// The job of a row about to be deleted. Deleting must work also for a row whose record cannot be
// decoded (it is the only way to be rid of it), so such a row is read from its columns and from
// whatever of its data still parses.
core::Result<DocumentImportJob> deletedJob(const db::Row& row) {
  DocumentImportJob cols;
  std::string status;
  // Columns are scanned first. When the record decodes, they are discarded in favour of the
  // decoded job.
  TRY(row.Scan(cols.ID, cols.UserID, cols.KnowledgeBaseID, status));
  cols.Status = status;
  auto decoded = decodeDocumentImportJob(row.Text(4));
  if (decoded) return std::move(*decoded);
  core::LogWarn("视觉导入任务数据无法读取，按行字段删除",
                {{"jobId", static_cast<long long>(cols.ID)}, {"err", decoded.error()}});
  // Partial recovery picks up the ids that the finalizing check in DeleteOwned reads, and the
  // source key.
  core::Json data = core::ParseJSON(row.Text(4));
  if (data.is_object()) {
    auto id = [&](const char* key) -> std::optional<int64_t> {
      auto it = data.find(key);
      // Only integer JSON numbers count; a string such as "12" gives none.
      if (it != data.end() && it->is_number_integer()) return it->get<int64_t>();
      return std::nullopt;
    };
    cols.PendingArticleID = id("pendingArticleId");
    cols.ArticleID = id("articleId");
    if (auto it = data.find("sourceKey"); it != data.end() && it->is_string())
      cols.SourceKey = it->get<std::string>();
  }
  return cols;
}

}  // namespace

constexpr std::string_view kDeleteJob = "DELETE FROM kestrabel_document_import_job WHERE id = $1";

core::Result<std::vector<DocumentImportJob>> DocumentImportStore::DeleteOwned(
    const core::Context& ctx, int64_t user_id, const std::vector<int64_t>& job_ids,
    std::vector<DocumentImportJob>* deleted_before_error) {
  std::vector<DocumentImportJob> deleted;
  // Hands the jobs deleted so far to the caller before failing; those deletions are already
  // committed.
  auto fail = [&](core::Error err) -> core::Result<std::vector<DocumentImportJob>> {
    if (deleted_before_error) *deleted_before_error = deleted;
    return core::Fail(std::move(err));
  };
  for (int64_t id : job_ids) {
    auto release = AcquireJobLock(id);
    // A held lock stops the loop; jobs earlier in the list stay deleted.
    if (!release) return fail(release.error());
    // The deleted job, or none when it is gone or another user's.
    auto step = inTx(pool_, ctx, [&](db::Tx& tx) -> core::Result<std::optional<DocumentImportJob>> {
      auto rows = TRY(tx.Query(ctx, kSelectJobColumnsForUpdate, id));
      if (rows.empty()) return std::nullopt;
      DocumentImportJob job = TRY(deletedJob(rows[0]));
      // Another user's job is skipped silently, like a missing one.
      if (job.UserID != user_id) return std::nullopt;
      // A job whose article was reserved but not yet written is refused.
      if (job.PendingArticleID && !job.ArticleID)
        return core::Fail(sentinel(kErrDocumentImportFinalizing));
      auto tag = TRY(tx.Exec(ctx, kDeleteJob, id));
      // A delete that affected no row counts as skipped, not as an error.
      if (tag.RowsAffected() != 1) return std::nullopt;
      return job;
    });
    (*release)(core::WithoutCancel(ctx));
    if (!step) return fail(step.error());
    if (*step) deleted.push_back(std::move(**step));
  }
  return deleted;
}

constexpr std::string_view kSelectKBJobIDs =
    "SELECT id FROM kestrabel_document_import_job WHERE user_id = $1 AND knowledge_base_id = $2 "
    "ORDER BY id";

core::Result<std::vector<DocumentImportJob>> DocumentImportStore::DeleteKnowledgeBase(
    const core::Context& ctx, int64_t user_id, int64_t knowledge_base_id) {
  // Ids are collected first and then deleted one at a time; a job added after this select is not
  // deleted.
  auto rows = TRY(pool_.Query(ctx, kSelectKBJobIDs, user_id, knowledge_base_id));
  std::vector<int64_t> ids;
  for (const db::Row& row : rows) {
    int64_t id = 0;
    TRY(row.Scan(id));
    ids.push_back(id);
  }
  return DeleteOwned(ctx, user_id, ids);
}

// Builds a new store over the process-wide pool on each call.
DocumentImportStore DocumentImports() { return DocumentImportStore(db::Pool()); }

bool DocumentImportPagesReady(const std::vector<DocumentImportPage>& pages) {
  // An empty plan is never ready.
  if (pages.empty()) return false;
  for (const DocumentImportPage& p : pages) {
    // Done pages skip the checks below; any other page must be transcribable from an image.
    if (p.Status == kImportPageDone) continue;
    if (p.ExtractedBy == kImportExtractedDirect) return false;
    if (!p.ImageKey || core::TrimSpace(*p.ImageKey).empty()) return false;
  }
  return true;
}

bool DocumentImportNeedsPreparation(const DocumentImportJob& job) {
  return job.TotalPages == 0 && documentImportPreparingStage(job.Stage);
}

bool DocumentImportRunnable(const DocumentImportJob* job,
                            const std::vector<DocumentImportPage>& pages) {
  if (job == nullptr || documentImportTerminal(job->Status) || job->ArticleID) return false;
  // The preparation path needs no stored pages and a non-empty source key.
  if (DocumentImportNeedsPreparation(*job))
    return pages.empty() && job->SourceKey && !job->SourceKey->empty();
  // A negative TotalPages counts as 0. For example, TotalPages 3 with 2 stored pages is not
  // runnable.
  return pages.size() == static_cast<size_t>(std::max<int32_t>(job->TotalPages, 0)) &&
         DocumentImportPagesReady(pages);
}

void ResetDocumentImportPageRetry(DocumentImportPage& page) {
  if (page.Status == kImportPageDone) return;
  page.Status = kImportPagePending;
  page.ExtractedBy = kImportExtractedOCR;
  // Markdown is kept when the page has assets and dropped otherwise.
  if (page.Assets.empty()) page.Markdown.reset();
  page.Error.reset();
  page.LastError.reset();
  page.AttemptCount = 0;
  // Makes the page due at once.
  page.NextAttemptAt = core::Time::Now();
  page.DeadLetteredAt.reset();
}

core::Status validateDocumentImportPages(const std::vector<DocumentImportPage>& pages) {
  if (pages.empty()) return core::Fail("导入至少需要一页");
  size_t total = 0;
  // Page numbers must equal index + 1; for example, 1, 2, 4 fails at index 2. This check runs
  // before the size checks.
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].PageNo != static_cast<int64_t>(i) + 1)
      return core::Fail("导入页码必须从 1 开始连续递增");
  }
  for (const DocumentImportPage& p : pages) {
    // A page without Markdown counts as 0 bytes.
    size_t n = p.Markdown ? p.Markdown->size() : 0;
    if (n > kDocumentImportPageMarkdownLimit) return core::Fail("单页 Markdown 超过 2MB");
    total += n;
  }
  if (total > kDocumentImportJobMarkdownLimit) return core::Fail("Markdown 总量超过 16MB");
  return core::Ok();
}

std::vector<DocumentImportPage> prepareDocumentImportPages(
    int64_t job_id, const std::vector<DocumentImportPage>& pages, core::Time now) {
  std::vector<DocumentImportPage> out = pages;
  for (DocumentImportPage& p : out) {
    // The page id is set to its page number.
    p.ID = p.PageNo;
    p.JobID = job_id;
    if (p.Status.empty()) p.Status = kImportPagePending;
    // Only zero times are filled in, so times the caller set are kept; UpdatedAt is always now.
    if (p.NextAttemptAt == kDocumentImportZeroTime) p.NextAttemptAt = now;
    if (p.CreatedAt == kDocumentImportZeroTime) p.CreatedAt = now;
    p.UpdatedAt = now;
    normalizeDocumentImportPage(p);  // extraction value and the MaxAttempts default
  }
  return out;
}

}  // namespace navoq::taskqueue
