/*
 * Implements the provider-neutral model layer: it builds a RuntimeConfig, routes each chat or
 * embedding call to a protocol adapter chosen by the provider key's SDK family, records token
 * usage for results, and maps adapter errors to user-facing errors. Chat, ChatStream and
 * ChatWithTools each fill a modelCallRequest and pass it through runChat to callOfficialSDK, which
 * also rebinds the result's continuation blob to the model. A continuation blob is a JSON object
 * holding protocol, an optional model and content. continuation writes one, bindContinuationModel
 * stamps the model into it, and restoreContinuation replays it only for a matching protocol and
 * model. All HTTP goes through one process-wide client.
 */
#include "internal/aicore/model.h"

#include "internal/aicore/anthropic.h"
#include "internal/aicore/catalog.h"
#include "internal/aicore/gemini.h"
#include "internal/aicore/openai_chat.h"
#include "internal/aicore/openai_responses.h"
#include "internal/aicore/wire.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"
#include "internal/usage/usage.h"

namespace navoq::aicore {

using core::Error;
using core::Json;
using core::OrderedJson;
using detail::trimTrailingSlashes;

namespace {

// Ignores case only for ASCII letters, by lower-casing both sides; "Responses" therefore selects
// the responses adapter.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return core::ToLowerASCII(a) == core::ToLowerASCII(b);
}

}  // namespace

// reportStreamProgress reads this callback back; on a context without it, progress reports do
// nothing.
core::Context withStreamProgress(const core::Context& ctx, StreamProgressFunc fn) {
  return core::WithValue(ctx, streamProgressKey, std::move(fn));
}

core::Context withModelHTTPDiagnostics(const core::Context& ctx, std::string label) {
  return core::WithValue(ctx, modelHTTPDiagnosticsKey, std::move(label));
}

// Returns a copy of the stored label, or an empty string when the context holds none.
std::string modelHTTPDiagnostics(const core::Context& ctx) {
  const std::string* v = ctx.Value(modelHTTPDiagnosticsKey);
  return v ? *v : std::string();
}

// Built on the first call and shared after that; the keys are upper-case purpose codes.
const std::map<std::string, std::string>& purposeDisplayNames() {
  static const std::map<std::string, std::string> names = {
      {"CHAT", "对话"}, {"VISION", "多模态"}, {"DOC_QA", "文档库问答"}, {"EMBEDDING", "向量嵌入"}};
  return names;
}

RuntimeConfig BuildRuntimeConfig(std::string provider_key, std::string_view base_url,
                                 std::string api_key, std::map<std::string, std::string> extra,
                                 std::map<std::string, std::string> headers, Quirks quirks,
                                 std::optional<std::string_view> api_protocol) {
  RuntimeConfig rc;
  rc.ProviderKey = std::move(provider_key);
  rc.BaseURL = trimTrailingSlashes(base_url);
  rc.APIKey = std::move(api_key);
  rc.Extra = std::move(extra);
  rc.Headers = std::move(headers);
  rc.quirks = quirks;
  // The default protocol. Only a value that is non-blank after trimming replaces it: "  Responses
  // " becomes "Responses", while "   " leaves "chat".
  rc.APIProtocol = "chat";
  if (api_protocol) {
    std::string_view p = core::TrimSpace(*api_protocol);
    if (!p.empty()) rc.APIProtocol = std::string(p);
  }
  return rc;
}

std::string effectiveBaseURL(const RuntimeConfig& rc, std::string_view def) {
  std::string configured = trimTrailingSlashes(rc.BaseURL);
  return configured.empty() ? trimTrailingSlashes(def) : configured;
}

Error unsupportedProtocolError(std::string_view text) {
  return Error(fmt::format(
      "该供应商({})的协议暂不支持，请改用 OpenAI 兼容 / Anthropic / Google 供应商", text));
}

ChatOutcome callOfficialSDK(const core::Context& ctx, const RuntimeConfig& rc,
                            const std::string& model, const modelCallRequest& req) {
  // The family comes from the provider key alone; APIProtocol only chooses between the two OpenAI
  // adapters.
  SdkKind kind = effectiveSDK(rc.ProviderKey);
  ChatOutcome out;
  if (kind == kSdkGoogle) {
    out = googleChatWithTools(ctx, rc, model, req);
  } else if (kind == kSdkAnthropic) {
    out = anthropicChatWithTools(ctx, rc, model, req);
  } else if (kind == kSdkOpenAI || kind == kSdkOpenAICompatible) {
    // An OpenAI-family key with neither a configured base URL nor a catalogue default is refused
    // before any request, and ":缺少 BaseUrl" is appended to the key in the message.
    if (effectiveBaseURL(rc, DefaultBaseURL(rc.ProviderKey)).empty()) {
      out.Err = unsupportedProtocolError(rc.ProviderKey + ":缺少 BaseUrl");
    } else if (equalFoldASCII(rc.APIProtocol, "responses")) {
      out = openAIResponses(ctx, rc, model, req);
    } else {
      out = openAIChat(ctx, rc, model, req);
    }
  } else {
    // Families without an adapter here, such as the azure or amazon-bedrock keys, get the
    // unsupported error and no request is sent.
    out.Err = unsupportedProtocolError(rc.ProviderKey);
  }
  // Only a result that carries a blob is rebound; bindContinuationModel leaves a blob it cannot
  // decode unchanged.
  if (out.Result && !out.Result->ProviderData.empty()) bindContinuationModel(*out.Result, model);
  return out;
}

