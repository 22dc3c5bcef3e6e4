#include "internal/httpx/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <system_error>
#include <thread>

#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/httpx/worker_pool.h"
#include "internal/testing/http_server.h"

namespace navoq::httpx {
namespace {

using namespace std::chrono_literals;
using Client = navoq::testing::HttpClient;
using navoq::testing::Do;

// Starts a server on 127.0.0.1 with a handler table keyed by path.
struct TestServer {
  // The handler lambda captures `this` and looks the map up on every request, so the object must
  // not move once built, and a route added to `handlers` after start (as /wait-body is) is still
  // found. A failed Listen becomes an exception, so a test stops instead of running against no
  // server.
  explicit TestServer(std::map<std::string, Handler> routes, ServerOptions opts = {}) {
    handlers = std::move(routes);
    auto srv = Server::Listen(
        "127.0.0.1", "0",
        [this](Request& req, ResponseWriter& w) {
          auto it = handlers.find(req.Path());
          // Unknown paths get a bare 404 with no body.
          if (it == handlers.end()) {
            w.WriteHeader(404);
            return;
          }
          it->second(req, w);
        },
        opts);
    if (!srv) throw std::runtime_error(srv.error().Text());
    server = std::move(*srv);
    server->Start();
    // Port 0 asked the system for a free port; this is the one it picked, and every client of the
    // test connects to it.
    port = server->Port();
  }
  std::map<std::string, Handler> handlers;
  std::unique_ptr<Server> server;
  int port = 0;
};

// Waits (bounded) for a condition set by another thread.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  // Polls every 5 ms until `limit` passes. With the default 10 s limit that is about 2,000 checks.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that turned true during the final sleep
  // still counts.
  return cond();
}

Handler text(std::string body) {
  // Captures `body` by value, so the handler stays valid after `text` returns. It sets no
  // Content-Length and leaves the framing to the server.
  return [body](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(body);
  };
}

TEST(Server, ListenAddressesAndErrors) {
  TestServer s({{"/", text("ok")}});
  EXPECT_EQ(s.server->Address(), fmt::format("127.0.0.1:{}", s.port));
  // Binding the same port again must fail. message() holds only the wrapping text, while Text()
  // also carries the system's cause.
  auto again = Server::Listen("127.0.0.1", std::to_string(s.port), text("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("监听 127.0.0.1:{} 失败", s.port));
  EXPECT_NE(core::ToLowerASCII(again.error().Text()).find("address already in use"),
            std::string::npos)
      << again.error().Text();

  auto v6 = Server::Listen("::1", "0", text("x"));
  // Checked only when ::1 can be bound, so hosts without IPv6 still pass.
  if (v6) {
    EXPECT_EQ((*v6)->Address(), fmt::format("[::1]:{}", (*v6)->Port()));
  }
  // A port that is not a number fails in Listen itself, with the port echoed as given.
  auto bad = Server::Listen("127.0.0.1", "notaport", text("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "监听 127.0.0.1:notaport 失败");
}

TEST(Server, AnswerFraming) {
  // Each route makes the server pick a different framing. A body written whole gets
  // Content-Length, a Flush before the handler ends forces chunked unless the handler declared a
  // length, and an exception becomes 500.
  TestServer s({
      {"/plain", text("hello")},
      {"/empty", [](Request&, ResponseWriter& w) { w.WriteHeader(204); }},
      {"/nothing", [](Request&, ResponseWriter&) {}},
      {"/stream",
       [](Request&, ResponseWriter& w) {
         w.Header().Set("Content-Type", "application/x-ndjson");
         w.Write("{\"a\":1}\n");
         w.Flush();
         w.Write("{\"a\":2}\n");
       }},
      {"/fixed",
       [](Request&, ResponseWriter& w) {
         w.Header().Set("Content-Length", "6");
         w.Write("abc");
         w.Flush();
         w.Write("def");
       }},
      {"/short",
       [](Request&, ResponseWriter& w) {
         w.Header().Set("Content-Length", "10");
         w.Write("abc");
       }},
      {"/big", [](Request&, ResponseWriter& w) { w.Write(std::string(300 * 1024, 'z')); }},
      {"/throw", [](Request&, ResponseWriter&) -> void { throw std::runtime_error("x"); }},
  });
  auto r = Do(s.port, "GET", "/plain");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // "hello" is 5 bytes, so the buffered answer carries Content-Length 5, and the server adds a
  // Date header.
  EXPECT_EQ(r->headers.Get("Content-Length"), "5");
  EXPECT_FALSE(r->headers.Get("Date").empty());

  r = Do(s.port, "GET", "/empty");
  EXPECT_EQ(r->status, 204);
  // A 204 has no body, so no Content-Length is sent.
  EXPECT_FALSE(r->headers.Has("Content-Length"));

  r = Do(s.port, "GET", "/nothing");
  EXPECT_EQ(r->status, 200);
  // A handler that writes nothing still yields 200 with an explicit length of 0.
  EXPECT_EQ(r->headers.Get("Content-Length"), "0");

  r = Do(s.port, "GET", "/stream");
  // The Flush sends the head before the body's length is known, so the answer is chunked.
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "{\"a\":1}\n{\"a\":2}\n");

  r = Do(s.port, "GET", "/fixed");
  // The handler declared 6 bytes (3 + 3), so the Flush keeps fixed-length framing instead of
  // switching to chunked.
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, "abcdef");

  // A body shorter than its declared length must not leave a reusable connection.
  {
    Client c(s.port);
    c.SendRequest("GET", "/short");
    // Only the head is read, because the promised 10 bytes never arrive; the head still shows the
    // handler's 10, not the 3 bytes actually written.
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers.Get("Content-Length"), "10");
  }

  r = Do(s.port, "GET", "/big");
  EXPECT_EQ(r->body.size(), 300u * 1024);

  // HEAD: headers of the would-be body, no body.
  {
    Client c(s.port);
    c.SendRequest("HEAD", "/plain");
    // `head=true` tells the client not to wait for the 5 body bytes. The GET that follows on the
    // same connection proves HEAD left the framing intact.
    auto h = c.Read(/*head=*/true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headers.Get("Content-Length"), "5");
    c.SendRequest("GET", "/plain");
    h = c.Read();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->body, "hello");
  }

  // An exception out of a bare handler still answers 500 and the server lives on.
  r = Do(s.port, "GET", "/throw");
  EXPECT_EQ(r->status, 500);
  r = Do(s.port, "GET", "/plain");
  EXPECT_EQ(r->status, 200);

  // HTTP/1.0 streams end with the connection.
  Client c(s.port);
  // HTTP/1.0 has no chunked coding, so the stream is sent raw and its end is the connection
  // closing.
  c.Send("GET /stream HTTP/1.0\r\n\r\n");
  auto old = c.Read();
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->chunked);
  EXPECT_EQ(old->body, "{\"a\":1}\n{\"a\":2}\n");
}

