// The model hooks of the library: package-level function values that start-up fills once, before
// the HTTP server accepts requests, and that are only read afterwards. Library code checks a hook
// with requireChat / requireEmbed before it starts work that needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::kb {

inline constexpr std::string_view kMsgAINotReady = "AI 服务未就绪";

// The request of the text-chat hook.
struct ChatRequest {
  int64_t UserID = 0;
  std::string SystemPrompt;
  std::string Message;
  std::string Op;  // "kb.build.pages", "kb.mindmap", "kb.summary", "doc_qa", ...
  bool RequireJSON = false;
  int64_t MaxTokens = 0;  // 0: none
  std::vector<std::string> ExpectedPageKeys;
};

using ChatFunc = std::function<core::Result<std::string>(const core::Context&, const ChatRequest&)>;
// (context, user id, texts, operation label) → one vector per text, in order.
using EmbeddingFunc = std::function<core::Result<std::vector<std::vector<float>>>(
    const core::Context&, int64_t, const std::vector<std::string>&, const std::string&)>;

// (context, user id, optional model configuration id, system prompt, user text, image bytes,
// image MIME type) → the model's answer about the picture.
using VisionFunc = std::function<core::Result<std::string>(
    const core::Context&, int64_t, std::optional<int64_t>, const std::string&, const std::string&,
    const std::string&, const std::string&)>;

// Unset until start-up fills them.
inline ChatFunc ChatInvoker;
inline EmbeddingFunc EmbeddingInvoker;
inline VisionFunc VisionInvoker;

// HttpError 503 "AI 服务未就绪" while the hook is unset.
[[nodiscard]] core::Status requireChat();
[[nodiscard]] core::Status requireEmbed();

}  // namespace navoq::kb