namespace {

ChatOutcome runChat(const core::Context& ctx, const RuntimeConfig& rc, const std::string& model,
                    modelCallRequest req) {
  // Usage is recorded whenever a result exists, including a partial one returned alongside an
  // error. The fourth argument is false here and true in Embeddings.
  ChatOutcome out = callOfficialSDK(ctx, rc, model, req);
  if (out.Result) {
    usage::Record(ctx, rc.ProviderKey, model, false, out.Result->InputTokens,
                  out.Result->OutputTokens, out.Result->CachedInputTokens);
  }
  return out;
}

}  // namespace

ChatOutcome Chat(const core::Context& ctx, const RuntimeConfig& rc, const std::string& model,
                 const std::vector<ChatMessage>& messages, const GenerationOptions& opts) {
  // No tools and no delta callback are set, so the adapter answers in one piece.
  modelCallRequest req;
  req.messages = messages;
  req.options = opts;
  req.stream = false;
  return runChat(ctx, rc, model, std::move(req));
}

ChatOutcome ChatStream(const core::Context& ctx, const RuntimeConfig& rc, const std::string& model,
                       const std::vector<ChatMessage>& messages, const GenerationOptions& opts,
                       DeltaFunc on_delta) {
  modelCallRequest req;
  req.messages = messages;
  req.options = opts;
  req.stream = true;
  req.onDelta = std::move(on_delta);
  return runChat(ctx, rc, model, std::move(req));
}

ChatOutcome ChatWithTools(const core::Context& ctx, const RuntimeConfig& rc,
                          const std::string& model, const std::vector<ChatMessage>& messages,
                          const GenerationOptions& opts, const std::vector<ToolDefinition>& tools,
                          DeltaFunc on_delta) {
  // Always streamed, even when on_delta is empty; the request has no tool-choice field to set.
  return runChat(ctx, rc, model,
                 {.messages = messages,
                  .options = opts,
                  .tools = tools,
                  .stream = true,
                  .onDelta = std::move(on_delta)});
}

core::Result<std::vector<std::vector<float>>> Embeddings(const core::Context& ctx,
                                                         const RuntimeConfig& rc,
                                                         const std::string& model,
                                                         const std::vector<std::string>& texts) {
  SdkKind kind = effectiveSDK(rc.ProviderKey);
  // Starts as the unsupported error, so any family the branches below do not handle, such as
  // Anthropic, fails with it and sends no request.
  core::Result<EmbeddingAnswer> answer = core::Fail(unsupportedProtocolError(rc.ProviderKey));
  if (kind == kSdkOpenAI || kind == kSdkOpenAICompatible) {
    if (effectiveBaseURL(rc, DefaultBaseURL(rc.ProviderKey)).empty()) {
      // Returns at once, with the same ":缺少 BaseUrl" text that callOfficialSDK uses.
      return core::Fail(unsupportedProtocolError(rc.ProviderKey + ":缺少 BaseUrl"));
    }
    answer = OpenAIEmbeddings(ctx, rc, model, texts);
  } else if (kind == kSdkGoogle) {
    answer = googleEmbeddings(ctx, rc, model, texts);
  }
  // A failed call returns here, before anything is recorded.
  if (!answer) return core::Fail(answer.error());
  int64_t tokens = answer->inputTokens;
  // A reported count of zero or less is replaced by the local estimate over the texts.
  if (tokens <= 0) tokens = usage::EstimateTokens(texts);
  usage::Record(ctx, rc.ProviderKey, model, true, tokens, 0, 0);
  return std::move(answer->vectors);
}

void logTruncatedResult(std::string_view label, const GenerationOptions& opts,
                        const std::optional<ChatResult>& result) {
  // There is nothing to log without a result, even when the error is a truncation.
  if (!result) return;
  core::LogWarn(
      "模型输出达到长度上限",
      {{"op", label},
       {"maxTokens", static_cast<long long>(opts.MaxTokens.value_or(0))},
       {"outputTokens", static_cast<long long>(result->OutputTokens)},
       {"answerRunes", static_cast<unsigned long long>(core::RuneCount(result->Answer))},
       {"reasoningRunes", static_cast<unsigned long long>(
                              result->Reasoning ? core::RuneCount(*result->Reasoning) : 0)},
       {"toolCalls", static_cast<unsigned long long>(result->ToolCalls.size())}});
}

