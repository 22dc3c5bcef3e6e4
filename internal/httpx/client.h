// The server's one outgoing HTTP client (model providers, and later every other outside service).
//
// One Client pools its connections: a finished exchange leaves its connection idle for the next
// request to the same origin (at most 64 idle per origin, 128 in all; the longest idle goes
// first). A call is clamped to min(the client's overall time-out, the time left on its Context)
// and aborted as soon as the Context ends. Do returns once the response headers are in; the body
// is read as it arrives, so a streamed answer (server-sent events) reaches the caller chunk by
// chunk.
//
//   httpx::ClientRequest req{.method = "POST", .url = base + "chat/completions", .body = body};
//   req.headers.emplace_back("Content-Type", "application/json");
//   auto resp = client.Do(ctx, req);
//   if (!resp) return Fail(resp.error());          // transport error, time-out or cancellation
//   while (auto line = (*resp)->ReadLine()) { ... } // until an empty optional (end of body)
//
// Tracing: when the request has a label (or the Context carries one under kTraceLabelKey), the
// exchange is logged as one structured line when its body is closed (or when it fails before a
// response): how the connection was obtained, whether the request was written, when the first
// byte came, how many bytes were read and how it ended. Unlabelled requests pay nothing for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::httpx {

// A transport failure: the connection could not be made, or broke before a response came. The
// error carries TransportError as its detail.
inline constexpr core::ErrorId kErrTransport{"transport error"};
// The body ended before the length the server announced (the connection was cut mid-body).
inline constexpr core::ErrorId kErrUnexpectedEOF{"unexpected EOF"};

struct TransportError {
  std::string Kind;  // a short name such as "connect_error", "dns_error", "tls_error"
  std::string URL;
};

// Context key of the trace label; an empty label traces nothing.
inline const core::ContextKey<std::string> kTraceLabelKey{"navoq.http-trace-label"};

struct ClientOptions {
  std::chrono::milliseconds overall_timeout = std::chrono::minutes(30);
  size_t max_idle = 128;
  size_t max_idle_per_host = 64;
  // Messages of the trace line: a completed exchange logs at info level, a failed one at warning
  // level.
  std::string trace_ok_message = "HTTP 链路完成";
  std::string trace_fail_message = "HTTP 链路异常";
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Overrides the Context's trace label when not empty.
  std::string trace_label;
};

class ClientResponse {
 public:
  virtual ~ClientResponse() = default;

  virtual int Status() const = 0;
  // "HTTP/1.1", "HTTP/2.0" or the like.
  virtual std::string Protocol() const = 0;
  // The value of the first header of that name (compared without regard to case), or empty.
  virtual std::optional<std::string> Header(std::string_view name) const = 0;

  // Reads what the body has next, blocking until some bytes arrive: a non-empty piece, or an
  // empty one at the end of the body. Fails with the Context's error when it ends, with
  // kErrUnexpectedEOF when the connection was cut before the body was complete, and with
  // kErrTransport for other network failures; after a failure every read fails the same way.
  [[nodiscard]] virtual core::Result<std::string> Read() = 0;
  // One line without its "\n" (and a "\r" before it), or empty at the end of the body. A last
  // line without a line end is returned as a line.
  [[nodiscard]] virtual core::Result<std::optional<std::string>> ReadLine() = 0;
  // The rest of the body, at most `limit` bytes (more fails with "响应体过大").
  [[nodiscard]] virtual core::Result<std::string> ReadAll(size_t limit = 64 << 20) = 0;
  // Ends the exchange (an unread body is dropped with its connection) and writes the trace line.
  // The destructor closes too.
  virtual void Close() = 0;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the response headers. Any status is a response; only a
  // failure to get one is an error: the Context's own error when it ended (whatever curl said),
  // else kErrTransport wrapped around the network's message.
  [[nodiscard]] core::Result<std::unique_ptr<ClientResponse>> Do(const core::Context& ctx,
                                                                 const ClientRequest& req);

  // Number of idle connections held now (tests).
  size_t IdleCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace navoq::httpx
