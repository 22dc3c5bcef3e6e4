// Model calls: the provider-neutral layer through which every part of the system calls a language
// or embedding model.
//
//   aicore::RuntimeConfig rc = aicore::BuildRuntimeConfig("openai", base_url, key, {}, {}, {});
//   aicore::ChatOutcome out = aicore::ChatStream(ctx, rc, "gpt-4o-mini", messages, opts,
//                                                [&](std::string_view piece) -> core::Status {
//                                                  return writer.Send(piece);
//                                                });
//   if (out.Err) ...  // out.Result may still hold the partial answer (its tokens are recorded)
//
// The calls keep no state between invocations: what a provider needs to continue a conversation
// travels in ChatMessage::ProviderData as an opaque continuation blob that ChatResult carries out.
// The adapter is chosen by the provider key's protocol family in the catalogue; every request goes
// through the one shared HTTP client (AIHTTPClient). Nothing is retried. Every call that produced
// a result records its tokens with usage::Record, also when it ends with an error.
//
// The calls are safe from any number of threads; the on-delta and progress callbacks run on the
// calling thread, in order, while the call reads its stream.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/aicore/quirks.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/httpx/client.h"

namespace navoq::aicore {

struct MediaPart {
  std::string Type;  // "image_url" for a picture; anything else is a text part
  std::string Text;
  std::string ImageURL;
  std::string MIMEType;  // "image/png" when empty
  std::string Data;      // the picture's bytes
};

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string ArgsJSON;
};

struct ToolDefinition {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON Schema of the argument object; empty: no properties
};

struct ChatMessage {
  std::string ProviderData;  // raw JSON continuation blob; read only on assistant messages
  std::string Role;
  std::string Content;
  std::vector<MediaPart> Parts;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
};

struct GenerationOptions {
  std::optional<double> Temperature;
  std::optional<int64_t> MaxTokens;
  std::optional<std::string> Thinking;
  std::optional<bool> DisableThinkingForTools;
  bool JSONMode = false;
};

struct RuntimeConfig {
  std::string ProviderKey;
  std::string BaseURL;
  std::string APIKey;
  std::map<std::string, std::string> Extra;
  std::map<std::string, std::string> Headers;
  std::string APIProtocol = "chat";
  Quirks quirks;
};

struct ChatResult {
  std::string ProviderData;
  std::string Answer;
  std::optional<std::string> Reasoning;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CachedInputTokens = 0;
  std::vector<ToolCall> ToolCalls;
  bool HasToolCalls = false;
  std::string FinishReason;
};

// What a chat call ends with: a result, an error, or both (a partial result with the error that
// stopped it).
struct ChatOutcome {
  std::optional<ChatResult> Result;
  std::optional<core::Error> Err;
};

// Receives answer text piece by piece; an error stops the call.
using DeltaFunc = std::function<core::Status(std::string_view)>;

struct modelCallRequest {
  std::vector<ChatMessage> messages;
  GenerationOptions options;
  std::vector<ToolDefinition> tools;
  bool stream = false;
  DeltaFunc onDelta;  // may be empty
};

// Errors shared by every caller, tested by identity through any wrapping.
inline constexpr core::ErrorId kErrModelEmptyResult{"模型未返回正文或工具调用"};
inline constexpr core::ErrorId kErrModelIncompleteResponse{"模型响应不完整或格式无效"};
inline constexpr core::ErrorId kErrModelOutputTruncated{"模型输出达到长度上限，结果被截断"};
// A JSON text that does not parse, met while reading an answer.
inline constexpr core::ErrorId kErrJSONSyntax{"invalid JSON"};

// A provider answered with an error status; the API clients return this as the error's detail.
struct APIStatusError {
  int Status = 0;
  std::string Message;
};

// Context values of a call.
using StreamProgressFunc = std::function<void(int64_t)>;
inline const core::ContextKey<StreamProgressFunc> streamProgressKey{"navoq.model-stream-progress"};
// The operation label that switches the HTTP diagnostics on; the shared client reads it.
inline const core::ContextKey<std::string>& modelHTTPDiagnosticsKey = httpx::kTraceLabelKey;
core::Context withStreamProgress(const core::Context& ctx, StreamProgressFunc fn);
core::Context withModelHTTPDiagnostics(const core::Context& ctx, std::string label);
// The context's label, or empty.
std::string modelHTTPDiagnostics(const core::Context& ctx);

// "CHAT" -> "对话", "VISION" -> "多模态", "DOC_QA" -> "文档库问答", "EMBEDDING" -> "向量嵌入".
const std::map<std::string, std::string>& purposeDisplayNames();

