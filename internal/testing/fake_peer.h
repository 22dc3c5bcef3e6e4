// A scripted HTTP/1.1 peer on 127.0.0.1 for the outside services a test cannot reach (model
// providers, web search, a publishing service, cloud storage): the code under test talks to it
// over a real socket, and the test scripts each answer step by step — a plain body, a chunked or
// server-sent-event stream, pauses (timed, or until the test opens a gate), a connection cut in
// the middle or reset — and reads back every request it received. The model-provider fake
// (provider_fake.h) is this peer underneath, with the providers' wire formats on top.
//
//   FakePeer peer;                                         // listens on a free port
//   peer.Enqueue("POST", "/v1/chat/completions",           // first call: rate limited
//                Answer(429).Header("Retry-After", "1").Json(R"({"error":"slow down"})"));
//   peer.Handle("POST", "/v1/chat/completions", [](const PeerRequest& r) {
//     return
//     Answer(200).SSE().Event(R"({"delta":"你"})").Event(R"({"delta":"好"})").Event("[DONE]");
//   });
//   CallModel(peer.URL() + "/v1");                         // code under test
//   ASSERT_TRUE(peer.WaitForRequests(2, 10s));
//   EXPECT_EQ(peer.Requests()[1].headers.Get("Authorization"), "Bearer k");
//
//   Gate gate;                                             // hold an answer mid-stream
//   peer.Enqueue("GET", "/slow", Answer(200).Chunk("part 1").Wait(gate).Chunk("part 2"));
//   ... the client has part 1; cancel it, or gate.Open() to let the rest go ...
//
//   peer.Enqueue("", "/feed", Answer(200).SSE().Event("one").Hold());   // any method
//   peer.HandleUnmatched([](const PeerRequest&) {                        // unknown paths
//     return Answer(404).Json(R"({"error":{"message":"unknown path"}})");
//   });
//   ... the client reads "one" from /feed and gives up ...
//   ASSERT_TRUE(peer.WaitHeldAnswers(0, 10s));
//
// Requests are matched on the method and the path (the target without its query); a route with
// an empty method takes every method of its path. For each request the peer takes, in order: the
// oldest queued answer of its route (Enqueue), else of its path's any-method route, else the
// route's handler (Handle), else the any-method handler, else the catch-all handler
// (HandleUnmatched), else 404 with a text body naming the request. Requests are recorded before
// they are answered, including those that no route answers. Connections are kept alive between
// requests unless the request asks to close or an answer cuts the connection. "Expect:
// 100-continue" is answered with 100 before the body is read. Destroying the peer closes the
// listener and every connection and releases every pause, then joins its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/httpx/request.h"

namespace navoq::testing {

// One request as the peer received it.
struct PeerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it
  httpx::Headers headers;
  std::string body;  // de-chunked
};

// A latch a test opens to let paused answers go on. Opening is final; copies share the latch.
class Gate {
 public:
  Gate();
  void Open();
  bool IsOpen() const;

 private:
  friend class FakePeer;
  struct State;
  std::shared_ptr<State> state_;
};

// What the peer sends for one request: the status, headers and steps, in order.
//  - Body(...) / Json(...): the answer has this body with its Content-Length.
//  - Chunk(...): the answer is chunked; each chunk is written and flushed at its step. Event(...)
//    and Comment(...) are chunks in the server-sent-event form; SSE() sets the event-stream
//    content type and makes the answer chunked even before its first event. Chunk("") writes no
//    chunk (an empty one would end the body): it only sends the status line and headers at that
//    step, so that a pause after it holds back the body but not the head.
//  - Delay(d) and Wait(gate): pause at that step; before the first chunk they hold back the
//    status line and headers (a peer that is slow to answer). Pauses end early when the peer is
//    destroyed.
//  - Call(fn): runs fn on the connection's thread at that step (before the first chunk, as a
//    pause does, ahead of the head); a test blocks in it to hold the answer until something of
//    its own happened (the client read the previous event), or notes how far the answer got.
//    Destroying the peer does not end it: fn must return by itself.
//  - Hold(): the answer stops at that step and stays open until the client goes away (or the
//    peer is destroyed); whatever the client sends meanwhile is read and dropped. Then the
//    connection is closed. A service that keeps a stream open while its caller gives up.
//  - Cut(): close the connection at that step (an answer cut short; as the only step, a
//    connection closed without any answer). Reset() does the same with a TCP reset.
//  - CutBody(n): a plain answer whose Content-Length announces the whole body, of which only the
//    first n bytes are sent before the connection is closed.
// A plain answer ends after its body; a chunked one ends with the last chunk unless cut or held.
class Answer {
 public:
  explicit Answer(int status = 200) : status_(status) {}

