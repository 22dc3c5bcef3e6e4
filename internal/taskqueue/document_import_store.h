// The document-import store: the one path to the three import tables (jobs, pages, idempotency
// keys). It reads jobs and pages, lists and counts a user's jobs, and changes them only through
// mutations the caller passes in: the store loads the rows under the job's row lock inside one
// transaction, hands the decoded records to the mutation, checks the result against its fences,
// normalises it and writes it back, so that concurrent task runs, requests and background loops
// never leave a job half-written or revive a finished one.
//
// Errors: the sentinels below are returned as they are (not wrapped); a mutation's own error is
// returned unchanged after the transaction was rolled back; a stored record that cannot be read
// gives its decoding error (identity kErrDocumentImportRecordInvalid); database errors pass up
// unchanged. A failed transaction leaves every row as it was.
//
// Creation with idempotency keys, the preparation lease and the start-up release of interrupted
// preparations are in document_import_lease.h / .cpp (methods of the same store).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/db.h"
#include "internal/taskqueue/document_import_records.h"

namespace navoq::taskqueue {

inline constexpr core::ErrorId kErrIdempotencyConflict{"幂等键已用于其他导入参数或已删除任务"};
inline constexpr core::ErrorId kErrPreparationUnavailable{"准备领取已过期或任务不可准备"};
inline constexpr core::ErrorId kErrInvalidPagePlan{"解析页计划无效或超限"};
inline constexpr core::ErrorId kErrDocumentImportNotFound{"视觉导入任务不存在"};
inline constexpr core::ErrorId kErrDocumentImportBusy{"视觉导入任务正在被其他流程处理"};
inline constexpr core::ErrorId kErrDocumentImportFinalizing{
    "任务正在生成文章或等待成文状态恢复，暂不能取消或删除，请稍后重试"};
inline constexpr core::ErrorId kErrDocumentImportSealed{"导入任务已取消或完成，不能修改"};
inline constexpr core::ErrorId kErrMarkdownTooLarge{
    "Markdown 总量超过 16MiB 或单页超过 2MiB，请减少内容后重试"};

// Limits of a page's Markdown and of a job's Markdown together, in bytes.
inline constexpr size_t kDocumentImportPageMarkdownLimit = 2 * 1024 * 1024;
inline constexpr size_t kDocumentImportJobMarkdownLimit = 16 * 1024 * 1024;

// Mutations change the records in place; an error aborts the write.
using DocumentImportJobMutation = std::function<core::Status(DocumentImportJob&)>;
// Receives the job and its pages in page order; may change both but not add or remove pages.
using DocumentImportJobPagesMutation =
    std::function<core::Status(DocumentImportJob&, std::vector<DocumentImportPage>&)>;
using DocumentImportPageMutation = std::function<core::Status(DocumentImportPage&)>;
using DocumentImportPagesMutation = std::function<core::Status(std::vector<DocumentImportPage>&)>;

// Releases a job lock; later calls do nothing.
using ReleaseFunc = std::function<void(const core::Context&)>;

struct DocumentImportListResult {
  std::vector<DocumentImportJob> jobs;
  int64_t total = 0;
};

class DocumentImportStore {
 public:
  explicit DocumentImportStore(db::ConnPool pool) : pool_(std::move(pool)) {}

  // Reads a job without a lock; kErrDocumentImportNotFound when missing. Inside a task run
  // (WithDocumentImportExecution) the first successful read records the run's snapshot.
  [[nodiscard]] core::Result<DocumentImportJob> Get(const core::Context& ctx, int64_t job_id);
  // Get, and kErrDocumentImportNotFound for another user's job.
  [[nodiscard]] core::Result<DocumentImportJob> GetOwned(const core::Context& ctx, int64_t user_id,
                                                         int64_t job_id);
  // All pages of the job in page order (empty when none).
  [[nodiscard]] core::Result<std::vector<DocumentImportPage>> Pages(const core::Context& ctx,
                                                                    int64_t job_id);
  // One page; kErrDocumentImportNotFound when missing.
  [[nodiscard]] core::Result<DocumentImportPage> Page(const core::Context& ctx, int64_t job_id,
                                                      int32_t page_no);
  // The user's jobs, newest first: only those of the knowledge base when given, of the statuses
  // when the list is not empty, and whose "title fileName" holds the trimmed search text ignoring
  // case. The total counts every filtered row; a limit of 0 or less, or an offset at or past the
  // total, gives no jobs. A row that cannot be decoded is logged and left out of the page (it
  // still counts), so one broken job does not hide the others.
  [[nodiscard]] core::Result<DocumentImportListResult> List(
      const core::Context& ctx, int64_t user_id, std::optional<int64_t> knowledge_base_id,
      const std::vector<std::string>& statuses, std::string_view search, int64_t offset,
      int64_t limit);
  // {"all", "active", "failed", "done"} counts of the user's jobs (of the knowledge base when
  // given); "canceled" counts only in "all".
  [[nodiscard]] core::Result<std::map<std::string, int64_t>> CountByStatusGroup(
      const core::Context& ctx, int64_t user_id, std::optional<int64_t> knowledge_base_id);

