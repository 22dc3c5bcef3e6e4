/*
 * Turns chat messages, generation options and tools into a Responses API request, sends it with
 * the Chat Completions client settings, and maps the reply, streamed or whole, into a ChatResult
 * plus an optional error. responsesParams builds the body; appendItems replays stored continuation
 * items for assistant turns of the same model. openAIResponses posts the body, and streamResponses
 * gathers SSE deltas until a terminal event. Both paths pass the final response object to
 * responsesResult. Every output item goes into the result's continuation blob so the next request
 * can send it back unchanged.
 */
#include "internal/aicore/openai_responses.h"

#include "internal/aicore/openai_chat.h"
#include "internal/aicore/wire.h"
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

// "模型调用失败：" and the provider's message, cut to 300 bytes.
Error responsesFailure(std::string message) {
  // The cut is by bytes, so a 301-byte message becomes its first 300 bytes plus "...", while a
  // 300-byte one is kept whole.
  if (message.size() > 300) message = message.substr(0, 300) + "...";
  return httpx::NewHttpError(502, "模型调用失败：" + message);
}

OrderedJson inputContent(const ChatMessage& m) {
  // Without parts the content stays a plain string. With parts, Content itself is not sent and
  // only the parts form the array.
  if (m.Parts.empty()) return m.Content;
  OrderedJson parts = OrderedJson::array();
  for (const MediaPart& p : m.Parts) {
    // Only "image_url" parts become images, with the address chosen by mediaURL. Every other part
    // type is sent as input_text with its Text.
    if (p.Type == "image_url") {
      parts.push_back({{"type", "input_image"}, {"image_url", mediaURL(p)}, {"detail", "auto"}});
    } else {
      parts.push_back({{"type", "input_text"}, {"text", p.Text}});
    }
  }
  return parts;
}

void appendItems(OrderedJson& input, const ChatMessage& m, const std::string& model) {
  // An assistant turn whose blob restores a non-empty item array for protocol "responses" and this
  // same model replays those items as stored and skips its own content and tool calls. A blob for
  // another model or protocol falls through to the plain fields.
  if (m.Role == "assistant") {
    OrderedJson items;
    if (restoreContinuation(m.ProviderData, "responses", model, items) && items.is_array() &&
        !items.empty()) {
      for (const auto& item : items) input.push_back(item);
      return;
    }
  }
  if (m.Role == "tool") {
    input.push_back(
        {{"type", "function_call_output"}, {"call_id", m.ToolCallID}, {"output", m.Content}});
    return;
  }
  // A turn with empty content, no parts and at least one tool call gets no message item, only its
  // function_call items. Every other turn is sent with its role unchanged, whatever that role is.
  if (!(m.Content.empty() && m.Parts.empty() && !m.ToolCalls.empty())) {
    input.push_back({{"role", m.Role}, {"content", inputContent(m)}});
  }
  for (const ToolCall& c : m.ToolCalls) {
    input.push_back({{"type", "function_call"},
                     {"call_id", c.ID},
                     {"name", c.Name},
                     {"arguments", c.ArgsJSON}});
  }
}

}  // namespace

core::Result<OrderedJson> responsesParams(const std::string& model,
                                          const std::vector<ChatMessage>& messages,
                                          const GenerationOptions& opts,
                                          const std::vector<ToolDefinition>& tools) {
  OrderedJson input = OrderedJson::array();
  for (const ChatMessage& m : messages) appendItems(input, m, model);
  // With "store" false nothing stays on the provider, so the encrypted reasoning is requested here
  // and carried forward in the continuation blob instead.
  OrderedJson body = {{"model", model},
                      {"input", input},
                      {"store", false},
                      {"include", OrderedJson::array({"reasoning.encrypted_content"})}};
  if (opts.MaxTokens) body["max_output_tokens"] = *opts.MaxTokens;
  if (opts.Temperature) body["temperature"] = *opts.Temperature;
  if (opts.JSONMode) body["text"] = {{"format", {{"type", "json_object"}}}};
  if (!tools.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const ToolDefinition& t : tools) {
      // A schema that fails to decode ends the whole call before any request is made.
      OrderedJson schema = TRY(detail::decodeToolSchema(t.Parameters));
      list.push_back({{"type", "function"},
                      {"name", t.Name},
                      {"description", t.Description},
                      {"parameters", schema},
                      {"strict", false}});
    }
    body["tools"] = list;
  }
  return body;
}