TEST(Server, KeepAlivePipeliningAndBadRequests) {
  TestServer s({{"/a", text("A")}, {"/b", text("B")}});
  Client c(s.port);
  // Two pipelined requests in one send must be answered in order on the one connection.
  c.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r1 = c.Read();
  auto r2 = c.Read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "A");
  EXPECT_EQ(r2->body, "B");
  c.Send("GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  // The server echoes "Connection: close" and then closes its side.
  EXPECT_EQ(r3->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.ServerClosed());

  Client bad(s.port);
  bad.Send("NOT HTTP AT ALL\r\n\r\n");
  auto r = bad.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  Client esc(s.port);
  // "%zz" is not a valid percent escape, so the target is refused with 400.
  esc.Send("GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n");
  r = esc.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  Client huge(s.port);
  // 2 << 20 is 2 MiB, twice the default max_header_bytes of 1 MiB, so the answer is 431.
  huge.Send("GET /a HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
  r = huge.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST(Server, ConcurrentEventStreamsDoNotStarvePlainRequests) {
  // The 100 streams each keep a worker thread parked in `released.wait()`, far below the default
  // cap of 4,096 workers, so plain requests still find threads.
  constexpr int kStreams = 100;
  std::latch first_sent(kStreams);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer s({
      {"/events",
       [&](Request& req, ResponseWriter& w) {
         w.Header().Set("Content-Type", "text/event-stream");
         w.Header().Set("Cache-Control", "no-cache");
         w.Write("data: first\n\n");
         w.Flush();
         // Counted down only after the first frame is flushed, so the client can read that frame
         // before the gate opens.
         first_sent.count_down();
         released.wait();
         // The loop stops early when the request's context ends or a Flush fails, so a stream
         // whose client went away returns instead of writing on.
         for (int i = 0; i < 3 && !req.Context().Done(); ++i) {
           w.Write(fmt::format("data: {}\n\n", i));
           if (!w.Flush()) return;
         }
       }},
      {"/plain", text("ok")},
  });
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Client>(s.port));
    ASSERT_TRUE(streams.back()->SendRequest("GET", "/events"));
  }
  for (auto& c : streams) {
    auto head = c->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
    // The first frame arrives while the handler still holds the stream open.
    EXPECT_EQ(c->ReadChunk(), "data: first\n\n");
  }
  // Reading the first frame does not prove count_down already ran; waiting here makes sure all 100
  // handlers are parked before the plain requests go out.
  first_sent.wait();
  // Every stream is parked in its handler; plain requests are still answered.
  for (int i = 0; i < 20; ++i) {
    auto r = Do(s.port, "GET", "/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  release.set_value();
  for (auto& c : streams) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c->ReadChunk(), fmt::format("data: {}\n\n", i));
    // The empty chunk is the chunked terminator; the stream ended normally.
    EXPECT_EQ(c->ReadChunk(), "");
  }
}

