/*
 * Implements an HTTP client on libcurl that pools connections per origin and streams responses. Do
 * parses the URL into an origin key and takes an idle Slot for that key from Client::Impl, or
 * makes a new one. It hands the slot to an Exchange, which configures the easy handle, drives the
 * multi handle until the headers arrive, and then yields the body through Read, ReadLine or
 * ReadAll. Close gives the slot back to the pool only after a successful, fully read, unaborted
 * transfer; otherwise the slot and its connection are destroyed. Impl's mutex guards the idle map
 * and its count.
 */
#include "internal/httpx/client.h"

#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "internal/core/log.h"
#include "internal/core/text.h"

namespace navoq::httpx {
namespace {

using core::Clock;
using core::Error;
using core::Fail;
using core::Result;

// curl keeps its global state for the process; initialise it once before the first handle.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A pooled exchange slot: one multi handle (whose connection cache holds the idle connection)
// with its easy handle. Each slot keeps at most one connection, so the pool's own limits are the
// limits on idle connections.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The origin key under which Give files the slot; set when Take creates the slot.
  std::string origin;
  // Set by Give; Take subtracts it from now to report how long the connection sat idle.
  Clock::time_point idle_since;

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct Origin {
  std::string key;   // scheme://host:port
  std::string host;  // without port
};

std::optional<Origin> parseOrigin(const std::string& url) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, which, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  Origin o;
  std::string scheme = part(CURLUPART_SCHEME, 0);
  o.host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
    o.host = o.host.substr(1, o.host.size() - 2);
  }
  o.key = scheme + "://" + o.host + ":" + port;
  return o;
}

// Maps curl result codes to the short kind names stored in TransportError and logged as errorKind;
// any other code N becomes curl_error_N.
std::string transportKind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "dns_error";
    case CURLE_COULDNT_CONNECT:
      return "connect_error";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return "tls_error";
    case CURLE_SEND_ERROR:
      return "send_error";
    case CURLE_RECV_ERROR:
      return "recv_error";
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "connection_closed";
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "url_error";
    default:
      return fmt::format("curl_error_{}", static_cast<int>(code));
  }
}

Error transportError(CURLcode code, const std::string& url, const char* detail) {
  // Prefers the text in curl's error buffer and falls back to curl's generic message for the code
  // when the buffer is empty or absent.
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  Error err(kErrTransport, fmt::format("{} \"{}\": {}", "请求", url, text));
  // A curl time-out carries kErrDeadlineExceeded as its cause, so it is marked like a deadline as
  // well as a transport error.
  if (code == CURLE_OPERATION_TIMEDOUT) err.WithCause(Error::Of(core::kErrDeadlineExceeded));
  err.WithDetail(TransportError{transportKind(code), url});
  return err;
}

}  // namespace

// Shared through shared_ptr by the Client and every live Exchange, so a response closed after the
// Client is gone can still give its slot back.
struct Client::Impl {
  ClientOptions opts;
  mutable std::mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<Slot>>> idle;  // per origin, oldest first
  // Always equals the sum of all deque sizes; Take and Give update it under mu.
  size_t idle_total = 0;

