#include "internal/httpx/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <thread>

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
  explicit TestServer(std::map<std::string, Handler> routes, ServerOptions opts = {}) {
    handlers = std::move(routes);
    auto srv = Server::Listen(
        "127.0.0.1", "0",
        [this](Request& req, ResponseWriter& w) {
          auto it = handlers.find(req.Path());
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
    port = server->Port();
  }
  std::map<std::string, Handler> handlers;
  std::unique_ptr<Server> server;
  int port = 0;
};

// Waits (bounded) for a condition set by another thread.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

Handler text(std::string body) {
  return [body](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(body);
  };
}

TEST(Server, ListenAddressesAndErrors) {
  TestServer s({{"/", text("ok")}});
  EXPECT_EQ(s.server->Address(), fmt::format("127.0.0.1:{}", s.port));
  auto again = Server::Listen("127.0.0.1", std::to_string(s.port), text("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("监听 127.0.0.1:{} 失败", s.port));
  EXPECT_NE(core::ToLowerASCII(again.error().Text()).find("address already in use"),
            std::string::npos)
      << again.error().Text();

  auto v6 = Server::Listen("::1", "0", text("x"));
  if (v6) {
    EXPECT_EQ((*v6)->Address(), fmt::format("[::1]:{}", (*v6)->Port()));
  }
  auto bad = Server::Listen("127.0.0.1", "notaport", text("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "监听 127.0.0.1:notaport 失败");
}

TEST(Server, AnswerFraming) {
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
  EXPECT_EQ(r->headers.Get("Content-Length"), "5");
  EXPECT_FALSE(r->headers.Get("Date").empty());

  r = Do(s.port, "GET", "/empty");
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->headers.Has("Content-Length"));

  r = Do(s.port, "GET", "/nothing");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Length"), "0");

  r = Do(s.port, "GET", "/stream");
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "{\"a\":1}\n{\"a\":2}\n");

  r = Do(s.port, "GET", "/fixed");
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, "abcdef");

  // A body shorter than its declared length must not leave a reusable connection.
  {
    Client c(s.port);
    c.SendRequest("GET", "/short");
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
  c.Send("GET /stream HTTP/1.0\r\n\r\n");
  auto old = c.Read();
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->chunked);
  EXPECT_EQ(old->body, "{\"a\":1}\n{\"a\":2}\n");
}

TEST(Server, KeepAlivePipeliningAndBadRequests) {
  TestServer s({{"/a", text("A")}, {"/b", text("B")}});
  Client c(s.port);
  c.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r1 = c.Read();
  auto r2 = c.Read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "A");
  EXPECT_EQ(r2->body, "B");
  c.Send("GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.ServerClosed());

  Client bad(s.port);
  bad.Send("NOT HTTP AT ALL\r\n\r\n");
  auto r = bad.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  Client esc(s.port);
  esc.Send("GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n");
  r = esc.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  Client huge(s.port);
  huge.Send("GET /a HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
  r = huge.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST(Server, ConcurrentEventStreamsDoNotStarvePlainRequests) {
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
         first_sent.count_down();
         released.wait();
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
    EXPECT_EQ(c->ReadChunk(), "");
  }
}

TEST(Server, ClientDisconnectCancelsTheContext) {
  std::atomic<bool> started{false}, cancelled{false};
  TestServer s({{"/wait", [&](Request& req, ResponseWriter& w) {
                   started = true;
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
  s.handlers["/wait-body"] = [&](Request& req, ResponseWriter&) {
    auto body = req.ReadAllBody();
    started = body.has_value() && *body == "payload";
    cancelled = req.Context().WaitFor(20s);
  };
  {
    Client c(s.port);
    c.SendRequest("POST", "/wait-body", "payload");
    ASSERT_TRUE(eventually([&] { return started.load(); }));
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
  auto result = std::async(std::launch::async, [&, c = ctx] { return s.server->Shutdown(c); });
  EXPECT_TRUE(idle.ServerClosed());
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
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
                   cancelled = req.Context().WaitFor(30s);
                 }}});
  Client c(s.port);
  c.SendRequest("GET", "/hang");
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  auto st = s.server->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), core::kErrDeadlineExceeded)) << st.error().Text();
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));
  // The stream was cut: it never sees its last chunk.
  EXPECT_EQ(c.ReadChunk(), "partial");
  EXPECT_FALSE(c.ReadChunk());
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
    EXPECT_TRUE(c.ServerClosed());
  }
  // An idle keep-alive connection is closed.
  {
    Client c(s.port);
    c.SendRequest("POST", "/upload", "x");
    ASSERT_TRUE(c.Read());
    EXPECT_TRUE(c.ServerClosed());
  }
  auto slowUpload = [&](const std::string& target) {
    Client c(s.port);
    c.Send("POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n");
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(400ms);
      c.Send("x");
    }
    return c.Read();
  };
  auto cut = slowUpload("/upload");
  EXPECT_TRUE(!cut || cut->status == 400);
  auto lifted = slowUpload("/upload?lift=1");
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->status, 200);
  EXPECT_EQ(lifted->body, "4");
}

TEST(WorkerPool, GrowsOnDemandAndReusesIdleThreads) {
  WorkerPool pool(2, 100ms);
  std::latch all_running(8);
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  for (int i = 0; i < 8; ++i) {
    pool.Submit([&] {
      all_running.count_down();
      gate.wait();
    });
  }
  // Eight blocked tasks need eight threads: none waits for another to finish.
  all_running.wait();
  EXPECT_EQ(pool.Threads(), 8u);
  go.set_value();
  ASSERT_TRUE(eventually([&] { return pool.Idle() == 8; }));
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) pool.Submit([&] { ++done; });
  ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
  EXPECT_LE(pool.Threads(), 8u);
  // Past the idle spell, only the kept threads stay.
  ASSERT_TRUE(eventually([&] { return pool.Threads() == 2; }, 5s));
}

}  // namespace
}  // namespace navoq::httpx
