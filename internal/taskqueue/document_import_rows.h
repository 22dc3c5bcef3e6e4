// Row access shared by the store's files: loading and writing job and page rows, and the
// transaction wrapper. Not for callers outside the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/db.h"
#include "internal/taskqueue/document_import_records.h"

namespace navoq::taskqueue::detail {

// Reads a job; kErrDocumentImportNotFound when missing. With `for_update` the row is locked
// until the transaction ends.
[[nodiscard]] core::Result<DocumentImportJob> loadJob(const core::Context& ctx, db::Queryer& q,
                                                      int64_t job_id, bool for_update);
// All pages of a job in page order, without locks (the job's row lock serialises writers).
[[nodiscard]] core::Result<std::vector<DocumentImportPage>> loadPages(const core::Context& ctx,
                                                                      db::Queryer& q,
                                                                      int64_t job_id);
// Whether the job has any page row.
[[nodiscard]] core::Result<bool> hasPages(const core::Context& ctx, db::Queryer& q, int64_t job_id);
// Writes the job's record and status; `runnable` is false for a terminal status, else the given
// value, else left as stored.
[[nodiscard]] core::Status writeJob(const core::Context& ctx, db::Execer& e,
                                    const DocumentImportJob& job, std::optional<bool> runnable);
// Upserts the pages in one statement.
[[nodiscard]] core::Status writePages(const core::Context& ctx, db::Execer& e, int64_t job_id,
                                      const std::vector<const DocumentImportPage*>& pages);
[[nodiscard]] core::Status writePages(const core::Context& ctx, db::Execer& e, int64_t job_id,
                                      const std::vector<DocumentImportPage>& pages);

// The byte length of the Markdown of all pages.
size_t markdownBytes(const std::vector<DocumentImportPage>& pages);

// Runs `body` (Tx& -> Result<T>) in one transaction: committed when it succeeds, otherwise rolled
// back on a context the caller's cancellation cannot cut short, so the row locks go at once.
template <typename F>
auto inTx(db::ConnPool& pool, const core::Context& ctx, F&& body)
    -> decltype(body(std::declval<db::Tx&>())) {
  auto tx = pool.Begin(ctx);
  if (!tx) return core::Fail(tx.error());
  auto out = body(*tx);
  if (!out) {
    (void)tx->Rollback(core::WithoutCancel(ctx));
    return out;
  }
  if (auto st = tx->Commit(ctx); !st) return core::Fail(st.error());
  return out;
}

// UpdateJobPages, returning the job as written beside the pages.
[[nodiscard]] core::Result<std::pair<DocumentImportJob, std::vector<DocumentImportPage>>>
updateJobAndPages(db::ConnPool& pool, const core::Context& ctx, int64_t job_id,
                  const std::function<core::Status(DocumentImportJob&,
                                                   std::vector<DocumentImportPage>&)>& mutate);

// Records the execution snapshot of the current task run on its first successful read
// (document_import_lease.cpp).
void captureDocumentImportExecution(const core::Context& ctx, const DocumentImportJob& job);
// The fingerprint check of a mutation: a fingerprinted job keeps its fingerprint, its key and its
// frozen inputs (kErrIdempotencyConflict otherwise).
[[nodiscard]] core::Status checkFrozenInputs(const DocumentImportJob& before,
                                             const DocumentImportJob& after);

}  // namespace navoq::taskqueue::detail
