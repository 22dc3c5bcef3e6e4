// The only translation unit that includes Beast/Asio.
#include "internal/httpx/server.h"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/serve_file.h"
#include "internal/httpx/worker_pool.h"

namespace navoq::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

core::Result<uint64_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return core::Fail(
        core::Wrap("提高打开文件数上限失败", core::Errorf("getrlimit: {}", std::strerror(errno))));
  }
  if (rl.rlim_cur == rl.rlim_max) return static_cast<uint64_t>(rl.rlim_cur);
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return core::Fail(
        core::Wrap("提高打开文件数上限失败", core::Errorf("setrlimit: {}", std::strerror(errno))));
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

namespace {

class Conn;
class ConnWriter;

const std::string& dateHeader() {
  thread_local std::time_t sec = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != sec) {
    sec = now;
    text = FormatHTTPDate(now);
  }
  return text;
}

std::string_view reasonPhrase(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  if (r.empty() || r == "<unknown-status>") return "Status";
  return {r.data(), r.size()};
}

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string guessTextType(std::string_view body) {
  std::string_view sample = body.substr(0, 512);
  std::string_view t = core::TrimSpace(sample);
  if (!t.empty() && t.front() == '<') return "text/html; charset=utf-8";
  for (unsigned char c : sample) {
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') || c == 0x7f) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Framing faults found while parsing the header, answered 400 like any malformed request.
enum class Framing { kOk, kBadTransferEncoding, kBadHost };

// Parses one request straight into our own request fields. Beast's own message type is not used:
// its field storage throws (and nothing could catch it on a connection's thread) on a name or
// value of 64 KiB, while the header limit is ours to set. The body goes to the buffer the caller
// gives (as Beast's buffer_body does), so a handler reads it in its own pieces.
class RequestParser final : public http::basic_parser<true> {
 public:
  Request::Init init;
  Framing framing = Framing::kOk;
  int host_fields = 0;
  // Where body bytes go; a full buffer stops the parser with need_buffer.
  char* out = nullptr;
  size_t out_size = 0;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    init.method.assign(method.data(), method.size());
    init.target.assign(target.data(), target.size());
    init.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     error_code&) override {
    // Trailer fields of a chunked body are read and dropped.
    if (is_header_done()) return;
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    if (f == http::field::host) ++host_fields;
    if (f == http::field::transfer_encoding) {
      // Only "chunked" alone frames a request body we can read; anything else ("chunked,
      // identity", "gzip, chunked", a second field) leaves the message length unknowable.
      if (te_seen_ || !EqualFold(core::TrimSpace(v), "chunked")) {
        framing = Framing::kBadTransferEncoding;
      }
      te_seen_ = true;
    }
    init.headers.Add(n, v);
  }
  void on_header_impl(error_code&) override {
    if (init.version == 11 && host_fields != 1) framing = Framing::kBadHost;
    if (init.version < 11 && host_fields > 1) framing = Framing::kBadHost;
    if (te_seen_ && (init.version < 11 || init.headers.Has("Content-Length"))) {
      framing = Framing::kBadTransferEncoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t take(beast::string_view body, error_code& ec) {
    if (out_size == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    size_t n = std::min(out_size, body.size());
    std::memcpy(out, body.data(), n);
    out += n;
    out_size -= n;
    return n;
  }

  bool te_seen_ = false;
};

// Watches every connection for the client going away (EPOLLRDHUP, edge-triggered, so data does
// not wake it) and cancels the context of the request running on it. One thread for all
// connections, woken only when a client closes.
class HangupWatcher {
 public:
  explicit HangupWatcher(std::function<void(uint64_t)> on_hangup)
      : on_hangup_(std::move(on_hangup)) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epfd_ >= 0 && wake_ >= 0) epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev);
  }
  ~HangupWatcher() {
    Stop();
    if (epfd_ >= 0) close(epfd_);
    if (wake_ >= 0) close(wake_);
  }
  void Start() {
    if (epfd_ < 0 || wake_ < 0) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      core::LogWarn("HTTP 连接监视线程无法启动", {{"err", e.what()}});
    }
  }
  void Stop() {
    stop_ = true;
    uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }
  // Closing the descriptor removes it again.
  void Add(int fd, uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (epfd_ >= 0) epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  }

 private:
  void run() {
    epoll_event evs[64];
    while (!stop_) {
      int n = epoll_wait(epfd_, evs, 64, -1);
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 != 0) on_hangup_(evs[i].data.u64);
      }
    }
  }
  std::function<void(uint64_t)> on_hangup_;
  int epfd_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  // One context per I/O thread: a parked connection lives on one of them, so its callbacks are
  // serialised without a strand and the threads do not contend for one scheduler.
  // The other threads' contexts outlive the first: a pending accept there holds a socket of one.
  std::vector<std::unique_ptr<asio::io_context>> extra;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
  size_t next_ctx = 0;
  SteadyClock::duration backoff{};
  std::vector<std::thread> threads;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<HangupWatcher> watcher;

  std::atomic<bool> shutting_down{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;
  uint64_t next_id = 1;
  std::atomic<int> tasks{0};

  core::Context done_ctx;
  core::CancelFunc done_cancel;
  std::optional<core::Error> serve_err;
  std::string address;
  int port = 0;
  bool loopback = false;
  bool started = false;

  Impl() {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    done_ctx = ctx;
    done_cancel = cancel;
  }

  void serveEnded(core::Error err) {
    {
      std::lock_guard lock(mu);
      if (serve_err) return;
      serve_err = std::move(err);
    }
    done_cancel();
  }

  void doAccept();
  asio::io_context& pick() {
    size_t i = next_ctx++ % (extra.size() + 1);
    return i == 0 ? ioc : *extra[i - 1];
  }
  uint64_t addConn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    uint64_t id = next_id++;
    conns.emplace(id, c);
    return id;
  }
  void removeConn(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }
  std::shared_ptr<Conn> findConn(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.lock();
  }
  void taskStarted() { tasks.fetch_add(1); }
  void taskDone() {
    if (tasks.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  std::vector<std::shared_ptr<Conn>> snapshot() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(mu);
    for (auto& [id, weak] : conns) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  void closeAll();
};

namespace {

constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";
// An unread body up to this size is read and dropped to keep the connection; a larger one closes.
constexpr uint64_t kDrainLimit = 256 * 1024;
// How long a serving thread waits on its connection for the next request before handing it back
// to the I/O threads: long enough for a client that sends its next request at once (a page
// loading its parts, a load test), short enough that idle connections do not hold threads.
constexpr auto kLinger = std::chrono::milliseconds(5);
// How long it looks for the next request without sleeping (see spinForRequest).
constexpr auto kSpin = std::chrono::microseconds(50);
// After an answer that ends the connection, what the client still sends is read and dropped for
// this long, so that it sees the answer rather than a reset caused by unread data.
constexpr auto kCloseLinger = std::chrono::milliseconds(500);

std::string plainAnswer(std::string_view status_line) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status_line, status_line.size(), status_line);
}