TEST(Server, ClientDisconnectCancelsTheContext) {
  std::atomic<bool> started{false}, cancelled{false};
  TestServer s({{"/wait", [&](Request& req, ResponseWriter& w) {
                   started = true;
                   // WaitFor returns true when the context ends before 20 s. That is longer than
                   // eventually's 10 s, so a true result can only come from cancellation.
                   cancelled = req.Context().WaitFor(20s);
                   w.Write("late");
                 }}});
  {
    Client c(s.port);
    c.SendRequest("GET", "/wait");
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));

  // Same with a body that the handler read completely.
  started = cancelled = false;
  // A route added after start is found, because the lookup happens on every request.
  s.handlers["/wait-body"] = [&](Request& req, ResponseWriter&) {
    auto body = req.ReadAllBody();
    started = body.has_value() && *body == "payload";
    cancelled = req.Context().WaitFor(20s);
  };
  {
    Client c(s.port);
    c.SendRequest("POST", "/wait-body", "payload");
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // Here the body was already read whole, so the server has no pending body read to notice the
    // close through; Abort ends the connection before the client object goes away.
    c.Abort();
  }
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));
}

TEST(Server, ShutdownWaitsForQuickRequestsAndClosesIdleOnes) {
  std::atomic<bool> started{false};
  TestServer s({{"/slow",
                 [&](Request&, ResponseWriter& w) {
                   started = true;
                   std::this_thread::sleep_for(300ms);
                   w.Write("done");
                 }},
                {"/plain", text("ok")}});
  // An idle keep-alive connection.
  Client idle(s.port);
  idle.SendRequest("GET", "/plain");
  ASSERT_TRUE(idle.Read());

  Client busy(s.port);
  busy.SendRequest("GET", "/slow");
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  // Shutdown blocks until /slow ends, so it runs on another thread while this one checks both
  // clients. `c = ctx` copies the context into the task.
  auto result = std::async(std::launch::async, [&, c = ctx] { return s.server->Shutdown(c); });
  EXPECT_TRUE(idle.ServerClosed());
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  // The request that was running during shutdown is finished and marked as the connection's last.
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  auto st = result.get();
  EXPECT_TRUE(st) << st.error().Text();
  cancel();
  EXPECT_TRUE(s.server->ServeDone().Done());
  ASSERT_TRUE(s.server->ServeError());
  EXPECT_TRUE(core::Is(*s.server->ServeError(), kErrServerClosed));
  // No longer accepting.
  EXPECT_THROW(Client late(s.port), std::runtime_error);
}

