/*
 * Runs a loopback HTTP/1.1 server whose replies are scripted as Answer values. The constructor
 * binds a kernel-chosen port and starts an accept thread. Each accepted connection gets its own
 * thread running serve, which parses requests, records each one, picks an Answer through answerFor
 * and plays it with send. Routes, recorded requests, counters and stopping_ are all guarded by
 * mu_, and cv_ is notified on every change so the Wait* methods can re-check their conditions. The
 * destructor sets stopping_, wakes every pause and gate, shuts down the listener and each socket,
 * then joins all threads.
 */
#include "internal/testing/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "internal/testing/socket_reader.h"

namespace navoq::testing {

// Shared by every copy of a Gate; nothing in this code sets open back to false.
struct Gate::State {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

Gate::Gate() : state_(std::make_shared<State>()) {}

void Gate::Open() {
  {
    std::lock_guard lock(state_->mu);
    state_->open = true;
  }
  // Notifying after the unlock is enough, because waiters in waitGate re-check open under mu.
  state_->cv.notify_all();
}

bool Gate::IsOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

// Headers are kept in order and duplicates are allowed; send appends its own Content-Length or
// Transfer-Encoding line after these.
Answer& Answer::Header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Answer& Answer::Body(std::string body) {
  body_ = std::move(body);
  has_body_ = true;
  return *this;
}

Answer& Answer::Json(std::string json) {
  Header("Content-Type", "application/json");
  return Body(std::move(json));
}

// Once an answer is chunked, send never writes body_, even when Body was also called.
Answer& Answer::Chunk(std::string data) {
  chunked_ = true;
  steps_.push_back({Step::Kind::kChunk, std::move(data), {}, {}});
  return *this;
}

Answer& Answer::SSE() {
  chunked_ = true;
  Header("Content-Type", "text/event-stream; charset=utf-8");
  return Header("Cache-Control", "no-cache");
}

Answer& Answer::Event(std::string_view data, std::string_view name) {
  std::string frame;
  if (!name.empty()) frame += fmt::format("event: {}\n", name);
  for (const std::string& line : core::Split(data, "\n")) frame += "data: " + line + "\n";
  frame += "\n";
  return Chunk(std::move(frame));
}

Answer& Answer::Comment(std::string_view text) { return Chunk(fmt::format(": {}\n\n", text)); }

Answer& Answer::Delay(std::chrono::milliseconds d) {
  steps_.push_back({Step::Kind::kDelay, {}, d, {}});
  return *this;
}

Answer& Answer::Wait(const Gate& gate) {
  steps_.push_back({Step::Kind::kWait, {}, {}, gate});
  return *this;
}

Answer& Answer::Call(std::function<void()> fn) {
  steps_.push_back({Step::Kind::kCall, {}, {}, {}, std::move(fn)});
  return *this;
}

Answer& Answer::Hold() {
  steps_.push_back({Step::Kind::kHold, {}, {}, {}, {}});
  return *this;
}

Answer& Answer::Cut() {
  steps_.push_back({Step::Kind::kCut, {}, {}, {}});
  return *this;
}

Answer& Answer::Reset() {
  steps_.push_back({Step::Kind::kReset, {}, {}, {}});
  return *this;
}

// Only read by send for a plain answer that has a body and is not answering HEAD.
Answer& Answer::CutBody(size_t sent_bytes) {
  cut_body_at_ = sent_bytes;
  return *this;
}

// Shared between conns_ and the thread serving it, so the destructor can still reach a socket that
// its thread is blocked on.
struct FakePeer::Conn {
  int fd = -1;
  detail::SocketReader in;
  // The socket is closed by its own thread; `closed` keeps the destructor from shutting down a
  // descriptor number that has been reused since.
  std::mutex mu;
  bool closed = false;
};

namespace {

// Codes not listed get the phrase "Status", so 418 goes out as "HTTP/1.1 418 Status".
std::string_view reasonOf(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Loops over partial writes and retries EINTR; a zero-byte send counts as failure. MSG_NOSIGNAL
// turns a write to a departed client into an error return instead of SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The address is zero-initialised, so port 0 asks the kernel for a free port, and getsockname
// reads it back. On failure port_ stays 0 and no acceptor starts, which the destructor's joinable
// check allows for.
FakePeer::FakePeer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "fake peer cannot listen on 127.0.0.1: " << std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The snapshot is taken in the same critical section that sets stopping_. Because acceptLoop
// checks stopping_ under mu_ before adding a connection, no connection can appear that the
// snapshot misses.
FakePeer::~FakePeer() {
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    conns = conns_;
  }
  cv_.notify_all();
  {
    // Each gate's cv is notified while holding its mutex, so a waiter between its predicate check
    // and its wait cannot miss the wake-up; its predicate then sees stopping_.
    std::lock_guard lock(gates_mu_);
    for (const auto& gate : waited_gates_) {
      std::lock_guard gate_lock(gate->mu);
      gate->cv.notify_all();
    }
  }
  // Shutting down the listener makes accept4 fail, so acceptLoop returns. The join comes before
  // close, so the descriptor cannot be reused while accept is still running on it.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // Wakes every connection thread blocked in a read or a write; each closes its own socket.
  for (const auto& c : conns) {
    std::lock_guard lock(c->mu);
    if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
  }
  {
    std::lock_guard lock(mu_);
    // Swapped only after the acceptor has joined, so threads_ no longer grows.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::string FakePeer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

// An empty method is stored as is; answerFor looks up {"", path} as the any-method route.
void FakePeer::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

// Each route's queue is first-in, first-out, and each answer is used once.
void FakePeer::Enqueue(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(mu_);
  queued_[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void FakePeer::HandleUnmatched(Handler handler) {
  std::lock_guard lock(mu_);
  unmatched_ = std::move(handler);
}

std::vector<PeerRequest> FakePeer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakePeer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns the predicate's final value, so a time-out gives false.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

int64_t FakePeer::Connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int64_t FakePeer::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool FakePeer::WaitNoOpenConnections(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return open_ == 0; });
}

bool FakePeer::WaitHeldAnswers(int64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Equality, not at-least: waiting for 0 needs every held answer to have ended.
  return cv_.wait_for(lock, timeout, [&] { return held_ == n; });
}

void FakePeer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other error, including the one caused by the destructor's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->in.Reset(fd);
    std::lock_guard lock(mu_);
    // A connection that arrives during destruction is closed unserved and is not counted.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    ++open_;
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void FakePeer::serve(const std::shared_ptr<Conn>& conn) {
  const int fd = conn->fd;
  detail::SocketReader& in = conn->in;
  for (;;) {
    // A read failure, meaning the client left or the socket was shut down, ends the connection.
    auto line = in.Line();
    if (!line) break;
    if (line->empty()) continue;  // stray blank line between requests
    PeerRequest req;
    // "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1", path "/a", query "b=1". A line
    // without two spaces ends the connection.
    const size_t sp1 = line->find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line->find(' ', sp1 + 1);
    if (sp2 == std::string::npos) break;
    req.method = line->substr(0, sp1);
    req.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    bool bad = false;
    for (;;) {
      auto h = in.Line();
      if (!h) {
        bad = true;
        break;
      }
      if (h->empty()) break;
      const size_t colon = h->find(':');
      if (colon == std::string::npos) {
        bad = true;
        break;
      }
      req.headers.Add(h->substr(0, colon), core::TrimSpace(std::string_view(*h).substr(colon + 1)));
    }
    if (bad) break;
    // Sent before any body byte is read, since such a client waits for it before sending the body.
    if (httpx::EqualFold(req.headers.Get("Expect"), "100-continue") &&
        !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      break;
    }
    if (httpx::EqualFold(req.headers.Get("Transfer-Encoding"), "chunked")) {
      for (;;) {
        auto size_line = in.Line();
        if (!size_line) {
          bad = true;
          break;
        }
        size_t n = 0;
        try {
          // The size is parsed as hex; stoul stops at the first non-hex character, so "3;ext"
          // reads as 3.
          n = std::stoul(*size_line, nullptr, 16);
        } catch (const std::exception&) {
          bad = true;
          break;
        }
        if (n == 0) {
          // Trailer lines are read up to the blank line and dropped.
          while (auto trailer = in.Line()) {
            if (trailer->empty()) break;
          }
          break;
        }
        auto data = in.Take(n);
        // Consumes the line ending that follows the chunk data; its content is not checked.
        auto crlf = data ? in.Line() : std::nullopt;
        if (!crlf) {
          bad = true;
          break;
        }
        req.body += *data;
      }
    } else if (auto cl = req.headers.Find("Content-Length")) {
      auto data = in.Take(std::stoul(std::string(*cl)));
      if (!data) bad = true;
      if (data) req.body = std::move(*data);
    }
    if (bad) break;
    const bool close_after = httpx::EqualFold(req.headers.Get("Connection"), "close");
    const bool head = req.method == "HEAD";
    {
      std::lock_guard lock(mu_);
      // Recorded before answering, so even a request whose answer stalls or cuts shows up in
      // Requests.
      requests_.push_back(req);
    }
    cv_.notify_all();
    Answer answer = answerFor(req);
    if (!send(conn, answer, head) || close_after) break;
  }
  {
    std::lock_guard lock(conn->mu);
    ::close(fd);
    conn->closed = true;
  }
  {
    std::lock_guard lock(mu_);
    // Decremented only after the socket is closed, so WaitNoOpenConnections ends with the sockets
    // really closed.
    --open_;
  }
  cv_.notify_all();
}

Answer FakePeer::answerFor(const PeerRequest& req) {
  Handler handler;
  {
    // A queued answer is moved out under the lock, so two connections can never take the same one.
    std::lock_guard lock(mu_);
    const std::pair<std::string, std::string> routes[] = {{req.method, req.path}, {"", req.path}};
    for (const auto& route : routes) {
      if (auto it = queued_.find(route); it != queued_.end() && !it->second.empty()) {
        Answer a = std::move(it->second.front());
        it->second.pop_front();
        return a;
      }
    }
    for (const auto& route : routes) {
      if (auto it = handlers_.find(route); it != handlers_.end()) {
        handler = it->second;
        break;
      }
    }
    if (!handler) handler = unmatched_;
  }
  // The handler is copied out and runs without mu_ held, so several can run at once and a handler
  // may call this peer's methods.
  if (handler) return handler(req);
  return Answer(404)
      .Header("Content-Type", "text/plain; charset=utf-8")
      .Body(fmt::format("fake peer: no answer for {} {}", req.method, req.path));
}

bool FakePeer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Returns false only when stopping_ ended the wait early; a full pause returns true.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

bool FakePeer::waitGate(const Gate& gate) {
  {
    std::lock_guard lock(gates_mu_);
    // Registered before waiting, so the destructor can notify this gate's cv.
    waited_gates_.insert(gate.state_);
  }
  bool open;
  {
    std::unique_lock lock(gate.state_->mu);
    gate.state_->cv.wait(lock, [&] { return gate.state_->open || stopping(); });
    open = gate.state_->open;
  }
  // False on shutdown even if the gate was opened meanwhile, so the answer stops.
  return open && !stopping();
}

void FakePeer::hold(const std::shared_ptr<Conn>& conn) {
  {
    std::lock_guard lock(mu_);
    // Counted while the client is still connected; notify so WaitHeldAnswers can re-check.
    ++held_;
  }
  cv_.notify_all();
  // The destructor shuts the socket down, which ends the read as the client's leaving does.
  (void)conn->in.Rest();
  {
    std::lock_guard lock(mu_);
    --held_;
  }
  cv_.notify_all();
}

bool FakePeer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

// The head is sent lazily, by the first Chunk step or after all steps, so Delay, Wait and Call
// before it hold back the status line too.
bool FakePeer::send(const std::shared_ptr<Conn>& conn, const Answer& answer, bool head_request) {
  const int fd = conn->fd;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status_, reasonOf(answer.status_));
  for (const auto& [k, v] : answer.headers_) head += k + ": " + v + "\r\n";
  // 1xx, 204 and 304 answers get no Content-Length and no body.
  const bool bodiless = answer.status_ == 204 || answer.status_ == 304 ||
                        (answer.status_ >= 100 && answer.status_ < 200);
  if (answer.chunked_) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!bodiless) {
    head += fmt::format("Content-Length: {}\r\n", answer.body_.size());
  }
  head += "\r\n";

  bool head_sent = false;
  auto sendHead = [&] {
    if (head_sent) return true;
    head_sent = true;
    return sendAll(fd, head);
  };
  for (const Answer::Step& step : answer.steps_) {
    switch (step.kind) {
      case Answer::Step::Kind::kChunk:
        if (!sendHead()) return false;
        // For HEAD, or for Chunk(""), only the head goes out.
        if (head_request || step.data.empty()) break;
        // "part 1" is framed as "6\r\npart 1\r\n".
        if (!sendAll(fd, fmt::format("{:x}\r\n{}\r\n", step.data.size(), step.data))) {
          return false;
        }
        break;
      case Answer::Step::Kind::kDelay:
        if (!pause(step.delay)) return false;
        break;
      case Answer::Step::Kind::kWait:
        if (!waitGate(step.gate)) return false;
        break;
      case Answer::Step::Kind::kCall:
        step.call();
        break;
      case Answer::Step::Kind::kHold:
        hold(conn);
        // Returning false makes serve close the socket once the client has gone.
        return false;
      case Answer::Step::Kind::kCut:
        ::shutdown(fd, SHUT_WR);
        return false;
      case Answer::Step::Kind::kReset: {
        // A zero linger time makes serve's close send RST instead of FIN.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return false;
      }
    }
  }
  if (!sendHead()) return false;
  if (head_request || bodiless) return true;
  // The zero-size chunk ends the body, and the connection stays open for the next request.
  if (answer.chunked_) return sendAll(fd, "0\r\n\r\n");
  // Body "0123456789" with CutBody(4) announces Content-Length 10, sends "0123", then half-closes.
  // substr clamps n to the body's length.
  if (answer.cut_body_at_) {
    (void)sendAll(fd, std::string_view(answer.body_).substr(0, *answer.cut_body_at_));
    ::shutdown(fd, SHUT_WR);
    return false;
  }
  return sendAll(fd, answer.body_);
}

}  // namespace navoq::testing