// Why a read on the connection stopped.
enum class ReadEnd { kData, kEOF, kTimeout, kError };

// One client connection. While a worker serves it (state kServing), that worker alone reads from
// it, and writes go out under fd_mu_ from whichever thread the handler answers on. While it is
// parked (kParked), its I/O thread owns it: a wait for the next request and the idle timer.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl* srv, tcp::socket sock)
      : srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  void Begin(uint64_t id) {
    id_ = id;
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.non_blocking(true, ec);
    fd_ = sock_.native_handle();
    protocol_ = sock_.local_endpoint(ec).protocol();
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      remote_ = endpointText(ep);
      ip_ = ep.address().to_string();
    }
    if (srv_->watcher) srv_->watcher->Add(fd_, id_);
    // A new connection gets the header time-out for its first request, counted from now.
    first_deadline_ = headerDeadline(SteadyClock::now());
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->doPark(); });
  }

  // Closes the connection from any thread: a parked one on its I/O thread; a served one by
  // shutting the socket down under its worker (whose waits then end) and cancelling its request.
  void ForceClose() {
    {
      std::lock_guard lock(state_mu_);
      if (state_ == kClosed) return;
      force_closed_ = true;
      if (state_ == kServing) {
        {
          std::lock_guard fl(fd_mu_);
          if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
        }
        cancelRequest();
        return;
      }
    }
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeIfParked(); });
  }
  // Graceful shutdown: closes the connection when it waits for a next request.
  void CloseIfIdle() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeIfParked(); });
  }
  // The client closed or reset the connection.
  void OnHangup() {
    peer_gone_ = true;
    cancelRequest();
  }

  // --- used by the request's body source and writer, on the handler's threads ---

  core::Result<size_t> ReadBody(char* p, size_t n);
  // Writes every byte (false when the connection broke or the write time-out passed).
  bool SendAll(std::string_view bytes);
  void LiftDeadlines() { lifted_ = true; }

  bool BodyDone() const { return body_done_.load(); }
  bool PeerGone() const { return peer_gone_.load(); }
  bool MustClose() const { return must_close_.load(); }
  bool ClientKeepAlive() const { return keep_alive_; }
  bool Drainable() const { return drainable_; }
  bool ShuttingDown() const { return srv_->shutting_down.load(); }

  // The worker's task: serves requests until the connection closes or goes idle.
  void Serve();

 private:
  enum State { kParked, kServing, kClosed };

  SteadyClock::time_point headerDeadline(SteadyClock::time_point from) const {
    auto hdr = srv_->opts.read_header_timeout.count() > 0 ? srv_->opts.read_header_timeout
                                                          : srv_->opts.read_timeout;
    return hdr.count() > 0 ? from + hdr : SteadyClock::time_point::max();
  }
  SteadyClock::time_point readDeadline() const {
    if (lifted_ || srv_->opts.read_timeout.count() == 0) return SteadyClock::time_point::max();
    return start_ + srv_->opts.read_timeout;
  }
  SteadyClock::time_point writeDeadline() const {
    if (lifted_ || srv_->opts.write_timeout.count() == 0) return SteadyClock::time_point::max();
    return header_end_ + srv_->opts.write_timeout;
  }

  void cancelRequest() {
    std::lock_guard lock(req_mu_);
    if (cancel_) cancel_();
  }

  // Waits until the socket has something to read (or its end); false on time-out.
  bool waitReadable(SteadyClock::time_point deadline) {
    while (true) {
      int ms = -1;
      if (deadline != SteadyClock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, ms);
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return true;  // the read that follows reports the failure
    }
  }

  // A client that keeps its connection busy sends the next request within microseconds of the
  // answer: looking for it a few times, giving the processor away in between, saves putting the
  // thread to sleep and waking it again, the largest cost of a small request.
  bool spinForRequest() {
    auto until = SteadyClock::now() + kSpin;
    do {
      auto space = buf_.prepare(16 * 1024);
      ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buf_.commit(static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
      sched_yield();
    } while (SteadyClock::now() < until);
    return false;
  }

  // Reads what the socket has into buf_, waiting up to `deadline`.
  ReadEnd fill(SteadyClock::time_point deadline) {
    while (true) {
      auto space = buf_.prepare(16 * 1024);
      ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buf_.commit(static_cast<size_t>(n));
        return ReadEnd::kData;
      }
      if (n == 0) return ReadEnd::kEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadEnd::kError;
      if (!waitReadable(deadline)) return ReadEnd::kTimeout;
    }
  }

  bool serveOne();
  bool recoverFault();
  bool startRequest();
  bool finishRequest();
  void endRequest();
  bool readHeader();
  bool drainBody();
  void park();
  void doPark();
  void closeIfParked();
  void answerAndClose(std::string_view status_line);
  void lingerClose();
  void drainAndClose();
  void closeNow();
  // The socket is in its I/O thread's reactor only while parked or lingering: a registered socket
  // would wake that thread for every request a worker reads from it.
  void attach() {
    error_code ec;
    if (!sock_.is_open()) sock_.assign(protocol_, fd_, ec);
  }
  void detach() {
    error_code ec;
    if (sock_.is_open()) sock_.release(ec);
  }

  Server::Impl* srv_;
  tcp::socket sock_;
  tcp protocol_ = tcp::v4();
  asio::steady_timer timer_;
  uint64_t id_ = 0;
  int fd_ = -1;
  std::string remote_, ip_;

  std::mutex state_mu_;
  State state_ = kParked;
  std::atomic<bool> force_closed_{false};
  // Guards the descriptor against being closed (and its number reused) under a call on it.
  std::mutex fd_mu_;
  std::mutex send_mu_;
  std::atomic<bool> fd_closed_{false};
  std::mutex req_mu_;
  core::CancelFunc cancel_;

  // The serving worker's state.
  std::unique_ptr<Request> req_;
  std::unique_ptr<ConnWriter> writer_;
  bool finishing_ = false;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  SteadyClock::time_point first_deadline_{};
  SteadyClock::time_point start_{};
  SteadyClock::time_point header_end_{};
  bool first_ = true;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool drainable_ = false;
  bool read_deadline_passed_ = false;
  std::atomic<bool> response_started_{false};
  std::atomic<bool> lifted_{false};
  std::atomic<bool> body_done_{false};
  std::atomic<bool> peer_gone_{false};
  std::atomic<bool> must_close_{false};
};