  // Reuses the origin's most recently idled slot (the back of its deque) and sets idle_for to how
  // long it waited. With no idle slot it makes a fresh one outside the lock and leaves idle_for
  // empty, which logTrace reads as not reused.
  std::unique_ptr<Slot> Take(const std::string& origin, std::optional<Clock::duration>& idle_for) {
    {
      std::lock_guard lock(mu);
      auto it = idle.find(origin);
      if (it != idle.end() && !it->second.empty()) {
        std::unique_ptr<Slot> s = std::move(it->second.back());
        it->second.pop_back();
        // Empty deques are erased, so the eviction scan in Give visits only origins that hold
        // slots.
        if (it->second.empty()) idle.erase(it);
        --idle_total;
        idle_for = Clock::now() - s->idle_since;
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->origin = origin;
    return s;
  }

  // Files the slot at the back of its origin's deque. If that origin already holds
  // max_idle_per_host slots, its oldest is evicted first. If the total then exceeds max_idle, the
  // slot idle longest across all origins is dropped. E.g. with a per-host limit of 2 and two slots
  // idle for the origin, the front one goes and the total stays the same.
  void Give(std::unique_ptr<Slot> s) {
    // Declared before the lock guard, so an evicted slot is destroyed only after the lock is
    // released.
    std::unique_ptr<Slot> evicted;
    std::lock_guard lock(mu);
    s->idle_since = Clock::now();
    auto& list = idle[s->origin];
    if (list.size() >= opts.max_idle_per_host) {
      evicted = std::move(list.front());
      list.pop_front();
      --idle_total;
    }
    list.push_back(std::move(s));
    ++idle_total;
    if (idle_total > opts.max_idle) {
      // Drop the connection that has been idle longest, whatever its origin.
      auto oldest = idle.end();
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (!it->second.empty() &&
            (oldest == idle.end() ||
             it->second.front()->idle_since < oldest->second.front()->idle_since)) {
          oldest = it;
        }
      }
      if (oldest != idle.end()) {
        std::unique_ptr<Slot> drop = std::move(oldest->second.front());
        oldest->second.pop_front();
        if (oldest->second.empty()) idle.erase(oldest);
        --idle_total;
        // Cleaned up outside the lock would be nicer, but curl's cleanup of an idle connection is
        // a close() and cheap.
        drop.reset();
      }
    }
  }
};

namespace {

// Once 1 MiB of unread body is buffered, onBody pauses the transfer until a reader drains it.
constexpr size_t kPauseAbove = 1 << 20;

// One request and its streamed response; it owns the slot while it lives, and Close, also run by
// the destructor, decides whether the slot goes back to the pool.
class Exchange final : public ClientResponse {
 public:
  Exchange(std::shared_ptr<Client::Impl> impl, std::unique_ptr<Slot> slot, core::Context ctx,
           std::string url, std::string label, std::string host,
           std::optional<Clock::duration> idle_for, size_t body_size)
      : impl_(std::move(impl)),
        slot_(std::move(slot)),
        ctx_(std::move(ctx)),
        url_(std::move(url)),
        label_(std::move(label)),
        host_(std::move(host)),
        idle_for_(idle_for),
        body_size_(body_size),
        started_(Clock::now()) {}

  ~Exchange() override { Close(); }

