/*
 * Adapts provider-neutral chat and embedding calls to the Gemini REST API. googleClient derives
 * the base URL, API version and headers from the runtime config. googleParams turns the neutral
 * message list into contents, a system instruction, a generation config and tool declarations. On
 * the way back, each response or stream event is folded into a ChatResult and into a raw "model"
 * content blob, which is stored as continuation data so later turns resend the model's exact
 * parts. A per-request callIndex, filled while walking messages in order, pairs neutral call ids
 * with function names and the provider's ids, so a tool result must follow the assistant message
 * that made the call.
 */
#include "internal/aicore/gemini.h"

#include <map>

#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::aicore {

using core::Error;
using core::Fail;
using core::OrderedJson;
using detail::intAt;
using detail::memberAt;
using detail::runes;
using detail::stringAt;

namespace {

// "content-type" -> "Content-Type": how HTTP header names are written.
std::string canonicalHeaderName(std::string_view name) {
  // Uppercases the first letter and every letter right after '-', lowercases the others and leaves
  // non-letters alone: "x-GOOG-api-key" becomes "X-Goog-Api-Key".
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string modelPath(const std::string& model) {
  // Already qualified names pass through unchanged; a bare "m" becomes "models/m".
  if (model.starts_with("models/") || model.starts_with("tunedModels/")) return model;
  return "models/" + model;
}

std::string endpoint(const googleSettings& s, const std::string& model, std::string_view method) {
  // baseURL already ends in "/" (googleClient adds it), giving base + version +
  // "/models/<name>:<method>"; `method` may carry a query string such as "?alt=sse".
  return s.baseURL + s.version + "/" + modelPath(model) + ":" + std::string(method);
}

// The temperature as the API's 32-bit float, written in that type's shortest form (0.2, not
// 0.20000000298023224).
double float32Value(double v) { return std::stod(fmt::format("{}", static_cast<float>(v))); }

OrderedJson textPart(const std::string& text) { return {{"text", text}}; }

struct callIndex {
  std::map<std::string, std::string> names;        // neutral call id -> function name
  std::map<std::string, std::string> providerIDs;  // neutral call id -> the provider's call id
};

// Carries kErrModelIncompleteResponse both as its kind and as its cause, so callers that classify
// errors by cause see an incomplete response.
Error missingCall() {
  return Error(kErrModelIncompleteResponse,
               fmt::format("工具结果缺少对应调用：{}", kErrModelIncompleteResponse.name))
      .WithCauseInMessage(Error::Of(kErrModelIncompleteResponse));
}

core::Result<OrderedJson> messageContent(const ChatMessage& m, const std::string& model,
                                         callIndex& calls) {
  if (m.Role == "assistant") {
    OrderedJson stored;
    // An assistant turn with saved continuation data for this model is resent verbatim. Its
    // functionCall parts are paired in order with m.ToolCalls, so later tool results can find the
    // name and provider id; pairing stops once m.ToolCalls runs out. If nothing restores or the
    // parts are empty, the message is rebuilt below.
    if (restoreContinuation(m.ProviderData, "gemini", model, stored) && stored.is_object() &&
        memberAt(stored, "parts").is_array() && !stored["parts"].empty()) {
      size_t next = 0;
      for (const OrderedJson& part : stored["parts"]) {
        const OrderedJson& fc = memberAt(part, "functionCall");
        if (!fc.is_object()) continue;
        if (next >= m.ToolCalls.size()) break;
        const std::string& id = m.ToolCalls[next++].ID;
        calls.names[id] = stringAt(fc, "name");
        calls.providerIDs[id] = stringAt(fc, "id");
      }
      return stored;
    }
  }
  if (m.Role == "tool") {
    auto name = calls.names.find(m.ToolCallID);
    // A tool result whose call id was never recorded fails the whole conversion as an incomplete
    // response.
    if (name == calls.names.end()) return Fail(missingCall());
    OrderedJson response = core::ParseOrderedJSON(m.Content);
    // Content that is not a JSON object is wrapped as {"result": content}, so the response field
    // always receives an object.
    if (response.is_discarded() || !response.is_object()) response = {{"result", m.Content}};
    OrderedJson fr = OrderedJson::object();
    // The provider id is sent only when the call had one.
    if (std::string id = calls.providerIDs[m.ToolCallID]; !id.empty()) fr["id"] = id;
    fr["name"] = name->second;
    fr["response"] = response;
    return OrderedJson{{"parts", OrderedJson::array({{{"functionResponse", fr}}})},
                       {"role", "user"}};
  }
  OrderedJson parts = OrderedJson::array();
  // Plain content becomes a single text part only when there are no media parts; with media parts,
  // Content is not sent.
  if (m.Parts.empty() && !m.Content.empty()) parts.push_back(textPart(m.Content));
  for (const MediaPart& p : m.Parts) {
    // Non-image parts become text parts. Images default to image/png and go inline as base64 when
    // bytes are present, otherwise by URL as fileData.
    std::string mime = p.MIMEType.empty() ? "image/png" : p.MIMEType;
    if (p.Type != "image_url") {
      parts.push_back(textPart(p.Text));
    } else if (!p.Data.empty()) {
      parts.push_back({{"inlineData", {{"data", detail::base64Std(p.Data)}, {"mimeType", mime}}}});
    } else {
      parts.push_back({{"fileData", {{"fileUri", p.ImageURL}, {"mimeType", mime}}}});
    }
  }
  for (const ToolCall& c : m.ToolCalls) {
    // Calls are rebuilt from the neutral form; arguments that do not parse to a JSON object fail
    // the whole conversion. Here the neutral id also serves as the provider id.
    OrderedJson args = core::ParseOrderedJSON(c.ArgsJSON);
    if (args.is_discarded() || !args.is_object()) {
      return Fail(Error::Of(kErrModelIncompleteResponse));
    }
    OrderedJson fc = OrderedJson::object();
    if (!c.ID.empty()) fc["id"] = c.ID;
    fc["name"] = c.Name;
    fc["args"] = args;
    parts.push_back({{"functionCall", fc}});
    calls.names[c.ID] = c.Name;
    calls.providerIDs[c.ID] = c.ID;
  }
  // Assistant turns go as "model"; every other role goes as "user".
  return OrderedJson{{"parts", parts}, {"role", m.Role == "assistant" ? "model" : "user"}};
}

}  // namespace

core::Result<googleSettings> googleClient(const RuntimeConfig& rc) {
  // An empty or blank key fails as an HTTP 400 before any request is made.
  std::string key(core::TrimSpace(rc.APIKey));
  if (key.empty()) return Fail(httpx::NewHttpError(400, "Gemini 服务缺少 API 密钥"));
  googleSettings s;
  std::string base = effectiveBaseURL(rc, kGeminiDefaultBaseURL);
  s.version = "v1beta";
  // A base URL ending in a version segment fixes that version and loses the segment; otherwise
  // v1beta is used.
  for (std::string_view v : {"v1beta", "v1alpha", "v1"}) {
    std::string suffix = "/" + std::string(v);
    if (base.ends_with(suffix)) {
      base.resize(base.size() - suffix.size());
      s.version = std::string(v);
      break;
    }
  }
  s.baseURL = base + "/";
  s.headers.emplace_back("x-goog-api-key", key);
  for (const auto& [name, value] : rc.Headers) {
    // Custom header names are canonicalized before being set after the API key.
    detail::setHeader(s.headers, canonicalHeaderName(name), value);
  }
  return s;
}

core::Result<OrderedJson> googleParams(const std::string& model,
                                       const std::vector<ChatMessage>& messages,
                                       const GenerationOptions& opts,
                                       const std::vector<ToolDefinition>& tools) {
  OrderedJson contents = OrderedJson::array();
  OrderedJson system = OrderedJson::array();
  // One index for the whole conversation, so a tool message can find a call made in any earlier
  // assistant message.
  callIndex calls;
  for (const ChatMessage& m : messages) {
    // System and developer messages go into the system instruction, in order, and never into
    // contents.
    if (m.Role == "system" || m.Role == "developer") {
      system.push_back(textPart(m.Content));
      continue;
    }
    contents.push_back(TRY(messageContent(m, model, calls)));
  }
  OrderedJson body = {{"contents", contents}};
  if (!system.empty()) body["systemInstruction"] = {{"parts", system}};
  OrderedJson config = {
      {"maxOutputTokens", opts.MaxTokens && *opts.MaxTokens > 0 ? *opts.MaxTokens : int64_t{8192}}};
  if (opts.Temperature) config["temperature"] = float32Value(*opts.Temperature);
  if (opts.JSONMode) config["responseMimeType"] = "application/json";
  body["generationConfig"] = config;
  if (!tools.empty()) {
    OrderedJson decls = OrderedJson::array();
    for (const ToolDefinition& t : tools) {
      // A tool without parameters gets an empty object schema; a schema that does not parse fails
      // the call.
      OrderedJson schema = {{"type", "object"}, {"properties", OrderedJson::object()}};
      if (!t.Parameters.empty()) {
        schema = core::ParseOrderedJSON(t.Parameters);
        if (schema.is_discarded()) return Fail(Error("invalid character in JSON"));
      }
      OrderedJson decl = {{"name", t.Name}};
      if (!t.Description.empty()) decl["description"] = t.Description;
      decl["parametersJsonSchema"] = schema;
      decls.push_back(decl);
    }
    // All declarations travel in a single tools entry.
    body["tools"] = OrderedJson::array({{{"functionDeclarations", decls}}});
  }
  return body;
}

namespace {

// mergeGoogleResult on a blob held apart from the result (a stream keeps it parsed instead of
// decoding and encoding the growing blob at every response). `took_content` tells whether the
// candidate's content was taken, so the blob is to be written.
core::Status mergeInto(ChatResult& result, OrderedJson& blob, const OrderedJson& response,
                       bool& took_content) {
  // Usage fields overwrite only when positive, so a later event without counts keeps earlier
  // numbers; output counts candidate and thought tokens together, e.g. 40 + 12 = 52.
  took_content = false;
  if (const OrderedJson& usage = memberAt(response, "usageMetadata"); usage.is_object()) {
    if (int64_t v = intAt(usage, "promptTokenCount"); v > 0) result.InputTokens = v;
    if (int64_t v = intAt(usage, "candidatesTokenCount") + intAt(usage, "thoughtsTokenCount");
        v > 0) {
      result.OutputTokens = v;
    }
    if (int64_t v = intAt(usage, "cachedContentTokenCount"); v > 0) result.CachedInputTokens = v;
  }
  // A blocked prompt fails before any candidate is read.
  if (std::string reason = stringAt(memberAt(response, "promptFeedback"), "blockReason");
      !reason.empty()) {
    return Fail(core::Errorf("Gemini 拒绝了输入：{}", reason));
  }
  const OrderedJson& candidates = memberAt(response, "candidates");
  // An event with no candidates (for example usage only) leaves the result and the blob untouched.
  if (!candidates.is_array() || candidates.empty()) return core::Ok();
  const OrderedJson& candidate = candidates[0];
  // Only the first candidate is used. STOP maps to "stop" and MAX_TOKENS to "length"; an empty or
  // unspecified reason leaves FinishReason as it was, and any other reason is an error.
  std::string finish = stringAt(candidate, "finishReason");
  if (finish == "STOP") {
    result.FinishReason = "stop";
  } else if (finish == "MAX_TOKENS") {
    result.FinishReason = "length";
  } else if (!finish.empty() && finish != "FINISH_REASON_UNSPECIFIED") {
    return Fail(core::Errorf("Gemini 响应未完成：{}", finish));
  }
  const OrderedJson& content = memberAt(candidate, "content");
  if (!content.is_object()) return core::Ok();
  // Set as soon as a content object is present, even one without parts.
  took_content = true;
  if (!blob.is_object()) blob = OrderedJson::object();
  // Parts are appended rather than replaced, so across stream events the blob gathers every part
  // in arrival order.
  if (!blob.contains("parts") || !blob["parts"].is_array()) blob["parts"] = OrderedJson::array();
  blob["role"] = "model";
  const OrderedJson& parts = memberAt(content, "parts");
  if (parts.is_array()) {
    for (const OrderedJson& part : parts) {
      blob["parts"].push_back(part);
      const OrderedJson& thought = memberAt(part, "thought");
      // Parts flagged as thoughts feed Reasoning, which is created only for non-empty text; all
      // others feed Answer.
      if (thought.is_boolean() && thought.get<bool>()) {
        std::string text = stringAt(part, "text");
        if (!text.empty()) result.Reasoning = result.Reasoning.value_or("") + text;
      } else {
        result.Answer += stringAt(part, "text");
      }
      const OrderedJson& fc = memberAt(part, "functionCall");
      if (!fc.is_object()) continue;
      const OrderedJson& args = memberAt(fc, "args");
      std::string name = stringAt(fc, "name");
      std::string id = stringAt(fc, "id");
      // A call without an id gets one from its position and name: a second call to "f" becomes
      // "gemini-call-1-f". Missing args are sent on as "{}".
      if (id.empty()) id = fmt::format("gemini-call-{}-{}", result.ToolCalls.size(), name);
      result.ToolCalls.push_back({id, name, args.is_null() ? "{}" : args.dump()});
    }
  }
  // Recomputed from the whole accumulated list, not just this event.
  result.HasToolCalls = !result.ToolCalls.empty();
  return core::Ok();
}

}  // namespace

core::Status mergeGoogleResult(ChatResult& result, const OrderedJson& response) {
  OrderedJson blob = OrderedJson::object();
  // Starts from the blob already in ProviderData, for any model, so repeated merges keep
  // appending. ProviderData is rewritten only when content was taken, so a response without
  // content leaves it as it was.
  if (!restoreContinuation(result.ProviderData, "gemini", "", blob)) blob = OrderedJson::object();
  bool took = false;
  core::Status st = mergeInto(result, blob, response, took);
  if (took) result.ProviderData = continuation("gemini", blob);
  return st;
}

namespace {

// An error object inside a stream: the provider's status and message.
std::optional<Error> streamedAPIError(const OrderedJson& response) {
  // The APIStatusError detail gives callers the numeric status and message; the text also names
  // the provider's status string.
  const OrderedJson& e = memberAt(response, "error");
  if (!e.is_object()) return std::nullopt;
  int status = static_cast<int>(intAt(e, "code"));
  std::string message = stringAt(e, "message");
  Error err(
      fmt::format("Error {}, Message: {}, Status: {}", status, message, stringAt(e, "status")));
  err.WithDetail(APIStatusError{status, message});
  return err;
}

ChatOutcome streamGoogle(const core::Context& ctx, httpx::ClientResponse& body,
                         const modelCallRequest& req) {
  // Results and the blob build up across SSE events. `done` stores the blob as continuation data
  // on every exit once any content has arrived.
  ChatResult running;
  OrderedJson blob = OrderedJson::object();
  bool has_blob = false;
  // The progress count is the total of answer, reasoning and tool arguments; answer and
  // reasoning only grow, so their share is counted as it arrives.
  int64_t text_runes = 0;
  auto done = [&](std::optional<Error> err) -> ChatOutcome {
    if (has_blob) running.ProviderData = continuation("gemini", blob);
    return {std::move(running), std::move(err)};
  };
  detail::sseReader events(body);
  for (;;) {
    auto ev = events.Next();
    if (!ev) return done(sdkError(ctx, ev.error()));
    if (!*ev) break;
    OrderedJson response = core::ParseOrderedJSON((*ev)->data);
    // Every event must be a JSON object; anything else ends the stream with a syntax error.
    if (response.is_discarded() || !response.is_object()) {
      return done(sdkError(ctx, detail::jsonSyntaxError("content response")));
    }
    if (auto err = streamedAPIError(response)) return done(sdkError(ctx, *err));
    // The sizes before merging mark where the new text starts, so only this event's additions are
    // counted and forwarded.
    size_t before = running.Answer.size();
    size_t reasoning_before = running.Reasoning ? running.Reasoning->size() : 0;
    bool took = false;
    core::Status merged = mergeInto(running, blob, response, took);
    has_blob = has_blob || took;
    if (!merged) return done(merged.error());
    std::string_view added = std::string_view(running.Answer).substr(before);
    text_runes += runes(added);
    if (running.Reasoning) {
      text_runes += runes(std::string_view(*running.Reasoning).substr(reasoning_before));
    }
    // Only the answer delta is forwarded, not reasoning; a failing onDelta ends the stream with
    // its error.
    if (!added.empty() && req.onDelta) {
      if (auto st = req.onDelta(added); !st) return done(st.error());
    }
    int64_t count = text_runes;
    // Tool arguments are counted again in full on each event and added to the running text count.
    for (const ToolCall& c : running.ToolCalls) count += runes(c.ArgsJSON);
    reportStreamProgress(ctx, count);
    // The answer is complete; whatever the connection still carries is not read.
    if (!running.FinishReason.empty()) return done(std::nullopt);
  }
  if (has_blob) running.ProviderData = continuation("gemini", blob);
  // A stream that ends without a finish reason is reported as incomplete, keeping what was
  // gathered.
  return incompleteStream(std::move(running));
}

}  // namespace

ChatOutcome googleChatWithTools(const core::Context& ctx, const RuntimeConfig& rc,
                                const std::string& model, const modelCallRequest& req) {
  auto settings = googleClient(rc);
  // Setup and body errors return no result at all.
  if (!settings) return {std::nullopt, settings.error()};
  auto body = googleParams(model, req.messages, req.options, req.tools);
  if (!body) return {std::nullopt, body.error()};
  std::string url =
      endpoint(*settings, model, req.stream ? "streamGenerateContent?alt=sse" : "generateContent");
  auto resp = detail::apiRequest(ctx, "POST", url, settings->headers, core::WriteJSON(*body));
  if (!resp) return {std::nullopt, sdkError(ctx, resp.error())};
  if (req.stream) return streamGoogle(ctx, **resp, req);
  auto response = detail::readJSONBody(**resp, "content response");
  if (!response) return {std::nullopt, sdkError(ctx, response.error())};
  ChatResult r;
  // A failed merge still returns the partly filled result beside the error.
  if (auto st = mergeGoogleResult(r, *response); !st) return {std::move(r), st.error()};
  return {std::move(r), std::nullopt};
}

core::Result<EmbeddingAnswer> googleEmbeddings(const core::Context& ctx, const RuntimeConfig& rc,
                                               const std::string& model,
                                               const std::vector<std::string>& texts) {
  googleSettings settings = TRY(googleClient(rc));
  // All texts go in one batch call, one request per text, in order.
  OrderedJson requests = OrderedJson::array();
  for (const std::string& t : texts) {
    requests.push_back(
        {{"model", modelPath(model)}, {"content", {{"parts", OrderedJson::array({textPart(t)})}}}});
  }
  OrderedJson body = {{"requests", requests}};
  auto resp = detail::apiRequest(ctx, "POST", endpoint(settings, model, "batchEmbedContents"),
                                 settings.headers, core::WriteJSON(body));
  if (!resp) return Fail(sdkError(ctx, resp.error()));
  auto answer = detail::readJSONBody(**resp, "embedding response");
  if (!answer) return Fail(sdkError(ctx, answer.error()));
  const OrderedJson& list = memberAt(*answer, "embeddings");
  // The answer must hold exactly one embedding per text, or the call fails as an incomplete
  // response.
  if (!list.is_array() || list.size() != texts.size()) {
    return Fail(Error::Of(kErrModelIncompleteResponse));
  }
  EmbeddingAnswer out;
  for (const OrderedJson& e : list) {
    std::vector<float>& v = out.vectors.emplace_back();
    const OrderedJson& values = memberAt(e, "values");
    // An entry without a values array yields an empty vector, so positions still match the input
    // texts; values that are not numbers become 0.
    if (!values.is_array()) continue;
    for (const OrderedJson& x : values) {
      v.push_back(x.is_number() ? static_cast<float>(x.get<double>()) : 0.0f);
    }
  }
  return out;
}

}  // namespace navoq::aicore