class ConnBody final : public BodySource {
 public:
  explicit ConnBody(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}
  core::Result<size_t> Read(char* buf, size_t n) override { return conn_->ReadBody(buf, n); }

 private:
  std::shared_ptr<Conn> conn_;
};

// Buffers a plain answer and sends it whole when the handler returns; once flushed (or past the
// buffer size), streams it with chunked framing unless a Content-Length was set.
class ConnWriter final : public ResponseWriter {
 public:
  static constexpr size_t kBufferLimit = 64 * 1024;

  ConnWriter(Conn* c, bool head, bool version11) : conn_(c), head_(head), version11_(version11) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    commitLocked(status);
  }

  bool Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (broken_) return false;
    commitLocked(200);
    if (!bodyAllowed(status_)) return false;
    bool ok = true;
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      data = data.substr(0, static_cast<size_t>(std::max<int64_t>(0, declared_ - written_)));
      ok = false;
    }
    written_ += static_cast<int64_t>(data.size());
    if (size_ < 0) size_ = 0;
    size_ += static_cast<int64_t>(data.size());
    if (!head_) buf_.append(data);
    if (buf_.size() >= kBufferLimit) ok = flushLocked() && ok;
    return ok && !broken_;
  }

  bool Flush() override {
    std::lock_guard lock(mu_);
    if (broken_) return false;
    commitLocked(200);
    return flushLocked();
  }

  int Status() const override {
    std::lock_guard lock(mu_);
    return status_ ? status_ : 200;
  }
  bool Written() const override {
    std::lock_guard lock(mu_);
    return status_ != 0;
  }
  int64_t Size() const override {
    std::lock_guard lock(mu_);
    return size_;
  }
  bool HeaderSent() const override {
    std::lock_guard lock(mu_);
    return header_sent_;
  }
  bool Broken() const override {
    std::lock_guard lock(mu_);
    return broken_ || conn_->PeerGone();
  }
  void CloseAfter() override {
    std::lock_guard lock(mu_);
    close_after_ = true;
  }
  bool Reset() override {
    std::lock_guard lock(mu_);
    if (header_sent_) return false;
    status_ = 0;
    buf_.clear();
    size_ = -1;
    written_ = 0;
    declared_ = -1;
    headers_.Del("Content-Type");
    headers_.Del("Content-Length");
    return true;
  }

  // Called once after the handler returned: sends the rest of the answer. True when the
  // connection can serve another request.
  bool Finish() {
    std::lock_guard lock(mu_);
    if (!header_sent_) {
      commitLocked(200);
      if (bodyAllowed(status_)) {
        if (declared_ < 0) {
          if (!headers_.Has("Content-Type") && size_ > 0 && !head_) {
            headers_.Set("Content-Type", guessTextType(buf_));
          }
          headers_.Set("Content-Length", std::to_string(std::max<int64_t>(size_, 0)));
        } else if (written_ != declared_ && !head_) {
          close_after_ = true;
        }
      }
      bool keep = keepAliveLocked();
      std::string out = headerLocked(keep, /*chunked=*/false);
      out += buf_;
      buf_.clear();
      header_sent_ = true;
      return conn_->SendAll(out) && keep;
    }
    std::string out;
    if (chunked_) {
      if (!buf_.empty() && !broken_) appendChunk(out, buf_);
      out += "0\r\n\r\n";
    } else {
      out = std::move(buf_);
      if (declared_ >= 0 && written_ != declared_) close_after_ = true;
    }
    buf_.clear();
    if (broken_) return false;
    bool keep = keepAliveLocked() && !close_delimited_;
    return conn_->SendAll(out) && keep;
  }

 private:
  void commitLocked(int status) {
    if (status_ != 0) return;
    status_ = status;
    if (auto cl = headers_.Find("Content-Length")) {
      int64_t v = -1;
      std::string_view t = core::TrimSpace(*cl);
      if (!t.empty() && t.size() < 19 &&
          std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        v = std::stoll(std::string(t));
      }
      if (v < 0) {
        headers_.Del("Content-Length");
      } else if (bodyAllowed(status_)) {
        declared_ = v;
      }
    }
    if (EqualFold(core::TrimSpace(headers_.Get("Connection")), "close")) close_after_ = true;
  }

  bool keepAliveLocked() const {
    return !close_after_ && !broken_ && (conn_->BodyDone() || conn_->Drainable()) &&
           conn_->ClientKeepAlive() && !conn_->MustClose() && !conn_->ShuttingDown();
  }

  std::string headerLocked(bool keep, bool chunked) {
    std::string h;
    h.reserve(256);
    fmt::format_to(std::back_inserter(h), "HTTP/1.1 {} {}\r\n", status_, reasonPhrase(status_));
    bool has_date = false;
    for (const auto& [k, v] : headers_.All()) {
      if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
      if (EqualFold(k, "Content-Length") && (chunked || !bodyAllowed(status_))) continue;
      if (EqualFold(k, "Date")) has_date = true;
      h.append(k).append(": ").append(v).append("\r\n");
    }
    if (!has_date) h.append("Date: ").append(dateHeader()).append("\r\n");
    if (chunked) h.append("Transfer-Encoding: chunked\r\n");
    if (!keep) h.append("Connection: close\r\n");
    h.append("\r\n");
    return h;
  }

  static void appendChunk(std::string& out, std::string_view data) {
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
    out.append(data);
    out.append("\r\n");
  }

  bool flushLocked() {
    if (broken_) return false;
    std::string out;
    if (!header_sent_) {
      header_sent_ = true;
      if (bodyAllowed(status_) && declared_ < 0 && !head_) {
        if (version11_) {
          chunked_ = true;
        } else {
          close_delimited_ = true;
          close_after_ = true;
        }
      }
      // The connection may still be reusable; the final decision comes with the last bytes.
      bool keep = !close_after_;
      out = headerLocked(keep, chunked_);
      if (!keep) close_delimited_ = true;
    }
    if (!buf_.empty()) {
      if (chunked_) {
        appendChunk(out, buf_);
      } else {
        out += buf_;
      }
      buf_.clear();
    }
    if (out.empty()) return true;
    if (!conn_->SendAll(out)) {
      broken_ = true;
      return false;
    }
    return true;
  }

  Conn* conn_;
  const bool head_;
  const bool version11_;
  mutable std::mutex mu_;
  Headers headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool broken_ = false;
  bool close_after_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  int64_t size_ = -1;
  std::string buf_;
};

