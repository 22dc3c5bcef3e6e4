// A fake language-model provider on 127.0.0.1 that speaks the wire formats of the provider APIs
// the server calls, scripted per test: OpenAI Chat Completions (JSON answers, server-sent event
// streams ending in "data: [DONE]", error bodies, embeddings and the model list), OpenAI Responses
// (response objects and their named event streams), Anthropic Messages (messages and their event
// streams) and Google Gemini (generateContent answers, "alt=sse" streams, batch embeddings).
//
//   testing::ProviderFake fake;
//   fake.Push("/v1/chat/completions", testing::ProviderFake::ChatStream({
//       testing::ProviderFake::ChatChunk({{"role", "assistant"}, {"content", "Hel"}}),
//       testing::ProviderFake::ChatChunk({{"content", "lo"}}, "stop"),
//       testing::ProviderFake::UsageChunk(12, 2, 0)}));
//   ... call fake.BaseURL() ("http://127.0.0.1:<port>/v1") ...
//   EXPECT_EQ(fake.Requests().at(0).Json()["stream"], true);
//
// Each path (whatever the method; the query is not part of it) has a queue of replies, served in
// order; when a queue is empty its default reply (SetDefault) is served, or 404 with an OpenAI
// error body. Every request is kept for inspection. The fake is a FakePeer underneath, which
// owns the sockets and threads: HTTP/1.1 with keep-alive, streams chunked with every event
// written (and flushed) on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/json.h"
#include "internal/testing/fake_peer.h"

namespace navoq::testing {

struct FakeRequest {
  std::string method;
  std::string path;                            // with the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  core::Json Json() const;
  std::string Header(const std::string& lower_name) const;
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // A plain answer (sent with Content-Length) when `stream` is false.
  std::string body;
  // A streamed answer: each element is one event's data, written as "data: <x>\n\n" in a chunk
  // of its own (one "data: " line per line of x).
  bool stream = false;
  std::vector<std::string> events;
  // Stream: the name of each event ("event: <name>" before its data), where given and not empty.
  std::vector<std::string> event_names;
  // Stream: close the connection after this many events, without ending the chunked body (a
  // connection cut mid-stream). Plain answer: close after this many body bytes of a longer
  // announced Content-Length.
  std::optional<size_t> cut_after;
  // Stream: after this many events, stop and wait until the client goes away (a provider that
  // keeps the stream open while the caller cancels).
  std::optional<size_t> hold_after;
  // Close the connection without any answer.
  bool close_without_reply = false;
  // Called on the connection's thread before event i of a stream is written, and with 0 before
  // a plain answer is written; a test blocks in it to hold the fake at that point (a slow
  // provider, or a stream that waits until the client has seen the previous event).
  std::function<void(size_t)> gate;
};

class ProviderFake {
 public:
  ProviderFake();
  ~ProviderFake() = default;
  ProviderFake(const ProviderFake&) = delete;
  ProviderFake& operator=(const ProviderFake&) = delete;

  int Port() const { return peer_.Port(); }
  // "http://127.0.0.1:<port>/v1"
  std::string BaseURL() const;
  // "http://127.0.0.1:<port>"
  std::string RootURL() const;

  void Push(const std::string& path, FakeReply reply);
  void SetDefault(const std::string& path, FakeReply reply);
  std::vector<FakeRequest> Requests() const;
  // Waits until at least `n` requests came in (or `timeout` passed); the requests so far.
  std::vector<FakeRequest> WaitRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far (for connection-reuse checks).
  int Connections() const;
  // Waits until every held stream has seen its client go away.
  bool WaitHeldStreamsClosed(std::chrono::milliseconds timeout) const;

  // Wire-format builders, shaped as the real service sends them.
  // One chunk: {"id","object":"chat.completion.chunk","created","model","system_fingerprint",
  // "choices":[{"index",  "delta", "logprobs":null, "finish_reason"}]}.
  static std::string ChatChunk(const core::Json& delta,
                               std::optional<std::string> finish_reason = std::nullopt,
                               int index = 0);
  // The last chunk of a stream asked with include_usage: "choices":[] and the usage object.
  static std::string UsageChunk(int64_t prompt, int64_t completion, int64_t cached = 0);
  static core::Json Usage(int64_t prompt, int64_t completion, int64_t cached = 0);
  // A stream of the given events, then "[DONE]" when `done`.
  static FakeReply ChatStream(std::vector<std::string> events, bool done = true);
  // A non-streamed chat.completion with one choice.
  static FakeReply ChatCompletion(const core::Json& message, const std::string& finish_reason,
                                  const core::Json& usage);
  // {"object":"list","data":[{"object":"embedding","index","embedding"}...],"model","usage"}; the
  // items are written in the order of `indexes` (vector i for index indexes[i]).
  static FakeReply Embeddings(const std::vector<std::vector<float>>& vectors,
                              const std::vector<int>& indexes, int64_t prompt_tokens);
  static FakeReply Models(const std::vector<std::string>& ids);
  // {"error":{"message","type","param":null,"code"}} with the status.
  static FakeReply Error(int status, const std::string& message,
                         const std::string& type = "invalid_request_error");