TEST(Server, ShutdownTimeoutCutsRunningRequests) {
  std::atomic<bool> started{false}, cancelled{false};
  TestServer s({{"/hang", [&](Request& req, ResponseWriter& w) {
                   started = true;
                   w.Header().Set("Content-Type", "text/plain");
                   w.Write("partial");
                   w.Flush();
                   // Waits up to 30 s, far past the 300 ms shutdown limit below, so only the
                   // force-close can end it early.
                   cancelled = req.Context().WaitFor(30s);
                 }}});
  Client c(s.port);
  c.SendRequest("GET", "/hang");
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The head is read before shutdown, so the flushed "partial" chunk is already on its way.
  auto head = c.ReadHead();
  ASSERT_TRUE(head);

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  auto st = s.server->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(st);
  // The 300 ms context ran out first, so Shutdown reports its deadline error and force-closes the
  // connection, which cancels the request's context.
  EXPECT_TRUE(core::Is(st.error(), core::kErrDeadlineExceeded)) << st.error().Text();
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));
  // The stream was cut: it never sees its last chunk.
  EXPECT_EQ(c.ReadChunk(), "partial");
  // No further chunk and no terminator arrive: the connection was cut mid-stream.
  EXPECT_FALSE(c.ReadChunk());
}

// A stream writing to a client that reads nothing blocks in its write; the force-close at the
// end of the shutdown time-out still ends it.
TEST(Server, ShutdownCutsAWriteBlockedOnAClientThatDoesNotRead) {
  std::atomic<bool> started{false}, failed{false};
  TestServer s({{"/flood", [&](Request&, ResponseWriter& w) {
                   w.Header().Set("Content-Type", "text/plain");
                   // Blocks of 64 KiB fill the socket buffers quickly, since the client never
                   // reads, and Write or Flush then blocks.
                   std::string block(64 * 1024, 'f');
                   started = true;
                   while (w.Write(block) && w.Flush()) {
                   }
                   failed = true;
                 }}});
  Client c(s.port);
  c.SendRequest("GET", "/flood");
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  auto st = s.server->Shutdown(ctx);
  cancel();
  EXPECT_FALSE(st);
  // The force-close at the 300 ms deadline makes the blocked write fail, so the loop ends and the
  // handler returns.
  EXPECT_TRUE(eventually([&] { return failed.load(); }));
}

