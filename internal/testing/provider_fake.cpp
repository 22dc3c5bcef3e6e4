/*
 * Turns scripted FakeReply values into FakePeer answers, routes them by path, and reshapes
 * recorded PeerRequests into FakeRequests. The static builders write the JSON bodies and event
 * streams of four provider APIs. ResponsesStream and AnthropicStream take a finished object and
 * replay it as events, splitting each text into pieces with twoPieces, and both end through
 * NamedStream. Two atomic counters in the anonymous namespace are shared by every fake and thread
 * of the program: one varies ChatChunk's "created", the other numbers ResponsesEvent's events.
 */
#include "internal/testing/provider_fake.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "internal/core/text.h"

namespace navoq::testing {
namespace {

// Atomic because chunks may be built on several threads at once; ChatChunk keeps only its value
// modulo 1000.
std::atomic<int64_t> chunk_serial{0};

// The scripted answer that sends `reply` as the fake writes it: a fixed Date (the services send
// one), the reply's own headers, then a JSON body with its length or an event stream, chunked.
Answer answerOf(const FakeReply& reply) {
  // Takes precedence over every other field: only the status goes into the Answer before it is
  // cut.
  if (reply.close_without_reply) return Answer(reply.status).Cut();
  Answer a(reply.status);
  // A fixed Date keeps answers identical from run to run; the reply's own headers are added after
  // it.
  a.Header("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
  for (const auto& [name, value] : reply.headers) a.Header(name, value);
  // The lambdas below capture this by value, so the Answer holds its own copy of the gate and no
  // longer needs `reply`.
  const std::function<void(size_t)>& gate = reply.gate;
  if (!reply.stream) {
    // A plain answer calls the gate once, with 0, before the body.
    if (gate) a.Call([gate] { gate(0); });
    a.Json(reply.body);
    // A cut at or beyond the body's size is ignored and the whole body goes out; with a 40-byte
    // body and cut_after 10, 10 bytes of an announced 40 are sent.
    if (reply.cut_after && *reply.cut_after < reply.body.size()) a.CutBody(*reply.cut_after);
    return a;
  }
  // The head goes out at once, before the first event waits on the gate.
  a.SSE().Chunk("");
  // Per event, cut is checked before hold and both come before the gate, so equal values cut; with
  // 3 events and cut_after 1, event 0 is written and the connection closes before event 1. An
  // empty optional never equals i.
  for (size_t i = 0; i < reply.events.size(); ++i) {
    if (reply.cut_after == i) return a.Cut();
    if (reply.hold_after == i) return a.Hold();
    // A name is used only where event_names reaches index i; a shorter list leaves the later
    // events unnamed.
    if (gate) a.Call([gate, i] { gate(i); });
    a.Event(reply.events[i], i < reply.event_names.size() ? reply.event_names[i] : "");
  }
  // Reached when cut_after is at least the number of events, e.g. 5 with 3 events.
  if (reply.cut_after) a.Cut();  // after the last event, before the end of the body
  return a;
}

}  // namespace

core::Json FakeRequest::Json() const { return core::ParseJSON(body); }

// Looks up the exact key; Requests stores names in lower case, so the caller must pass lower case.
// An absent header and an empty one both give "".
std::string FakeRequest::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

ProviderFake::ProviderFake() {
  // Any request with neither a queued reply nor a default route gets an OpenAI-style 404 naming
  // its method and path.
  peer_.HandleUnmatched([](const PeerRequest& r) {
    return answerOf(Error(404, fmt::format("Unknown request URL: {} {}", r.method, r.path),
                          "invalid_request_error"));
  });
}

// The peer's root URL with "/v1" appended, the prefix of the OpenAI paths.
std::string ProviderFake::BaseURL() const { return peer_.URL() + "/v1"; }

std::string ProviderFake::RootURL() const { return peer_.URL(); }

// The queues and defaults are per path, whatever the method: routes with an empty method.
void ProviderFake::Push(const std::string& path, FakeReply reply) {
  // The reply becomes an Answer here, once, and is queued under the path.
  peer_.Enqueue("", path, answerOf(reply));
}

void ProviderFake::SetDefault(const std::string& path, FakeReply reply) {
  // The handler returns a copy of the same Answer for every request, so the default repeats
  // identically and all its copies call one shared gate.
  peer_.Handle("", path, [answer = answerOf(reply)](const PeerRequest&) { return answer; });
}

// Moves the fields out of the peer's requests; the target, query included, becomes `path`.
std::vector<FakeRequest> ProviderFake::Requests() const {
  std::vector<FakeRequest> out;
  for (PeerRequest& r : peer_.Requests()) {
    FakeRequest& f = out.emplace_back();
    f.method = std::move(r.method);
    f.path = std::move(r.target);
    // Names are lowered into a map, so two headers differing only in case leave the later value.
    for (const auto& [name, value] : r.headers.All()) f.headers[core::ToLowerASCII(name)] = value;
    f.body = std::move(r.body);
  }
  return out;
}

std::vector<FakeRequest> ProviderFake::WaitRequests(size_t n,
                                                    std::chrono::milliseconds timeout) const {
  (void)peer_.WaitForRequests(n, timeout);
  return Requests();
}

int ProviderFake::Connections() const { return static_cast<int>(peer_.Connections()); }

bool ProviderFake::WaitHeldStreamsClosed(std::chrono::milliseconds timeout) const {
  return peer_.WaitHeldAnswers(0, timeout);
}

std::string ProviderFake::ChatChunk(const core::Json& delta, std::optional<std::string> finish,
                                    int index) {
  // The delta crosses from core::Json into core::OrderedJson by a dump and parse, so the chunk
  // keeps the key order written here.
  core::OrderedJson choice = {{"index", index},
                              {"delta", core::OrderedJson::parse(delta.dump())},
                              {"logprobs", nullptr},
                              {"finish_reason", nullptr}};
  // finish_reason stays null unless given.
  if (finish) choice["finish_reason"] = *finish;
  // For example, serial 1003 gives created 1700001003 modulo-wise 1700000003, so chunks of one
  // stream differ in "created", unlike UsageChunk's fixed value.
  core::OrderedJson chunk = {{"id", "chatcmpl-fake"},
                             {"object", "chat.completion.chunk"},
                             {"created", 1700000000 + chunk_serial.fetch_add(1) % 1000},
                             {"model", "fake-model"},
                             {"system_fingerprint", "fp_fake"},
                             {"choices", core::OrderedJson::array({choice})}};
  return chunk.dump();
}

core::Json ProviderFake::Usage(int64_t prompt, int64_t completion, int64_t cached) {
  // Total is prompt plus completion (12 and 2 give 14); cached appears only in the details and
  // reasoning tokens are always 0.
  return {{"prompt_tokens", prompt},
          {"completion_tokens", completion},
          {"total_tokens", prompt + completion},
          {"prompt_tokens_details", {{"cached_tokens", cached}}},
          {"completion_tokens_details", {{"reasoning_tokens", 0}}}};
}

std::string ProviderFake::UsageChunk(int64_t prompt, int64_t completion, int64_t cached) {
  // Empty "choices" with a usage object, as in the last chunk of a stream that asked for usage.
  core::OrderedJson chunk = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", "fake-model"},
      {"system_fingerprint", "fp_fake"},
      {"choices", core::OrderedJson::array()},
      {"usage", core::OrderedJson::parse(Usage(prompt, completion, cached).dump())}};
  return chunk.dump();
}

FakeReply ProviderFake::ChatStream(std::vector<std::string> events, bool done) {
  FakeReply r;
  r.stream = true;
  r.events = std::move(events);
  // "[DONE]" is added as the data of one more event, so it goes out as "data: [DONE]".
  if (done) r.events.push_back("[DONE]");
  return r;
}

FakeReply ProviderFake::ChatCompletion(const core::Json& message, const std::string& finish,
                                       const core::Json& usage) {
  core::OrderedJson msg = core::OrderedJson::parse(message.dump());
  // role and refusal are filled only when missing; values the caller gave are kept.
  if (!msg.contains("role")) msg["role"] = "assistant";
  if (!msg.contains("refusal")) msg["refusal"] = nullptr;
  core::OrderedJson body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", "fake-model"},
      {"choices",
       core::OrderedJson::array(
           {{{"index", 0}, {"message", msg}, {"logprobs", nullptr}, {"finish_reason", finish}}})},
      {"usage", core::OrderedJson::parse(usage.dump())},
      {"system_fingerprint", "fp_fake"}};
  FakeReply r;
  r.body = body.dump();
  return r;
}

