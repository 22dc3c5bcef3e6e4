#include "internal/testing/fake_peer.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/http_client.h"

namespace navoq::testing {
namespace {

using namespace std::chrono_literals;

// libcurl as a client written by others: what it reads is what a real client reads.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string content_type;
};

CurlResult curlGet(const std::string& url) {
  CurlResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* s) -> size_t {
        static_cast<std::string*>(s)->append(p, size * n);
        return size * n;
      });
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  if (type != nullptr) r.content_type = type;
  curl_easy_cleanup(c);
  return r;
}

TEST(FakePeer, QueuedAnswersThenTheHandlerThen404) {
  FakePeer peer;
  peer.Enqueue("POST", "/v1/chat", Answer(429).Header("Retry-After", "1").Json(R"({"e":1})"));
  peer.Handle("POST", "/v1/chat",
              [](const PeerRequest& r) { return Answer(200).Json(R"({"echo":)" + r.body + "}"); });

  auto first =
      Do(peer.Port(),
         {"POST", "/v1/chat?stream=false", R"({"n":1})", {{"Authorization", "Bearer k"}}, nullptr});
  EXPECT_EQ(first.status, 429);
  EXPECT_EQ(first.headers.Get("Retry-After"), "1");
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(first.body, R"({"e":1})");
  for (int i = 0; i < 2; ++i) {
    auto next = Do(peer.Port(), {"POST", "/v1/chat", R"({"n":2})", {}, nullptr});
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, R"({"echo":{"n":2}})");
  }
  auto other = Do(peer.Port(), {"GET", "/v1/chat", "", {}, nullptr});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "fake peer: no answer for GET /v1/chat");

  ASSERT_TRUE(peer.WaitForRequests(4, 10s));
  const auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat?stream=false");
  EXPECT_EQ(reqs[0].path, "/v1/chat");
  EXPECT_EQ(reqs[0].query, "stream=false");
  EXPECT_EQ(reqs[0].headers.Get("authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].body, R"({"n":1})");
  EXPECT_EQ(reqs[3].method, "GET");
}

// A route with an empty method answers every method of its path, after that method's own route;
// what no route answers goes to the catch-all, query and all.
TEST(FakePeer, AnyMethodRoutesAndTheCatchAll) {
  FakePeer peer;
  peer.Enqueue("", "/v1/x", Answer(200).Body("any, queued"));
  peer.Enqueue("GET", "/v1/x", Answer(200).Body("get, queued"));
  peer.Handle("", "/v1/x",
              [](const PeerRequest& r) { return Answer(200).Body("any " + r.method); });
  peer.Handle("PUT", "/v1/x", [](const PeerRequest&) { return Answer(200).Body("put"); });
  peer.HandleUnmatched([](const PeerRequest& r) {
    return Answer(404).Json(R"({"unknown":")" + r.method + " " + r.target + R"("})");
  });

  struct Case {
    std::string method, target, body;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/v1/x", "any, queued", 200},
           {"GET", "/v1/x", "get, queued", 200},
           {"GET", "/v1/x?q=1", "any GET", 200},
           {"PUT", "/v1/x", "put", 200},
           {"DELETE", "/v1/x", "any DELETE", 200},
           {"POST", "/v1/y?a=b", R"({"unknown":"POST /v1/y?a=b"})", 404},
       }) {
    auto res = Do(peer.Port(), {c.method, c.target, "", {}, nullptr});
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  ASSERT_TRUE(peer.WaitForRequests(6, 10s));
  EXPECT_EQ(peer.Requests().back().target, "/v1/y?a=b");
}

// Several requests on one connection, one of them with a chunked body and one asking first
// whether to send its body.
TEST(FakePeer, KeepAliveChunkedBodiesAndContinue) {
  FakePeer peer;
  peer.Handle("PUT", "/obj", [](const PeerRequest& r) { return Answer(201).Body(r.body); });
  HttpClient c(peer.Port());
  ASSERT_TRUE(c.SendRequest("PUT", "/obj", "plain"));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, "plain");

  ASSERT_TRUE(
      c.Send("PUT /obj HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto b = c.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "abcde");

  ASSERT_TRUE(
      c.Send("PUT /obj HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("late"));
  auto d = c.Read();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "late");

  peer.Enqueue("HEAD", "/obj", Answer(200).Body("0123456789"));
  ASSERT_TRUE(c.SendRequest("HEAD", "/obj"));
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Length"), "10");
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(peer.Connections(), 1);
}

TEST(FakePeer, ServerSentEventsReadByLibcurl) {
  FakePeer peer;
  peer.Enqueue("GET", "/events",
               Answer(200)
                   .SSE()
                   .Comment("ping")
                   .Event(R"({"delta":"你"})")
                   .Event("line 1\nline 2", "message_delta")
                   .Event("[DONE]"));
  CurlResult r = curlGet(peer.URL() + "/events");
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/event-stream; charset=utf-8");
  EXPECT_EQ(r.body,
            ": ping\n\n"
            "data: {\"delta\":\"你\"}\n\n"
            "event: message_delta\ndata: line 1\ndata: line 2\n\n"
            "data: [DONE]\n\n");
}

// A gate holds the stream between two chunks until the test opens it; a gate before the first
// chunk holds back the answer itself.
TEST(FakePeer, GatesPauseAnswers) {
  FakePeer peer;
  Gate mid, before;
  peer.Enqueue("GET", "/stream", Answer(200).Chunk("part 1").Wait(mid).Chunk("part 2"));
  peer.Enqueue("GET", "/late", Answer(200).Wait(before).Body("finally"));

  HttpClient c(peer.Port());
  ASSERT_TRUE(c.SendRequest("GET", "/stream"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(c.ReadChunk(), "part 1");
  mid.Open();
  EXPECT_EQ(c.ReadChunk(), "part 2");
  EXPECT_EQ(c.ReadChunk(), "");

  HttpClient late(peer.Port());
  ASSERT_TRUE(late.SendRequest("GET", "/late"));
  ASSERT_TRUE(peer.WaitForRequests(2, 10s));
  before.Open();
  auto res = late.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "finally");
}

// Calls run on the connection's thread at their step: here after the head went out (Chunk("")
// sends it without a chunk) and between two events, each until the test lets it go on.
TEST(FakePeer, CallsRunAtTheirStep) {
  FakePeer peer;
  std::mutex mu;
  std::condition_variable cv;
  int allowed = 0;
  std::vector<int> ran;
  auto step = [&](int i) {
    return [&, i] {
      std::unique_lock lock(mu);
      ran.push_back(i);
      cv.wait(lock, [&] { return allowed >= i; });
    };
  };
  auto allow = [&](int i) {
    {
      std::lock_guard lock(mu);
      allowed = i;
    }
    cv.notify_all();
  };
  // Lets every call return before the peer joins its threads, should an assertion end the test.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{[&] { allow(1 << 20); }};
  peer.Enqueue("GET", "/paced",
               Answer(200).SSE().Chunk("").Call(step(1)).Event("a").Call(step(2)).Event("b"));

  HttpClient c(peer.Port());
  ASSERT_TRUE(c.SendRequest("GET", "/paced"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream; charset=utf-8");
  allow(1);
  EXPECT_EQ(c.ReadChunk(), "data: a\n\n");
  allow(2);
  EXPECT_EQ(c.ReadChunk(), "data: b\n\n");
  EXPECT_EQ(c.ReadChunk(), "");
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A held answer stays open after its events, dropping what the client sends, until the client
// goes away; then the wait for held answers ends and the connection closes.
TEST(FakePeer, HeldAnswersLastUntilTheClientLeaves) {
  FakePeer peer;
  peer.Enqueue("GET", "/feed", Answer(200).SSE().Event("one").Hold().Event("never"));
  peer.Handle("GET", "/fine", [](const PeerRequest&) { return Answer(200).Body("fine"); });
  HttpClient c(peer.Port());
  ASSERT_TRUE(c.SendRequest("GET", "/feed"));
  ASSERT_TRUE(c.ReadHead());
  EXPECT_EQ(c.ReadChunk(), "data: one\n\n");
  ASSERT_TRUE(peer.WaitHeldAnswers(1, 10s));
  ASSERT_TRUE(c.SendRequest("GET", "/fine"));
  EXPECT_EQ(Do(peer.Port(), {"GET", "/fine", "", {}, nullptr}).body, "fine");
  c.Close();
  EXPECT_TRUE(peer.WaitHeldAnswers(0, 10s));
  EXPECT_TRUE(peer.WaitNoOpenConnections(10s));
  const auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // the request sent on the held connection was dropped
  EXPECT_EQ(reqs[0].path, "/feed");
  EXPECT_EQ(reqs[1].path, "/fine");
}

TEST(FakePeer, DelayHoldsTheAnswerBack) {
  FakePeer peer;
  peer.Enqueue("GET", "/slow", Answer(200).Delay(300ms).Body("ok"));
  const auto start = std::chrono::steady_clock::now();
  auto res = Do(peer.Port(), {"GET", "/slow", "", {}, nullptr});
  EXPECT_EQ(res.body, "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// Cut connections: without an answer, in the middle of a stream, in the middle of a sized body,
// and by a reset; the next connection is served as usual.
TEST(FakePeer, CutConnections) {
  FakePeer peer;
  peer.Enqueue("GET", "/none", Answer(200).Cut());
  peer.Enqueue("GET", "/stream", Answer(200).SSE().Event("one").Cut().Event("never"));
  peer.Enqueue("GET", "/body", Answer(200).Body("0123456789").CutBody(4));
  peer.Enqueue("GET", "/reset", Answer(200).Chunk("x").Reset());
  peer.Handle("GET", "/fine", [](const PeerRequest&) { return Answer(200).Body("fine"); });

  {
    HttpClient c(peer.Port());
    ASSERT_TRUE(c.SendRequest("GET", "/none"));
    EXPECT_FALSE(c.Read());
  }
  {
    HttpClient c(peer.Port());
    ASSERT_TRUE(c.SendRequest("GET", "/stream"));
    ASSERT_TRUE(c.ReadHead());
    EXPECT_EQ(c.ReadChunk(), "data: one\n\n");
    EXPECT_FALSE(c.ReadChunk());
  }
  {
    HttpClient c(peer.Port());
    ASSERT_TRUE(c.SendRequest("GET", "/body"));
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers.Get("Content-Length"), "10");
    EXPECT_EQ(c.ReadToEnd(), "0123");
  }
  CurlResult reset = curlGet(peer.URL() + "/reset");
  EXPECT_NE(reset.code, CURLE_OK);
  EXPECT_EQ(Do(peer.Port(), {"GET", "/fine", "", {}, nullptr}).body, "fine");
  EXPECT_TRUE(peer.WaitNoOpenConnections(10s));
  EXPECT_EQ(peer.Connections(), 5);
}

// Destroying the peer ends answers that wait on a gate nobody opens, answers held for a client
// that stays, and connections that are idle, and the client sees its connection end.
TEST(FakePeer, DestructionReleasesPausedAnswers) {
  auto peer = std::make_unique<FakePeer>();
  Gate never;
  peer->Enqueue("GET", "/hang", Answer(200).Chunk("a").Wait(never).Chunk("b"));
  peer->Enqueue("GET", "/held", Answer(200).Chunk("a").Hold());
  HttpClient hanging(peer->Port());
  ASSERT_TRUE(hanging.SendRequest("GET", "/hang"));
  ASSERT_TRUE(hanging.ReadHead());
  EXPECT_EQ(hanging.ReadChunk(), "a");
  HttpClient held(peer->Port());
  ASSERT_TRUE(held.SendRequest("GET", "/held"));
  ASSERT_TRUE(held.ReadHead());
  EXPECT_EQ(held.ReadChunk(), "a");
  ASSERT_TRUE(peer->WaitHeldAnswers(1, 10s));
  HttpClient idle(peer->Port());
  peer.reset();
  EXPECT_FALSE(hanging.ReadChunk());
  EXPECT_FALSE(held.ReadChunk());
  EXPECT_TRUE(idle.ServerClosed());
}

}  // namespace
}  // namespace navoq::testing
