// The model client's overhead per streamed call, against the provider fake on loopback, beside
// curl's command-line client reading the same stream.
//
// Rows (N = events in the stream, each carrying one answer piece):
//   BM_CurlCLI/N        curl -N reading the Chat Completions stream; times from curl's own -w
//                       report (time_starttransfer: first response byte; time_total), so the
//                       process start is not counted.
//   BM_RawClient/N      httpx::Client (the shared model client) reading the same stream line by
//                       line, no parsing: the transport's share.
//   BM_ChatStream/W/N   aicore::ChatStream end to end (request building, SSE parsing, JSON, the
//                       adapter's fold, the on-delta callback) for wire W: 0 Chat Completions,
//                       1 Responses, 2 Anthropic Messages, 3 Gemini.
// Counters: ttfd_us (time to the first answer piece; for curl the first response byte) and
// per_chunk_ns ((total - ttfd) / (N - 1)). The wall time of an iteration is the whole call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/core/json.h"
#include "internal/core/process.h"
#include "internal/testing/provider_fake.h"

namespace {

using namespace navoq;
using core::Json;
using Clock = std::chrono::steady_clock;
using Fake = testing::ProviderFake;

// Compares the costs of streamed model calls against a local provider fake, using manual timing
// throughout. served builds one fake per wire and event count and keeps it for the whole program;
// the stream builders fill it with n answer events that each carry kPiece, plus that wire's
// framing and usage events. Each benchmark times one whole call per iteration with
// SetIterationTime and adds up the time to the first piece and the total. report turns these sums
// into per-iteration averages and a per-piece gap.
const std::string kPiece = "片段 ";

// The last of the n chunks carries the "stop" finish reason, and a usage chunk (10 in, n out)
// follows, so the stream holds n + 1 events.
testing::FakeReply chatStream(int n) {
  std::vector<std::string> events;
  for (int i = 0; i < n; ++i) {
    events.push_back(
        Fake::ChatChunk({{"content", kPiece}}, i + 1 == n ? "stop" : std::optional<std::string>()));
  }
  events.push_back(Fake::UsageChunk(10, n));
  return Fake::ChatStream(std::move(events));
}

// text collects every piece, so the final completed event repeats the whole answer after the n
// deltas.
testing::FakeReply responsesStream(int n) {
  std::vector<std::pair<std::string, std::string>> events;
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += kPiece;
    events.emplace_back(
        "response.output_text.delta",
        Fake::ResponsesEvent(
            "response.output_text.delta",
            {{"item_id", "msg"}, {"output_index", 0}, {"content_index", 0}, {"delta", kPiece}}));
  }
  Json final = Fake::ResponseObject(Json::array({Fake::ResponsesMessage(text)}), "completed",
                                    Fake::ResponsesUsage(10, n));
  events.emplace_back("response.completed",
                      Fake::ResponsesEvent("response.completed", {{"response", final}}));
  return Fake::NamedStream(std::move(events));
}

// The framing is message_start, content_block_start, n identical deltas serialised only once,
// content_block_stop, message_delta reporting n output tokens, and message_stop: n + 5 events in
// all.
testing::FakeReply anthropicStream(int n) {
  std::vector<std::pair<std::string, std::string>> events;
  events.emplace_back("message_start",
                      R"({"type":"message_start","message":{"id":"m","type":"message",)"
                      R"("role":"assistant","model":"m","content":[],"stop_reason":null,)"
                      R"("usage":{"input_tokens":10,"output_tokens":1}}})");
  events.emplace_back("content_block_start", R"({"type":"content_block_start","index":0,)"
                                             R"("content_block":{"type":"text","text":""}})");
  std::string delta = core::WriteJSON(Json{{"type", "content_block_delta"},
                                           {"index", 0},
                                           {"delta", {{"type", "text_delta"}, {"text", kPiece}}}});
  for (int i = 0; i < n; ++i) events.emplace_back("content_block_delta", delta);
  events.emplace_back("content_block_stop", R"({"type":"content_block_stop","index":0})");
  events.emplace_back("message_delta",
                      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                      R"("usage":{"output_tokens":)" +
                          std::to_string(n) + "}}");
  events.emplace_back("message_stop", R"({"type":"message_stop"})");
  return Fake::NamedStream(std::move(events));
}

// Only the last response carries the STOP reason and the usage; earlier responses pass an empty
// Json for usage.
testing::FakeReply geminiStream(int n) {
  std::vector<Json> responses;
  for (int i = 0; i < n; ++i) {
    responses.push_back(
        Fake::GeminiResponse(Json::array({{{"text", kPiece}}}),
                             i + 1 == n ? std::optional<std::string>("STOP") : std::nullopt,
                             i + 1 == n ? Fake::GeminiUsage(10, n) : Json()));
  }
  return Fake::GeminiStream(responses);
}

struct Served {
  Fake fake;
  aicore::RuntimeConfig rc;
};