FakeReply ProviderFake::Embeddings(const std::vector<std::vector<float>>& vectors,
                                   const std::vector<int>& indexes, int64_t prompt_tokens) {
  core::OrderedJson data = core::OrderedJson::array();
  // Item i takes indexes.at(i), which throws std::out_of_range when `indexes` is shorter than
  // `vectors`; extra indexes are ignored. Vectors {a,b} with indexes {1,0} write a's item with
  // index 1 first.
  for (size_t i = 0; i < vectors.size(); ++i) {
    core::OrderedJson vec = core::OrderedJson::array();
    // Each float is widened to double for the JSON number.
    for (float f : vectors[i]) vec.push_back(static_cast<double>(f));
    data.push_back({{"object", "embedding"}, {"index", indexes.at(i)}, {"embedding", vec}});
  }
  core::OrderedJson body = {
      {"object", "list"},
      {"data", data},
      {"model", "fake-embedding"},
      {"usage", {{"prompt_tokens", prompt_tokens}, {"total_tokens", prompt_tokens}}}};
  FakeReply r;
  r.body = body.dump();
  return r;
}

FakeReply ProviderFake::Models(const std::vector<std::string>& ids) {
  core::OrderedJson data = core::OrderedJson::array();
  for (const auto& id : ids) {
    // Every model gets the same fixed created time and owner.
    data.push_back(
        {{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "fake"}});
  }
  FakeReply r;
  r.body = core::OrderedJson{{"object", "list"}, {"data", data}}.dump();
  return r;
}