  // Locked read, mutation, frozen-input check (kErrIdempotencyConflict), stage normalisation and
  // the terminal fence (kErrDocumentImportSealed): a canceled or completed job, or one with an
  // article, keeps its status; a canceled one gets no article; an article id never changes; a
  // terminal job may only turn canceled or completed. Writes the job with UpdatedAt now; the
  // runnable column turns false for a terminal status and is otherwise kept. Returns the job as
  // written.
  [[nodiscard]] core::Result<DocumentImportJob> UpdateJob(const core::Context& ctx, int64_t job_id,
                                                          const DocumentImportJobMutation& mutate);
  // Locked read of the job and its pages (a canceled or completed job, or one with an article:
  // kErrDocumentImportSealed; failed and dead-lettered jobs pass, which is how retries reopen
  // them), mutation, frozen-input check, normalisation, and kErrMarkdownTooLarge when the
  // Markdown of all pages grows past 16 MiB. Writes the job and recomputes its runnable column.
  // Only the pages the mutation changed are written (with UpdatedAt now); an unchanged page keeps
  // its stored row. Returns every page as it now stands.
  [[nodiscard]] core::Result<std::vector<DocumentImportPage>> UpdateJobPages(
      const core::Context& ctx, int64_t job_id, const DocumentImportJobPagesMutation& mutate);
  // Mutates one page through UpdateJobPages: a terminal job or one with an article is sealed; a
  // missing page is kErrDocumentImportNotFound; a done page is left alone (the mutation is not
  // called, the job is still written). A page whose Markdown passes 2 MiB, or makes the job's pass
  // 16 MiB, is stored "failed" without Markdown and with the kErrMarkdownTooLarge text as its
  // error; that is no error of the call. Returns the page as it now stands.
  [[nodiscard]] core::Result<DocumentImportPage> UpdatePage(
      const core::Context& ctx, int64_t job_id, int32_t page_no,
      const DocumentImportPageMutation& mutate);
  // Mutates the list of pages through UpdateJobPages; a terminal job or one with an article is
  // sealed.
  [[nodiscard]] core::Result<std::vector<DocumentImportPage>> UpdatePages(
      const core::Context& ctx, int64_t job_id, const DocumentImportPagesMutation& mutate);
  // Recomputes the runnable column from the stored job and pages (false for a terminal job or
  // one with an article); a missing job is no error.
  [[nodiscard]] core::Status SetRunnable(const core::Context& ctx, int64_t job_id);
  // Ids of the jobs whose runnable column is set, oldest update first, then by id.
  [[nodiscard]] core::Result<std::vector<int64_t>> RunnableJobIDs(const core::Context& ctx);

  // Takes the process-wide in-process lock of the job without waiting; kErrDocumentImportBusy
  // when it is held. The lock never expires.
  [[nodiscard]] core::Result<ReleaseFunc> AcquireJobLock(int64_t job_id);
  // Cancels the user's job under its job lock: another user's is kErrDocumentImportNotFound, a
  // completed one or one with an article kErrDocumentImportSealed, one with a reserved article
  // kErrDocumentImportFinalizing. Cancelling a canceled, failed or dead-lettered job succeeds.
  [[nodiscard]] core::Result<DocumentImportJob> CancelOwned(const core::Context& ctx,
                                                            int64_t user_id, int64_t job_id);
  // Deletes the user's jobs in the given order, each under its job lock and in its own
  // transaction: a missing job or another user's is skipped; a job that reserved an article but
  // has none yet stops with kErrDocumentImportFinalizing; a held lock stops with
  // kErrDocumentImportBusy. Returns the deleted jobs (also beside an error: those deleted before
  // it stay deleted). The pages go with their job; the idempotency key stays spent. A job whose
  // stored record cannot be decoded is still deleted, from its row's columns (the warning names
  // it).
  [[nodiscard]] core::Result<std::vector<DocumentImportJob>> DeleteOwned(
      const core::Context& ctx, int64_t user_id, const std::vector<int64_t>& job_ids,
      std::vector<DocumentImportJob>* deleted_before_error = nullptr);
  // DeleteOwned for every job of the user's knowledge base.
  [[nodiscard]] core::Result<std::vector<DocumentImportJob>> DeleteKnowledgeBase(
      const core::Context& ctx, int64_t user_id, int64_t knowledge_base_id);

