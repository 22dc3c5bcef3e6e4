/*
 * Implements a blocking test client that connects a TCP socket to a numeric IPv4 or IPv6 address,
 * writes requests byte for byte, and parses answers through the SocketReader `in_`, which is bound
 * to the same descriptor. SendRequest builds the request text and hands it to Send. Read goes
 * through readHead and then picks one body framing: none, chunked through ReadChunk,
 * Content-Length through `in_.Take`, or every byte until the connection closes. Close resets `in_`
 * along with `fd_`. Each Do overload opens a fresh connection for its one request.
 */
#include "internal/testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/core/text.h"

namespace navoq::testing {

namespace {

// "HTTP/1.1 200 OK" → 200; 0 for anything else.
int statusOf(std::string_view line) {
  // The 12-character minimum makes sure the three status digits at offsets 9 to 11 exist. For
  // "HTTP/1.1 404 Not Found" the digits give 4, then 40, then 404. A non-digit there gives 0,
  // which readHead treats as a broken answer.
  if (line.size() < 12 || !line.starts_with("HTTP/1.")) return 0;
  int status = 0;
  for (char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// Header names are compared with EqualFold, so "host" also counts as an existing Host header.
bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (httpx::EqualFold(k, name)) return true;
  }
  return false;
}

}  // namespace

HttpClient::HttpClient(int port, int timeout_seconds, std::string_view host) {
  const std::string h(host);
  authority_ = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  // The same storage is tried as IPv4 first and then as IPv6. Only numeric addresses parse, so no
  // name lookup happens, and a host name throws.
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    addr_len = sizeof *a4;
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
             ::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    addr_len = sizeof *a6;
  } else {
    throw std::runtime_error("not a numeric address: " + h);
  }
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // The timeouts apply in both directions, so a stalled recv or send gives up after
  // timeout_seconds instead of blocking the test.
  timeval tv{timeout_seconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    // The descriptor is closed here because the destructor does not run for an object whose
    // constructor throws.
    Close();
    throw std::runtime_error(fmt::format("connect to {} port {} failed", h, port));
  }
  in_.Reset(fd_);
}

void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.Reset(-1);
}

void HttpClient::Abort() {
  if (fd_ < 0) return;
  // Linger turned on with a zero timeout makes close send a reset and drop unsent data, instead of
  // an orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void HttpClient::CloseWrite() {
  // The server reads the end of the request stream, while this side can still read the answer.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. The
    // loop is needed because send may write only part of the bytes; a result of 0 or below fails
    // the whole send.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpClient::SendRequest(std::string_view method, std::string_view target,
                             std::string_view body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  if (!hasHeader(headers, "Host")) req += "Host: " + authority_ + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  const bool framed =
      hasHeader(headers, "Content-Length") || hasHeader(headers, "Transfer-Encoding");
  // With no framing header given, a bodiless POST or PUT still gets "Content-Length: 0", while a
  // bodiless GET gets no Content-Length at all.
  if (!framed && (!body.empty() || method == "POST" || method == "PUT")) {
    req += fmt::format("Content-Length: {}\r\n", body.size());
  }
  req += "\r\n";
  req += body;
  return Send(req);
}

std::optional<HttpResponse> HttpClient::readHead(bool skip_interim) {
  for (;;) {
    auto line = in_.Line();
    if (!line) return std::nullopt;
    if (line->empty()) continue;  // blank lines between answers
    HttpResponse r;
    r.status = statusOf(*line);
    if (r.status == 0) return std::nullopt;
    for (;;) {
      auto h = in_.Line();
      if (!h) return std::nullopt;
      if (h->empty()) break;
      const size_t colon = h->find(':');
      // A header line without a colon fails the whole answer. Values are trimmed, names are kept
      // as sent.
      if (colon == std::string::npos) return std::nullopt;
      r.headers.Add(h->substr(0, colon), core::TrimSpace(std::string_view(*h).substr(colon + 1)));
    }
    // With skip_interim, 1xx answers such as 100 are read and dropped, and the loop reads the next
    // status line. ReadHead passes false so that a test can see them.
    if (skip_interim && r.status >= 100 && r.status < 200) continue;
    return r;
  }
}

std::optional<HttpResponse> HttpClient::ReadHead() { return readHead(false); }

