/*
 * Adapts the provider-neutral chat call to the Anthropic Messages API. anthropicChatWithTools
 * builds the body with anthropicParams and the URL and headers with anthropicOptions, posts it,
 * and then either decodes one JSON message or reads a server-sent event stream. In a stream,
 * anthropicMessageFold rebuilds the whole message from the events, so both paths end in
 * anthropicResult, which fills ChatResult and stores the answer's content blocks in request form
 * as ProviderData. anthropicParams replays those blocks for a later assistant turn of the same
 * provider and model, keeping thinking signatures and tool-use ids as received.
 */
#include "internal/aicore/anthropic.h"

#include "internal/core/text.h"

namespace navoq::aicore {

using core::Error;
using core::Fail;
using core::OrderedJson;
using detail::intAt;
using detail::memberAt;
using detail::runes;
using detail::stringAt;

namespace {

// "%w: %w" of kErrModelIncompleteResponse and the cause; both stay testable.
Error incompleteWith(const Error& cause) {
  return Error(kErrModelIncompleteResponse,
               fmt::format("{}: {}", kErrModelIncompleteResponse.name, cause.Text()))
      .WithCauseInMessage(cause);
}

OrderedJson textBlock(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// Inline bytes win over a URL: they are sent base64 with "image/png" assumed when no MIME type is
// set; otherwise the image is referenced by URL.
OrderedJson imageBlock(const MediaPart& p) {
  if (!p.Data.empty()) {
    return {{"type", "image"},
            {"source",
             {{"type", "base64"},
              {"media_type", p.MIMEType.empty() ? "image/png" : p.MIMEType},
              {"data", detail::base64Std(p.Data)}}}};
  }
  return {{"type", "image"}, {"source", {{"type", "url"}, {"url", p.ImageURL}}}};
}

// A content block of an answer in the form an assistant turn of a request accepts: the fields of
// the known block types; members that are null are left out of any other block.
OrderedJson requestForm(const OrderedJson& block) {
  std::string type = stringAt(block, "type");
  if (type == "text") {
    OrderedJson out = textBlock(stringAt(block, "text"));
    // Citations are kept only as a non-empty array.
    if (const OrderedJson& c = memberAt(block, "citations"); c.is_array() && !c.empty()) {
      out["citations"] = c;
    }
    return out;
  }
  if (type == "thinking") {
    return {{"type", "thinking"},
            {"thinking", stringAt(block, "thinking")},
            {"signature", stringAt(block, "signature")}};
  }
  if (type == "redacted_thinking") return {{"type", type}, {"data", stringAt(block, "data")}};
  if (type == "tool_use" || type == "server_tool_use") {
    const OrderedJson& input = memberAt(block, "input");
    // A tool block with no input gets an empty object instead of null.
    return {{"type", type},
            {"id", stringAt(block, "id")},
            {"name", stringAt(block, "name")},
            {"input", input.is_null() ? OrderedJson::object() : input}};
  }
  // Unknown block types are copied member by member, dropping null members.
  OrderedJson out = OrderedJson::object();
  if (block.is_object()) {
    for (auto it = block.begin(); it != block.end(); ++it) {
      if (!it.value().is_null()) out[it.key()] = it.value();
    }
  }
  return out;
}

}  // namespace

anthropicSettings anthropicOptions(const RuntimeConfig& rc) {
  anthropicSettings s;
  std::string base = effectiveBaseURL(rc, kAnthropicDefaultBaseURL);
  if (base.ends_with("/v1")) base = detail::trimTrailingSlashes(base.substr(0, base.size() - 3));
  s.baseURL = base + "/";
  s.headers.emplace_back("X-Api-Key", rc.APIKey);
  s.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  // Configured headers are applied after the two defaults through setHeader.
  for (const auto& [name, value] : rc.Headers) detail::setHeader(s.headers, name, value);
  return s;
}

core::Result<OrderedJson> anthropicParams(const std::string& model,
                                          const std::vector<ChatMessage>& messages,
                                          const GenerationOptions& opts,
                                          const std::vector<ToolDefinition>& tools) {
  // An unset max_tokens, or one below 1, falls back to 8192.
  OrderedJson body = {
      {"model", model},
      {"max_tokens", opts.MaxTokens && *opts.MaxTokens >= 1 ? *opts.MaxTokens : int64_t{8192}}};
  if (opts.Temperature) body["temperature"] = *opts.Temperature;
  OrderedJson system = OrderedJson::array();
  OrderedJson list = OrderedJson::array();
  for (const ChatMessage& m : messages) {
    // System and developer messages are lifted out of the turn list into the top-level system
    // blocks, in their order.
    if (m.Role == "system" || m.Role == "developer") {
      system.push_back(textBlock(m.Content));
      continue;
    }
    if (m.Role == "assistant") {
      OrderedJson blocks;
      // An assistant turn with a continuation from this provider and model replays its stored
      // blocks unchanged; without one it is rebuilt from its fields below.
      if (restoreContinuation(m.ProviderData, "anthropic", model, blocks) && blocks.is_array() &&
          !blocks.empty()) {
        list.push_back({{"role", "assistant"}, {"content", blocks}});
        continue;
      }
    }
    if (m.Role == "tool") {
      // A tool result is sent as a user turn holding one tool_result block for the call id;
      // is_error is false for every result.
      list.push_back(
          {{"role", "user"},
           {"content", OrderedJson::array({{{"type", "tool_result"},
                                            {"tool_use_id", m.ToolCallID},
                                            {"content", OrderedJson::array({textBlock(m.Content)})},
                                            {"is_error", false}}})}});
      continue;
    }
    OrderedJson content = OrderedJson::array();
    // Parts replace Content when there are any; every part that is not "image_url" becomes a text
    // block.
    if (m.Parts.empty() && !m.Content.empty()) content.push_back(textBlock(m.Content));
    for (const MediaPart& p : m.Parts) {
      content.push_back(p.Type == "image_url" ? imageBlock(p) : textBlock(p.Text));
    }
    for (const ToolCall& c : m.ToolCalls) {
      OrderedJson input = core::ParseOrderedJSON(c.ArgsJSON);
      // Arguments that are not valid JSON stop the whole request with an incomplete-response
      // error.
      if (input.is_discarded()) return Fail(Error::Of(kErrModelIncompleteResponse));
      content.push_back({{"type", "tool_use"}, {"id", c.ID}, {"name", c.Name}, {"input", input}});
    }
    // Any role other than assistant is sent as user.
    list.push_back({{"role", m.Role == "assistant" ? "assistant" : "user"}, {"content", content}});
  }
  // The system field is left out when there are no system messages.
  if (!system.empty()) body["system"] = system;
  body["messages"] = list;
  if (!tools.empty()) {
    OrderedJson defs = OrderedJson::array();
    for (const ToolDefinition& t : tools) {
      // Each tool's schema starts as an empty object schema; a bad parameter schema fails the
      // request through TRY.
      OrderedJson schema = {{"type", "object"}, {"properties", OrderedJson::object()}};
      if (!t.Parameters.empty()) {
        OrderedJson decoded = TRY(detail::decodeToolSchema(t.Parameters));
        for (auto it = decoded.begin(); it != decoded.end(); ++it) {
          // The input schema of a tool is always an object schema.
          if (it.key() != "type") schema[it.key()] = it.value();
        }
      }
      defs.push_back({{"name", t.Name}, {"description", t.Description}, {"input_schema", schema}});
    }
    body["tools"] = defs;
  }
  return body;
}

ChatResult anthropicResult(const OrderedJson& message) {
  ChatResult r;
  const OrderedJson& usage = memberAt(message, "usage");
  // Input tokens include cache reads and writes: 100 input, 900 read and 50 written give 1050, of
  // which 900 are cached.
  int64_t cache_read = intAt(usage, "cache_read_input_tokens");
  r.InputTokens =
      intAt(usage, "input_tokens") + cache_read + intAt(usage, "cache_creation_input_tokens");
  r.CachedInputTokens = cache_read;
  r.OutputTokens = intAt(usage, "output_tokens");
  r.FinishReason = stringAt(message, "stop_reason");
  // The provider's "max_tokens" stop is reported as "length"; other reasons pass through.
  if (r.FinishReason == "max_tokens") r.FinishReason = "length";
  OrderedJson blocks = OrderedJson::array();
  const OrderedJson& content = memberAt(message, "content");
  if (content.is_array()) {
    for (const OrderedJson& block : content) {
      std::string type = stringAt(block, "type");
      if (type == "text") {
        r.Answer += stringAt(block, "text");
      } else if (type == "thinking") {
        std::string thinking = stringAt(block, "thinking");
        // Reasoning stays unset unless some thinking block has text.
        if (!thinking.empty()) r.Reasoning = r.Reasoning.value_or("") + thinking;
      } else if (type == "tool_use") {
        // Arguments are the input re-serialized as JSON, "{}" when absent.
        const OrderedJson& input = memberAt(block, "input");
        r.ToolCalls.push_back({stringAt(block, "id"), stringAt(block, "name"),
                               input.is_null() ? "{}" : input.dump()});
      }
      // Every block, of any type, is kept for the continuation.
      blocks.push_back(requestForm(block));
    }
  }
  r.ProviderData = continuation("anthropic", blocks);
  r.HasToolCalls = !r.ToolCalls.empty();
  return r;
}

core::Status anthropicMessageFold::Accumulate(const OrderedJson& event) {
  std::string type = stringAt(event, "type");
  if (type == "message_start") {
    const OrderedJson& m = memberAt(event, "message");
    if (!m.is_object()) return Fail(Error("message_start without a message"));
    // The message from message_start is the base that later events change; content is forced to an
    // array so blocks can be appended.
    message_ = m;
    if (!message_.contains("content") || !message_["content"].is_array()) {
      message_["content"] = OrderedJson::array();
    }
    started_ = true;
    return core::Ok();
  }
  // Types other than these are ignored before the start check, so a ping ahead of message_start
  // does no harm.
  if (type != "content_block_start" && type != "content_block_delta" &&
      type != "content_block_stop" && type != "message_delta") {
    return core::Ok();  // ping, message_stop and event types added later carry nothing to fold
  }
  if (!started_) return Fail(Error(fmt::format("received {} before message_start", type)));
  OrderedJson& content = message_["content"];
  if (type == "message_delta") {
    const OrderedJson& delta = memberAt(event, "delta");
    if (delta.is_object()) {
      for (const char* key : {"stop_reason", "stop_sequence"}) {
        // Only keys present in the delta are copied, so an absent stop_reason keeps the earlier
        // one.
        if (delta.contains(key)) message_[key] = delta[key];
      }
    }
    const OrderedJson& usage = memberAt(event, "usage");
    if (usage.is_object()) {
      OrderedJson& mine = message_["usage"];
      if (!mine.is_object()) mine = OrderedJson::object();
      // output_tokens is replaced, not added, so the last message_delta's count stands.
      mine["output_tokens"] = intAt(usage, "output_tokens");
      // Newer streams repeat the input counts here; a count of 0 keeps the earlier one.
      for (const char* key :
           {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
        if (intAt(usage, key) > 0) mine[key] = intAt(usage, key);
      }
    }
    return core::Ok();
  }
  const OrderedJson& index_value = memberAt(event, "index");
  if (!index_value.is_number_unsigned() && !index_value.is_number_integer()) {
    return Fail(Error(fmt::format("{} without an index", type)));
  }
  int64_t index = index_value.get<int64_t>();
  if (type == "content_block_start") {
    const OrderedJson& block = memberAt(event, "content_block");
    // Blocks must start in order: the index has to equal the number of blocks so far, so the first
    // block must be index 0.
    if (!block.is_object() || index != static_cast<int64_t>(content.size())) {
      return Fail(Error(fmt::format("content_block_start for block {} out of order", index)));
    }
    content.push_back(block);
    return core::Ok();
  }
  if (index < 0 || index >= static_cast<int64_t>(content.size())) {
    return Fail(Error(fmt::format("received {} for block {} that was not started", type, index)));
  }
  OrderedJson& block = content[static_cast<size_t>(index)];
  if (type == "content_block_stop") {
    auto pending = partial_json_.find(static_cast<size_t>(index));
    // A block with no buffered tool input has nothing to finish.
    if (pending == partial_json_.end()) return core::Ok();
    OrderedJson input = core::ParseOrderedJSON(pending->second);
    // The buffer is dropped before parsing, so Message() does not apply a bad input again.
    partial_json_.erase(pending);
    if (input.is_discarded()) return Fail(detail::jsonSyntaxError("tool input"));
    block["input"] = input;
    return core::Ok();
  }
  const OrderedJson& delta = memberAt(event, "delta");
  std::string delta_type = stringAt(delta, "type");
  auto append = [&](const char* key, const char* from) {
    block[key] = stringAt(block, key) + stringAt(delta, from);
  };
  // Text, thinking and signature pieces are appended to the block's field; delta types not listed
  // here change nothing.
  if (delta_type == "text_delta") {
    append("text", "text");
  } else if (delta_type == "thinking_delta") {
    append("thinking", "thinking");
  } else if (delta_type == "signature_delta") {
    append("signature", "signature");
  } else if (delta_type == "input_json_delta") {
    // Tool input arrives as JSON fragments that parse only when joined, so they are buffered per
    // block until its stop.
    partial_json_[static_cast<size_t>(index)] += stringAt(delta, "partial_json");
  } else if (delta_type == "citations_delta") {
    if (!block.contains("citations") || !block["citations"].is_array()) {
      block["citations"] = OrderedJson::array();
    }
    block["citations"].push_back(memberAt(delta, "citation"));
  }
  return core::Ok();
}

OrderedJson anthropicMessageFold::Message() const {
  // Works on a copy, so it can be called mid-stream and again later.
  OrderedJson m = message_;
  // A block cut before its stop keeps the input it had, unless the pieces so far already parse.
  for (const auto& [index, text] : partial_json_) {
    OrderedJson input = core::ParseOrderedJSON(text);
    if (!input.is_discarded() && index < m["content"].size()) m["content"][index]["input"] = input;
  }
  return m;
}

namespace {

ChatOutcome streamAnthropic(const core::Context& ctx, httpx::ClientResponse& body,
                            const modelCallRequest& req) {
  anthropicMessageFold fold;
  // Runes of text, thinking and tool input received so far, for progress reports.
  int64_t count = 0;
  detail::sseReader events(body);
  for (;;) {
    auto ev = events.Next();
    // Each early return carries the partial result built from the events so far alongside the
    // error.
    if (!ev) return {anthropicResult(fold.Message()), sdkError(ctx, ev.error())};
    // End of stream; a stream that ends without message_stop is reported as incomplete below.
    if (!*ev) break;
    if ((*ev)->event == "error") {
      return {anthropicResult(fold.Message()),
              sdkError(ctx, Error("received error while streaming: " + (*ev)->data))};
    }
    OrderedJson event = core::ParseOrderedJSON((*ev)->data);
    if (event.is_discarded() || !event.is_object()) {
      return {anthropicResult(fold.Message()),
              sdkError(ctx, detail::jsonSyntaxError("message event"))};
    }
    if (auto st = fold.Accumulate(event); !st) {
      // A fold failure means the events cannot form a message, so it is reported as an incomplete
      // response wrapping the cause.
      return {anthropicResult(fold.Message()), incompleteWith(st.error())};
    }
    std::string type = stringAt(event, "type");
    if (type == "content_block_delta") {
      const OrderedJson& delta = memberAt(event, "delta");
      std::string text = stringAt(delta, "text");
      count +=
          runes(text) + runes(stringAt(delta, "thinking")) + runes(stringAt(delta, "partial_json"));
      // Only text deltas go to onDelta; its error ends the stream and is returned as is.
      if (stringAt(delta, "type") == "text_delta" && req.onDelta) {
        if (auto st = req.onDelta(text); !st) return {anthropicResult(fold.Message()), st.error()};
      }
      reportStreamProgress(ctx, count);
    } else if (type == "message_stop") {
      // message_stop is the only successful end.
      return {anthropicResult(fold.Message()), std::nullopt};
    }
  }
  return incompleteStream(anthropicResult(fold.Message()));
}

}  // namespace

ChatOutcome anthropicChatWithTools(const core::Context& ctx, const RuntimeConfig& rc,
                                   const std::string& model, const modelCallRequest& req) {
  auto body = anthropicParams(model, req.messages, req.options, req.tools);
  // A body that cannot be built fails before any request is sent, with no result.
  if (!body) return {std::nullopt, body.error()};
  if (req.stream) (*body)["stream"] = true;
  anthropicSettings settings = anthropicOptions(rc);
  // The base ends in "/", so the path is appended without one.
  auto resp = detail::apiRequest(ctx, "POST", settings.baseURL + "v1/messages", settings.headers,
                                 core::WriteJSON(*body));
  if (!resp) return {std::nullopt, sdkError(ctx, resp.error())};
  // streamAnthropic reads the response itself; otherwise the whole body is decoded as one message.
  if (req.stream) return streamAnthropic(ctx, **resp, req);
  auto message = detail::readJSONBody(**resp, "message");
  if (!message) return {std::nullopt, sdkError(ctx, message.error())};
  return {anthropicResult(*message), std::nullopt};
}

}  // namespace navoq::aicore