  // Model listings of the other APIs (provider_fake_listing.cpp). Anthropic, GET /v1/models:
  // {"data":[{"type":"model","id","display_name","created_at"}...],"has_more","first_id",
  // "last_id"}. Gemini, GET /v1beta/models: {"models":[{"name","inputTokenLimit",...}...],
  // "nextPageToken" (left out when empty)}; each model is given as (name, input token limit).
  static FakeReply AnthropicModelsPage(const std::vector<std::string>& ids, bool has_more);
  static FakeReply GeminiModelsPage(const std::vector<std::pair<std::string, int64_t>>& models,
                                    const std::string& next_page_token = "");
  // "http://127.0.0.1:<port>/v1beta": where the Gemini API is reached.
  std::string GeminiBaseURL() const;

  // A stream of named events, each written as "event: <name>\ndata: <data>\n\n".
  static FakeReply NamedStream(std::vector<std::pair<std::string, std::string>> events);

  // OpenAI Responses. Output items as the service writes them:
  static core::Json ResponsesMessage(const std::string& text);
  static core::Json ResponsesReasoning(const std::string& summary, const std::string& encrypted);
  static core::Json ResponsesFunctionCall(const std::string& call_id, const std::string& name,
                                          const std::string& arguments);
  static core::Json ResponsesUsage(int64_t input, int64_t output, int64_t cached = 0);
  // A response object; `incomplete_reason` fills "incomplete_details", `error` the "error" object.
  static core::Json ResponseObject(const core::Json& output, const std::string& status,
                                   const core::Json& usage,
                                   std::optional<std::string> incomplete_reason = std::nullopt,
                                   std::optional<std::string> error = std::nullopt);
  static FakeReply ResponsesReply(const core::Json& response);
  // One event: {"type", ...fields, "sequence_number"}.
  static std::string ResponsesEvent(const std::string& type, const core::Json& fields);
  // The event stream of `response` as the service sends it: response.created, in_progress, per
  // output item its added / delta (text, reasoning summary, arguments in two pieces) / done events,
  // then "response.<completed|incomplete|failed>" carrying the response (left out when not
  // `final`).
  static FakeReply ResponsesStream(const core::Json& response, bool finished = true);

  // Anthropic Messages.
  static core::Json AnthropicUsage(int64_t input, int64_t output, int64_t cache_read = 0,
                                   int64_t cache_creation = 0);
  static core::Json AnthropicMessage(const core::Json& content, const std::string& stop_reason,
                                     const core::Json& usage);
  static FakeReply AnthropicReply(const core::Json& message);
  // The event stream of `message`: message_start, ping, per block content_block_start, deltas
  // (text, thinking and signature, input JSON in two pieces) and content_block_stop, then
  // message_delta with the stop reason and output tokens and message_stop (left out when not
  // `stop`).
  static FakeReply AnthropicStream(const core::Json& message, bool stop = true);
  // {"type":"error","error":{"type","message"}} with the status.
  static FakeReply AnthropicError(int status, const std::string& type, const std::string& message);

  // Google Gemini.
  static core::Json GeminiUsage(int64_t prompt, int64_t candidates, int64_t thoughts = 0,
                                int64_t cached = 0);
  // {"candidates":[{"content":{"parts","role":"model"},"finishReason"?,"index":0}],
  //  "usageMetadata"?, "modelVersion", "responseId"}.
  static core::Json GeminiResponse(const core::Json& parts,
                                   std::optional<std::string> finish_reason,
                                   const core::Json& usage = nullptr);
  static FakeReply GeminiReply(const core::Json& response);
  // The responses as "alt=sse" events (data only; the stream has no end marker of its own).
  static FakeReply GeminiStream(const std::vector<core::Json>& responses);
  // {"error":{"code","message","status"}} with the status.
  static FakeReply GeminiError(int status, const std::string& message,
                               const std::string& status_text);
  static FakeReply GeminiEmbeddings(const std::vector<std::vector<float>>& vectors);

 private:
  FakePeer peer_;
};

}  // namespace navoq::testing