  Answer& Header(std::string name, std::string value);
  Answer& Body(std::string body);
  // Body with "Content-Type: application/json".
  Answer& Json(std::string json);
  Answer& Chunk(std::string data);
  // "text/event-stream; charset=utf-8", "Cache-Control: no-cache", chunked.
  Answer& SSE();
  // One event: "event: <name>\n" when a name is given, one "data: " line per line of `data`,
  // then a blank line.
  Answer& Event(std::string_view data, std::string_view name = {});
  // ": <text>\n\n", as keep-alive comments are sent.
  Answer& Comment(std::string_view text);
  Answer& Delay(std::chrono::milliseconds d);
  Answer& Wait(const Gate& gate);
  Answer& Call(std::function<void()> fn);
  Answer& Hold();
  Answer& Cut();
  Answer& Reset();
  Answer& CutBody(size_t sent_bytes);

 private:
  friend class FakePeer;
  struct Step {
    enum class Kind { kChunk, kDelay, kWait, kCall, kHold, kCut, kReset } kind;
    std::string data;
    std::chrono::milliseconds delay{0};
    Gate gate;
    std::function<void()> call{};
  };
  int status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool has_body_ = false;
  bool chunked_ = false;
  std::optional<size_t> cut_body_at_;
  std::vector<Step> steps_;
};

class FakePeer {
 public:
  using Handler = std::function<Answer(const PeerRequest&)>;

  // Listens on 127.0.0.1 with a free port; a failure to listen is a test failure (Port() is then
  // 0).
  FakePeer();
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // The answer to every request of the route that finds no queued answer. Replaces an earlier
  // handler of the route. Runs on the connection's thread; several may run at once.
  void Handle(std::string method, std::string path, Handler handler);
  // One answer to the next request of the route that has none queued before it.
  void Enqueue(std::string method, std::string path, Answer answer);
  // The answer to every request that no route answers, instead of the 404 with a text body (a
  // service with an error body of its own for unknown paths). Replaces an earlier one; runs on
  // the connection's thread.
  void HandleUnmatched(Handler handler);

  // Every request received so far, in arrival order.
  std::vector<PeerRequest> Requests() const;
  // Waits until at least `n` requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far, and those still open.
  int64_t Connections() const;
  int64_t OpenConnections() const;
  // Waits until no connection is open; false on time-out.
  bool WaitNoOpenConnections(std::chrono::milliseconds timeout) const;
  // Waits until `n` answers are stopped at a Hold() with their client still there; with 0,
  // until every held answer saw its client go away. False on time-out.
  bool WaitHeldAnswers(int64_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Conn;
  void acceptLoop();
  void serve(const std::shared_ptr<Conn>& conn);
  Answer answerFor(const PeerRequest& req);
  // False when the connection must end (cut, reset or a failed write).
  bool send(const std::shared_ptr<Conn>& conn, const Answer& answer, bool head_request);
  // Pauses until `d` passed or the peer stops; false when it stopped.
  bool pause(std::chrono::milliseconds d);
  bool waitGate(const Gate& gate);
  // Reads and drops what the client sends until it goes away or the peer stops.
  void hold(const std::shared_ptr<Conn>& conn);
  bool stopping() const;

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> queued_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  Handler unmatched_;
  std::vector<PeerRequest> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  int64_t accepted_ = 0;
  int64_t open_ = 0;
  int64_t held_ = 0;

  // Gates that answers wait on, so that destruction can release them.
  std::mutex gates_mu_;
  std::set<std::shared_ptr<Gate::State>> waited_gates_;
};

}  // namespace navoq::testing
