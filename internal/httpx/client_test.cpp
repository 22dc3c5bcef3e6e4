/*
 * Exercises Client against a local ProviderFake server, which queues replies per path (Push for
 * one reply, SetDefault for every reply) and records the requests and connections it saw. The
 * tests cover streamed reading, connection reuse and the idle limit, the trace line written when
 * an exchange closes (via LogCapture), and how a transport failure, a cut body, cancellation, a
 * deadline or an already-ended Context surfaces. Each test builds its own Fake and Client, so no
 * pool or queued reply carries over between tests.
 */
#include "internal/httpx/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/core/log.h"
#include "internal/testing/provider_fake.h"

namespace navoq::httpx {
namespace {

using namespace std::chrono_literals;
using Fake = ::navoq::testing::ProviderFake;
using ::navoq::testing::FakeReply;

// Captures the structured log lines written while it lives.
struct LogCapture {
  // Replaces the process-wide log sink, so only one capture should be alive at a time; the
  // destructor puts back an empty sink.
  LogCapture() {
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { core::SetLogSink({}); }
  // Returns a copy under the lock, so a caller can inspect the lines while the client may still be
  // logging from another thread.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

FakeReply streamOf(std::vector<std::string> events) {
  FakeReply r;
  r.stream = true;
  r.events = std::move(events);
  return r;
}

ClientRequest post(const Fake& fake, std::string label = "") {
  ClientRequest req;
  req.method = "POST";
  req.url = fake.BaseURL() + "/chat/completions";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  req.body = R"({"model":"m"})";
  req.trace_label = std::move(label);
  return req;
}

TEST(ClientTest, StreamsLinesAndSendsTheRequestAsGiven) {
  Fake fake;
  fake.Push("/v1/chat/completions", streamOf({"one", "two", "[DONE]"}));
  Client client;
  auto resp = client.Do(core::Context::Background(), post(fake));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->Status(), 200);
  EXPECT_EQ((*resp)->Protocol(), "HTTP/1.1");
  EXPECT_EQ((*resp)->Header("content-type"), "text/event-stream; charset=utf-8");
  std::vector<std::string> lines;
  for (;;) {
    auto line = (*resp)->ReadLine();
    ASSERT_TRUE(line) << line.error().Text();
    if (!*line) break;
    lines.push_back(**line);
  }
  // Each event arrives as a "data: …" line followed by a blank separator line, and ReadLine
  // returns the blank lines as empty strings rather than ending early.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"data: one", "", "data: two", "", "data: [DONE]", ""}));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer k");
  // An empty value means the client sent no Expect header, so the POST body went out without
  // waiting for a 100-continue.
  EXPECT_EQ(reqs[0].Header("expect"), "");
  EXPECT_EQ(reqs[0].body, R"({"model":"m"})");
}

TEST(ClientTest, ReusesAnIdleConnectionAndTracesHowItWasObtained) {
  Fake fake;
  fake.SetDefault("/v1/chat/completions", Fake::Error(400, "bad"));
  LogCapture logs;
  Client client;
  // Each response is fully read and then destroyed at the end of its iteration, which closes it
  // and returns its connection to the pool before the next Do.
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(core::Context::Background(), post(fake, "kb.build.test"));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ((*resp)->Status(), 400);
    auto body = (*resp)->ReadAll();
    ASSERT_TRUE(body);
    EXPECT_NE(body->find("\"bad\""), std::string::npos);
  }
  // Three exchanges over one connection prove reuse; that connection is left idle afterwards,
  // hence an idle count of 1.
  EXPECT_EQ(fake.Connections(), 1);
  EXPECT_EQ(client.IdleCount(), 1u);
  auto lines = logs.Lines();
  // One line per labelled exchange, written when the response is destroyed. The stage is
  // response_body because each exchange got past the headers.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("operation=kb.build.test host=127.0.0.1 stage=response_body"),
            std::string::npos)
      << lines[0];
  // The first exchange had to open a connection, so it reports reused=false and idleMs=0.
  EXPECT_NE(lines[0].find("reused=false idleMs=0 requestWritten=true"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("reused=true"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("status=400 protocol=HTTP/1.1 responseBytes="), std::string::npos);
  EXPECT_NE(lines[1].find("errorKind=\"\""), std::string::npos) << lines[1];
}

TEST(ClientTest, UnlabelledRequestsNeverLog) {
  Fake fake;
  fake.Push("/v1/chat/completions", streamOf({"x"}));
  LogCapture logs;
  Client client;
  auto resp = client.Do(core::Context::Background(), post(fake));
  ASSERT_TRUE(resp);
  ASSERT_TRUE((*resp)->ReadAll());
  (*resp)->Close();
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(ClientTest, TheContextLabelSwitchesTracingOn) {
  Fake fake;
  fake.Push("/v1/chat/completions", streamOf({"x"}));
  LogCapture logs;
  // The designated initializer changes only the success message; every other option keeps its
  // default.
  Client client({.trace_ok_message = "done-msg"});
  auto ctx = core::WithValue(core::Context::Background(), kTraceLabelKey, std::string("op"));
  auto resp = client.Do(ctx, post(fake));
  ASSERT_TRUE(resp);
  auto body = (*resp)->ReadAll();
  ASSERT_TRUE(body);
  (*resp)->Close();
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=done-msg operation=op"), std::string::npos) << lines[0];
  // The trailing space pins the exact count: responseBytes must equal the body size read, not
  // merely start with the same digits.
  EXPECT_NE(lines[0].find(fmt::format("responseBytes={} ", body->size())), std::string::npos)
      << lines[0];
}

TEST(ClientTest, AFailedConnectLogsAtTheHeaderStage) {
  // The port comes from a Fake destroyed at the end of the inner block, so nothing listens on it
  // and the connect fails.
  int port;
  {
    Fake gone;
    port = gone.Port();
  }
  LogCapture logs;
  Client client({.trace_fail_message = "fail-msg"});
  ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/v1/models", port);
  req.trace_label = "probe";
  auto resp = client.Do(core::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(core::Is(resp.error(), kErrTransport)) << resp.error().Text();
  ASSERT_NE(core::As<TransportError>(resp.error()), nullptr);
  EXPECT_EQ(core::As<TransportError>(resp.error())->Kind, "connect_error");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=fail-msg operation=probe host=127.0.0.1 "
                          "stage=response_headers"),
            std::string::npos)
      << lines[0];
  // A failure before any response shows the sentinel values: nothing written, firstByteMs=-1,
  // status 0 and an empty protocol.
  EXPECT_NE(lines[0].find("requestWritten=false firstByteMs=-1 status=0 protocol=\"\" "
                          "responseBytes=0 errorKind=connect_error"),
            std::string::npos)
      << lines[0];
}

TEST(ClientTest, ACutMidBodyIsAnUnexpectedEndAndClosesTheConnection) {
  Fake fake;
  FakeReply cut = streamOf({"a", "b", "c"});
  // The fake drops the connection partway through the events. The second Push is the reply the
  // follow-up call receives.
  cut.cut_after = 2;
  fake.Push("/v1/chat/completions", cut);
  fake.Push("/v1/chat/completions", streamOf({"again"}));
  LogCapture logs;
  Client client;
  auto resp = client.Do(core::Context::Background(), post(fake, "op"));
  ASSERT_TRUE(resp);
  auto all = (*resp)->ReadAll();
  ASSERT_FALSE(all);
  EXPECT_TRUE(core::Is(all.error(), kErrUnexpectedEOF)) << all.error().Text();
  EXPECT_FALSE((*resp)->Read());  // stays failed
  (*resp)->Close();
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("stage=response_body"), std::string::npos);
  EXPECT_NE(lines[0].find("errorKind=connection_closed"), std::string::npos) << lines[0];
  // A connection cut mid-body is not returned to the pool, so the next call must open a second
  // one.
  EXPECT_EQ(client.IdleCount(), 0u);
  // The next call gets a fresh connection.
  auto next = client.Do(core::Context::Background(), post(fake));
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->ReadAll());
  EXPECT_EQ(fake.Connections(), 2);
}

TEST(ClientTest, CancellingTheContextAbortsAStreamAtOnce) {
  Fake fake;
  FakeReply held = streamOf({"first", "never"});
  // The fake sends the first event and then holds the stream open, so only cancellation can end
  // the read loop below.
  held.hold_after = 1;
  fake.Push("/v1/chat/completions", held);
  LogCapture logs;
  Client client;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto resp = client.Do(ctx, post(fake, "op"));
  ASSERT_TRUE(resp);
  auto line = (*resp)->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(**line, "data: first");
  // Cancels from another thread while the main thread is blocked in Read, proving the abort wakes
  // a blocked read rather than waiting for data.
  std::thread canceller([&, c = cancel] {
    fake.WaitRequests(1, 10s);
    c();
  });
  // Seeded with a successful empty string so the variable exists outside the loop. The loop stops
  // on an error or on the empty end-of-body piece.
  core::Result<std::string> rest = std::string();
  for (;;) {
    rest = (*resp)->Read();
    if (!rest || rest->empty()) break;
  }
  canceller.join();
  ASSERT_FALSE(rest);
  EXPECT_TRUE(core::Is(rest.error(), core::kErrCanceled)) << rest.error().Text();
  (*resp)->Close();
  // Confirms the client really dropped the connection: the fake sees its held stream closed.
  EXPECT_TRUE(fake.WaitHeldStreamsClosed(10s));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stage=response_body"), std::string::npos);
  EXPECT_NE(lines[0].find("errorKind=canceled"), std::string::npos) << lines[0];
}

TEST(ClientTest, TheContextDeadlineBoundsTheCall) {
  Fake fake;
  FakeReply held = streamOf({"first", "never"});
  // hold_after = 0 sends the headers and no event at all, so Do succeeds and the 200 ms deadline
  // expires inside ReadAll.
  held.hold_after = 0;
  fake.Push("/v1/chat/completions", held);
  Client client;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 200ms);
  auto resp = client.Do(ctx, post(fake));
  // The headers come at once; the body never does.
  ASSERT_TRUE(resp) << resp.error().Text();
  auto body = (*resp)->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_TRUE(core::Is(body.error(), core::kErrDeadlineExceeded)) << body.error().Text();
  cancel();
}

