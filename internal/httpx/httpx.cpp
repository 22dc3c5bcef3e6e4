/*
 * Implements the API's answer conventions. Request bodies are read and parsed into JSON, and every
 * failure becomes an error carrying an HttpError status. Success and list bodies go out through
 * WriteJSONBody. HandleError maps any error to a status and routes it through ErrorJSON, which
 * aborts the handler chain and writes the error body. The same file parses ids given as numbers or
 * strings, and the page keys with their bounds.
 */
#include "internal/httpx/httpx.h"

#include <charconv>

#include "internal/core/text.h"

namespace navoq::httpx {

namespace {

// These messages are shared by ReadJSONValue and HandleError, so an over-limit body gets the same
// 413 text on both paths.
constexpr std::string_view kMsgTooLarge = "请求体超过允许大小";
constexpr std::string_view kMsgBadJSON = "请求体必须是合法 JSON";

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Base-10 signed 64-bit parse with an optional sign, nothing else allowed.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (neg && v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// The template serves both the Json and OrderedJson overloads with one body. `req` is unused.
template <typename J>
void tableData(Request& req, ResponseWriter& w, const J& rows, int64_t total) {
  (void)req;
  J body = J::object();
  body["code"] = 200;
  body["msg"] = "查询成功";
  body["rows"] = rows;
  body["total"] = total;
  WriteJSONBody(w, 200, core::WriteJSON(body));
}

}  // namespace

// The error text is built from a copy of `message` before it is moved into the detail; reversing
// the two steps would leave the error text empty.
core::Error NewHttpError(int status, std::string message) {
  core::Error err(message);
  err.WithDetail(HttpError{status, std::move(message)});
  return err;
}

core::Result<core::Json> ParseFirstJSON(std::string_view body) {
  // `fixed` owns the repaired bytes that `body` points to after the reassignment, so it must stay
  // alive until the parse returns.
  std::string fixed;
  if (!core::ValidUTF8(body)) {
    fixed = core::ToValidUTF8(body);
    body = fixed;
  }
  // Depth bound, byte-order mark and number range as core's parser applies them; its errors say
  // "invalid character" or "unexpected EOF", as HandleError expects of a JSON decoding error.
  return core::ParseFirstJSONValue(body);
}

core::Result<core::Json> ReadJSONValue(Request& req) {
  auto body = req.ReadAllBody();
  // An over-limit read becomes 413. Any other read failure is reported as invalid JSON, 400. Wrap
  // keeps the original error in the chain for RecordError, while core::As finds the HttpError
  // added here.
  if (!body) {
    if (core::Is(body.error(), kErrBodyTooLarge)) {
      return core::Fail(core::Wrap(std::string(kMsgTooLarge), body.error())
                            .WithDetail(HttpError{413, std::string(kMsgTooLarge)}));
    }
    return core::Fail(core::Wrap(std::string(kMsgBadJSON), body.error())
                          .WithDetail(HttpError{400, std::string(kMsgBadJSON)}));
  }
  auto value = ParseFirstJSON(*body);
  if (!value) {
    return core::Fail(core::Wrap(std::string(kMsgBadJSON), value.error())
                          .WithDetail(HttpError{400, std::string(kMsgBadJSON)}));
  }
  return value;
}

// The content type is set before WriteHeader so it goes out with the status line.
void WriteJSONBody(ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", kJSONContentType);
  w.WriteHeader(status);
  w.Write(body);
}

void OK(Request&, ResponseWriter& w, const core::Json& value) {
  WriteJSONBody(w, 200, core::WriteJSON(value));
}
void OK(Request&, ResponseWriter& w, const core::OrderedJson& value) {
  WriteJSONBody(w, 200, core::WriteJSON(value));
}

void TableData(Request& req, ResponseWriter& w, const core::Json& rows, int64_t total) {
  tableData(req, w, rows, total);
}
void TableData(Request& req, ResponseWriter& w, const core::OrderedJson& rows, int64_t total) {
  tableData(req, w, rows, total);
}

void ErrorJSON(Request& req, ResponseWriter& w, int status, std::string_view message) {
  // Abort comes first so that no later handler in the chain writes to this response.
  req.Abort();
  core::Json body = {{"code", status},
                     {"msg", std::string(message)},
                     {"path", req.Path()},
                     {"timestamp", FormatISO(core::Time::Now())}};
  WriteJSONBody(w, status, core::WriteJSON(body));
}

void HandleError(Request& req, ResponseWriter& w, const core::Error& err) {
  req.RecordError(err);
  // The HttpError check comes first, so an error already wrapped with its own status keeps its
  // message. A bare body-limit error is still mapped to 413 below.
  if (const HttpError* he = core::As<HttpError>(err)) {
    ErrorJSON(req, w, he->Status, he->Message);
    return;
  }
  if (core::Is(err, kErrBodyTooLarge)) {
    ErrorJSON(req, w, 413, kMsgTooLarge);
    return;
  }
  std::string text = err.Text();
  // The substring check on "EOF" means an empty body ("unexpected EOF" from ParseFirstJSON via
  // DecodeJSON) answers 400 rather than 500.
  if (contains(text, "invalid character") || contains(text, "cannot unmarshal") ||
      contains(text, "EOF")) {
    ErrorJSON(req, w, 400, "请求参数错误");
    return;
  }
  ErrorJSON(req, w, 500, "系统异常，请稍后重试");
}

bool HandleError(Request& req, ResponseWriter& w, const core::Status& st) {
  // A success writes nothing and returns false, so the caller carries on.
  if (st) return false;
  HandleError(req, w, st.error());
  return true;
}

// A quoted value is parsed as a JSON string to undo escapes, then its content goes through the
// same integer check as a bare number. "\"42\"" gives 42; "0", "-3", "1.5" and "\" 7\"" are
// refused. A lone '"' skips the string branch and fails in parseInt64.
core::Status FlexID::UnmarshalJSON(std::string_view raw) {
  auto refuse = [] { return core::Fail(NewHttpError(400, "ID 必须是正整数")); };
  raw = core::TrimSpace(raw);
  if (raw == "null") return refuse();
  std::string text(raw);
  if (raw.size() >= 2 && raw.front() == '"') {
    core::Json s = core::ParseJSON(raw);
    if (!s.is_string()) return refuse();
    text = s.get<std::string>();
  }
  auto v = parseInt64(text);
  if (!v || *v <= 0) return refuse();
  value = *v;
  return core::Ok();
}

void from_json(const core::Json& j, FlexID& id) {
  // The raw text of a number keeps its form (1.5 and 1e2 stay refused); a string is re-quoted.
  std::string raw = j.is_string() ? core::WriteJSON(j) : j.dump();
  // Throwing is how a from_json reports failure; ConvertJSON catches it and returns the carried
  // HttpError 400.
  if (auto st = id.UnmarshalJSON(raw); !st) throw JSONFieldError(st.error());
}

void ReadOptionalFlexID(const core::Json& obj, std::string_view key, std::optional<FlexID>& out) {
  // `out` is cleared first so a value from an earlier call never survives an absent key or a
  // non-object.
  out.reset();
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  FlexID id;
  from_json(*it, id);
  out = id;
}

void from_json(const core::Json& j, PaginationInput& p) {
  if (!j.is_object()) throw JSONFieldError(core::Error("json: cannot unmarshal into page keys"));
  auto num = [&](const char* key, std::optional<int64_t>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    // Only integer JSON numbers are accepted, so 2.0 is refused. An unsigned value above INT64_MAX
    // is refused before get<int64_t> could wrap it.
    if (!it->is_number_integer()) {
      throw JSONFieldError(core::Errorf("json: cannot unmarshal {} into int64", key));
    }
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      throw JSONFieldError(core::Errorf("json: cannot unmarshal {} into int64", key));
    }
    out = it->get<int64_t>();
  };
  num("pageNum", p.PageNum);
  num("pageSize", p.PageSize);
  auto it = j.find("isAsc");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw JSONFieldError(core::Error("json: cannot unmarshal isAsc"));
    p.IsAsc = it->get<std::string>();
  }
}