// One fake per wire and stream length, serving the same stream to every request.
Served& served(int wire, int n) {
  // Keyed by (wire, n). Each fixture sits behind a unique_ptr, so references stay valid as the map
  // grows; entries are created on first lookup and live until exit.
  static std::map<std::pair<int, int>, std::unique_ptr<Served>> all;
  auto& s = all[{wire, n}];
  // Repeat runs of the same row reuse the fixture that is already serving.
  if (s) return *s;
  s = std::make_unique<Served>();
  switch (wire) {
    case 0:
      s->fake.SetDefault("/v1/chat/completions", chatStream(n));
      s->rc = aicore::BuildRuntimeConfig("openai", s->fake.BaseURL(), "k", {}, {}, {});
      break;
    case 1:
      s->fake.SetDefault("/v1/responses", responsesStream(n));
      // The extra "responses" argument selects the Responses wire instead of Chat Completions for
      // the same provider.
      s->rc = aicore::BuildRuntimeConfig("openai", s->fake.BaseURL(), "k", {}, {}, {}, "responses");
      break;
    case 2:
      s->fake.SetDefault("/v1/messages", anthropicStream(n));
      s->rc = aicore::BuildRuntimeConfig("anthropic", s->fake.BaseURL(), "k", {}, {}, {});
      break;
    // Wire 3, and any other value, gets the Gemini fake.
    default:
      s->fake.SetDefault("/v1beta/models/m:streamGenerateContent", geminiStream(n));
      // Gemini is configured from RootURL rather than BaseURL, because its path starts with
      // /v1beta.
      s->rc = aicore::BuildRuntimeConfig("google", s->fake.RootURL(), "k", {}, {}, {});
  }
  return *s;
}

// Used only by the curl and raw-client rows; ChatStream builds its own request.
const std::string kChatBody =
    R"({"model":"m","messages":[{"role":"user","content":"ping"}],"stream":true})";

// Example: with n = 10, a mean ttfd of 200 µs and a mean total of 1,100 µs give (1100 − 200) / 9 =
// 100 µs, reported as 100,000 ns per chunk.
void report(benchmark::State& state, double ttfd_s, double total_s, int n, int64_t iterations) {
  // No iterations means nothing to average, and this avoids dividing by zero.
  if (iterations == 0) return;
  double ttfd = ttfd_s / iterations, total = total_s / iterations;
  state.counters["ttfd_us"] = ttfd * 1e6;
  // With a single piece there is no gap between pieces, so the value is 0.
  state.counters["per_chunk_ns"] = n > 1 ? (total - ttfd) / (n - 1) * 1e9 : 0;
}

void BM_CurlCLI(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Served& s = served(0, n);
  core::RunOptions o;
  // The body goes to /dev/null, so stdout carries only the -w timings; -N turns off curl's output
  // buffering.
  o.argv = {"curl",
            "-sS",
            "-N",
            "-o",
            "/dev/null",
            "-w",
            "%{time_starttransfer} %{time_total}",
            "-H",
            "Content-Type: application/json",
            "-H",
            "Authorization: Bearer k",
            "--data-binary",
            kChatBody,
            s.fake.BaseURL() + "/chat/completions"};
  o.timeout = std::chrono::seconds(60);
  double ttfd = 0, total = 0;
  for (auto _ : state) {
    auto run = core::Run(core::Context::Background(), o);
    if (!run || !run->status.Success()) {
      state.SkipWithError("curl failed");
      return;
    }
    double first = 0, all = 0;
    // Both fields are in seconds, just as curl reports them.
    if (std::sscanf(run->stdout_data.c_str(), "%lf %lf", &first, &all) != 2) {
      state.SkipWithError("curl printed no timings");
      return;
    }
    ttfd += first;
    total += all;
    // The iteration is charged with curl's own total, so process start-up and exit are left out.
    state.SetIterationTime(all);
  }
  report(state, ttfd, total, n, state.iterations());
}

void BM_RawClient(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Served& s = served(0, n);
  httpx::ClientRequest req;
  req.method = "POST";
  req.url = s.fake.BaseURL() + "/chat/completions";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  req.body = kChatBody;
  double ttfd = 0, total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    Clock::time_point first{};
    // Sends through the shared model client, so the transport cost matches the one ChatStream
    // pays.
    auto resp = aicore::AIHTTPClient().Do(core::Context::Background(), req);
    if (!resp) {
      state.SkipWithError(resp.error().Text().c_str());
      return;
    }
    for (;;) {
      auto line = (*resp)->ReadLine();
      // Stops on a read error or when no further line comes.
      if (!line || !*line) break;
      // Only the first line that starts with "data: " sets the time to first piece.
      if (first == Clock::time_point{} && (*line)->starts_with("data: ")) first = Clock::now();
      benchmark::DoNotOptimize(**line);
    }
    (*resp)->Close();
    // The total includes Close.
    std::chrono::duration<double> all = Clock::now() - start;
    ttfd += std::chrono::duration<double>(first - start).count();
    total += all.count();
    state.SetIterationTime(all.count());
  }
  report(state, ttfd, total, n, state.iterations());
}

void BM_ChatStream(benchmark::State& state) {
  int wire = static_cast<int>(state.range(0));
  int n = static_cast<int>(state.range(1));
  Served& s = served(wire, n);
  aicore::ChatMessage ping;
  ping.Role = "user";
  ping.Content = "ping";
  double ttfd = 0, total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    Clock::time_point first{};
    size_t pieces = 0;
    auto out = aicore::ChatStream(core::Context::Background(), s.rc, "m", {ping}, {},
                                  [&](std::string_view) {
                                    // Fires once per answer piece; only the first one stamps the
                                    // time. Returning Ok lets the stream continue.
                                    if (pieces++ == 0) first = Clock::now();
                                    return core::Ok();
                                  });
    std::chrono::duration<double> all = Clock::now() - start;
    // A call with no pieces is skipped, so first is never used while still unset.
    if (out.Err || pieces == 0) {
      state.SkipWithError(out.Err ? out.Err->Text().c_str() : "no pieces");
      return;
    }
    ttfd += std::chrono::duration<double>(first - start).count();
    total += all.count();
    state.SetIterationTime(all.count());
  }
  report(state, ttfd, total, n, state.iterations());
}

BENCHMARK(BM_CurlCLI)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawClient)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The product gives eight rows: each of the four wires with 10 and with 1,000 events.
BENCHMARK(BM_ChatStream)
    ->ArgsProduct({{0, 1, 2, 3}, {10, 1000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
