// The loopback HTTP client of the tests: a blocking HTTP/1.1 client over a plain socket to
// 127.0.0.1. It writes exactly the bytes it is given (no path cleaning, no added headers beyond
// Host and a Content-Length it was not given) and reads answers the way a client would, so tests
// see what goes over the wire.
//
//   // one request, one answer (a transport failure is a test failure unless allowed):
//   HttpResponse res = Do(port, {"POST", "/api/x", R"({"a":1})", {}, nullptr});
//   EXPECT_EQ(res.status, 200);
//
//   // byte-level control over one connection:
//   HttpClient c(port);
//   c.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
//   auto head = c.ReadHead();            // status line and headers
//   auto chunk = c.ReadChunk();          // one chunk of a chunked body, "" at its end
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpx/request.h"
#include "internal/testing/socket_reader.h"

namespace navoq::testing {

struct HttpResponse {
  int status = 0;  // 0 when the exchange failed
  httpx::Headers headers;
  std::string body;
  bool chunked = false;  // the body came chunked
};

class HttpClient {
 public:
  // Connects to host:port (a loopback address, "127.0.0.1" or "::1"); throws
  // std::runtime_error when nobody listens there. Reads give up after `timeout_seconds` without
  // data.
  explicit HttpClient(int port, int timeout_seconds = 30, std::string_view host = "127.0.0.1");
  ~HttpClient() { Close(); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void Close();
  // Closes with a reset instead of an orderly end.
  void Abort();
  // Ends the sending side only (the server sees the end of the request stream).
  void CloseWrite();

  bool Send(std::string_view bytes);
  // Sends a request: "Host: t", the given headers, and "Content-Length" unless the headers carry
  // Content-Length or Transfer-Encoding (none for a GET or HEAD without body), then the body.
  bool SendRequest(std::string_view method, std::string_view target, std::string_view body = {},
                   const std::vector<std::pair<std::string, std::string>>& headers = {});

  // Reads one whole answer, skipping interim 1xx answers; `head` for the answer to a HEAD
  // request. Empty when the connection ended or timed out first.
  std::optional<HttpResponse> Read(bool head = false);
  // Reads the status line and headers only (for streams); the body follows with ReadChunk.
  std::optional<HttpResponse> ReadHead();
  // One chunk of a chunked body; "" for the last chunk; empty at a broken stream.
  std::optional<std::string> ReadChunk();
  // Reads everything until the server closes the connection.
  std::string ReadToEnd();
  // True when the server closed the connection (a read ends without data).
  bool ServerClosed();
  // The Host value of requests sent by SendRequest: the address and port connected to.
  const std::string& Authority() const { return authority_; }

 private:
  std::optional<HttpResponse> readHead(bool skip_interim);

  int fd_ = -1;
  detail::SocketReader in_;
  // "host:port" as a client names the server it connected to ("[::1]:port" for IPv6).
  std::string authority_;
};

// One request on a fresh connection, sent with HttpClient::SendRequest.
std::optional<HttpResponse> Do(int port, std::string_view method, std::string_view target,
                               std::string_view body = {},
                               std::vector<std::pair<std::string, std::string>> headers = {});

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // sent as is: no "." or ".." removal
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is pulled from it piece by piece (chunked unless a Content-Length header
  // is given) until it returns ""; std::nullopt breaks the connection off there with a reset.
  std::function<std::optional<std::string>()> source;
  // A failed exchange (the request broke off on purpose) is not a test failure.
  bool allow_transport_error = false;
  std::string host = "127.0.0.1";  // or "::1"
};

// One request on a fresh connection. A failed exchange answers status 0 and, unless allowed, adds
// a test failure naming the request.
HttpResponse Do(int port, const HttpRequest& req);

}  // namespace navoq::testing