// The Host of a request to a loopback listener must name the listener: its own address,
// "localhost" or "[::1]", with its port (a missing port means 80).
bool loopbackHostAllowed(std::string_view host, int port) {
  host = core::TrimSpace(host);
  std::string_view name = host;
  std::string_view port_text;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  int p = 80;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    p = std::stoi(std::string(port_text));
  }
  if (p != port) return false;
  std::string lower = core::ToLowerASCII(name);
  if (lower == "localhost" || lower == "[::1]") return true;
  if (lower.size() > 1 && lower.front() == '[') lower = lower.substr(1, lower.size() - 2);
  error_code ec;
  auto addr = asio::ip::make_address(lower, ec);
  return !ec && addr.is_loopback();
}

void Conn::Serve() {
  {
    std::lock_guard lock(state_mu_);
    if (state_ == kClosed) return;
    state_ = kServing;
  }
  while (true) {
    bool keep;
    try {
      keep = serveOne();
    } catch (...) {
      keep = recoverFault();
    }
    if (!keep) return;
    if (buf_.size() > 0) continue;
    if (srv_->shutting_down.load() || srv_->pool->Crowded()) return park();
    if (spinForRequest() || waitReadable(SteadyClock::now() + kLinger)) continue;
    return park();
  }
}

// Serves one request; false when the connection was closed (or handed over for closing).
bool Conn::serveOne() {
  if (!startRequest()) return false;
  if (srv_->loopback && srv_->opts.loopback_host_check &&
      !loopbackHostAllowed(req_->Header().Get("Host"), srv_->port)) {
    writer_->CloseAfter();
    ErrorJSON(*req_, *writer_, 421, "请求的主机名不是本服务的地址");
  } else {
    srv_->handler(*req_, *writer_);
  }
  return finishRequest();
}

