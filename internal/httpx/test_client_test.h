// A tiny blocking HTTP/1.1 client over a socket for the tests: it writes exactly the bytes a test
// gives and reads answers the way a client would, so the tests see what goes over the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/text.h"
#include "internal/httpx/request.h"

namespace navoq::httpx::testing {

// One parsed answer. headers keeps repeated names through Add, and chunked records whether the
// body came chunked.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool chunked = false;
};

// Holds one connection. The read helpers share buf_, so bytes read ahead of one answer stay there
// for the next answer on the same connection.
class Client {
 public:
  explicit Client(int port, int timeout_seconds = 20) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeout_seconds, 0};
    // SO_RCVTIMEO bounds every recv. A silent server makes reads fail after timeout_seconds
    // instead of blocking the test.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int Fd() const { return fd_; }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void Abort() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
  // false return instead of SIGPIPE.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends a request with a Content-Length body (none when `body` is empty and method is GET).
  bool SendRequest(std::string_view method, std::string_view target, std::string_view body = {},
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
    bool has_cl = false;
    for (const auto& [k, v] : headers) {
      req += k + ": " + v + "\r\n";
      // If the caller sets either framing header, no Content-Length is added, so tests can send
      // conflicting or bogus framing.
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) has_cl = true;
    }
    // A GET with no body gets no length. POST and PUT always get one, so an empty body becomes
    // "Content-Length: 0".
    if (!has_cl && (!body.empty() || method == "POST" || method == "PUT")) {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    return Send(req);
  }

  // Reads one answer; empty when the connection ended first.
  std::optional<Response> Read(bool head = false) {
    Response r;
    std::string line;
    do {
      auto l = readLine();
      if (!l) return std::nullopt;
      line = *l;
      // Skip interim answers such as 100 Continue.
      if (line.rfind("HTTP/1.1 1", 0) == 0) {
        while (true) {
          auto h = readLine();
          if (!h) return std::nullopt;
          if (h->empty()) break;
        }
        line.clear();
      }
    } while (line.empty());
    // "HTTP/1.1 200" is exactly 12 characters, and the three status digits sit at offsets 9 to 11.
    if (line.size() < 12) return std::nullopt;
    r.status = std::stoi(line.substr(9, 3));
    while (true) {
      auto h = readLine();
      if (!h) return std::nullopt;
      if (h->empty()) break;
      size_t colon = h->find(':');
      r.headers.Add(h->substr(0, colon), core::TrimSpace(h->substr(colon + 1)));
    }
    // These answers carry no body, so waiting for one would stall until the timeout.
    if (head || r.status == 204 || r.status == 304) return r;
    if (EqualFold(r.headers.Get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      while (true) {
        auto c = ReadChunk();
        if (!c) return std::nullopt;
        if (c->empty()) break;
        r.body += *c;
      }
      return r;
    }
    if (auto cl = r.headers.Find("Content-Length")) {
      auto body = readN(std::stoul(std::string(*cl)));
      if (!body) return std::nullopt;
      r.body = *body;
      return r;
    }
    // With neither chunked framing nor a length, the body runs until the server closes, a recv
    // error occurs or the receive timeout ends it.
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Reads the status line and headers only (for streams); the body follows with ReadChunk.
  std::optional<Response> ReadHead() {
    Response r;
    auto line = readLine();
    if (!line || line->size() < 12) return std::nullopt;
    r.status = std::stoi(line->substr(9, 3));
    while (true) {
      auto h = readLine();
      if (!h) return std::nullopt;
      if (h->empty()) break;
      size_t colon = h->find(':');
      r.headers.Add(h->substr(0, colon), core::TrimSpace(h->substr(colon + 1)));
    }
    return r;
  }

  // One chunk of a chunked body; "" for the last chunk; empty optional at a broken stream.
  std::optional<std::string> ReadChunk() {
    auto size_line = readLine();
    if (!size_line) return std::nullopt;
    // Parsed as hex, and stoul stops at the first non-hex character. For example, "1a" gives 26
    // bytes.
    size_t n = std::stoul(*size_line, nullptr, 16);
    if (n == 0) {
      // Consumes one line after the zero-size chunk, which is the blank line that ends a body
      // without trailers.
      auto trailer = readLine();
      if (!trailer) return std::nullopt;
      return std::string();
    }
    auto data = readN(n);
    if (!data) return std::nullopt;
    // Drops the CRLF that follows each chunk's data.
    auto crlf = readLine();
    if (!crlf) return std::nullopt;
    return data;
  }

  // True when the server closed the connection (reads end without data).
  bool ServerClosed() {
    // Buffered bytes mean the stream is still open. Otherwise the check blocks on recv for up to
    // the timeout and reports closed on end, error or timeout.
    if (!buf_.empty()) return false;
    return !fill();
  }

 private:
  // Returns false at orderly end, on error, or when SO_RCVTIMEO expires. None of these add bytes
  // to buf_.
  bool fill() {
    char tmp[16384];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // The returned line excludes the CRLF. Anything after it stays in buf_ for later reads.
  std::optional<std::string> readLine() {
    while (true) {
      size_t p = buf_.find("\r\n");
      if (p != std::string::npos) {
        std::string l = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> readN(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
inline std::optional<Response> Do(int port, std::string_view method, std::string_view target,
                                  std::string_view body = {},
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  Client c(port);
  if (!c.SendRequest(method, target, body, headers)) return std::nullopt;
  // HEAD passes head=true so Read does not wait for a body that never comes.
  return c.Read(method == "HEAD");
}

}  // namespace navoq::httpx::testing

namespace navoq::httpx::testing {

// An in-memory writer for tests of helpers that need no connection.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  // The first status wins, as with a writer whose header is already out.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view d) override {
    // Writing without a status implies 200.
    if (status == 0) status = 200;
    body.append(d);
    // size is -1 until the first write. A write of 5 bytes then makes it 0 + 5 = 5.
    size = (size < 0 ? 0 : size) + static_cast<int64_t>(d.size());
    return true;
  }
  bool Flush() override { return true; }
  int Status() const override { return status ? status : 200; }
  bool Written() const override { return status != 0; }
  int64_t Size() const override { return size; }
  // Always false, so Reset always succeeds.
  bool HeaderSent() const override { return false; }
  bool Broken() const override { return false; }
  void CloseAfter() override {}
  // Clears status, body and size but keeps the headers.
  bool Reset() override {
    status = 0;
    body.clear();
    size = -1;
    return true;
  }

  Headers headers;
  int status = 0;
  std::string body;
  int64_t size = -1;
};

inline std::unique_ptr<Request> MakeRequest(std::string method, std::string target,
                                            std::string body = {}) {
  Request::Init init;
  init.method = std::move(method);
  init.target = std::move(target);
  // has_body is set only for a non-empty body, so an empty one models a request with no body.
  init.has_body = !body.empty();
  init.content_length = static_cast<int64_t>(body.size());
  init.body = StringBody(std::move(body));
  return std::move(*Request::Make(std::move(init)));
}

}  // namespace navoq::httpx::testing