ChatOutcome validateCompleteModelResult(std::string_view label, const GenerationOptions& opts,
                                        ChatOutcome outcome) {
  if (!outcome.Err) {
    const ChatResult* r = outcome.Result ? &*outcome.Result : nullptr;
    // Truncation is checked first, so an answer cut at the limit is an error even when it has text
    // or tool calls.
    if (r && r->FinishReason == "length") {
      outcome.Err = Error::Of(kErrModelOutputTruncated);
    } else if (r && (!core::TrimSpace(r->Answer).empty() || !r->ToolCalls.empty())) {
      // complete
    } else {
      outcome.Err = Error::Of(kErrModelEmptyResult);
    }
  }
  // Also logs when the truncation error came from the adapter rather than from above, since Is
  // matches through wrapping.
  if (outcome.Err && core::Is(*outcome.Err, kErrModelOutputTruncated)) {
    logTruncatedResult(label, opts, outcome.Result);
  }
  return outcome;
}

void reportStreamProgress(const core::Context& ctx, int64_t count) {
  // Skips both a missing value and a stored function that is empty.
  if (const StreamProgressFunc* fn = ctx.Value(streamProgressKey); fn && *fn) (*fn)(count);
}

Error sdkError(const core::Context& ctx, const Error& err) {
  // A cancelled or expired context wins over whatever the client reported, so callers see
  // kErrCanceled or the deadline error.
  if (auto ended = ctx.Err()) return *ended;
  // Status 0 means the detail carries no provider status, so such an error falls through to the
  // later checks.
  if (const APIStatusError* api = core::As<APIStatusError>(err); api && api->Status != 0) {
    std::string message = api->Message;
    // Cut at 300 bytes: a 300-byte message is kept whole, while a 301-byte one becomes its first
    // 300 bytes plus "...".
    if (message.size() > 300) message = message.substr(0, 300) + "...";
    // The user sees the provider's words only; the client's own error stays attached.
    return httpx::NewHttpError(502, fmt::format("模型调用失败({})：{}", api->Status, message))
        .WithCauseInMessage(err);
  }
  // The new error has kErrModelIncompleteResponse's identity and keeps the JSON error as its
  // cause, so Is matches both. Its text is the id's name, then ": ", then the original text.
  if (core::Is(err, kErrJSONSyntax)) {
    return Error(kErrModelIncompleteResponse,
                 fmt::format("{}: {}", kErrModelIncompleteResponse.name, err.Text()))
        .WithCauseInMessage(err);
  }
  // Wrap adds the connection prefix while keeping kErrTransport matchable.
  if (core::Is(err, httpx::kErrTransport)) return core::Wrap("模型连接失败", err);
  // Any other error passes through unchanged, with its own text.
  return err;
}

// Returns the partial result together with the error, so the caller can still record its tokens.
ChatOutcome incompleteStream(ChatResult result) {
  return {std::move(result),
          core::Wrap("模型响应缺少完成标记", Error::Of(httpx::kErrUnexpectedEOF))};
}

// Writes the blob without a model; callOfficialSDK adds the model later through
// bindContinuationModel. Keys keep insertion order, so the output reads
// {"protocol":...,"content":...}.
std::string continuation(std::string_view protocol, const OrderedJson& content) {
  OrderedJson blob = {{"protocol", protocol}, {"content", content}};
  return core::WriteJSON(blob);
}

