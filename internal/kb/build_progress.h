// What a knowledge page being generated shows while its model answer streams in: the page's
// activity record travels in the context of the model call, and the text-chat hook reports the
// number of characters received so far into it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/context.h"

namespace navoq::kb {

// The activity record of one knowledge page being generated; read and written under its lock.
struct KnowledgePageActivity {
  std::mutex mu;
  std::string State;
  int64_t Chars = 0;
};

inline const core::ContextKey<std::shared_ptr<KnowledgePageActivity>> kKnowledgePageActivityKey{
    "navoq.kb.page-activity"};

// Sets the record's state to "正在接收模型输出" and its character count to `received`; nothing
// when the context carries no record.
void ReportKnowledgeBuildModelProgress(const core::Context& ctx, int64_t received);

}  // namespace navoq::kb
