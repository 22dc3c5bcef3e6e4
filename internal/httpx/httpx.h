// The common answer conventions of the HTTP API: JSON bodies in, result objects, list bodies and
// error bodies out, and one mapping from errors to answers.
//
//   Input in;
//   if (auto st = httpx::ReadJSON(req, in); !st) return httpx::HandleError(req, w, st.error());
//   auto out = DoWork(req.Context(), in);
//   if (!out) return httpx::HandleError(req, w, out.error());
//   httpx::OK(req, w, *out);
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/httpx/request.h"

namespace navoq::httpx {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Request-context key of the request id (set by the request-id middleware).
inline const core::ContextKey<std::string> kRequestIDKey{"navoq.request-id"};

// Detail of an error the caller caused or may see: the HTTP status and the user-facing message.
// The error's own text is the message. Found through any wrapping with core::As<HttpError>.
struct HttpError {
  int Status = 0;
  std::string Message;
};

// An error carrying HttpError{status, message}.
core::Error NewHttpError(int status, std::string message);

// Thrown by from_json functions to report a typed error (for example the FlexID refusal) out of
// the JSON decoder; DecodeJSON returns the carried error.
class JSONFieldError : public std::exception {
 public:
  explicit JSONFieldError(core::Error err) : err_(std::move(err)), text_(err_.Text()) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const core::Error& error() const { return err_; }

 private:
  core::Error err_;
  std::string text_;
};

// Parses the first JSON value of `body`; bytes after it are not examined. Errors read like the
// usual decoder's: "invalid character ..." for malformed input, "unexpected EOF" for input that
// ends early (including an empty body).
core::Result<core::Json> ParseFirstJSON(std::string_view body);

// Converts a parsed value into `target` through its from_json. A wrong type fails with
// "json: cannot unmarshal ..."; a JSONFieldError thrown by a from_json is returned as its error.
template <typename T>
core::Status ConvertJSON(const core::Json& value, T& target) {
  try {
    target = value.get<T>();
  } catch (const JSONFieldError& e) {
    return core::Fail(e.error());
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("json: cannot unmarshal: {}", e.what()));
  }
  return core::Ok();
}

// ParseFirstJSON then ConvertJSON: for handlers that decode a body themselves and hand the error
// to HandleError (which answers 400 "请求参数错误", or an HttpError such as "ID 必须是正整数").
template <typename T>
core::Status DecodeJSON(std::string_view body, T& target) {
  auto value = ParseFirstJSON(body);
  if (!value) return core::Fail(value.error());
  return ConvertJSON(*value, target);
}

// Reads the whole request body (through the body limit) and decodes its first JSON value into
// `target`. Fails with HttpError 413 "请求体超过允许大小" when the body exceeded the limit, and
// with HttpError 400 "请求体必须是合法 JSON" for every other failure. Writes nothing.
core::Result<core::Json> ReadJSONValue(Request& req);
template <typename T>
core::Status ReadJSON(Request& req, T& target) {
  auto value = ReadJSONValue(req);
  if (!value) return core::Fail(value.error());
  if (auto st = ConvertJSON(*value, target); !st) {
    return core::Fail(core::Wrap("请求体必须是合法 JSON", st.error())
                          .WithDetail(HttpError{400, "请求体必须是合法 JSON"}));
  }
  return core::Ok();
}

// Writes `body` (already JSON) with the JSON content type and `status`.
void WriteJSONBody(ResponseWriter& w, int status, std::string_view body);

// 200 with the value as JSON, no envelope.
void OK(Request& req, ResponseWriter& w, const core::Json& value);
void OK(Request& req, ResponseWriter& w, const core::OrderedJson& value);

// 200 with the list body {"code":200,"msg":"查询成功","rows":rows,"total":total}.
void TableData(Request& req, ResponseWriter& w, const core::Json& rows, int64_t total);
void TableData(Request& req, ResponseWriter& w, const core::OrderedJson& rows, int64_t total);

// Stops the rest of the handler chain and writes the error body
// {"code":status,"msg":message,"path":<URL path>,"timestamp":FormatISO(now)} with `status`.
void ErrorJSON(Request& req, ResponseWriter& w, int status, std::string_view message);

// Maps an error to an answer: records it on the request; an HttpError anywhere in the chain
// answers its status and message; the body-limit error 413 "请求体超过允许大小"; a JSON decoding
// error (text containing "invalid character", "cannot unmarshal" or "EOF") 400 "请求参数错误";
// anything else 500 "系统异常，请稍后重试" (the error's text goes only to the log).
void HandleError(Request& req, ResponseWriter& w, const core::Error& err);
// Does nothing for a success; true when it answered.
bool HandleError(Request& req, ResponseWriter& w, const core::Status& st);

// A positive 64-bit id given as a JSON number or as a JSON string holding a number.
struct FlexID {
  int64_t value = 0;
  int64_t Int64() const { return value; }

  // Reads raw JSON text: white space around it is ignored, null fails, a string's content or the
  // text itself must be a base-10 integer above 0. Failure: HttpError 400 "ID 必须是正整数".
  core::Status UnmarshalJSON(std::string_view raw);
};
// Throws JSONFieldError with the UnmarshalJSON failure.
void from_json(const core::Json& j, FlexID& id);
// Reads an optional id member: absent or null leaves `out` empty.
void ReadOptionalFlexID(const core::Json& obj, std::string_view key, std::optional<FlexID>& out);

// The optional page keys of list requests.
struct PaginationInput {
  std::optional<int64_t> PageNum;
  std::optional<int64_t> PageSize;
  std::optional<std::string> IsAsc;
};
// Reads "pageNum", "pageSize" and "isAsc" when present and not null.
void from_json(const core::Json& j, PaginationInput& p);

struct Pagination {
  int64_t limit = 20;
  int64_t offset = 0;
  bool ascending = false;
};
// Page number 1..2147483647 (else 1), page size 1..2147483647 capped at 100 (else 20), ascending
// exactly for "asc" or "true"; limit = size, offset = size × (number − 1).
Pagination ResolvePagination(std::optional<int64_t> page_num, std::optional<int64_t> page_size,
                             const std::optional<std::string>& is_asc);
inline Pagination ResolvePagination(const PaginationInput& p) {
  return ResolvePagination(p.PageNum, p.PageSize, p.IsAsc);
}

// UTC, RFC 3339, exactly three fraction digits (truncated), "Z": "2025-03-04T05:06:07.080Z".
std::string FormatISO(core::Time t);

// The request id stored by the request-id middleware, or empty.
std::string RequestIDValue(const Request& req);
std::string RequestIDValue(const core::Context& ctx);

}  // namespace navoq::httpx