TEST(Server, TimeOutsAndLiftedDeadlines) {
  ServerOptions opts;
  // Wide enough that a busy machine's scheduling does not cut a request the test expects to
  // pass; the slow upload below takes well over the read time-out.
  opts.read_header_timeout = 500ms;
  opts.read_timeout = 1s;
  opts.idle_timeout = 1s;
  TestServer s({{"/upload",
                 [](Request& req, ResponseWriter& w) {
                   // Lifting before the body is read frees the upload from the 1 s read time-out.
                   if (req.Query("lift")) req.LiftDeadlines();
                   auto body = req.ReadAllBody();
                   if (!body) {
                     w.WriteHeader(400);
                     w.Write(body.error().Text());
                     return;
                   }
                   w.Write(std::to_string(body->size()));
                 }}},
               opts);
  // A header that never completes is cut.
  {
    Client c(s.port);
    c.Send("GET /upload HTTP/1.1\r\nHost: t\r\n");
    // The header never ends, so the server closes the connection after the 500 ms header time-out.
    EXPECT_TRUE(c.ServerClosed());
  }
  // An idle keep-alive connection is closed.
  {
    Client c(s.port);
    c.SendRequest("POST", "/upload", "x");
    ASSERT_TRUE(c.Read());
    // After its answer the connection waits for a next request and is closed once the 1 s idle
    // time-out passes.
    EXPECT_TRUE(c.ServerClosed());
  }
  auto slowUpload = [&](const std::string& target) {
    Client c(s.port);
    c.Send("POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n");
    // Four bytes at 400 ms each: the last arrives about 1.6 s after the header, past the 1 s read
    // time-out but inside 20 s when deadlines are lifted.
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(400ms);
      c.Send("x");
    }
    return c.Read();
  };
  // The stalled body is answered (by the handler's 400) before the connection closes.
  auto cut = slowUpload("/upload");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 400);
  // The handler's own 400 (ReadAllBody failed) is sent, but the half-read body makes the
  // connection unusable, so it is marked close.
  EXPECT_EQ(cut->headers.Get("Connection"), "close");
  auto lifted = slowUpload("/upload?lift=1");
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->status, 200);
  // With the deadlines lifted, all 4 bytes are read and the handler answers their count.
  EXPECT_EQ(lifted->body, "4");
}

// A new connection that sends nothing is held for the header time-out, not the idle time-out:
// thousands of such connections must not hold descriptors for minutes.
TEST(Server, NewConnectionGetsTheHeaderTimeout) {
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  opts.idle_timeout = 120s;
  TestServer s({{"/ok", text("ok")}}, opts);
  // The 300 ms header time-out applies from connect, so the server closes this connection long
  // before the client's 20 s read limit.
  Client c(s.port);  // reads give up after 20 s, far below the idle time-out
  EXPECT_TRUE(c.ServerClosed());
}

// Requests an attacker on loopback could send: each one is answered (or its connection closed)
// and the server keeps serving.
TEST(Server, HostileRequestsAreAnsweredAndTheServerLives) {
  TestServer s({{"/ok", text("ok")}, {"/echo", [](Request& req, ResponseWriter& w) {
                                        auto body = req.ReadAllBody();
                                        if (!body) {
                                          w.WriteHeader(400);
                                          return;
                                        }
                                        w.Write(std::to_string(body->size()));
                                      }}});
  // 70,000 bytes stay under the 1 MiB header limit and must pass; 2 << 20 (2 MiB) goes past it.
  std::string big_name(70000, 'n'), big_value(70000, 'v'), huge(2 << 20, 'h');
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    // Used when the request is deliberately incomplete, so the server sees end of input instead of
    // waiting out a time-out.
    bool half_close = false;  // the client ends its side after sending
  };
  const Case cases[] = {
      {"field name of 70,000 bytes", "GET /ok HTTP/1.1\r\nHost: t\r\n" + big_name + ": x\r\n\r\n",
       200},
      {"field value of 70,000 bytes",
       "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: " + big_value + "\r\n\r\n", 200},
      {"header past the limit", "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: " + huge + "\r\n\r\n", 431},
      {"header that never ends", "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: " + huge, 431},
      {"trailer field of 70,000 bytes",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
           big_value + "\r\n\r\n",
       200},
      {"chunked, identity",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"two Transfer-Encoding fields",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"Transfer-Encoding with Content-Length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 400},
      {"no Host", "GET /ok HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /ok HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"encoded NUL in the path", "GET /ok%00.html HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"query without a path", "GET ?x HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET ok HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"Content-Length not a number", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
       400},
      {"two different Content-Lengths",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"Content-Length beyond 64 bits",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"field line without a colon", "GET /ok HTTP/1.1\r\nHost: t\r\nnocolon\r\n\r\n", 400},
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"cut after the request line", "GET /ok HTTP/1.1\r\n", 400, /*half_close=*/true},
  };
  // Each case gets a fresh connection, and a plain request afterwards shows the server still
  // serves.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client cl(s.port);
      cl.Send(c.bytes);
      if (c.half_close) cl.CloseWrite();
      auto r = cl.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
    }
    auto alive = Do(s.port, "GET", "/ok");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->body, "ok");
  }
}