  // --- Creation and the preparation lease (document_import_lease.cpp) ---

  // Creates a job, with its pages when given (document_import_lease.h explains the rules), or
  // returns the earlier job of the same user and idempotency key when its frozen inputs are the
  // same.
  [[nodiscard]] core::Result<DocumentImportJob> Create(
      const core::Context& ctx, DocumentImportJob job,
      std::optional<std::vector<DocumentImportPage>> pages = std::nullopt);
  // The earlier job of the caller's user and key, or none; kErrIdempotencyConflict for an invalid
  // key, a deleted or foreign job, or other frozen inputs.
  [[nodiscard]] core::Result<std::optional<DocumentImportJob>> FindIdempotent(
      const core::Context& ctx, DocumentImportJob job);
  // Takes the preparation lease for `lease` (more than one second): returns the job with a new
  // token, attempt + 1, status "processing" and stage "preparing" — or, with its attempts used
  // up, dead-lettered ("文档准备重试次数已耗尽", no error). kErrPreparationUnavailable when the job
  // cannot be prepared now (a lease is held, the next attempt is not due, it has pages or is
  // terminal).
  [[nodiscard]] core::Result<DocumentImportJob> ClaimPreparation(const core::Context& ctx,
                                                                 int64_t job_id,
                                                                 core::Clock::duration lease);
  // Records progress under the lease: stage "parsing" or "rendering", 0 <= done <= total; done
  // never goes back and a known total never changes (kErrInvalidPagePlan).
  [[nodiscard]] core::Status SetPreparationProgress(const core::Context& ctx, int64_t job_id,
                                                    std::string_view token, std::string_view stage,
                                                    int64_t done, int64_t total);
  // Writes the prepared page plan under the lease in one transaction and gives the lease up.
  [[nodiscard]] core::Status CommitPreparation(const core::Context& ctx, int64_t job_id,
                                               std::string_view token,
                                               std::vector<DocumentImportPage> pages);
  // Records a failed preparation under the lease: outcome "pending" (a later attempt at
  // next_attempt_at), "failed" or "dead_letter".
  [[nodiscard]] core::Status FailPreparation(const core::Context& ctx, int64_t job_id,
                                             std::string_view token, std::string_view outcome,
                                             std::string_view error_text,
                                             core::Time next_attempt_at);
  // At start-up, before the task runner starts: gives back the lease of every unfinished job
  // that still holds one (the interrupted attempt does not count). A job that vanished or was
  // sealed meanwhile is passed over, as is a job whose record cannot be decoded (logged with its
  // id); any other error stops and is returned.
  [[nodiscard]] core::Status ReleaseInterruptedPreparations(const core::Context& ctx);

 private:
  db::ConnPool pool_;
};

// The store over the process-wide pool.
DocumentImportStore DocumentImports();

// Whether the job should have a task: not for a terminal job or one with an article; a job still
// to be prepared when it has no pages and a source key; otherwise when all its pages exist and
// are ready.
bool DocumentImportRunnable(const DocumentImportJob* job,
                            const std::vector<DocumentImportPage>& pages);
// True for a non-empty list whose every page is done or can be transcribed (not "direct", with a
// non-blank image key).
bool DocumentImportPagesReady(const std::vector<DocumentImportPage>& pages);
// TotalPages 0 and a preparing stage.
bool DocumentImportNeedsPreparation(const DocumentImportJob& job);
// Puts an unfinished page back to its first attempt (a done page is left alone).
void ResetDocumentImportPageRetry(DocumentImportPage& page);

// Page-plan limits, first failure wins: "导入至少需要一页", "导入页码必须从 1 开始连续递增",
// "单页 Markdown 超过 2MB", "Markdown 总量超过 16MB" (the limits count 2 and 16 MiB).
[[nodiscard]] core::Status validateDocumentImportPages(
    const std::vector<DocumentImportPage>& pages);
// Copies of the pages completed for their first write under the job at `now`.
std::vector<DocumentImportPage> prepareDocumentImportPages(
    int64_t job_id, const std::vector<DocumentImportPage>& pages, core::Time now);

}  // namespace navoq::taskqueue