TEST(ClientTest, AnEndedContextSendsNothing) {
  Fake fake;
  Client client;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The Context has ended before Do, so the call must fail without the fake recording any request.
  cancel();
  auto resp = client.Do(ctx, post(fake));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(core::Is(resp.error(), core::kErrCanceled));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(ClientTest, KeepsAtMostTheIdleLimitPerHost) {
  Fake fake;
  fake.SetDefault("/v1/chat/completions", streamOf({"x"}));
  // The overall limit of 3 does not bind here; only the per-host limit of 2 trims the pool when
  // the three connections return.
  Client client({.max_idle = 3, .max_idle_per_host = 2});
  // Three exchanges open at once need three connections; only two stay idle afterwards.
  std::vector<std::unique_ptr<ClientResponse>> open;
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(core::Context::Background(), post(fake));
    ASSERT_TRUE(resp);
    open.push_back(std::move(*resp));
  }
  for (auto& r : open) ASSERT_TRUE(r->ReadAll());
  // Destroying the responses closes them and hands the three connections back; the third exceeds
  // the per-host limit and is dropped.
  open.clear();
  EXPECT_EQ(fake.Connections(), 3);
  EXPECT_EQ(client.IdleCount(), 2u);
}

}  // namespace
}  // namespace navoq::httpx