// Base URL without its trailing "/"s; API protocol: the first given one trimmed when not blank,
// else "chat".
RuntimeConfig BuildRuntimeConfig(std::string provider_key, std::string_view base_url,
                                 std::string api_key, std::map<std::string, std::string> extra,
                                 std::map<std::string, std::string> headers, Quirks quirks,
                                 std::optional<std::string_view> api_protocol = std::nullopt);
// The configured base URL, or `def` when empty; trailing "/"s removed.
std::string effectiveBaseURL(const RuntimeConfig& rc, std::string_view def);

// The four calls. Chat: one answer, not streamed. ChatStream: streamed, no tools (on-delta may be
// empty). ChatWithTools: always streamed, tools offered, no tool choice sent.
ChatOutcome Chat(const core::Context& ctx, const RuntimeConfig& rc, const std::string& model,
                 const std::vector<ChatMessage>& messages, const GenerationOptions& opts);
ChatOutcome ChatStream(const core::Context& ctx, const RuntimeConfig& rc, const std::string& model,
                       const std::vector<ChatMessage>& messages, const GenerationOptions& opts,
                       DeltaFunc on_delta);
ChatOutcome ChatWithTools(const core::Context& ctx, const RuntimeConfig& rc,
                          const std::string& model, const std::vector<ChatMessage>& messages,
                          const GenerationOptions& opts, const std::vector<ToolDefinition>& tools,
                          DeltaFunc on_delta);
// One vector per text, in the texts' order. Records the reported tokens, or the estimate when
// the provider reported none; an error records nothing.
[[nodiscard]] core::Result<std::vector<std::vector<float>>> Embeddings(
    const core::Context& ctx, const RuntimeConfig& rc, const std::string& model,
    const std::vector<std::string>& texts);

// Picks the adapter by the key's protocol family and binds the model id into the blob.
ChatOutcome callOfficialSDK(const core::Context& ctx, const RuntimeConfig& rc,
                            const std::string& model, const modelCallRequest& req);

// "该供应商(<text>)的协议暂不支持，请改用 OpenAI 兼容 / Anthropic / Google 供应商".
core::Error unsupportedProtocolError(std::string_view text);

// The completeness check: an error stands; else finish reason "length" gives
// kErrModelOutputTruncated (logged with logTruncatedResult); else a blank answer without tool
// calls gives kErrModelEmptyResult. The result is never changed.
ChatOutcome validateCompleteModelResult(std::string_view label, const GenerationOptions& opts,
                                        ChatOutcome outcome);
void logTruncatedResult(std::string_view label, const GenerationOptions& opts,
                        const std::optional<ChatResult>& result);

// Calls the context's progress callback, if any, with `count`.
void reportStreamProgress(const core::Context& ctx, int64_t count);

// Maps an API client's error: the context's own error once it ended; a provider status to
// HttpError 502 "模型调用失败(%d)：%s" (message cut to 300 bytes + "..."); a JSON syntax error to
// kErrModelIncompleteResponse around it; a transport error to "模型连接失败: %w"; anything else
// unchanged.
core::Error sdkError(const core::Context& ctx, const core::Error& err);
// The result with "模型响应缺少完成标记: %w" around httpx::kErrUnexpectedEOF.
ChatOutcome incompleteStream(ChatResult result);

// Continuation blobs: {"protocol", "model" (when set), "content"}.
std::string continuation(std::string_view protocol, const core::OrderedJson& content);
// Fills `dest` from a blob of this protocol whose model is empty or `model`.
bool restoreContinuation(std::string_view blob, std::string_view protocol, std::string_view model,
                         core::OrderedJson& dest);
void bindContinuationModel(ChatResult& result, std::string_view model);

// The process-wide HTTP client of the model calls: 128 idle connections in all, 64 per host, a
// 30-minute overall time-out, trace lines "模型 HTTP 链路完成" / "模型 HTTP 链路异常".
httpx::Client& AIHTTPClient();
httpx::ClientOptions newAIHTTPClientOptions();

// JSON forms (the keys of the record's JSON form; fields without keys are not written).
void to_json(core::Json& j, const ChatMessage& m);
void from_json(const core::Json& j, ChatMessage& m);
void to_json(core::Json& j, const ToolCall& c);
void from_json(const core::Json& j, ToolCall& c);
void to_json(core::Json& j, const ToolDefinition& d);
void from_json(const core::Json& j, ToolDefinition& d);
void to_json(core::Json& j, const GenerationOptions& o);
void from_json(const core::Json& j, GenerationOptions& o);

}  // namespace navoq::aicore
