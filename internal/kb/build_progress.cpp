/*
 * Writes streamed model progress into the page activity record carried by the context, under that
 * record's lock; contexts without a record are skipped.
 */
#include "internal/kb/build_progress.h"

namespace navoq::kb {

void ReportKnowledgeBuildModelProgress(const core::Context& ctx, int64_t received) {
  const std::shared_ptr<KnowledgePageActivity>* record = ctx.Value(kKnowledgePageActivityKey);
  if (record == nullptr || *record == nullptr) return;
  std::lock_guard lock((*record)->mu);
  (*record)->State = "正在接收模型输出";
  (*record)->Chars = received;
}

}  // namespace navoq::kb