  // Resets the possibly reused easy handle so no option of an earlier request carries over, points
  // the callbacks at this object, and blocks in pump until the headers are complete or the
  // transfer fails.
  core::Status Start(const ClientRequest& req) {
    CURL* e = slot_->easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    long timeout_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            ctx_.Bound(std::chrono::duration_cast<Clock::duration>(impl_->opts.overall_timeout)))
            .count());
    // 0 would mean "no limit" to curl; a context with no time left fails below anyway.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(timeout_ms, 1L));
    std::string method = core::ToUpperASCII(req.method);
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // Setting post fields already makes curl send POST, so only other methods need
      // CUSTOMREQUEST; e.g. PUT sends the body under the method PUT.
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (method != "GET" && method != "HEAD") {
      // The size is set before COPYPOSTFIELDS so that curl copies exactly body.size() bytes, zero
      // bytes included.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    }
    // A body goes out at once; waiting for "100 Continue" only adds a round trip.
    headers_ = curl_slist_append(headers_, "Expect:");
    for (const auto& [name, value] : req.headers) {
      // In curl's syntax "Name;" sends a header with an empty value, whereas "Name:" with nothing
      // after it would remove the header.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

    if (curl_multi_add_handle(slot_->multi, e) != CURLM_OK) {
      return Fail(Error(kErrTransport, "无法开始 HTTP 请求"));
    }
    added_ = true;
    CURLM* multi = slot_->multi;
    std::atomic<bool>* aborted = &aborted_;
    // Captures the multi handle and the flag rather than the exchange; it only sets the atomic
    // flag and wakes curl_multi_poll, so pump sees the abort without waiting out its poll.
    done_reg_ = ctx_.OnDone([multi, aborted] {
      aborted->store(true);
      curl_multi_wakeup(multi);
    });
    // Headers count as done on the blank line after a final status, on the first body byte, or
    // when the transfer ends successfully.
    if (auto st = pump([this] { return headers_done_; }); !st) {
      logTrace("response_headers", &st.error());
      return st;
    }
    return core::Ok();
  }

  int Status() const override { return status_; }

  std::string Protocol() const override {
    long v = 0;
    curl_easy_getinfo(slot_ ? slot_->easy : nullptr, CURLINFO_HTTP_VERSION, &v);
    switch (v) {
      case CURL_HTTP_VERSION_1_0:
        return "HTTP/1.0";
      case CURL_HTTP_VERSION_1_1:
        return "HTTP/1.1";
      case CURL_HTTP_VERSION_2_0:
        return "HTTP/2.0";
      case CURL_HTTP_VERSION_3:
        return "HTTP/3.0";
      default:
        return "";
    }
  }

  // Case-insensitive linear search; for a repeated header the first one received wins.
  std::optional<std::string> Header(std::string_view name) const override {
    std::string want = core::ToLowerASCII(name);
    for (const auto& [k, v] : resp_headers_) {
      if (core::ToLowerASCII(k) == want) return v;
    }
    return std::nullopt;
  }

  // Returns everything buffered and unread, pumping until at least one byte is there. An empty
  // string means the body ended successfully, and a failed transfer yields its error once the
  // buffer is empty. Any error is sticky for later reads.
  Result<std::string> Read() override {
    if (read_error_) return Fail(*read_error_);
    if (buffer_.size() == offset_ && done_ && !transfer_ok_) {
      read_error_ = finalError();
      return Fail(*read_error_);
    }
    if (buffer_.size() == offset_ && !done_) {
      if (auto st = pump([this] { return buffer_.size() > offset_; }); !st) {
        read_error_ = st.error();
        return Fail(st.error());
      }
    }
    std::string out = buffer_.substr(offset_);
    buffer_.clear();
    offset_ = 0;
    // Draining the buffer may bring it below the pause limit, so a paused transfer resumes here.
    resumeIfPaused();
    return out;
  }

  // Yields one line without its \n and trailing \r; an unterminated last piece is still a line,
  // and nullopt marks a clean end. E.g. "a\r\nb" at the end of a successful body yields "a", then
  // "b", then nullopt.
  Result<std::optional<std::string>> ReadLine() override {
    if (read_error_) return Fail(*read_error_);
    for (;;) {
      size_t nl = buffer_.find('\n', offset_);
      if (nl != std::string::npos) {
        size_t end = nl;
        if (end > offset_ && buffer_[end - 1] == '\r') --end;
        std::string line = buffer_.substr(offset_, end - offset_);
        offset_ = nl + 1;
        compact();
        return line;
      }
      if (done_) {
        if (!transfer_ok_) {
          read_error_ = finalError();
          return Fail(*read_error_);
        }
        if (offset_ < buffer_.size()) {
          std::string line = buffer_.substr(offset_);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          buffer_.clear();
          offset_ = 0;
          return line;
        }
        return std::optional<std::string>();
      }
      size_t seen = buffer_.size();
      // Waits for growth past what is already buffered, because the incomplete tail is still in
      // the buffer and a plain non-empty test would hold at once.
      if (auto st = pump([this, seen] { return buffer_.size() > seen; }); !st) {
        // A cut can still leave whole lines behind; they are lost with the exchange, like a
        // reader that stops at the first error.
        read_error_ = st.error();
        return Fail(st.error());
      }
    }
  }

  // Concatenates Read pieces until the empty end piece. A total above limit fails with a sticky
  // error; e.g. with a limit of 10, pieces of 6 and 5 bytes fail on the second.
  Result<std::string> ReadAll(size_t limit) override {
    std::string out;
    for (;;) {
      auto piece = Read();
      if (!piece) return Fail(piece.error());
      if (piece->empty()) return out;
      if (out.size() + piece->size() > limit) {
        read_error_ = Error("响应体过大");
        return Fail(*read_error_);
      }
      out += *piece;
    }
  }

  // Idempotent, since slot_ is null after the first call whether it was given back or freed. The
  // slot is pooled only when the transfer finished OK, every buffered byte was consumed and no
  // abort happened.
  void Close() override {
    if (!slot_) return;
    // Released first, so the done callback can no longer reach this slot's multi handle once the
    // slot is given away or freed.
    done_reg_.Release();
    bool complete = done_ && transfer_ok_ && offset_ == buffer_.size();
    if (!read_error_ && done_ && !transfer_ok_) read_error_ = finalError();
    // logTrace writes at most once per exchange, so nothing is added here if Start already logged
    // a header failure.
    logTrace("response_body", read_error_ ? &*read_error_ : nullptr);
    // The easy handle leaves the multi handle before the slot is pooled for another exchange or
    // cleaned up.
    if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    added_ = false;
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    if (complete && !aborted_.load()) {
      impl_->Give(std::move(slot_));
    } else {
      slot_.reset();  // the connection goes with it
    }
  }

  // Traces a failure of Do (the exchange has no response then).
  void logFailure(const Error& err) { logTrace("response_headers", &err); }

 private:
  // Runs for every header line, status lines included. A status line clears the headers gathered
  // so far, so only the headers of the last response remain.
  static size_t onHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    size_t len = size * n;
    std::string_view line(data, len);
    if (self->first_byte_ms_ < 0) {
      self->first_byte_ms_ =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - self->started_)
              .count();
    }
    if (line.starts_with("HTTP/")) {
      self->resp_headers_.clear();
      size_t sp = line.find(' ');
      // The status is the three characters after the first space, e.g. "HTTP/1.1 204 No Content"
      // gives 204; atoi yields 0 for text that is not a number.
      self->status_ =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return len;
    }
    std::string_view trimmed = core::TrimSpace(line);
    if (trimmed.empty()) {
      // A blank line ends a header block. A 1xx block such as 100 precedes another response, so
      // only 200 and above, or an unparsed status of 0, counts as final.
      if (self->status_ >= 200 || self->status_ == 0) self->headers_done_ = true;
      return len;
    }
    size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      self->resp_headers_.emplace_back(std::string(core::TrimSpace(trimmed.substr(0, colon))),
                                       std::string(core::TrimSpace(trimmed.substr(colon + 1))));
    }
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    size_t len = size * n;
    // On CURL_WRITEFUNC_PAUSE curl keeps this chunk and delivers it again after resuming, so
    // nothing is appended or counted here.
    if (self->buffer_.size() - self->offset_ >= kPauseAbove) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Body bytes mean the headers are over, even when no final blank line was recognised.
    self->headers_done_ = true;
    self->buffer_.append(data, len);
    self->bytes_ += static_cast<int64_t>(len);
    return len;
  }

  // Drops consumed bytes only when more than 64 KiB of them make up over half the buffer, so an
  // erase never moves more than it frees. E.g. offset 100000 in a 150000-byte buffer is erased,
  // leaving 50000 bytes.
  void compact() {
    if (offset_ > 64 * 1024 && offset_ * 2 > buffer_.size()) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
    resumeIfPaused();
  }

  void resumeIfPaused() {
    if (paused_ && buffer_.size() - offset_ < kPauseAbove) {
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
  }

  // The context's error comes first, so a cancellation or deadline is reported as such rather than
  // as a curl code. A receive cut short after the headers counts as an unexpected end of body.
  Error finalError() const {
    if (auto err = ctx_.Err()) return *err;
    if (result_ == CURLE_PARTIAL_FILE || result_ == CURLE_RECV_ERROR) {
      if (headers_done_) {
        return Error::Of(kErrUnexpectedEOF).WithDetail(TransportError{"connection_closed", url_});
      }
    }
    return transportError(result_, url_, errbuf_);
  }

  // Drives the transfer until `ready` holds, the transfer ends, or the context ends.
  template <typename Ready>
  core::Status pump(Ready ready) {
    // Each round checks for an abort or an ended context, performs the pending work, and then
    // collects the finished-transfer message if there is one.
    for (;;) {
      if (aborted_.load() || ctx_.Done()) {
        aborted_.store(true);
        if (auto err = ctx_.Err()) return Fail(*err);
        return Fail(Error::Of(core::kErrCanceled));
      }
      int running = 0;
      curl_multi_perform(slot_->multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
          transfer_ok_ = result_ == CURLE_OK;
        }
      }
      if (ready()) return core::Ok();
      if (done_) {
        if (transfer_ok_) {
          headers_done_ = true;
          return core::Ok();
        }
        return Fail(finalError());
      }
      // Waits for socket activity, for curl_multi_wakeup from the done callback, or for one second
      // at most.
      curl_multi_poll(slot_->multi, nullptr, 0, 1000, nullptr);
    }
  }

  void logTrace(std::string_view stage, const Error* err) {
    if (label_.empty() || logged_) return;
    logged_ = true;
    std::string kind;
    if (err) {
      if (core::Is(*err, kErrUnexpectedEOF)) {
        kind = "connection_closed";
      } else if (core::Is(*err, core::kErrDeadlineExceeded)) {
        kind = "timeout";
      } else if (core::Is(*err, core::kErrCanceled)) {
        kind = "canceled";
      } else if (const auto* te = core::As<TransportError>(*err)) {
        kind = te->Kind;
      } else {
        kind = "error";
      }
    }
    long connects = 0;
    curl_off_t req_size = 0;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(slot_->easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(slot_->easy, CURLINFO_REQUEST_SIZE, &req_size);
    curl_easy_getinfo(slot_->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // A connection counts as reused only when the slot came from the pool, curl opened no new
    // connection, and a request was sent.
    bool reused = idle_for_.has_value() && connects == 0 && req_size > 0;
    int64_t idle_ms =
        reused ? std::chrono::duration_cast<std::chrono::milliseconds>(*idle_for_).count() : 0;
    // The request counts as written once headers went out and at least the whole body was
    // uploaded; with an empty body, any request sent counts.
    bool written = req_size > 0 && static_cast<size_t>(uploaded) >= body_size_;
    int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    // Protocol stays empty when no status line arrived.
    std::string protocol = status_ ? Protocol() : "";
    core::Log(err ? core::LogLevel::kWarn : core::LogLevel::kInfo,
              err ? impl_->opts.trace_fail_message : impl_->opts.trace_ok_message,
              {{"operation", label_},
               {"host", host_},
               {"stage", stage},
               {"elapsedMs", static_cast<long long>(elapsed)},
               {"reused", reused},
               {"idleMs", static_cast<long long>(idle_ms)},
               {"requestWritten", written},
               {"firstByteMs", static_cast<long long>(first_byte_ms_)},
               {"status", status_},
               {"protocol", protocol},
               {"responseBytes", static_cast<long long>(bytes_)},
               {"errorKind", kind}});
  }

  std::shared_ptr<Client::Impl> impl_;
  std::unique_ptr<Slot> slot_;
  core::Context ctx_;
  std::string url_;
  std::string label_;
  std::string host_;
  // Set only when the slot came from the pool.
  std::optional<Clock::duration> idle_for_;
  size_t body_size_;
  Clock::time_point started_;

  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  core::DoneRegistration done_reg_;
  std::atomic<bool> aborted_{false};
  bool added_ = false;
  bool headers_done_ = false;
  bool done_ = false;
  bool transfer_ok_ = false;
  bool paused_ = false;
  bool logged_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  // -1 until the first header byte arrives; onHeader sets it once.
  int64_t first_byte_ms_ = -1;
  int64_t bytes_ = 0;
  std::vector<std::pair<std::string, std::string>> resp_headers_;
  std::string buffer_;
  // Start of the unread part of buffer_; the bytes before it are consumed.
  size_t offset_ = 0;
  // The first read failure, returned again by every later read.
  std::optional<Error> read_error_;
};

}  // namespace