FakeReply ProviderFake::Error(int status, const std::string& message, const std::string& type) {
  // param and code are always null; the type defaults to "invalid_request_error" in the
  // declaration.
  core::OrderedJson body = {
      {"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

namespace {

// Converts by a text round trip, the way the builders move core::Json values into ordered objects.
core::OrderedJson ord(const core::Json& j) { return core::OrderedJson::parse(j.dump()); }

// The text in two pieces, cut at a character boundary near its middle (streams send text in
// pieces; two are enough to show that the pieces are joined).
std::vector<std::string> twoPieces(const std::string& text) {
  // Starts at the middle byte and steps back while it is a UTF-8 continuation byte (10xxxxxx), so
  // no character is split. "Hello" gives "He" and "llo"; "éa" (bytes C3 A9 61) steps from 1 to 0
  // and gives the one piece "éa". Empty text gives no pieces.
  size_t cut = text.size() / 2;
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  std::vector<std::string> out;
  if (cut > 0) out.push_back(text.substr(0, cut));
  if (cut < text.size()) out.push_back(text.substr(cut));
  return out;
}

// Shared by all ResponsesEvent calls, so sequence numbers keep growing across streams and tests
// instead of starting at 0 per stream.
std::atomic<int64_t> sequence{0};

}  // namespace

// Names and data go into parallel vectors of equal length, so each event keeps its own name.
FakeReply ProviderFake::NamedStream(std::vector<std::pair<std::string, std::string>> events) {
  FakeReply r;
  r.stream = true;
  for (auto& [name, data] : events) {
    r.event_names.push_back(std::move(name));
    r.events.push_back(std::move(data));
  }
  return r;
}

core::Json ProviderFake::ResponsesMessage(const std::string& text) {
  return {{"id", "msg_fake"},
          {"type", "message"},
          {"status", "completed"},
          {"role", "assistant"},
          {"content",
           core::Json::array(
               {{{"type", "output_text"}, {"text", text}, {"annotations", core::Json::array()}}})}};
}

core::Json ProviderFake::ResponsesReasoning(const std::string& summary,
                                            const std::string& encrypted) {
  // An empty summary leaves "summary" as []; an empty `encrypted` leaves the key out.
  core::Json item = {{"id", "rs_fake"}, {"type", "reasoning"}, {"summary", core::Json::array()}};
  if (!summary.empty()) item["summary"].push_back({{"type", "summary_text"}, {"text", summary}});
  if (!encrypted.empty()) item["encrypted_content"] = encrypted;
  return item;
}

core::Json ProviderFake::ResponsesFunctionCall(const std::string& call_id, const std::string& name,
                                               const std::string& arguments) {
  // The item id is "fc_" followed by the call id.
  return {{"id", "fc_" + call_id}, {"type", "function_call"},
          {"status", "completed"}, {"call_id", call_id},
          {"name", name},          {"arguments", arguments}};
}

core::Json ProviderFake::ResponsesUsage(int64_t input, int64_t output, int64_t cached) {
  // total_tokens is input plus output; reasoning tokens are always 0.
  return {{"input_tokens", input},
          {"input_tokens_details", {{"cached_tokens", cached}}},
          {"output_tokens", output},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", input + output}};
}

core::Json ProviderFake::ResponseObject(const core::Json& output, const std::string& status,
                                        const core::Json& usage,
                                        std::optional<std::string> incomplete_reason,
                                        std::optional<std::string> error) {
  core::OrderedJson r = {{"id", "resp_fake"},
                         {"object", "response"},
                         {"created_at", 1700000000},
                         {"status", status},
                         {"error", nullptr},
                         {"incomplete_details", nullptr},
                         {"instructions", nullptr},
                         {"model", "fake-model"},
                         {"output", ord(output)},
                         {"parallel_tool_calls", true},
                         {"store", false},
                         {"temperature", 1.0},
                         {"tool_choice", "auto"},
                         {"tools", core::OrderedJson::array()},
                         {"top_p", 1.0},
                         {"usage", ord(usage)}};
  // These replace the nulls set above; the error code is always "server_error".
  if (incomplete_reason) r["incomplete_details"] = {{"reason", *incomplete_reason}};
  if (error) r["error"] = {{"code", "server_error"}, {"message", *error}};
  // Returned as core::Json by a text round trip.
  return core::Json::parse(r.dump());
}

FakeReply ProviderFake::ResponsesReply(const core::Json& response) {
  FakeReply r;
  r.body = response.dump();
  return r;
}

std::string ProviderFake::ResponsesEvent(const std::string& type, const core::Json& fields) {
  core::OrderedJson ev = {{"type", type}};
  // Fields are copied after "type", and a field named "type" replaces it; sequence_number is set
  // last, so it always comes from the counter.
  for (auto it = fields.begin(); it != fields.end(); ++it) ev[it.key()] = ord(it.value());
  ev["sequence_number"] = sequence.fetch_add(1);
  return ev.dump();
}

FakeReply ProviderFake::ResponsesStream(const core::Json& response, bool finished) {
  std::vector<std::pair<std::string, std::string>> events;
  auto add = [&](const std::string& type, const core::Json& fields) {
    events.emplace_back(type, ResponsesEvent(type, fields));
  };
  // The opening copy reports the response as in progress, with no output and no usage yet. A
  // single message item "Hello" yields ten events: created, in_progress, item added, part added,
  // deltas "He" and "llo", text done, part done, item done, completed.
  core::Json opening = response;
  opening["status"] = "in_progress";
  opening["output"] = core::Json::array();
  opening["usage"] = nullptr;
  add("response.created", {{"response", opening}});
  add("response.in_progress", {{"response", opening}});
  const core::Json& output = response["output"];
  for (size_t i = 0; i < output.size(); ++i) {
    const core::Json& item = output[i];
    core::Json started = item;
    std::string type = item.value("type", "");
    // Each item is first announced stripped of what its deltas will carry, with its status set to
    // in_progress where it has one.
    if (type == "message") started["content"] = core::Json::array();
    if (type == "function_call") started["arguments"] = "";
    if (type == "reasoning") started["summary"] = core::Json::array();
    if (item.contains("status")) started["status"] = "in_progress";
    add("response.output_item.added", {{"output_index", i}, {"item", started}});
    std::string id = item.value("id", "");
    if (type == "message") {
      for (size_t c = 0; c < item["content"].size(); ++c) {
        core::Json part = item["content"][c];
        std::string text = part.value("text", "");
        core::Json empty = part;
        empty["text"] = "";
        core::Json at = {{"item_id", id}, {"output_index", i}, {"content_index", c}};
        core::Json added = at;
        added["part"] = empty;
        add("response.content_part.added", added);
        // An empty text gives no delta events; the done events are still sent with the full text.
        for (const std::string& piece : twoPieces(text)) {
          core::Json d = at;
          d["delta"] = piece;
          add("response.output_text.delta", d);
        }
        core::Json done = at;
        done["text"] = text;
        add("response.output_text.done", done);
        core::Json part_done = at;
        part_done["part"] = part;
        add("response.content_part.done", part_done);
      }
    } else if (type == "reasoning") {
      // Only the summary texts are streamed; other reasoning fields, such as encrypted content,
      // appear whole in the added and done items.
      for (size_t c = 0; c < item["summary"].size(); ++c) {
        std::string text = item["summary"][c].value("text", "");
        core::Json at = {{"item_id", id}, {"output_index", i}, {"summary_index", c}};
        for (const std::string& piece : twoPieces(text)) {
          core::Json d = at;
          d["delta"] = piece;
          add("response.reasoning_summary_text.delta", d);
        }
        core::Json done = at;
        done["text"] = text;
        add("response.reasoning_summary_text.done", done);
      }
    } else if (type == "function_call") {
      std::string args = item.value("arguments", "");
      core::Json at = {{"item_id", id}, {"output_index", i}};
      // Arguments are split as text, so each piece is a fragment of the JSON string, not valid
      // JSON on its own.
      for (const std::string& piece : twoPieces(args)) {
        core::Json d = at;
        d["delta"] = piece;
        add("response.function_call_arguments.delta", d);
      }
      core::Json done = at;
      done["arguments"] = args;
      add("response.function_call_arguments.done", done);
    }
    // The done event carries the item unchanged, with its final status and full content.
    add("response.output_item.done", {{"output_index", i}, {"item", item}});
  }
  if (finished) {
    // "incomplete" and "failed" pick their own event; any other status, or none (read as
    // "completed"), gives response.completed.
    std::string status = response.value("status", "completed");
    std::string type = status == "incomplete" ? "response.incomplete"
                       : status == "failed"   ? "response.failed"
                                              : "response.completed";
    add(type, {{"response", response}});
  }
  return NamedStream(std::move(events));
}

core::Json ProviderFake::AnthropicUsage(int64_t input, int64_t output, int64_t cache_read,
                                        int64_t cache_creation) {
  // service_tier is always "standard".
  return {{"input_tokens", input},
          {"cache_creation_input_tokens", cache_creation},
          {"cache_read_input_tokens", cache_read},
          {"output_tokens", output},
          {"service_tier", "standard"}};
}

core::Json ProviderFake::AnthropicMessage(const core::Json& content, const std::string& stop_reason,
                                          const core::Json& usage) {
  core::OrderedJson m = {{"id", "msg_fake"},         {"type", "message"},
                         {"role", "assistant"},      {"model", "fake-model"},
                         {"content", ord(content)},  {"stop_reason", stop_reason},
                         {"stop_sequence", nullptr}, {"usage", ord(usage)}};
  return core::Json::parse(m.dump());
}

FakeReply ProviderFake::AnthropicReply(const core::Json& message) {
  FakeReply r;
  r.body = message.dump();
  return r;
}

FakeReply ProviderFake::AnthropicStream(const core::Json& message, bool stop) {
  std::vector<std::pair<std::string, std::string>> events;
  // Each event is written with "type" first, then its other fields.
  auto add = [&](const std::string& type, core::OrderedJson ev) {
    core::OrderedJson full = {{"type", type}};
    for (auto it = ev.begin(); it != ev.end(); ++it) full[it.key()] = it.value();
    events.emplace_back(type, full.dump());
  };
  // The start message has empty content and a null stop reason, and reports 1 output token; the
  // real count comes in message_delta.
  core::OrderedJson start = ord(message);
  start["content"] = core::OrderedJson::array();
  start["stop_reason"] = nullptr;
  core::OrderedJson usage = start["usage"];
  usage["output_tokens"] = 1;
  start["usage"] = usage;
  add("message_start", {{"message", start}});
  add("ping", core::OrderedJson::object());
  const core::Json& content = message["content"];
  for (size_t i = 0; i < content.size(); ++i) {
    const core::Json& block = content[i];
    std::string type = block.value("type", "");
    core::OrderedJson opening = ord(block);
    std::vector<core::OrderedJson> deltas;
    // A text block opens with empty text and follows with up to two text_delta pieces.
    if (type == "text") {
      opening["text"] = "";
      for (const auto& p : twoPieces(block.value("text", ""))) {
        deltas.push_back({{"type", "text_delta"}, {"text", p}});
      }
    } else if (type == "thinking") {
      opening["thinking"] = "";
      opening["signature"] = "";
      for (const auto& p : twoPieces(block.value("thinking", ""))) {
        deltas.push_back({{"type", "thinking_delta"}, {"thinking", p}});
      }
      // The signature follows the thinking pieces as one delta, sent even when the signature is
      // empty.
      deltas.push_back({{"type", "signature_delta"}, {"signature", block.value("signature", "")}});
    } else if (type == "tool_use") {
      opening["input"] = core::OrderedJson::object();
      // The input is dumped and split as text: {"q":"x"} (9 characters) becomes {"q" and :"x"}.
      // The opening block carries an empty input object.
      for (const auto& p : twoPieces(block["input"].dump())) {
        deltas.push_back({{"type", "input_json_delta"}, {"partial_json", p}});
      }
    }
    add("content_block_start", {{"index", i}, {"content_block", opening}});
    for (auto& d : deltas) add("content_block_delta", {{"index", i}, {"delta", d}});
    add("content_block_stop", {{"index", i}});
  }
  // stop_reason defaults to "end_turn" and output_tokens to 0 when the message lacks them.
  add("message_delta",
      {{"delta",
        {{"stop_reason", message.value("stop_reason", "end_turn")}, {"stop_sequence", nullptr}}},
       {"usage", {{"output_tokens", message["usage"].value("output_tokens", 0)}}}});
  if (stop) add("message_stop", core::OrderedJson::object());
  return NamedStream(std::move(events));
}

FakeReply ProviderFake::AnthropicError(int status, const std::string& type,
                                       const std::string& message) {
  core::OrderedJson body = {{"type", "error"},
                            {"error", {{"type", type}, {"message", message}}},
                            {"request_id", "req_fake"}};
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

core::Json ProviderFake::GeminiUsage(int64_t prompt, int64_t candidates, int64_t thoughts,
                                     int64_t cached) {
  // totalTokenCount sums all three counts: 10, 5 and 3 give 18.
  core::Json u = {{"promptTokenCount", prompt},
                  {"candidatesTokenCount", candidates},
                  {"totalTokenCount", prompt + candidates + thoughts}};
  // Thought and cached counts are written only when positive.
  if (thoughts > 0) u["thoughtsTokenCount"] = thoughts;
  if (cached > 0) u["cachedContentTokenCount"] = cached;
  return u;
}

core::Json ProviderFake::GeminiResponse(const core::Json& parts,
                                        std::optional<std::string> finish_reason,
                                        const core::Json& usage) {
  core::OrderedJson candidate = {{"content", {{"parts", ord(parts)}, {"role", "model"}}}};
  // finishReason appears only when given, and before "index", as the key order is kept.
  if (finish_reason) candidate["finishReason"] = *finish_reason;
  candidate["index"] = 0;
  core::OrderedJson r = {{"candidates", core::OrderedJson::array({candidate})}};
  // The default null usage leaves usageMetadata out.
  if (!usage.is_null()) r["usageMetadata"] = ord(usage);
  r["modelVersion"] = "fake-model";
  r["responseId"] = "resp-fake";
  return core::Json::parse(r.dump());
}

FakeReply ProviderFake::GeminiReply(const core::Json& response) {
  FakeReply r;
  r.body = response.dump();
  return r;
}

FakeReply ProviderFake::GeminiStream(const std::vector<core::Json>& responses) {
  FakeReply r;
  r.stream = true;
  // Each response is one unnamed data event; no end marker is appended.
  for (const auto& resp : responses) r.events.push_back(resp.dump());
  return r;
}

FakeReply ProviderFake::GeminiError(int status, const std::string& message,
                                    const std::string& status_text) {
  core::OrderedJson body = {
      {"error", {{"code", status}, {"message", message}, {"status", status_text}}}};
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

FakeReply ProviderFake::GeminiEmbeddings(const std::vector<std::vector<float>>& vectors) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& v : vectors) {
    core::OrderedJson values = core::OrderedJson::array();
    for (float f : v) values.push_back(static_cast<double>(f));
    // Each vector becomes {"values":[...]} with no index, in the given order.
    list.push_back({{"values", values}});
  }
  FakeReply r;
  r.body = core::OrderedJson{{"embeddings", list}}.dump();
  return r;
}

}  // namespace navoq::testing
