// The document-import store: the one path to the import job table. This holds the part the
// knowledge-base deletion needs: the in-process job lock and the deletion of a user's jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/db.h"

namespace navoq::taskqueue {

inline constexpr core::ErrorId kErrDocumentImportBusy{"视觉导入任务正在被其他流程处理"};
inline constexpr core::ErrorId kErrDocumentImportFinalizing{
    "任务正在生成文章或等待成文状态恢复，暂不能取消或删除，请稍后重试"};

// The fields of an import job that its deletion and the callers of the deletion read; the rest
// of the stored record stays in its data document.
struct DocumentImportJob {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t KnowledgeBaseID = 0;
  std::string Status;
  std::optional<std::string> SourceKey;  // object key of the uploaded original
  std::optional<int64_t> PendingArticleID;
  std::optional<int64_t> ArticleID;
};

// Releases a job lock; later calls do nothing.
using ReleaseFunc = std::function<void(const core::Context&)>;

class DocumentImportStore {
 public:
  explicit DocumentImportStore(db::ConnPool pool) : pool_(std::move(pool)) {}

  // Takes the process-wide in-process lock of the job; kErrDocumentImportBusy when it is held.
  [[nodiscard]] core::Result<ReleaseFunc> AcquireJobLock(int64_t job_id);
  // Deletes the user's jobs in the given order, each under its job lock and in its own
  // transaction: a missing job or another user's is skipped; a job that reserved an article but
  // has none yet stops with kErrDocumentImportFinalizing; a held lock stops with
  // kErrDocumentImportBusy. Returns the deleted jobs (also beside an error: those deleted before
  // it stay deleted). The pages go with their job.
  [[nodiscard]] core::Result<std::vector<DocumentImportJob>> DeleteOwned(
      const core::Context& ctx, int64_t user_id, const std::vector<int64_t>& job_ids,
      std::vector<DocumentImportJob>* deleted_before_error = nullptr);
  // DeleteOwned for every job of the user's knowledge base.
  [[nodiscard]] core::Result<std::vector<DocumentImportJob>> DeleteKnowledgeBase(
      const core::Context& ctx, int64_t user_id, int64_t knowledge_base_id);

 private:
  db::ConnPool pool_;
};

// The store over the process-wide pool.
DocumentImportStore DocumentImports();

}  // namespace navoq::taskqueue