// The one place where whatever escapes a connection's work ends up, on whichever thread serves
// it: an exception out of a handler (one without the router's recovery) is answered 500 while
// nothing was sent, and cuts the answer otherwise; anything else closes the connection.
bool Conn::recoverFault() {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  core::LogError(
      "HTTP 请求处理异常",
      {{"remote", remote_}, {"path", req_ ? req_->Path() : std::string()}, {"err", what}});
  if (req_ && writer_ && !finishing_) {
    if (writer_->Reset()) {
      writer_->WriteHeader(500);
    } else {
      writer_->CloseAfter();
    }
    try {
      return finishRequest();
    } catch (...) {
      core::LogError("HTTP 请求处理异常", {{"remote", remote_}, {"err", "while answering 500"}});
    }
  }
  endRequest();
  closeNow();
  return false;
}

// Builds the request and its writer from the next header. False when the connection was closed
// (after a 400 or 431 answer for a malformed header).
bool Conn::startRequest() {
  if (!readHeader()) return false;
  RequestParser& p = *parser_;
  Request::Init& init = p.init;
  if (p.framing != Framing::kOk) {
    answerAndClose("400 Bad Request");
    return false;
  }
  auto cl = p.content_length();
  bool chunked = p.chunked();
  init.content_length = cl ? static_cast<int64_t>(*cl) : -1;
  init.has_body = chunked || (cl && *cl > 0);
  body_done_ = p.is_done();
  keep_alive_ = init.version == 11 && p.keep_alive();
  expect_continue_ = init.version == 11 && init.has_body &&
                     EqualFold(core::TrimSpace(init.headers.Get("Expect")), "100-continue");
  if (init.headers.Has("Expect") && !expect_continue_ && init.has_body) keep_alive_ = false;
  // A client waiting for "100 Continue" may never send the body; do not wait for it.
  drainable_ = !chunked && cl && *cl <= kDrainLimit && !expect_continue_;
  continue_sent_ = false;
  read_deadline_passed_ = false;
  response_started_ = false;
  lifted_ = false;
  must_close_ = false;
  finishing_ = false;
  bool head = init.method == "HEAD";

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  init.ctx = ctx;
  init.remote_addr = remote_;
  init.client_ip = ip_;
  std::weak_ptr<Conn> weak = weak_from_this();
  init.lift_deadlines = [weak] {
    if (auto c = weak.lock()) c->LiftDeadlines();
  };
  init.body = std::make_unique<ConnBody>(shared_from_this());
  auto made = Request::Make(std::move(init));
  if (!made) {
    answerAndClose("400 Bad Request");
    return false;
  }
  req_ = std::move(*made);
  writer_ = std::make_unique<ConnWriter>(this, head, req_->Version() == 11);
  {
    std::lock_guard lock(req_mu_);
    cancel_ = cancel;
  }
  // The client may have left before we got here.
  if (peer_gone_) cancel();
  return true;
}

