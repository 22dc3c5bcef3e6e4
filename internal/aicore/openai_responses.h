// The OpenAI Responses adapter: providers of the "openai" and "openai-compatible" families whose
// API protocol is "responses". The call is stateless on the provider's side ("store": false):
// the answer's output items, encrypted reasoning included, travel back in the "responses"
// continuation blob and are replayed verbatim in the next request of the same model. It uses the
// client settings of the Chat Completions adapter (openAIOptions), with the path "responses".
#pragma once

#include <string>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/core/json.h"

namespace navoq::aicore {

ChatOutcome openAIResponses(const core::Context& ctx, const RuntimeConfig& rc,
                            const std::string& model, const modelCallRequest& req);

// The request body (without the stream switch), or the decoding error of a tool schema that is
// not a JSON object.
[[nodiscard]] core::Result<core::OrderedJson> responsesParams(
    const std::string& model, const std::vector<ChatMessage>& messages,
    const GenerationOptions& opts, const std::vector<ToolDefinition>& tools);

// The result of a finished response, streamed or not; it always has a result. Errors: HttpError
// 502 "模型调用失败：<message>" for a response error, kErrModelOutputTruncated for an answer cut
// at "max_output_tokens", "模型响应未完成：<reason or status>" for other incomplete, failed or
// cancelled responses, and the missing-completion error for any other status.
ChatOutcome responsesResult(const core::OrderedJson& response);

}  // namespace navoq::aicore
