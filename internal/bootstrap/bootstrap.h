// The vision hook that document import calls: a picture and a question to the model bound to
// the user's "VISION" purpose.
//
//   bootstrap::WireLLM();   // once at start-up, after the other model hooks
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::bootstrap {

// Sets kb::VisionInvoker to visionChatInvoker while it is unset, then logs
// "[bootstrap] KB 导入视觉 LLM 注入点已接线".
void WireLLM();

// Resolves "VISION" (the optional model configuration id as the override; resolution errors
// unchanged, such as the 400 that says no vision model is bound) and sends a system message and
// a user message of the picture followed by the text, with the binding's options. Metered under
// "parse" unless the context names a category.
[[nodiscard]] core::Result<std::string> visionChatInvoker(const core::Context& ctx, int64_t user_id,
                                                          std::optional<int64_t> model_config_id,
                                                          const std::string& system_prompt,
                                                          const std::string& user_text,
                                                          const std::string& image,
                                                          const std::string& mime_type);

}  // namespace navoq::bootstrap
