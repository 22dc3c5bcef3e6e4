// The Google Gemini adapter: every provider of the "google" family, for chat (content generation,
// streamed as "alt=sse" events or not) and embeddings (batch content embedding). The answer's
// content, thought signatures included, travels back in the "gemini" continuation blob and is
// replayed unchanged in the next request of the same model. JSON mode, no thinking switch.
//
// A streamed answer is a series of partial responses; mergeGoogleResult folds each into one
// running result, and the stream ends at the first response that brings a finish reason.
#pragma once

#include <string>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/aicore/openai_chat.h"
#include "internal/aicore/wire.h"
#include "internal/core/json.h"

namespace navoq::aicore {

// Used when a provider has no base URL of its own.
inline constexpr std::string_view kGeminiDefaultBaseURL =
    "https://generativelanguage.googleapis.com/v1beta";

// The API root (ending in "/"), the API version taken from the base URL's last segment ("v1beta"
// when it names none) and the headers: the key as "x-goog-api-key", then every configured header
// under the canonical form of its name.
struct googleSettings {
  std::string baseURL;
  std::string version;
  detail::HeaderList headers;
};
// Fails with HttpError 400 "Gemini 服务缺少 API 密钥" when the trimmed key is empty.
[[nodiscard]] core::Result<googleSettings> googleClient(const RuntimeConfig& rc);

ChatOutcome googleChatWithTools(const core::Context& ctx, const RuntimeConfig& rc,
                                const std::string& model, const modelCallRequest& req);
// Input tokens are always 0 (the caller estimates them).
[[nodiscard]] core::Result<EmbeddingAnswer> googleEmbeddings(const core::Context& ctx,
                                                             const RuntimeConfig& rc,
                                                             const std::string& model,
                                                             const std::vector<std::string>& texts);

// The request body: "contents", "systemInstruction" (when any), "generationConfig" and "tools"
// (when any). Fails with "工具结果缺少对应调用：%w" for a tool result whose call is not in the
// request, with kErrModelIncompleteResponse for tool arguments that are not a JSON object and with
// the decoding error of a tool schema.
[[nodiscard]] core::Result<core::OrderedJson> googleParams(
    const std::string& model, const std::vector<ChatMessage>& messages,
    const GenerationOptions& opts, const std::vector<ToolDefinition>& tools);

// Folds one response (a whole answer, or one piece of a stream) into `result`. Fails with
// "Gemini 拒绝了输入：%s" for a blocked prompt and "Gemini 响应未完成：%s" for a finish reason
// other than STOP and MAX_TOKENS (nothing of that candidate is taken).
[[nodiscard]] core::Status mergeGoogleResult(ChatResult& result, const core::OrderedJson& response);

}  // namespace navoq::aicore
