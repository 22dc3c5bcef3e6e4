// The Anthropic Messages adapter: every provider of the "anthropic" family, for plain, streamed
// and tool calls alike. The answer's content blocks, thinking blocks with their signatures
// included, travel back in the "anthropic" continuation blob (in the form the API accepts back in
// an assistant turn) and are replayed unchanged in the next request of the same model. No JSON
// mode, no thinking switch, no embeddings.
//
// Streams are folded into the answer message here, by the Messages API's streaming rules
// (anthropicMessageFold): message_start gives the message, content_block_start / _delta / _stop
// build its blocks, message_delta brings the stop reason and usage, message_stop ends it. A stream
// that ends without message_stop is a failure.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/aicore/wire.h"
#include "internal/core/json.h"

namespace navoq::aicore {

// Used when a provider has no base URL of its own.
inline constexpr std::string_view kAnthropicDefaultBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// Base URL (a trailing "/v1" removed, then "/" appended) and headers: "X-Api-Key" (always, also
// when empty), "anthropic-version", then every configured header replacing one of its name.
struct anthropicSettings {
  std::string baseURL;
  detail::HeaderList headers;
};
anthropicSettings anthropicOptions(const RuntimeConfig& rc);

ChatOutcome anthropicChatWithTools(const core::Context& ctx, const RuntimeConfig& rc,
                                   const std::string& model, const modelCallRequest& req);

// The request body (without the stream switch). Fails with kErrModelIncompleteResponse for tool
// arguments that are not JSON and with the decoding error of a tool schema.
[[nodiscard]] core::Result<core::OrderedJson> anthropicParams(
    const std::string& model, const std::vector<ChatMessage>& messages,
    const GenerationOptions& opts, const std::vector<ToolDefinition>& tools);

ChatResult anthropicResult(const core::OrderedJson& message);

// Folds the events of one stream into its message.
class anthropicMessageFold {
 public:
  // Fails on an event sequence the rules do not allow (a block event before the message, a delta
  // for a block that was not started, tool input that is not JSON at its block's end).
  [[nodiscard]] core::Status Accumulate(const core::OrderedJson& event);
  // The message so far ({} before message_start).
  core::OrderedJson Message() const;

 private:
  core::OrderedJson message_ = core::OrderedJson::object();
  bool started_ = false;
  // Tool input gathered from input_json_delta pieces, by block index, until the block stops.
  std::map<size_t, std::string> partial_json_;
};

}  // namespace navoq::aicore