// Sends the rest of the answer and decides the connection's fate: true when it can serve the
// next request.
bool Conn::finishRequest() {
  finishing_ = true;
  if (req_->BodyLimitHit()) writer_->CloseAfter();
  bool keep = writer_->Finish();
  endRequest();
  if (force_closed_ || srv_->shutting_down.load()) keep = false;
  if (keep && !body_done_) keep = drainable_ && drainBody();
  if (keep && !must_close_) {
    parser_.reset();
    return true;
  }
  if (!body_done_) {
    // The client may still be sending a body we did not read.
    lingerClose();
  } else {
    closeNow();
  }
  return false;
}

// Ends the request's context and lets go of the request and its writer.
void Conn::endRequest() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(req_mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  writer_.reset();
  req_.reset();
}

// Reads and parses a request header. False when the connection was closed.
bool Conn::readHeader() {
  parser_.emplace();
  RequestParser& p = *parser_;
  p.body_limit(boost::none);
  p.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(srv_->opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  start_ = SteadyClock::now();
  SteadyClock::time_point deadline = first_ ? first_deadline_ : headerDeadline(start_);
  first_ = false;
  while (true) {
    if (buf_.size() > 0) {
      error_code ec;
      size_t used = p.put(buf_.data(), ec);
      buf_.consume(used);
      if (p.is_header_done()) break;
      if (ec == http::error::header_limit) {
        answerAndClose("431 Request Header Fields Too Large");
        return false;
      }
      if (ec && ec != http::error::need_more) {
        answerAndClose("400 Bad Request");
        return false;
      }
      // Beast waits for the whole header before parsing it; a client that sends more than the
      // limit without ending it is refused without buffering it all.
      if (buf_.size() > srv_->opts.max_header_bytes + 4096) {
        answerAndClose("431 Request Header Fields Too Large");
        return false;
      }
      if (!ec && used > 0) continue;
    }
    ReadEnd end = fill(deadline);
    if (end == ReadEnd::kData) continue;
    if (end == ReadEnd::kEOF && (p.got_some() || buf_.size() > 0)) {
      answerAndClose("400 Bad Request");
      return false;
    }
    // End of the connection, a reset, or a header that did not arrive in time.
    closeNow();
    return false;
  }
  header_end_ = SteadyClock::now();
  return true;
}

core::Result<size_t> Conn::ReadBody(char* p, size_t n) {
  if (body_done_) return size_t{0};
  if (fd_closed_ || force_closed_) {
    return core::Fail(core::Error(kErrBodyRead, "http: connection closed"));
  }
  if (read_deadline_passed_) {
    return core::Fail(core::Error(kErrBodyRead, "http: read timeout"));
  }
  if (n == 0) return size_t{0};
  if (expect_continue_ && !continue_sent_ && !response_started_) {
    continue_sent_ = true;
    if (!SendAll(k100Continue)) {
      must_close_ = true;
      return core::Fail(core::Error(kErrBodyRead, "http: connection closed"));
    }
  }
  RequestParser& parser = *parser_;
  parser.out = p;
  parser.out_size = n;
  auto got = [&] { return n - parser.out_size; };
  while (true) {
    if (buf_.size() > 0) {
      error_code ec;
      size_t used = parser.put(buf_.data(), ec);
      buf_.consume(used);
      if (parser.is_done()) {
        body_done_ = true;
        return got();
      }
      if (ec == http::error::need_buffer || got() == n) return got();
      if (ec && ec != http::error::need_more) {
        // A broken body leaves nothing reusable on this connection.
        must_close_ = true;
        return core::Fail(core::Error(kErrBodyRead, ec.message()));
      }
      if (got() > 0) return got();
      // Progress without body bytes (a chunk header): parse on before waiting for more.
      if (!ec && used > 0) continue;
    }
    ReadEnd end = fill(readDeadline());
    if (end == ReadEnd::kData) continue;
    must_close_ = true;
    if (end == ReadEnd::kTimeout) {
      read_deadline_passed_ = true;
      return core::Fail(core::Error(kErrBodyRead, "http: read timeout"));
    }
    if (end == ReadEnd::kEOF) {
      return core::Fail(core::Error(kErrBodyRead, "unexpected EOF"));
    }
    return core::Fail(core::Error(kErrBodyRead, "http: connection closed"));
  }
}

bool Conn::SendAll(std::string_view bytes) {
  // Writers take turns; the descriptor lock is held only around each call on it, so that a
  // force-close is never held up by a write waiting for a client that does not read.
  std::lock_guard turn(send_mu_);
  if (!bytes.empty()) response_started_ = true;
  SteadyClock::time_point deadline = writeDeadline();
  bool failed = false;
  while (!bytes.empty() && !failed) {
    ssize_t n;
    {
      std::lock_guard lock(fd_mu_);
      if (fd_closed_) return false;
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ms = -1;
      if (deadline != SteadyClock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) break;
        ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, ms) == 0) break;
      continue;
    }
    failed = true;
  }
  if (bytes.empty()) return true;
  // A failed or timed-out write leaves the answer cut: nothing more can go on this connection.
  must_close_ = true;
  std::lock_guard lock(fd_mu_);
  if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
  return false;
}

