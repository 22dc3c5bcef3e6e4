// The transport-neutral request and response of every HTTP handler.
//
// A handler is a plain blocking function run on a worker thread:
//   void Handle(httpx::Request& req, httpx::ResponseWriter& w);
// It reads the request (headers, path parameters, body), works synchronously and answers through
// the writer. The request's Context ends when the client goes away or the server is force-closed,
// so long work can stop early.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::httpx {

// The error a body reader returns once more than the request's body limit would be read.
inline constexpr core::ErrorId kErrBodyTooLarge{"http: request body too large"};
// A body read that ended because the client went away or the read time-out passed.
inline constexpr core::ErrorId kErrBodyRead{"http: body read failed"};

// Header fields with case-insensitive names, in the order they were added.
class Headers {
 public:
  // The first value of `name`, or the empty text.
  std::string_view Get(std::string_view name) const;
  std::optional<std::string_view> Find(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // Replaces every field of `name` by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Case-insensitive comparison of ASCII header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

// Where a request body comes from. The server's source pulls from the connection; a string
// source serves tests and internal callers.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` bytes; 0 at the end of the body. Fails with kErrBodyRead when the connection
  // broke or the read time-out passed.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A body served from memory.
std::unique_ptr<BodySource> StringBody(std::string body);

class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Method as sent (upper case for every ordinary client), e.g. "POST".
  const std::string& Method() const { return method_; }
  // URL path, percent-decoded ("/api/kb/node/tree").
  const std::string& Path() const { return path_; }
  // URL path as sent, still encoded.
  const std::string& RawPath() const { return raw_path_; }
  // Query without "?" (empty when none).
  const std::string& RawQuery() const { return raw_query_; }
  // First value of query parameter `name`, decoded ("+" is a blank).
  std::optional<std::string> Query(std::string_view name) const;
  // HTTP version as 10 or 11.
  int Version() const { return version_; }

  const Headers& Header() const { return headers_; }
  Headers& MutableHeader() { return headers_; }
  // Value of cookie `name` as sent (not decoded).
  std::optional<std::string> Cookie(std::string_view name) const;

  // Declared Content-Length, or -1 when the length is not declared (chunked) or there is none.
  int64_t ContentLength() const { return content_length_; }
  // True when the request carries a body (declared length above 0, or chunked).
  bool HasBody() const { return has_body_; }

  // Reads the body through the limit set by SetBodyLimit. Once more than the limit would be read,
  // fails with kErrBodyTooLarge (and the connection is closed after the answer).
  core::Result<size_t> ReadBody(char* buf, size_t n);
  // Reads the rest of the body.
  core::Result<std::string> ReadAllBody();
  // Limit for ReadBody; negative means none (the default).
  void SetBodyLimit(int64_t limit) { body_limit_ = limit; }
  int64_t BodyLimit() const { return body_limit_; }
  // True when a read hit the body limit.
  bool BodyLimitHit() const { return body_limit_hit_; }

  // Path parameters of the matched route (":articleId", "*objectKey").
  std::string_view Param(std::string_view name) const;
  void SetParam(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }
  // Registered pattern of the matched route ("/api/kb/article/source/file/:articleId"), or empty.
  const std::string& Route() const { return route_; }
  void SetRoute(std::string r) { route_ = std::move(r); }

  // TCP peer as "ip:port" ("[::1]:port" for IPv6), and its address alone.
  const std::string& RemoteAddr() const { return remote_addr_; }
  const std::string& ClientIP() const { return client_ip_; }

  // The request's context: ends when the client disconnects or the server force-closes the
  // connection. Middleware adds values with SetContext(core::WithValue(req.Context(), k, v)).
  const core::Context& Context() const { return ctx_; }
  void SetContext(core::Context ctx) { ctx_ = std::move(ctx); }

  // Stops the rest of the handler chain: no later middleware or handler runs.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }

  // Errors recorded by handlers (HandleError records each); the last one counts for logging.
  void RecordError(core::Error err) { last_error_ = std::move(err); }
  const std::optional<core::Error>& LastError() const { return last_error_; }

  // Lifts the server's read and write time-outs for this request (long uploads and downloads).
  void LiftDeadlines() {
    if (lift_deadlines_) lift_deadlines_();
  }

  // Construction, by the server or by tests.
  struct Init {
    std::string method;
    std::string target;  // "/path?query" as sent
    int version = 11;
    Headers headers;
    int64_t content_length = -1;
    bool has_body = false;
    std::unique_ptr<BodySource> body;
    std::string remote_addr;
    std::string client_ip;
    core::Context ctx = core::Context::Background();
    std::function<void()> lift_deadlines;
  };
  // Fails when the target is not a path from the root ("OPTIONS *" aside), or its path holds a
  // broken percent escape or an encoded NUL.
  static core::Result<std::unique_ptr<Request>> Make(Init init);

 private:
  std::string method_, path_, raw_path_, raw_query_;
  int version_ = 11;
  Headers headers_;
  int64_t content_length_ = -1;
  bool has_body_ = false;
  std::unique_ptr<BodySource> body_;
  int64_t body_limit_ = -1;
  int64_t body_read_ = 0;
  bool body_limit_hit_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string route_;
  std::string remote_addr_, client_ip_;
  core::Context ctx_ = core::Context::Background();
  bool aborted_ = false;
  std::optional<core::Error> last_error_;
  std::function<void()> lift_deadlines_;
};

// The answer of one request. Thread-safe: a handler may write from several threads. Plain answers
// are buffered and sent with a Content-Length when the handler returns; Flush sends what is
// buffered at once (chunked when no Content-Length was set), which is how streams of text, NDJSON
// and server-sent events go out frame by frame.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Response headers; changes after the header was sent have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Write without it means 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. False when the connection is broken (or the body is not allowed, as for
  // 204 and 304, or would exceed a declared Content-Length).
  virtual bool Write(std::string_view data) = 0;
  // Sends the header (when not yet sent) and every buffered byte, and waits until they are handed
  // to the connection. False when the connection is broken.
  virtual bool Flush() = 0;

  // The status written so far, 200 when none was written.
  virtual int Status() const = 0;
  // True once WriteHeader or Write was called.
  virtual bool Written() const = 0;
  // Body bytes written so far, -1 when nothing was written.
  virtual int64_t Size() const = 0;
  // True once the header went out to the client.
  virtual bool HeaderSent() const = 0;
  // True when the client connection is known to be broken.
  virtual bool Broken() const = 0;
  // Asks the server to close the connection after this answer.
  virtual void CloseAfter() = 0;
  // Forgets the status, the buffered body and Content-Type/Content-Length while the header has not
  // been sent (so an error answer can replace a half-written one); false once it was sent.
  virtual bool Reset() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

}  // namespace navoq::httpx