Pagination ResolvePagination(std::optional<int64_t> page_num, std::optional<int64_t> page_size,
                             const std::optional<std::string>& is_asc) {
  constexpr int64_t kMax = 2147483647;
  // A missing or out-of-range page number becomes 1, and a missing or out-of-range size becomes
  // 20; size is then capped at 100. For example, page 3 with size 50 gives limit 50 and offset
  // 100, and size 500 becomes 100. With size ≤ 100 and num ≤ 2147483647, the offset cannot
  // overflow int64.
  int64_t num = (page_num && *page_num >= 1 && *page_num <= kMax) ? *page_num : 1;
  int64_t size = (page_size && *page_size >= 1 && *page_size <= kMax) ? *page_size : 20;
  if (size > 100) size = 100;
  Pagination p;
  p.limit = size;
  p.offset = size * (num - 1);
  // The comparison is case-sensitive, so "ASC" or "True" sorts descending.
  p.ascending = is_asc && (*is_asc == "asc" || *is_asc == "true");
  return p;
}

std::string FormatISO(core::Time t) { return core::FormatRFC3339Millis(t); }

std::string RequestIDValue(const core::Context& ctx) {
  // Value yields null when the key was never set, which maps to an empty id.
  const std::string* id = ctx.Value(kRequestIDKey);
  return id ? *id : std::string();
}

std::string RequestIDValue(const Request& req) { return RequestIDValue(req.Context()); }

}  // namespace navoq::httpx