// Reads and drops a small body the handler left unread, so the connection stays reusable.
bool Conn::drainBody() {
  char scratch[4096];
  while (!body_done_) {
    auto n = ReadBody(scratch, sizeof scratch);
    if (!n) return false;
  }
  return true;
}

void Conn::park() {
  {
    std::lock_guard lock(state_mu_);
    if (state_ == kClosed) return;
    if (!force_closed_) {
      state_ = kParked;
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->doPark(); });
      return;
    }
  }
  closeNow();
}

// On the I/O thread: waits for the next request (or the end of the idle time-out) and hands the
// connection to a worker when it comes.
void Conn::doPark() {
  {
    std::lock_guard lock(state_mu_);
    if (state_ != kParked) return;
  }
  if (srv_->shutting_down.load()) return closeIfParked();
  SteadyClock::time_point deadline = first_deadline_;
  if (!first_) {
    auto idle =
        srv_->opts.idle_timeout.count() > 0 ? srv_->opts.idle_timeout : srv_->opts.read_timeout;
    deadline = idle.count() > 0 ? SteadyClock::now() + idle : SteadyClock::time_point::max();
  }
  attach();
  if (deadline != SteadyClock::time_point::max()) {
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->closeIfParked();
    });
  }
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->timer_.cancel();
    {
      std::lock_guard lock(self->state_mu_);
      if (self->state_ != kParked) return;
      if (ec) {
        self->state_ = kClosed;
      } else {
        self->state_ = kServing;
      }
    }
    if (ec) return self->closeNow();
    self->detach();
    self->srv_->taskStarted();
    Server::Impl* srv = self->srv_;
    bool queued = srv->pool->Submit([self] {
      self->Serve();
      self->srv_->taskDone();
    });
    if (!queued) {
      srv->taskDone();
      core::LogWarn("HTTP 工作线程已满，拒绝请求", {{"remote", self->remote_}});
      self->answerAndClose("503 Service Unavailable");
    }
  });
}

void Conn::closeIfParked() {
  {
    std::lock_guard lock(state_mu_);
    if (state_ == kServing && force_closed_) {
      // A worker took the connection over since the close was asked for: end its waits.
      {
        std::lock_guard fl(fd_mu_);
        if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
      }
      cancelRequest();
      return;
    }
    if (state_ != kParked) return;
    state_ = kClosed;
  }
  timer_.cancel();
  error_code ec;
  sock_.cancel(ec);
  closeNow();
}

// Sends a short plain answer that ends the connection, then lingers.
void Conn::answerAndClose(std::string_view status_line) {
  SendAll(plainAnswer(status_line));
  lingerClose();
}

// Half-closes and hands the connection to its I/O thread, which reads and drops what the client
// still sends for a moment before closing.
void Conn::lingerClose() {
  {
    std::lock_guard lock(state_mu_);
    if (state_ == kClosed) return;
    state_ = kClosed;
  }
  {
    std::lock_guard lock(fd_mu_);
    if (fd_closed_) return;
    ::shutdown(fd_, SHUT_WR);
  }
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    self->attach();
    self->timer_.expires_after(kCloseLinger);
    self->timer_.async_wait([self](error_code ec) {
      if (ec) return;
      error_code ignored;
      self->sock_.cancel(ignored);
      self->closeNow();
    });
    self->drainAndClose();
  });
}

void Conn::drainAndClose() {
  auto scratch = std::make_shared<std::array<char, 4096>>();
  sock_.async_read_some(asio::buffer(*scratch),
                        [self = shared_from_this(), scratch](error_code ec, size_t) {
                          if (ec || self->fd_closed_) {
                            self->timer_.cancel();
                            return self->closeNow();
                          }
                          self->drainAndClose();
                        });
}

void Conn::closeNow() {
  {
    std::lock_guard lock(state_mu_);
    state_ = kClosed;
  }
  {
    std::lock_guard lock(fd_mu_);
    if (fd_closed_) return;
    fd_closed_ = true;
    if (sock_.is_open()) {
      error_code ec;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    } else {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
  }
  cancelRequest();
  srv_->removeConn(id_);
}

}  // namespace

