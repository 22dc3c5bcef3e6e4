// The model hooks of the knowledge-base package, filled once at start-up: text chat and
// embeddings go through the model bound to the request's purpose. The knowledge build, the wiki
// and the recall features call models only through these hooks.
//
//   aicore::WireInvokers();   // once, before requests and background tasks start
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/kb/hooks.h"

namespace navoq::aicore {

// Installs wiredChatInvoker and wiredEmbeddingInvoker into the hooks that are still unset (a hook
// already set stays), then logs "[aicore] LLM 注入点已接线".
void WireInvokers();

// "doc_qa"/"DOC_QA" -> "DOC_QA", "vision"/"VISION" -> "VISION", anything else "CHAT".
std::string purposeOfOp(std::string_view op);
// "kb.mindmap", "kb.summary" -> "writing"; other "kb." labels -> "knowledge"; else "other".
std::string categoryOfOp(std::string_view op);
// The operations whose calls stream and report progress to the knowledge build.
bool isStreamedBuildOp(std::string_view op);
// A system message when the prompt is not empty, then the user message.
std::vector<ChatMessage> buildMessages(const std::string& system_prompt,
                                       const std::string& message);

// The installed hook functions.
[[nodiscard]] core::Result<std::string> wiredChatInvoker(const core::Context& ctx,
                                                         const kb::ChatRequest& req);
[[nodiscard]] core::Result<std::vector<std::vector<float>>> wiredEmbeddingInvoker(
    const core::Context& ctx, int64_t user_id, const std::vector<std::string>& texts,
    const std::string& op);

}  // namespace navoq::aicore