namespace {

// Accepts only a JSON object with a string protocol and a model that is absent, a string or null.
// Anything else, including empty or unparsable text, gives nullopt.
std::optional<OrderedJson> decodeBlob(std::string_view blob) {
  if (blob.empty()) return std::nullopt;
  OrderedJson v = core::ParseOrderedJSON(blob);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto p = v.find("protocol");
  if (p == v.end() || !p->is_string()) return std::nullopt;
  if (auto m = v.find("model"); m != v.end() && !m->is_string() && !m->is_null()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

bool restoreContinuation(std::string_view blob, std::string_view protocol, std::string_view model,
                         OrderedJson& dest) {
  auto v = decodeBlob(blob);
  // A blob written under another protocol is refused; for example, a chat blob is never handed to
  // the responses adapter.
  if (!v || (*v)["protocol"].get<std::string>() != protocol) return false;
  if (auto m = v->find("model"); m != v->end() && m->is_string()) {
    const std::string& bound = m->get_ref<const std::string&>();
    // An absent or empty bound model matches any model; a bound one must equal model exactly.
    if (!bound.empty() && bound != model) return false;
  }
  auto c = v->find("content");
  // A blob without content is refused, and dest is left as it was.
  if (c == v->end()) return false;
  dest = *c;
  return true;
}

void bindContinuationModel(ChatResult& result, std::string_view model) {
  auto v = decodeBlob(result.ProviderData);
  if (!v) return;
  // Rebuilt in the fixed key order protocol, model, content, so any other keys of the old blob are
  // dropped. An empty model leaves the model key out.
  OrderedJson out = {{"protocol", (*v)["protocol"]}};
  if (!model.empty()) out["model"] = model;
  // A missing content becomes JSON null, so the rebuilt blob always has the key.
  out["content"] = v->contains("content") ? (*v)["content"] : OrderedJson();
  result.ProviderData = core::WriteJSON(out);
}

httpx::ClientOptions newAIHTTPClientOptions() {
  httpx::ClientOptions o;
  // This is an upper bound per request; a shorter context deadline still ends a call earlier.
  o.overall_timeout = std::chrono::minutes(30);
  o.max_idle = 128;
  o.max_idle_per_host = 64;
  o.trace_ok_message = "模型 HTTP 链路完成";
  o.trace_fail_message = "模型 HTTP 链路异常";
  return o;
}

httpx::Client& AIHTTPClient() {
  // Lives to the end of the process; nothing closes its idle connections.
  static httpx::Client* client = new httpx::Client(newAIHTTPClientOptions());
  return *client;
}

// JSON forms.

void to_json(Json& j, const ToolCall& c) {
  // arguments is written as the raw JSON text in a string, not as a parsed object.
  j = {{"id", c.ID}, {"name", c.Name}, {"arguments", c.ArgsJSON}};
}
void from_json(const Json& j, ToolCall& c) {
  // Missing keys read as empty strings.
  c.ID = j.value("id", "");
  c.Name = j.value("name", "");
  c.ArgsJSON = j.value("arguments", "");
}

void to_json(Json& j, const ToolDefinition& d) {
  j = {{"name", d.Name}, {"description", d.Description}};
  if (!d.Parameters.empty()) {
    // Parameters is parsed so that the JSON form holds a schema object; text that does not parse
    // is left out without an error.
    Json p = core::ParseJSON(d.Parameters);
    if (!p.is_discarded()) j["parameters"] = p;
  }
}
void from_json(const Json& j, ToolDefinition& d) {
  d.Name = j.value("name", "");
  d.Description = j.value("description", "");
  // The schema is stored back as compact text through dump; a null or missing parameters key
  // leaves the field unchanged.
  if (auto p = j.find("parameters"); p != j.end() && !p->is_null()) d.Parameters = p->dump();
}

void to_json(Json& j, const ChatMessage& m) {
  j = Json::object();
  // providerData is embedded as parsed JSON when it parses; a blob that does not parse is dropped
  // from the JSON form.
  if (!m.ProviderData.empty()) {
    Json p = core::ParseJSON(m.ProviderData);
    if (!p.is_discarded()) j["providerData"] = p;
  }
  j["role"] = m.Role;
  // Empty content is omitted. Parts, ToolCalls and ToolCallID have no keys and are never written.
  if (!m.Content.empty()) j["content"] = m.Content;
}
void from_json(const Json& j, ChatMessage& m) {
  if (auto p = j.find("providerData"); p != j.end() && !p->is_null()) m.ProviderData = p->dump();
  m.Role = j.value("role", "");
  m.Content = j.value("content", "");
}

// Only options that are set get written, so default options give {}; JSONMode has no key.
void to_json(Json& j, const GenerationOptions& o) {
  j = Json::object();
  if (o.Temperature) j["temperature"] = *o.Temperature;
  if (o.MaxTokens) j["maxTokens"] = *o.MaxTokens;
  if (o.Thinking) j["thinking"] = *o.Thinking;
  if (o.DisableThinkingForTools) j["disableThinkingForTools"] = *o.DisableThinkingForTools;
}
void from_json(const Json& j, GenerationOptions& o) {
  // Each key is taken only when its JSON type fits. A wrong type leaves the option as it was; for
  // example, a maxTokens of 512.5 is ignored because it is not an integer.
  if (auto v = j.find("temperature"); v != j.end() && v->is_number()) {
    o.Temperature = v->get<double>();
  }
  if (auto v = j.find("maxTokens"); v != j.end() && v->is_number_integer()) {
    o.MaxTokens = v->get<int64_t>();
  }
  if (auto v = j.find("thinking"); v != j.end() && v->is_string()) {
    o.Thinking = v->get<std::string>();
  }
  if (auto v = j.find("disableThinkingForTools"); v != j.end() && v->is_boolean()) {
    o.DisableThinkingForTools = v->get<bool>();
  }
}

}  // namespace navoq::aicore