ChatOutcome responsesResult(const OrderedJson& response) {
  ChatResult r;
  OrderedJson kept = OrderedJson::array();
  const OrderedJson& output = memberAt(response, "output");
  if (output.is_array()) {
    // The first pass joins the text of all output_text parts in message items. The second pass
    // keeps every item, in order, and gathers reasoning and tool calls.
    for (const OrderedJson& item : output) {
      if (stringAt(item, "type") == "message" && memberAt(item, "content").is_array()) {
        for (const OrderedJson& part : item["content"]) {
          if (stringAt(part, "type") == "output_text") r.Answer += stringAt(part, "text");
        }
      }
    }
    for (const OrderedJson& item : output) {
      kept.push_back(item);
      std::string type = stringAt(item, "type");
      if (type == "reasoning" && memberAt(item, "summary").is_array()) {
        for (const OrderedJson& s : item["summary"]) {
          std::string text = stringAt(s, "text");
          // Reasoning stays unset unless some summary text is non-empty, and summaries are joined
          // without a separator.
          if (!text.empty()) r.Reasoning = r.Reasoning.value_or("") + text;
        }
      } else if (type == "function_call") {
        r.ToolCalls.push_back(
            {stringAt(item, "call_id"), stringAt(item, "name"), stringAt(item, "arguments")});
      }
    }
  }
  const OrderedJson& usage = memberAt(response, "usage");
  r.InputTokens = intAt(usage, "input_tokens");
  r.OutputTokens = intAt(usage, "output_tokens");
  r.CachedInputTokens = intAt(memberAt(usage, "input_tokens_details"), "cached_tokens");
  // Blob and usage are filled before the status checks, so each error below still returns them
  // with the result.
  r.ProviderData = continuation("responses", kept);
  r.HasToolCalls = !r.ToolCalls.empty();

  // A provider error message wins over the status, so a "failed" response that has a message
  // becomes the 502 failure rather than the status text.
  if (std::string message = stringAt(memberAt(response, "error"), "message"); !message.empty()) {
    return {std::move(r), responsesFailure(std::move(message))};
  }
  std::string status = stringAt(response, "status");
  if (status == "completed") {
    // A completed response that asked for any tool reports "tool_calls", even when it also has
    // answer text.
    r.FinishReason = r.HasToolCalls ? "tool_calls" : "stop";
    return {std::move(r), std::nullopt};
  }
  if (status == "incomplete") {
    std::string reason = stringAt(memberAt(response, "incomplete_details"), "reason");
    if (reason == "max_output_tokens") {
      r.FinishReason = "length";
      return {std::move(r), Error::Of(kErrModelOutputTruncated)};
    }
    return {std::move(r), core::Errorf("模型响应未完成：{}", reason)};
  }
  if (status == "failed" || status == "cancelled") {
    return {std::move(r), core::Errorf("模型响应未完成：{}", status)};
  }
  // Any other status, missing or still in progress, is treated like a stream that never finished.
  return incompleteStream(std::move(r));
}

namespace {

ChatOutcome streamResponses(const core::Context& ctx, httpx::ClientResponse& body,
                            const modelCallRequest& req) {
  // running holds what the deltas add up to. count is the running total of characters, not bytes,
  // from answer, reasoning and tool-argument deltas.
  ChatResult running;
  int64_t count = 0;
  detail::sseReader events(body);
  for (;;) {
    auto ev = events.Next();
    if (!ev) return {std::move(running), sdkError(ctx, ev.error())};
    if (!*ev) break;
    OrderedJson data = core::ParseOrderedJSON((*ev)->data);
    if (data.is_discarded() || !data.is_object()) {
      return {std::move(running), sdkError(ctx, detail::jsonSyntaxError("response event"))};
    }
    std::string type = stringAt(data, "type");
    // Only answer text goes to onDelta. A failing callback stops the stream and returns what has
    // arrived so far.
    if (type == "response.output_text.delta") {
      std::string delta = stringAt(data, "delta");
      running.Answer += delta;
      count += runes(delta);
      if (!delta.empty() && req.onDelta) {
        if (auto st = req.onDelta(delta); !st) return {std::move(running), st.error()};
      }
    } else if (type == "response.reasoning_text.delta" ||
               type == "response.reasoning_summary_text.delta") {
      std::string delta = stringAt(data, "delta");
      if (!delta.empty()) {
        running.Reasoning = running.Reasoning.value_or("") + delta;
        count += runes(delta);
      }
    } else if (type == "response.function_call_arguments.delta") {
      count += runes(stringAt(data, "delta"));
    } else if (type == "error") {
      return {std::move(running), responsesFailure(stringAt(data, "message"))};
    } else if (type == "response.completed" || type == "response.failed" ||
               type == "response.incomplete") {
      // The final response object decides the result; streamed text only fills what it lacks.
      reportStreamProgress(ctx, count);
      ChatOutcome finished = responsesResult(memberAt(data, "response"));
      ChatResult& r = *finished.Result;
      if (!r.Reasoning) r.Reasoning = running.Reasoning;
      if (r.Answer.empty()) r.Answer = running.Answer;
      // If the final answer extends the streamed one, only the missing tail goes to the callback:
      // streamed "Hel" and a final "Hello" send "lo". A final answer that differs in any other way
      // sends nothing more.
      if (r.Answer.size() > running.Answer.size() && r.Answer.starts_with(running.Answer) &&
          req.onDelta) {
        if (auto st = req.onDelta(std::string_view(r.Answer).substr(running.Answer.size())); !st) {
          return {std::move(finished.Result), st.error()};
        }
      }
      return finished;
    }
    reportStreamProgress(ctx, count);
  }
  return incompleteStream(std::move(running));
}

}  // namespace

ChatOutcome openAIResponses(const core::Context& ctx, const RuntimeConfig& rc,
                            const std::string& model, const modelCallRequest& req) {
  // A bad tool schema returns no result at all, unlike the response errors.
  auto body = responsesParams(model, req.messages, req.options, req.tools);
  if (!body) return {std::nullopt, body.error()};
  if (req.stream) (*body)["stream"] = true;
  auto resp = openAIRequest(ctx, openAIOptions(rc), "POST", "responses", core::WriteJSON(*body));
  if (!resp) return {std::nullopt, sdkError(ctx, resp.error())};
  if (req.stream) return streamResponses(ctx, **resp, req);
  auto response = detail::readJSONBody(**resp, "response");
  if (!response) return {std::nullopt, sdkError(ctx, response.error())};
  return responsesResult(*response);
}

}  // namespace navoq::aicore