std::optional<HttpResponse> HttpClient::Read(bool head) {
  auto r = readHead(true);
  if (!r) return std::nullopt;
  // HEAD answers, 204 and 304 carry no body, so the answer is returned right after its headers.
  if (head || r->status == 204 || r->status == 304) return r;
  // Chunked framing is checked before Content-Length. Chunks are appended until ReadChunk returns
  // the empty final chunk.
  if (httpx::EqualFold(r->headers.Get("Transfer-Encoding"), "chunked")) {
    r->chunked = true;
    for (;;) {
      auto c = ReadChunk();
      if (!c) return std::nullopt;
      if (c->empty()) break;
      r->body += *c;
    }
    return r;
  }
  if (auto cl = r->headers.Find("Content-Length")) {
    auto body = in_.Take(std::stoul(std::string(*cl)));
    if (!body) return std::nullopt;
    r->body = std::move(*body);
    return r;
  }
  // With neither kind of framing, the body runs until the server closes the connection.
  r->body = ReadToEnd();
  return r;
}

std::optional<std::string> HttpClient::ReadChunk() {
  auto size_line = in_.Line();
  if (!size_line || size_line->empty()) return std::nullopt;
  size_t n = 0;
  try {
    // Base 16, and parsing stops at the first non-hex character: "1a" gives 26, and "1a;x" also
    // gives 26.
    n = std::stoul(*size_line, nullptr, 16);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A size of 0 marks the last chunk. Trailer lines are read and discarded, and "" signals the
  // end.
  if (n == 0) {
    // Trailer fields up to the blank line.
    for (;;) {
      auto trailer = in_.Line();
      if (!trailer) return std::nullopt;
      if (trailer->empty()) return std::string();
    }
  }
  auto data = in_.Take(n);
  if (!data) return std::nullopt;
  auto crlf = in_.Line();
  // The line right after the chunk data must be empty, otherwise the stream counts as broken.
  if (!crlf || !crlf->empty()) return std::nullopt;
  return data;
}

std::string HttpClient::ReadToEnd() { return in_.Rest(); }

// The server counts as closed only when nothing is buffered and a further fill brings no data.
// Buffered bytes mean output is still unread.
bool HttpClient::ServerClosed() { return !in_.Buffered() && !in_.Fill(); }

std::optional<HttpResponse> Do(int port, std::string_view method, std::string_view target,
                               std::string_view body,
                               std::vector<std::pair<std::string, std::string>> headers) {
  // The constructor's exceptions are not caught in this overload.
  HttpClient c(port);
  if (!c.SendRequest(method, target, body, headers)) return std::nullopt;
  return c.Read(method == "HEAD");
}

HttpResponse Do(int port, const HttpRequest& req) {
  // Builds a status-0 answer and records a test failure unless the request allows transport
  // errors.
  auto failed = [&](std::string_view why) {
    if (!req.allow_transport_error) ADD_FAILURE() << req.method << " " << req.path << ": " << why;
    return HttpResponse{};
  };
  std::optional<HttpClient> c;
  try {
    // A bad address or a refused connect becomes a failed answer instead of an exception.
    c.emplace(port, 30, req.host);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  if (!req.source) {
    if (!c->SendRequest(req.method, req.path, req.body, req.headers)) return failed("send failed");
  } else {
    // The head is built here instead of by SendRequest, so that the body can be framed as chunked.
    // With a caller-given Content-Length, pieces are sent raw.
    const bool sized = hasHeader(req.headers, "Content-Length");
    std::string head = fmt::format("{} {} HTTP/1.1\r\n", req.method, req.path);
    if (!hasHeader(req.headers, "Host")) head += "Host: " + c->Authority() + "\r\n";
    for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
    if (!sized) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    if (!c->Send(head)) return failed("send failed");
    for (;;) {
      std::optional<std::string> piece = req.source();
      if (!piece) {
        // The connection is reset, so the server sees a broken request rather than a clean end.
        c->Abort();
        return failed("the body source broke the request off");
      }
      if (piece->empty()) break;
      const std::string framed =
          sized ? *piece : fmt::format("{:x}\r\n{}\r\n", piece->size(), *piece);
      if (!c->Send(framed)) return failed("send failed");
    }
    // The closing zero-size chunk with an empty trailer is sent only for chunked framing.
    if (!sized && !c->Send("0\r\n\r\n")) return failed("send failed");
  }
  auto res = c->Read(req.method == "HEAD");
  if (!res) return failed("no complete answer");
  return std::move(*res);
}

}  // namespace navoq::testing