// Runs initCurlOnce before any Slot can call curl_easy_init or curl_multi_init.
Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>()) {
  initCurlOnce();
  impl_->opts = std::move(opts);
}

Client::~Client() = default;

size_t Client::IdleCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle_total;
}

// The trace label comes from the request, else from the context's kTraceLabelKey; empty means no
// tracing. A bad URL or an ended context fails before any slot is taken. On a Start failure the
// exchange is destroyed, and its Close frees the slot instead of pooling it.
Result<std::unique_ptr<ClientResponse>> Client::Do(const core::Context& ctx,
                                                   const ClientRequest& req) {
  std::string label = req.trace_label;
  if (label.empty()) {
    if (const std::string* v = ctx.Value(kTraceLabelKey)) label = *v;
  }
  auto origin = parseOrigin(req.url);
  if (!origin) {
    return Fail(Error(kErrTransport, fmt::format("请求 \"{}\": 地址无效", req.url))
                    .WithDetail(TransportError{"url_error", req.url}));
  }
  if (auto err = ctx.Err()) return Fail(*err);
  std::optional<Clock::duration> idle_for;
  std::unique_ptr<Slot> slot = impl_->Take(origin->key, idle_for);
  auto ex = std::make_unique<Exchange>(impl_, std::move(slot), ctx, req.url, label, origin->host,
                                       idle_for, req.body.size());
  if (auto st = ex->Start(req); !st) return Fail(st.error());
  return std::unique_ptr<ClientResponse>(std::move(ex));
}

}  // namespace navoq::httpx