void Server::Impl::doAccept() {
  acceptor.async_accept(pick().get_executor(), [this](error_code ec, tcp::socket sock) {
    if (shutting_down.load()) {
      error_code ignored;
      sock.close(ignored);
      return serveEnded(core::Error::Of(kErrServerClosed));
    }
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::try_again) {
        // Temporary: back off and retry, as a listener under load should.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
        core::LogWarn("HTTP 接受连接失败，稍后重试", {{"err", ec.message()}});
        accept_retry.expires_after(backoff);
        accept_retry.async_wait([this](error_code) { doAccept(); });
        return;
      }
      return serveEnded(core::Errorf("accept tcp {}: {}", address, ec.message()));
    }
    backoff = {};
    auto c = std::make_shared<Conn>(this, std::move(sock));
    c->Begin(addConn(c));
    doAccept();
  });
}

void Server::Impl::closeAll() {
  for (auto& c : snapshot()) c->ForceClose();
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<Server>> Server::Listen(const std::string& host,
                                                     const std::string& port, Handler handler,
                                                     ServerOptions opts) {
  std::string addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                         : fmt::format("{}:{}", host, port);
  auto fail = [&](std::string_view op, const error_code& ec) {
    return core::Fail(core::Wrap(fmt::format("监听 {}:{} 失败", host, port),
                                 core::Errorf("listen tcp {}: {}: {}", addr, op, ec.message())));
  };
  auto impl = std::make_shared<Impl>();
  impl->opts = opts;
  impl->handler = std::move(handler);
  WorkerPoolOptions po;
  po.max_threads = std::max<size_t>(opts.max_workers, 1);
  po.max_queue = opts.max_queued;
  po.spawn = opts.spawn_worker;
  impl->pool = std::make_unique<WorkerPool>(std::move(po));
  error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host.empty() ? std::string("0.0.0.0") : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail("lookup", ec);
  if (results.empty()) return fail("lookup", asio::error::host_not_found);
  tcp::endpoint ep = results.begin()->endpoint();
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail("listen", ec);
  impl->address = endpointText(local);
  impl->port = local.port();
  impl->loopback = local.address().is_loopback();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Impl& s = *impl_;
  Close();
  bool clean;
  {
    std::unique_lock lock(s.mu);
    clean = s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.tasks == 0; });
  }
  if (!clean) {
    // A handler ignores its cancelled context; the process is on its way out, so leave the
    // server's threads running rather than destroy what that handler still uses.
    core::LogError("HTTP 服务关闭时仍有请求未结束");
    for (auto& t : s.threads) t.detach();
    static std::vector<std::shared_ptr<Impl>> leaked;
    leaked.push_back(impl_);
    return;
  }
  if (s.watcher) s.watcher->Stop();
  s.works.clear();
  s.ioc.stop();
  for (auto& c : s.extra) c->stop();
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  s.pool.reset();
}

std::string Server::Address() const { return impl_->address; }
int Server::Port() const { return impl_->port; }

void Server::Start() {
  Impl& s = *impl_;
  if (s.started) return;
  s.started = true;
  int n = s.opts.io_threads;
  if (n <= 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 4, 1, 2);
  s.works.push_back(asio::make_work_guard(s.ioc));
  for (int i = 1; i < n; ++i) {
    s.extra.push_back(std::make_unique<asio::io_context>(1));
    s.works.push_back(asio::make_work_guard(*s.extra.back()));
  }
  s.watcher = std::make_unique<HangupWatcher>([&s](uint64_t id) {
    if (auto c = s.findConn(id)) c->OnHangup();
  });
  s.watcher->Start();
  s.doAccept();
  s.threads.emplace_back([&s] { s.ioc.run(); });
  for (auto& c : s.extra) {
    asio::io_context* ctx = c.get();
    s.threads.emplace_back([ctx] { ctx->run(); });
  }
}

const core::Context& Server::ServeDone() const { return impl_->done_ctx; }

std::optional<core::Error> Server::ServeError() const {
  std::lock_guard lock(impl_->mu);
  return impl_->serve_err;
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

size_t Server::WorkerThreads() const { return impl_->pool->Threads(); }

void Server::Close() {
  Impl& s = *impl_;
  s.shutting_down = true;
  s.serveEnded(core::Error::Of(kErrServerClosed));
  asio::post(s.ioc, [&s] {
    error_code ec;
    s.acceptor.close(ec);
    s.accept_retry.cancel();
  });
  s.closeAll();
}

core::Status Server::Shutdown(const core::Context& ctx) {
  Impl& s = *impl_;
  s.shutting_down = true;
  s.serveEnded(core::Error::Of(kErrServerClosed));
  asio::post(s.ioc, [&s] {
    error_code ec;
    s.acceptor.close(ec);
    s.accept_retry.cancel();
  });
  for (auto& c : s.snapshot()) c->CloseIfIdle();
  auto reg = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return (s.conns.empty() && s.tasks == 0) || ctx.Done(); });
    if (s.conns.empty() && s.tasks == 0) return core::Ok();
  }
  s.closeAll();
  return core::Fail(*ctx.Err());
}

}  // namespace navoq::httpx