// The worker cap holds: past the threads and the queue a request is answered 503, and so is one
// that finds no thread because the system refuses to make more. The server serves again after.
TEST(Server, WorkerCapAndRefusedThreadsAnswer503) {
  struct Case {
    const char* name;
    size_t max_workers;
    int spawnable;
  };
  // "cap": one worker and plenty of threads. "no more threads": a high cap, but only one thread
  // can be made. With max_queued 0, both leave the second request no thread and no place to wait.
  for (const Case& c : {Case{"cap", 1, 100}, Case{"no more threads", 100, 1}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> spawned{0};
    ServerOptions opts;
    opts.max_workers = c.max_workers;
    opts.max_queued = 0;
    opts.spawn_worker = [&](std::function<void()> fn) {
      // fetch_add returns the earlier count, so exactly `spawnable` calls succeed and later ones
      // throw the same error std::thread throws when the system has no more threads.
      if (spawned.fetch_add(1) >= c.spawnable) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(fn));
    };
    std::latch started(1);
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    TestServer s({{"/block",
                   [&](Request&, ResponseWriter& w) {
                     started.count_down();
                     gate.wait();
                     w.Write("done");
                   }},
                  {"/ok", text("ok")}},
                 opts);
    Client blocker(s.port);
    blocker.SendRequest("GET", "/block");
    started.wait();
    auto refused = Do(s.port, "GET", "/ok");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    go.set_value();
    auto r = blocker.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
    // Closing the keep-alive connection releases its worker; the retry below waits until that
    // worker is free again.
    blocker.Close();
    ASSERT_TRUE(eventually([&] {
      auto again = Do(s.port, "GET", "/ok");
      return again && again->status == 200;
    }));
  }
}

// A loopback listener answers only requests addressed to itself (DNS rebinding).
TEST(Server, LoopbackHostCheck) {
  ServerOptions opts;
  opts.loopback_host_check = true;
  TestServer s({{"/ok", text("ok")}}, opts);
  std::string port = std::to_string(s.port);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"[::1]:" + port, 200},
      {"127.0.0.1", 421},
      {"localhost:1", 421},
      {"evil.example:" + port, 421},
      {"evil.example", 421},
      {"127.0.0.1.evil:" + port, 421},
      {"[::1]x:" + port, 421},
      {"", 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Client cl(s.port);
    cl.Send("GET /ok HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    auto r = cl.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 421) {
      // A refused request gets a JSON body naming the code and path, with msg and timestamp
      // fields.
      auto body = core::Json::parse(r->body);
      EXPECT_EQ(body["code"], 421);
      EXPECT_EQ(body["path"], "/ok");
      EXPECT_TRUE(body.contains("msg") && body.contains("timestamp"));
    }
  }
}

