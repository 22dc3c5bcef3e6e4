// The OpenAI Chat Completions adapter (every provider of the "openai" and "openai-compatible"
// families whose API protocol is not "responses"), the OpenAI Embeddings call of those providers,
// and the small OpenAI API client that the Responses adapter and model listing share.
//
// Many providers speak this API; their differences are absorbed by tolerant reading (reasoning
// under "reasoning_content" or "reasoning", cached tokens under two names, tool-call pieces with
// or without index and id) and by the thinking quirk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/core/json.h"
#include "internal/httpx/client.h"

namespace navoq::aicore {

// The host whose OpenAI-compatible API switches thinking off only with "reasoning_effort": "off"
// besides "thinking": {"type": "disabled"}; it has no catalogue entry.
inline constexpr std::string_view kReasoningEffortOffHost = "api.z.ai";

// Client settings of every OpenAI request: the base URL (ending in "/"), the bearer key when not
// empty, then every configured header (replacing one of the same name). No retries, nothing read
// from the environment.
struct openAISettings {
  std::string baseURL;
  std::vector<std::pair<std::string, std::string>> headers;
};
openAISettings openAIOptions(const RuntimeConfig& rc);

// Sends one request to `path` (relative to the base URL). A status other than 2xx is read whole
// and returned as an error with APIStatusError detail (the message of the error body's
// "error"."message", or the body text when it has none).
[[nodiscard]] core::Result<std::unique_ptr<httpx::ClientResponse>> openAIRequest(
    const core::Context& ctx, const openAISettings& settings, std::string_view method,
    std::string_view path, const std::string& body);

// The request body of a chat call, or "工具 schema 无效: %w" for tool parameters that are not a
// JSON object.
[[nodiscard]] core::Result<core::OrderedJson> openAIParams(const RuntimeConfig& rc,
                                                           const std::string& model,
                                                           const modelCallRequest& req);
void applyQuirksToOpenAI(const RuntimeConfig& rc, const std::string& model,
                         const GenerationOptions& opts, core::OrderedJson& body);

ChatOutcome openAIChat(const core::Context& ctx, const RuntimeConfig& rc, const std::string& model,
                       const modelCallRequest& req);
// The answer of a call that was not streamed.
ChatOutcome openAIResult(const core::Json& completion);

struct EmbeddingAnswer {
  std::vector<std::vector<float>> vectors;
  int64_t inputTokens = 0;
};
[[nodiscard]] core::Result<EmbeddingAnswer> OpenAIEmbeddings(const core::Context& ctx,
                                                             const RuntimeConfig& rc,
                                                             const std::string& model,
                                                             const std::vector<std::string>& texts);

// Accumulates the tool-call pieces of one streamed answer.
class openAIStreamTools {
 public:
  // Fails with "工具流的 index 与 ID 冲突：%w" or
  // "多个工具流的后续片段缺少 index 和 ID，无法确定归属：%w" around kErrModelIncompleteResponse.
  [[nodiscard]] core::Status append(std::optional<int64_t> index, const std::string& id,
                                    const std::string& name, const std::string& args);
  // The calls in creation order, leaving out those with neither id nor name.
  std::vector<ToolCall> calls() const;

 private:
  struct toolCallAcc {
    std::string id;
    std::string name;
    std::string args;
  };
  std::map<int64_t, size_t> byIndex_;
  std::map<std::string, size_t> byID_;
  std::vector<toolCallAcc> order_;
};

// "reasoning_content" when not empty, else "reasoning" (either may be absent or not a text).
std::string sdkReasoning(const core::Json& raw);
void applySDKOpenAIUsage(ChatResult& result, const core::Json& usage);
// The part's address, or a data URL of its bytes.
std::string mediaURL(const MediaPart& part);

}  // namespace navoq::aicore
