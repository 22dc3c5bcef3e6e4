/*
 * Builds OpenAI-style Chat Completions request bodies from ChatMessage lists and options, sends
 * them through a small client made of a base URL and headers, and turns either a whole completion
 * or a server-sent event stream into a ChatResult; it also runs the Embeddings call. openAIChat
 * drives the chat path: openAIParams (messageParam for each message, then applyQuirksToOpenAI)
 * runs before any network work, openAIRequest posts the body, and the response goes to
 * openAIResult or streamChat. Streamed tool-call fragments are merged by openAIStreamTools, whose
 * index and id maps point into one ordered vector of accumulators. Reasoning read back is stored
 * as a "chat" continuation in ProviderData, which messageParam restores as reasoning_content when
 * the history is sent again.
 */
#include "internal/aicore/openai_chat.h"

#include <cmath>

#include "internal/aicore/catalog.h"
#include "internal/aicore/wire.h"
#include "internal/core/text.h"

namespace navoq::aicore {

using core::Error;
using core::Fail;
using core::Json;
using core::OrderedJson;
using detail::intAt;
using detail::jsonSyntaxError;
using detail::stringAt;

namespace {

std::string hostOf(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// Once the message has media parts, its Content is not sent at all: the parts become an array in
// their own order, each image_url part carrying mediaURL's address and every other type, whatever
// its name, sent as a text part.
OrderedJson userContent(const ChatMessage& m) {
  if (m.Parts.empty()) return m.Content;
  OrderedJson parts = OrderedJson::array();
  for (const MediaPart& p : m.Parts) {
    if (p.Type == "image_url") {
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", mediaURL(p)}}}});
    } else {
      parts.push_back({{"type", "text"}, {"text", p.Text}});
    }
  }
  return parts;
}

// Maps one ChatMessage to its wire form by role: "system" and "developer" both become "system",
// and any role not matched below, unknown ones included, is sent as "user" through userContent.
OrderedJson messageParam(const ChatMessage& m, const std::string& model) {
  if (m.Role == "system" || m.Role == "developer") {
    return {{"role", "system"}, {"content", m.Content}};
  }
  if (m.Role == "assistant") {
    OrderedJson msg = {{"role", "assistant"}, {"content", m.Content}};
    if (!m.ToolCalls.empty()) {
      OrderedJson calls = OrderedJson::array();
      for (const ToolCall& c : m.ToolCalls) {
        calls.push_back({{"id", c.ID},
                         {"type", "function"},
                         {"function", {{"name", c.Name}, {"arguments", c.ArgsJSON}}}});
      }
      msg["tool_calls"] = calls;
    }
    // Earlier reasoning is sent back only when restoreContinuation accepts the ProviderData blob
    // for the "chat" protocol and this model and yields a non-empty string; otherwise the field is
    // left out.
    OrderedJson reasoning;
    if (restoreContinuation(m.ProviderData, "chat", model, reasoning) && reasoning.is_string() &&
        !reasoning.get_ref<const std::string&>().empty()) {
      msg["reasoning_content"] = reasoning;
    }
    // An assistant turn that only calls tools sends content as JSON null; without tool calls an
    // empty content stays an empty string.
    if (m.Content.empty() && !m.ToolCalls.empty()) msg["content"] = nullptr;
    return msg;
  }
  if (m.Role == "tool") {
    return {{"role", "tool"}, {"content", m.Content}, {"tool_call_id", m.ToolCallID}};
  }
  return {{"role", "user"}, {"content", userContent(m)}};
}

}  // namespace

// The key's Authorization header goes in before the configured headers, so a configured header of
// that name passes through setHeader and replaces it. The trailing "/" lets callers pass relative
// paths such as "chat/completions".
openAISettings openAIOptions(const RuntimeConfig& rc) {
  openAISettings s;
  s.baseURL = effectiveBaseURL(rc, DefaultBaseURL(rc.ProviderKey)) + "/";
  if (!rc.APIKey.empty()) s.headers.emplace_back("Authorization", "Bearer " + rc.APIKey);
  for (const auto& [name, value] : rc.Headers) detail::setHeader(s.headers, name, value);
  return s;
}

core::Result<std::unique_ptr<httpx::ClientResponse>> openAIRequest(const core::Context& ctx,
                                                                   const openAISettings& settings,
                                                                   std::string_view method,
                                                                   std::string_view path,
                                                                   const std::string& body) {
  // Plain concatenation: settings.baseURL already ends in "/", so path is given without a leading
  // slash.
  return detail::apiRequest(ctx, method, settings.baseURL + std::string(path), settings.headers,
                            body);
}

void applyQuirksToOpenAI(const RuntimeConfig& rc, const std::string& model,
                         const GenerationOptions& opts, OrderedJson& body) {
  // JSON mode is set for every provider; only the thinking members below depend on the quirk
  // table.
  if (opts.JSONMode) body["response_format"] = {{"type", "json_object"}};
  if (!ResolveQuirks(rc.ProviderKey, model).SupportsThinkingFlag) return;
  std::string thinking = opts.Thinking.value_or("");
  // DisableThinkingForTools wins over Thinking: Thinking "enabled" with it set to true still sends
  // {"type":"disabled"}.
  if (opts.DisableThinkingForTools.value_or(false)) thinking = "disabled";
  if (thinking.empty()) return;
  body["thinking"] = {{"type", thinking}};
  // reasoning_effort "off" is added only for "disabled" and only when the configured base URL's
  // host equals kReasoningEffortOffHost, compared ASCII-case-insensitively after hostOf strips
  // scheme, port and path.
  if (thinking == "disabled" &&
      core::ToLowerASCII(hostOf(rc.BaseURL)) == core::ToLowerASCII(kReasoningEffortOffHost)) {
    body["reasoning_effort"] = "off";
  }
}

core::Result<OrderedJson> openAIParams(const RuntimeConfig& rc, const std::string& model,
                                       const modelCallRequest& req) {
  // Members go into an OrderedJson in a fixed order, so the serialized body starts with model and
  // messages and ends with the stream members when present.
  OrderedJson body = {{"model", model}};
  OrderedJson messages = OrderedJson::array();
  for (const ChatMessage& m : req.messages) messages.push_back(messageParam(m, model));
  body["messages"] = messages;
  // Presence of the optional decides, not its value, so a temperature or max_tokens of 0 is still
  // sent.
  if (req.options.Temperature) body["temperature"] = *req.options.Temperature;
  if (req.options.MaxTokens) body["max_tokens"] = *req.options.MaxTokens;
  if (!req.tools.empty()) {
    OrderedJson tools = OrderedJson::array();
    for (const ToolDefinition& t : req.tools) {
      auto schema = detail::decodeToolSchema(t.Parameters);
      // One invalid tool schema fails the whole call with the decode error wrapped, before any
      // request is sent.
      if (!schema) return Fail(core::Wrap("工具 schema 无效", schema.error()));
      tools.push_back(
          {{"type", "function"},
           {"function",
            {{"name", t.Name}, {"description", t.Description}, {"parameters", *schema}}}});
    }
    body["tools"] = tools;
  }
  applyQuirksToOpenAI(rc, model, req.options, body);
  if (req.stream) {
    // include_usage asks the server for a usage chunk; streamChat applies usage from whichever
    // chunk carries it.
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  return body;
}

std::string sdkReasoning(const Json& raw) {
  std::string first = stringAt(raw, "reasoning_content");
  return first.empty() ? stringAt(raw, "reasoning") : first;
}

// Overwrites both token counts from this usage object. Cached tokens come from
// prompt_tokens_details.cached_tokens and, when that gives 0, from top-level
// prompt_cache_hit_tokens; e.g. {prompt_tokens:10, completion_tokens:4, prompt_cache_hit_tokens:6}
// gives 10, 4 and 6.
void applySDKOpenAIUsage(ChatResult& result, const Json& usage) {
  result.InputTokens = intAt(usage, "prompt_tokens");
  result.OutputTokens = intAt(usage, "completion_tokens");
  int64_t cached = 0;
  if (auto d = usage.find("prompt_tokens_details"); d != usage.end()) {
    cached = intAt(*d, "cached_tokens");
  }
  if (cached == 0) cached = intAt(usage, "prompt_cache_hit_tokens");
  result.CachedInputTokens = cached;
}

// A non-empty ImageURL is returned unchanged even when Data is set; otherwise Data is
// base64-encoded into a data URL whose MIME type defaults to image/png.
std::string mediaURL(const MediaPart& part) {
  if (!part.ImageURL.empty()) return part.ImageURL;
  std::string mime = part.MIMEType.empty() ? "image/png" : part.MIMEType;
  return "data:" + mime + ";base64," + detail::base64Std(part.Data);
}

// Picks the accumulator a fragment belongs to, or creates one, and merges the fragment into it.
// The index lookup comes first; an id then confirms or supplies the slot, and a fragment with
// neither joins the only open call.
core::Status openAIStreamTools::append(std::optional<int64_t> index, const std::string& id,
                                       const std::string& name, const std::string& args) {
  std::optional<size_t> cand;
  if (index) {
    if (auto it = byIndex_.find(*index); it != byIndex_.end()) cand = it->second;
  }
  if (!id.empty()) {
    std::optional<size_t> by_id;
    if (auto it = byID_.find(id); it != byID_.end()) by_id = it->second;
    // Conflict when the index's slot already holds a different id, or when the id is known under
    // another slot than the index points to; e.g. index 0 with id "a", then index 0 with id "b",
    // fails.
    if ((cand && !order_[*cand].id.empty() && order_[*cand].id != id) ||
        (by_id && cand && *by_id != *cand)) {
      return Fail(Error(kErrModelIncompleteResponse, fmt::format("工具流的 index 与 ID 冲突：{}",
                                                                 kErrModelIncompleteResponse.name))
                      .WithCauseInMessage(Error::Of(kErrModelIncompleteResponse)));
    }
    // With no slot for the index, an id seen before (possibly sent without an index) picks the
    // slot.
    if (!cand) cand = by_id;
  }
  // A fragment without index and id is unambiguous only with exactly one call; with none it falls
  // through and starts a new accumulator.
  if (!cand && !index && id.empty()) {
    if (order_.size() == 1) {
      cand = 0;
    } else if (order_.size() > 1) {
      return Fail(Error(kErrModelIncompleteResponse,
                        fmt::format("多个工具流的后续片段缺少 index 和 ID，无法确定归属：{}",
                                    kErrModelIncompleteResponse.name))
                      .WithCauseInMessage(Error::Of(kErrModelIncompleteResponse)));
    }
  }
  if (!cand) {
    order_.emplace_back();
    cand = order_.size() - 1;
  }
  toolCallAcc& acc = order_[*cand];
  // Both maps are updated after the slot is chosen so later fragments can find it by either key; a
  // newly given id replaces an empty one.
  if (index) byIndex_[*index] = *cand;
  if (!id.empty()) {
    acc.id = id;
    byID_[id] = *cand;
  }
  // Names come either as growing whole names or as fragments: a name that extends the stored one
  // replaces it ("get" then "get_wea" gives "get_wea"), any other is appended ("sea" then "rch"
  // gives "search"), and an equal name changes nothing. Arguments are always appended.
  if (!name.empty() && name != acc.name) {
    if (name.starts_with(acc.name)) {
      acc.name = name;
    } else {
      acc.name += name;
    }
  }
  acc.args += args;
  return core::Ok();
}

std::vector<ToolCall> openAIStreamTools::calls() const {
  std::vector<ToolCall> out;
  for (const toolCallAcc& a : order_) {
    if (a.id.empty() && a.name.empty()) continue;
    out.push_back({a.id, a.name, a.args});
  }
  return out;
}

// Reads only the first choice; a body without a non-empty choices array is an empty-result error
// with no ChatResult. Tool calls are copied as listed, usage is applied only when it is an object,
// and non-empty reasoning is wrapped as a "chat" continuation in ProviderData.
ChatOutcome openAIResult(const Json& completion) {
  const Json* choices =
      completion.is_object() && completion.contains("choices") ? &completion["choices"] : nullptr;
  if (!choices || !choices->is_array() || choices->empty()) {
    return {std::nullopt, Error::Of(kErrModelEmptyResult)};
  }
  const Json& choice = (*choices)[0];
  Json message = choice.is_object() && choice.contains("message") ? choice["message"] : Json();
  ChatResult r;
  r.Answer = stringAt(message, "content");
  r.FinishReason = stringAt(choice, "finish_reason");
  if (std::string reasoning = sdkReasoning(message); !reasoning.empty()) r.Reasoning = reasoning;
  if (message.is_object() && message.contains("tool_calls") && message["tool_calls"].is_array()) {
    for (const Json& c : message["tool_calls"]) {
      Json fn = c.is_object() && c.contains("function") ? c["function"] : Json();
      r.ToolCalls.push_back({stringAt(c, "id"), stringAt(fn, "name"), stringAt(fn, "arguments")});
    }
  }
  r.HasToolCalls = !r.ToolCalls.empty();
  if (completion.contains("usage") && completion["usage"].is_object()) {
    applySDKOpenAIUsage(r, completion["usage"]);
  }
  if (r.Reasoning) r.ProviderData = continuation("chat", *r.Reasoning);
  return {std::move(r), std::nullopt};
}

namespace {

// Reads one streamed answer. Returns the result (also partial) with the error that ended it.
ChatOutcome streamChat(const core::Context& ctx, httpx::ClientResponse& body,
                       const modelCallRequest& req) {
  // seen tells an empty stream from a short answer; count is a running total of code points of
  // answer, reasoning and tool arguments, reported after each chunk.
  ChatResult r;
  openAIStreamTools tools;
  bool seen = false;
  int64_t count = 0;
  std::optional<Error> stream_err;
  detail::sseReader events(body);
  for (;;) {
    auto ev = events.Next();
    if (!ev) {
      stream_err = ev.error();
      break;
    }
    // An empty event or a data line starting with "[DONE]" ends the stream normally; a reader
    // error is kept and returned after the partial result is assembled.
    if (!*ev || std::string_view((*ev)->data).starts_with("[DONE]")) break;
    Json chunk = core::ParseJSON((*ev)->data);
    if (chunk.is_discarded() || !chunk.is_object()) {
      stream_err = jsonSyntaxError("chat completion chunk");
      break;
    }
    // A non-null "error" member ends the stream with its JSON text in the message, e.g. received
    // error while streaming: {"message":"overloaded"}.
    if (chunk.contains("error") && !chunk["error"].is_null()) {
      stream_err = Error(fmt::format("received error while streaming: {}", chunk["error"].dump()));
      break;
    }
    const Json* choices =
        chunk.contains("choices") && chunk["choices"].is_array() ? &chunk["choices"] : nullptr;
    bool has_usage = chunk.contains("usage") && chunk["usage"].is_object();
    // A chunk counts even when its delta is empty; a stream holding only the end marker leaves
    // seen false and ends in kErrModelEmptyResult.
    if ((choices && !choices->empty()) || has_usage) seen = true;
    if (has_usage) applySDKOpenAIUsage(r, chunk["usage"]);
    if (choices) {
      for (const Json& choice : *choices) {
        // Other choices (several candidates) are not ours to merge.
        if (intAt(choice, "index") != 0) continue;
        // The last non-empty finish_reason of choice 0 wins; those of other choices are skipped
        // with them.
        if (std::string f = stringAt(choice, "finish_reason"); !f.empty()) r.FinishReason = f;
        Json delta = choice.contains("delta") ? choice["delta"] : Json::object();
        std::string content = stringAt(delta, "content");
        if (!content.empty()) {
          // The answer grows before onDelta runs, so a failing callback's partial answer already
          // holds this piece; failing on the second of "a", "b", "c" returns "ab".
          r.Answer += content;
          count += static_cast<int64_t>(core::RuneCount(content));
          if (req.onDelta) {
            // A callback failure returns at once with r as it stands, before tool calls are taken
            // from the accumulator and before ProviderData is set.
            if (auto st = req.onDelta(content); !st) return {std::move(r), st.error()};
          }
        }
        std::string reasoning = sdkReasoning(delta);
        if (!reasoning.empty()) {
          // Fragments from either reasoning field are concatenated; Reasoning stays unset until
          // the first non-empty one.
          r.Reasoning = r.Reasoning.value_or("") + reasoning;
          count += static_cast<int64_t>(core::RuneCount(reasoning));
        }
        if (delta.is_object() && delta.contains("tool_calls") && delta["tool_calls"].is_array()) {
          for (const Json& tc : delta["tool_calls"]) {
            std::optional<int64_t> index;
            // A missing or non-integer index becomes nullopt, so the accumulator falls back to the
            // id or the single open call.
            if (tc.is_object() && tc.contains("index") && tc["index"].is_number_integer()) {
              index = tc["index"].get<int64_t>();
            }
            Json fn = tc.is_object() && tc.contains("function") ? tc["function"] : Json();
            std::string args = stringAt(fn, "arguments");
            if (auto st = tools.append(index, stringAt(tc, "id"), stringAt(fn, "name"), args);
                !st) {
              return {std::move(r), st.error()};
            }
            count += static_cast<int64_t>(core::RuneCount(args));
          }
        }
      }
    }
    // Reported once per parsed chunk, even one that added nothing, with the cumulative count;
    // pieces "思考", " more", "Hel" report 2, 7, 10.
    reportStreamProgress(ctx, count);
  }
  // Runs on every exit from the loop, so error results below still carry the tool calls and
  // reasoning collected so far.
  r.ToolCalls = tools.calls();
  r.HasToolCalls = !r.ToolCalls.empty();
  if (r.Reasoning) r.ProviderData = continuation("chat", *r.Reasoning);
  // Errors are checked in order: stream error (through sdkError), then the context's own error,
  // then an empty stream. Under a diagnostics label starting with "kb.build.", an answer with no
  // finish reason is returned as incomplete; other labels accept it.
  if (stream_err) return {std::move(r), sdkError(ctx, *stream_err)};
  if (auto ended = ctx.Err()) return {std::move(r), *ended};
  if (!seen) return {std::move(r), Error::Of(kErrModelEmptyResult)};
  if (std::string_view(modelHTTPDiagnostics(ctx)).starts_with("kb.build.") &&
      r.FinishReason.empty()) {
    return incompleteStream(std::move(r));
  }
  return {std::move(r), std::nullopt};
}

}  // namespace

// The body is built first, so an invalid tool schema sends nothing. Transport, read and JSON
// errors go through sdkError with no result, while a streamed call returns whatever streamChat
// produced, partial results included.
ChatOutcome openAIChat(const core::Context& ctx, const RuntimeConfig& rc, const std::string& model,
                       const modelCallRequest& req) {
  auto body = openAIParams(rc, model, req);
  if (!body) return {std::nullopt, body.error()};
  openAISettings settings = openAIOptions(rc);
  auto resp = openAIRequest(ctx, settings, "POST", "chat/completions", core::WriteJSON(*body));
  if (!resp) return {std::nullopt, sdkError(ctx, resp.error())};
  if (req.stream) return streamChat(ctx, **resp, req);
  auto text = (*resp)->ReadAll();
  if (!text) return {std::nullopt, sdkError(ctx, text.error())};
  Json completion = core::ParseJSON(*text);
  if (completion.is_discarded()) {
    return {std::nullopt, sdkError(ctx, jsonSyntaxError("chat completion"))};
  }
  return openAIResult(completion);
}

core::Result<EmbeddingAnswer> OpenAIEmbeddings(const core::Context& ctx, const RuntimeConfig& rc,
                                               const std::string& model,
                                               const std::vector<std::string>& texts) {
  // encoding_format "float" asks for plain number arrays, which the loop below reads element by
  // element.
  OrderedJson body = {{"model", model}, {"input", texts}, {"encoding_format", "float"}};
  auto resp = openAIRequest(ctx, openAIOptions(rc), "POST", "embeddings", core::WriteJSON(body));
  if (!resp) return Fail(sdkError(ctx, resp.error()));
  auto text = (*resp)->ReadAll();
  if (!text) return Fail(sdkError(ctx, text.error()));
  Json answer = core::ParseJSON(*text);
  if (answer.is_discarded()) return Fail(sdkError(ctx, jsonSyntaxError("embedding response")));
  EmbeddingAnswer out;
  // Vectors are placed by each item's "index", not its position, so a reply listing index 1 before
  // 0 still lines up with texts.
  out.vectors.resize(texts.size());
  std::vector<bool> filled(texts.size(), false);
  size_t distinct = 0;
  bool walked_all = true;
  const Json* data = answer.is_object() && answer.contains("data") && answer["data"].is_array()
                         ? &answer["data"]
                         : nullptr;
  if (data) {
    for (const Json& item : *data) {
      int64_t index = intAt(item, "index");
      // The walk stops at the first index that is negative, past the last text or repeated; with
      // two texts, indexes {0,0}, {0,2} and {-1,0} all stop here.
      if (index < 0 || index >= static_cast<int64_t>(texts.size()) || filled[index]) {
        walked_all = false;
        break;
      }
      filled[index] = true;
      ++distinct;
      if (item.contains("embedding") && item["embedding"].is_array()) {
        for (const Json& v : item["embedding"]) {
          // Non-numeric elements become 0.0; an item without an embedding array still counts as
          // filled, with an empty vector.
          out.vectors[index].push_back(v.is_number() ? static_cast<float>(v.get<double>()) : 0.0f);
        }
      }
    }
  }
  // Fails when the walk stopped or a text got no item, e.g. indexes {0} for two texts. With no
  // texts, success needs data absent or empty.
  if (!walked_all || distinct != texts.size()) {
    return Fail(Error::Of(kErrModelIncompleteResponse));
  }
  // inputTokens stays 0 when the response has no usage.
  if (answer.contains("usage")) out.inputTokens = intAt(answer["usage"], "prompt_tokens");
  return out;
}

}  // namespace navoq::aicore