// With the open-file limit raised, 1,000 uploads in flight and 5,000 connections that send
// nothing leave room for a real request.
TEST(Server, DescriptorHeadroomForUploadsAndIdleConnections) {
  auto limit = RaiseOpenFileLimit();
  ASSERT_TRUE(limit) << limit.error().Text();
  constexpr int kUploads = 1000, kIdle = 5000;
  // Every connection costs two descriptors in this process, one for the client end and one for the
  // server end: 2 × (1,000 + 5,000) + 500 spare = 12,500.
  if (*limit < 2 * (kUploads + kIdle) + 500) GTEST_SKIP() << "hard open-file limit " << *limit;
  std::atomic<int> reading{0};
  TestServer s({{"/upload",
                 [&](Request& req, ResponseWriter& w) {
                   ++reading;
                   // Each upload sent 5 of its 10 declared bytes, so every handler blocks here
                   // holding a worker thread, and `reading` counts them in.
                   auto body = req.ReadAllBody();
                   if (!body) {
                     w.WriteHeader(400);
                     return;
                   }
                   w.WriteHeader(204);
                 }},
                {"/ok", text("ok")}});
  std::vector<std::unique_ptr<Client>> uploads, idle;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<Client>(s.port));
    ASSERT_TRUE(
        uploads.back()->Send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhalf."));
  }
  ASSERT_TRUE(eventually([&] { return reading.load() == kUploads; }, 60s)) << reading.load();
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Client>(s.port));
  auto r = Do(s.port, "GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // The second 5 bytes complete each 10-byte body, so every blocked read ends and its handler
  // answers 204.
  for (auto& c : uploads) ASSERT_TRUE(c->Send("rest."));
  for (auto& c : uploads) {
    auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 204);
  }
}

TEST(WorkerPool, GrowsOnDemandAndReusesIdleThreads) {
  WorkerPoolOptions o;
  // Two threads survive idleness; any extra thread exits after 100 ms without work.
  o.keep_idle = 2;
  o.idle_expiry = 100ms;
  WorkerPool pool(o);
  std::latch all_running(8);
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      all_running.count_down();
      gate.wait();
    }));
  }
  // Eight blocked tasks need eight threads: none waits for another to finish.
  all_running.wait();
  // Eight tasks blocked on one gate need eight threads, since none finishes before the gate opens.
  EXPECT_EQ(pool.Threads(), 8u);
  go.set_value();
  ASSERT_TRUE(eventually([&] { return pool.Idle() == 8; }));
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
  ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
  // The four quick tasks reuse idle threads instead of adding new ones.
  EXPECT_LE(pool.Threads(), 8u);
  // Past the idle spell, only the kept threads stay.
  ASSERT_TRUE(eventually([&] { return pool.Threads() == 2; }, 5s));
}

// Past the thread cap tasks queue; past the queue they are refused. A system that refuses new
// threads is met the same way: queued behind the threads there are, refused when there are none.
TEST(WorkerPool, CapQueueAndRefusedThreads) {
  struct Case {
    const char* name;
    size_t max_threads;
    int spawnable;  // threads the "system" lets us make
  };
  // Either the cap of 2 or the system's limit of 2 spawns leaves two threads, and max_queue 3
  // holds three more tasks: 2 + 3 = 5 accepted.
  for (const Case& c : {Case{"cap", 2, 100}, Case{"no more threads", 100, 2}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> spawned{0};
    WorkerPoolOptions o;
    o.max_threads = c.max_threads;
    o.max_queue = 3;
    o.spawn = [&](std::function<void()> fn) {
      if (spawned.fetch_add(1) >= c.spawnable) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(fn));
    };
    WorkerPool pool(o);
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::atomic<int> done{0};
    auto blocked = [&] {
      gate.wait();
      ++done;
    };
    // Two run, three wait, the sixth is refused.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit(blocked)) << i;
    EXPECT_FALSE(pool.Submit(blocked));
    EXPECT_EQ(pool.Threads(), 2u);
    EXPECT_EQ(pool.Queued(), 3u);
    go.set_value();
    ASSERT_TRUE(eventually([&] { return done.load() == 5; }));
    // Once the gate opens, the two threads drain the queued tasks; all 5 finish and the queue is
    // empty.
    EXPECT_EQ(pool.Queued(), 0u);
  }
  // With no thread at all, nothing could ever run a queued task.
  WorkerPoolOptions o;
  o.spawn = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  WorkerPool none(o);
  // Every spawn throws, so there are no threads, and Submit refuses the task even though the
  // default queue could hold it.
  EXPECT_FALSE(none.Submit([] {}));
}

}  // namespace
}  // namespace navoq::httpx
