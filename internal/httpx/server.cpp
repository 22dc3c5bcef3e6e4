// The only translation unit that includes Beast/Asio.
#include "internal/httpx/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpx/serve_file.h"
#include "internal/httpx/worker_pool.h"

namespace navoq::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

class Conn;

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

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  // One context per I/O thread: a connection lives on one of them, so its handlers are serialised
  // without a strand and the threads do not contend for one scheduler.
  // The other threads' contexts outlive the first: a pending accept there holds a socket of one.
  std::vector<std::unique_ptr<asio::io_context>> extra;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
  size_t next_ctx = 0;
  SteadyClock::duration backoff{};
  std::vector<std::thread> threads;
  WorkerPool pool;

  std::atomic<bool> shutting_down{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::atomic<int> handlers{0};

  core::Context done_ctx;
  core::CancelFunc done_cancel;
  std::optional<core::Error> serve_err;
  std::string address;
  int port = 0;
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
  void addConn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
  }
  void removeConn(Conn* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
  void handlerStarted() { handlers.fetch_add(1); }
  void handlerDone() {
    if (handlers.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  std::vector<std::shared_ptr<Conn>> snapshot() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(mu);
    for (auto& [raw, weak] : conns) {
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

// One client connection. Every member below "I/O-thread state" is touched on the connection's I/O
// thread only; worker threads reach it through posted functions and wait for their results.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl* srv, tcp::socket sock)
      : srv_(srv),
        sock_(std::move(sock)),
        read_timer_(sock_.get_executor()),
        write_timer_(sock_.get_executor()) {}

  void Start() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.non_blocking(true, ec);
    fd_ = sock_.native_handle();
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      remote_ = endpointText(ep);
      ip_ = ep.address().to_string();
    }
    doReadRequest();
  }

  // Starts serving on the connection's I/O thread.
  void Begin() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->Start(); });
  }

  void ForceClose() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
  }
  void CloseIfIdle() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->closeSocket();
    });
  }

  // --- called from worker threads ---

  core::Result<size_t> ReadBody(char* p, size_t n) {
    if (body_done_flag_.load()) return size_t{0};
    std::promise<core::Result<size_t>> pr;
    auto fut = pr.get_future();
    asio::post(sock_.get_executor(),
               [self = shared_from_this(), p, n, &pr] { self->doReadBody(p, n, &pr); });
    return fut.get();
  }

  bool Send(const std::string& bytes) {
    std::promise<bool> pr;
    auto fut = pr.get_future();
    asio::post(sock_.get_executor(), [self = shared_from_this(), &bytes, &pr] {
      if (self->closed_) return pr.set_value(false);
      self->response_started_ = true;
      asio::async_write(self->sock_, asio::buffer(bytes), [self, &pr](error_code ec, size_t) {
        if (ec) {
          self->closeSocket();
          return pr.set_value(false);
        }
        pr.set_value(true);
      });
    });
    return fut.get();
  }

  // Sends the last bytes of the answer and goes on with the connection; does not wait.
  // The worker writes what the socket takes at once itself: the client gets its answer without
  // waiting for the I/O thread to wake up; the I/O thread writes any rest and goes on.
  void Finish(std::string bytes, bool keep_alive) {
    auto b = std::make_shared<std::string>(std::move(bytes));
    size_t off = 0;
    {
      std::lock_guard lock(fd_mu_);
      while (!fd_closed_ && off < b->size()) {
        ssize_t n = ::send(fd_, b->data() + off, b->size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;  // full or failed: the I/O thread's write finds out which
        }
      }
    }
    asio::post(sock_.get_executor(), [self = shared_from_this(), b, off, keep_alive] {
      self->doFinish(b, off, keep_alive);
    });
  }

  void LiftDeadlines() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->lifted_ = true;
      ++self->read_seq_;
      ++self->write_seq_;
      self->read_timer_.cancel();
      self->write_timer_.cancel();
      self->read_deadline_passed_ = false;
    });
  }

  bool BodyDone() const { return body_done_flag_.load(); }
  bool PeerGone() const { return peer_gone_.load(); }
  bool MustClose() const { return must_close_.load(); }
  bool ClientKeepAlive() const { return keep_alive_flag_.load(); }
  bool Drainable() const { return drainable_flag_.load(); }
  bool ShuttingDown() const { return srv_->shutting_down.load(); }

 private:
  template <typename Fn>
  void arm(asio::steady_timer& t, uint64_t& seq, SteadyClock::time_point at, Fn fn) {
    uint64_t mine = ++seq;
    t.expires_at(at);
    t.async_wait([self = shared_from_this(), &seq, mine, fn](error_code ec) {
      if (ec || self->closed_ || seq != mine) return;
      fn(self.get());
    });
  }
  void disarm(asio::steady_timer& t, uint64_t& seq) {
    ++seq;
    t.cancel();
  }

  void doReadRequest() {
    if (closed_) return;
    idle_ = true;
    if (srv_->shutting_down.load()) return closeSocket();
    if (buf_.size() > 0) return beginHeader();
    auto idle =
        srv_->opts.idle_timeout.count() > 0 ? srv_->opts.idle_timeout : srv_->opts.read_timeout;
    if (idle.count() > 0) {
      arm(read_timer_, read_seq_, SteadyClock::now() + idle, [](Conn* c) { c->closeSocket(); });
    }
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->closed_) return;
      if (ec) return self->closeSocket();
      self->beginHeader();
    });
  }

  void beginHeader() {
    idle_ = false;
    ++gen_;
    start_ = SteadyClock::now();
    disarm(read_timer_, read_seq_);
    lifted_ = false;
    read_deadline_passed_ = false;
    continue_sent_ = false;
    response_started_ = false;
    body_done_ = false;
    body_done_flag_ = false;
    peer_gone_ = false;
    must_close_ = false;
    watching_ = false;
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.max_header_bytes));
    auto hdr = srv_->opts.read_header_timeout.count() > 0 ? srv_->opts.read_header_timeout
                                                          : srv_->opts.read_timeout;
    if (hdr.count() > 0) {
      arm(read_timer_, read_seq_, start_ + hdr, [](Conn* c) { c->closeSocket(); });
    }
    http::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (closed_) return;
    disarm(read_timer_, read_seq_);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        return closeSocket();
      }
      if (ec == http::error::header_limit) {
        return writeErrorAndClose("431 Request Header Fields Too Large");
      }
      return writeErrorAndClose("400 Bad Request");
    }
    auto& msg = parser_->get();
    Request::Init init;
    init.method = std::string(msg.method_string());
    init.target = std::string(msg.target());
    init.version = static_cast<int>(msg.version());
    for (const auto& f : msg) init.headers.Add(f.name_string(), f.value());
    auto cl = parser_->content_length();
    bool chunked = parser_->chunked();
    init.content_length = cl ? static_cast<int64_t>(*cl) : -1;
    init.has_body = chunked || (cl && *cl > 0);
    body_done_ = parser_->is_done();
    body_done_flag_ = body_done_;
    keep_alive_ = msg.version() == 11 && msg.keep_alive();

    expect_continue_ = msg.version() == 11 && init.has_body &&
                       EqualFold(core::TrimSpace(init.headers.Get("Expect")), "100-continue");
    if (init.headers.Has("Expect") && !expect_continue_ && init.has_body) keep_alive_ = false;
    // A client waiting for "100 Continue" may never send the body; do not wait for it.
    drainable_ = !chunked && cl && *cl <= kDrainLimit && !expect_continue_;
    drainable_flag_ = drainable_;
    keep_alive_flag_ = keep_alive_;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    init.ctx = ctx;
    init.remote_addr = remote_;
    init.client_ip = ip_;
    std::weak_ptr<Conn> weak = weak_from_this();
    init.lift_deadlines = [weak] {
      if (auto c = weak.lock()) c->LiftDeadlines();
    };
    init.body = makeBody();
    bool head = init.method == "HEAD";
    auto req = Request::Make(std::move(init));
    if (!req) return writeErrorAndClose("400 Bad Request");

    if (srv_->opts.read_timeout.count() > 0 && !body_done_) {
      arm(read_timer_, read_seq_, start_ + srv_->opts.read_timeout,
          [](Conn* c) { c->onReadDeadline(); });
    }
    if (srv_->opts.write_timeout.count() > 0) {
      arm(write_timer_, write_seq_, SteadyClock::now() + srv_->opts.write_timeout,
          [](Conn* c) { c->closeSocket(); });
    }
    handler_running_ = true;
    if (body_done_) startWatch();
    dispatch(std::shared_ptr<Request>(std::move(*req)), head);
  }

  std::unique_ptr<BodySource> makeBody();
  void dispatch(std::shared_ptr<Request> req, bool head);

  void onReadDeadline() {
    read_deadline_passed_ = true;
    must_close_ = true;
    if (reading_) closeSocket();
  }

  void doReadBody(char* p, size_t n, std::promise<core::Result<size_t>>* pr) {
    if (closed_) {
      return pr->set_value(core::Fail(core::Error(kErrBodyRead, "http: connection closed")));
    }
    if (body_done_) return pr->set_value(size_t{0});
    if (read_deadline_passed_) {
      return pr->set_value(core::Fail(core::Error(kErrBodyRead, "http: read timeout")));
    }
    if (expect_continue_ && !continue_sent_ && !response_started_) {
      continue_sent_ = true;
      asio::async_write(
          sock_, asio::buffer(k100Continue),
          [self = shared_from_this(), p, n, pr](error_code ec, size_t) {
            if (ec) {
              self->closeSocket();
              return pr->set_value(core::Fail(core::Error(kErrBodyRead, ec.message())));
            }
            self->doReadBody(p, n, pr);
          });
      return;
    }
    reading_ = true;
    auto& body = parser_->get().body();
    body.data = p;
    body.size = n;
    body.more = true;
    http::async_read(
        sock_, buf_, *parser_, [self = shared_from_this(), n, pr](error_code ec, size_t) {
          self->reading_ = false;
          if (ec == http::error::need_buffer) ec = {};
          if (ec) {
            // A broken body leaves nothing reusable on this connection.
            self->must_close_ = true;
            return pr->set_value(core::Fail(core::Error(
                kErrBodyRead, self->read_deadline_passed_ ? "http: read timeout" : ec.message())));
          }
          size_t got = n - self->parser_->get().body().size;
          if (self->parser_->is_done()) {
            self->body_done_ = true;
            self->body_done_flag_ = true;
            self->disarm(self->read_timer_, self->read_seq_);
            self->startWatch();
          }
          pr->set_value(got);
        });
  }

  // Watches for the client going away while the handler runs (the body is fully read by then,
  // so any readable event is either the end of the connection or a pipelined request).
  void startWatch() {
    if (watching_ || closed_ || !handler_running_) return;
    watching_ = true;
    uint64_t g = gen_;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), g](error_code ec) {
      if (ec || self->closed_ || g != self->gen_ || !self->handler_running_) return;
      self->watching_ = false;
      char c;
      error_code e2;
      size_t k = self->sock_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, e2);
      if (e2 == asio::error::would_block || e2 == asio::error::try_again) return self->startWatch();
      if (e2 || k == 0) {
        self->peer_gone_ = true;
        self->must_close_ = true;
        if (self->cancel_) self->cancel_();
      }
    });
  }

  void doFinish(const std::shared_ptr<std::string>& bytes, size_t off, bool keep_alive) {
    handler_running_ = false;
    if (watching_) {
      error_code ec;
      sock_.cancel(ec);
      watching_ = false;
    }
    if (cancel_) cancel_();
    if (closed_) return;
    response_started_ = true;
    if (off == bytes->size()) return afterAnswer(error_code(), keep_alive);
    asio::async_write(sock_, asio::buffer(bytes->data() + off, bytes->size() - off),
                      [self = shared_from_this(), bytes, keep_alive](error_code ec, size_t) {
                        self->afterAnswer(ec, keep_alive);
                      });
  }

  // The answer is out: reuse the connection for the next request or close it.
  void afterAnswer(error_code ec, bool keep_alive) {
    disarm(write_timer_, write_seq_);
    disarm(read_timer_, read_seq_);
    if (ec || closed_) return closeSocket();
    bool keep = keep_alive && keep_alive_ && !must_close_ && !srv_->shutting_down.load();
    if (keep && body_done_) {
      parser_.reset();
      return doReadRequest();
    }
    if (keep && drainable_) return drainBody();
    if (!body_done_) return lingerClose();
    closeSocket();
  }

  // Reads and drops a small body the handler left unread, so the connection stays reusable.
  void drainBody() {
    if (closed_) return;
    auto limit = srv_->opts.read_timeout.count() > 0 ? srv_->opts.read_timeout
                                                     : std::chrono::milliseconds(10000);
    arm(read_timer_, read_seq_, SteadyClock::now() + limit, [](Conn* c) { c->closeSocket(); });
    auto& body = parser_->get().body();
    body.data = scratch_.data();
    body.size = scratch_.size();
    body.more = true;
    http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec || self->closed_) return self->closeSocket();
      if (!self->parser_->is_done()) return self->drainBody();
      self->disarm(self->read_timer_, self->read_seq_);
      self->body_done_ = true;
      self->parser_.reset();
      self->doReadRequest();
    });
  }

  void writeErrorAndClose(std::string_view status_line) {
    auto text = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        status_line, status_line));
    asio::async_write(
        sock_, asio::buffer(*text),
        [self = shared_from_this(), text](error_code, size_t) { self->lingerClose(); });
  }

  // Half-closes, then reads and drops what the client still sends for a moment, so that it sees
  // the answer instead of a reset caused by unread data.
  void lingerClose() {
    if (closed_) return;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    arm(read_timer_, read_seq_, SteadyClock::now() + std::chrono::milliseconds(500),
        [](Conn* c) { c->closeSocket(); });
    drain();
  }
  void drain() {
    sock_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec || self->closed_) return self->closeSocket();
                            self->drain();
                          });
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    idle_ = false;
    error_code ec;
    read_timer_.cancel();
    write_timer_.cancel();
    {
      std::lock_guard lock(fd_mu_);
      fd_closed_ = true;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    }
    if (cancel_) cancel_();
    srv_->removeConn(this);
  }

  Server::Impl* srv_;
  tcp::socket sock_;
  // Guards the descriptor against being closed (and its number reused) while a worker writes.
  std::mutex fd_mu_;
  int fd_ = -1;
  bool fd_closed_ = false;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  std::string remote_, ip_;

  // I/O-thread state
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::array<char, 4096> scratch_{};
  SteadyClock::time_point start_{};
  uint64_t gen_ = 0;
  uint64_t read_seq_ = 0;
  uint64_t write_seq_ = 0;
  bool closed_ = false;
  bool idle_ = false;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool response_started_ = false;
  bool body_done_ = false;
  bool reading_ = false;
  bool read_deadline_passed_ = false;
  bool lifted_ = false;
  bool watching_ = false;
  bool handler_running_ = false;
  bool drainable_ = false;
  core::CancelFunc cancel_;

  // read by worker threads
  std::atomic<bool> body_done_flag_{false};
  std::atomic<bool> peer_gone_{false};
  std::atomic<bool> must_close_{false};
  std::atomic<bool> keep_alive_flag_{false};
  std::atomic<bool> drainable_flag_{false};
};

class ConnBody final : public BodySource {
 public:
  explicit ConnBody(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}
  core::Result<size_t> Read(char* buf, size_t n) override { return conn_->ReadBody(buf, n); }

 private:
  std::shared_ptr<Conn> conn_;
};

std::unique_ptr<BodySource> Conn::makeBody() {
  return std::make_unique<ConnBody>(shared_from_this());
}

// Buffers a plain answer and sends it whole when the handler returns; once flushed (or past the
// buffer size), streams it with chunked framing unless a Content-Length was set.
class ConnWriter final : public ResponseWriter {
 public:
  static constexpr size_t kBufferLimit = 64 * 1024;

  ConnWriter(std::shared_ptr<Conn> c, bool head, bool version11)
      : conn_(std::move(c)), head_(head), version11_(version11) {}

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

  // Called once after the handler returned.
  void Finish() {
    std::lock_guard lock(mu_);
    if (!header_sent_) {
      commitLocked(200);
      std::string out;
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
      out = headerLocked(keep, /*chunked=*/false);
      out += buf_;
      buf_.clear();
      header_sent_ = true;
      conn_->Finish(std::move(out), keep);
      return;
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
    if (broken_) out.clear();
    conn_->Finish(std::move(out), keepAliveLocked() && !close_delimited_);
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
    if (!conn_->Send(out)) {
      broken_ = true;
      return false;
    }
    return true;
  }

  std::shared_ptr<Conn> conn_;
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

void Conn::dispatch(std::shared_ptr<Request> req, bool head) {
  auto writer = std::make_shared<ConnWriter>(shared_from_this(), head, req->Version() == 11);
  Server::Impl* srv = srv_;
  srv->handlerStarted();
  srv->pool.Submit([srv, req = std::move(req), writer = std::move(writer)]() mutable {
    try {
      srv->handler(*req, *writer);
    } catch (const std::exception& e) {
      core::LogError("HTTP 处理器异常", {{"path", req->Path()}, {"err", e.what()}});
      if (writer->Reset()) writer->WriteHeader(500);
    } catch (...) {
      if (writer->Reset()) writer->WriteHeader(500);
    }
    if (req->BodyLimitHit()) writer->CloseAfter();
    writer->Finish();
    // The request (and its body source) must let go of the connection before the count drops,
    // so a server that waits for handlers never sees a connection still referenced.
    req.reset();
    writer.reset();
    srv->handlerDone();
  });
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
    addConn(c);
    c->Begin();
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
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Impl& s = *impl_;
  Close();
  bool clean;
  {
    std::unique_lock lock(s.mu);
    clean = s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.handlers == 0; });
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
  s.works.clear();
  s.ioc.stop();
  for (auto& c : s.extra) c->stop();
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
}

std::string Server::Address() const { return impl_->address; }
int Server::Port() const { return impl_->port; }

void Server::Start() {
  Impl& s = *impl_;
  if (s.started) return;
  s.started = true;
  int n = s.opts.io_threads;
  if (n <= 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
  s.works.push_back(asio::make_work_guard(s.ioc));
  for (int i = 1; i < n; ++i) {
    s.extra.push_back(std::make_unique<asio::io_context>(1));
    s.works.push_back(asio::make_work_guard(*s.extra.back()));
  }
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
    s.cv.wait(lock, [&] { return (s.conns.empty() && s.handlers == 0) || ctx.Done(); });
    if (s.conns.empty() && s.handlers == 0) return core::Ok();
  }
  s.closeAll();
  return core::Fail(*ctx.Err());
}

}  // namespace navoq::httpx
