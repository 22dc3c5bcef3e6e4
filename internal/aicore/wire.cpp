/*
 * Holds the HTTP and JSON plumbing the provider adapters share. apiRequest sends one request and
 * turns a non-2xx reply into an error carrying APIStatusError, sseReader splits a streamed body
 * into events, and readJSONBody, base64Std and decodeToolSchema decode or prepare payloads. A
 * successful response is returned unread, so the caller chooses between streaming it through
 * sseReader and reading it whole with readJSONBody.
 */
#include "internal/aicore/wire.h"

#include "internal/aicore/model.h"
#include "internal/core/text.h"

namespace navoq::aicore::detail {

using core::Error;
using core::Fail;
using core::Json;
using core::OrderedJson;

// Strips every trailing slash, so "base/v1//" becomes "base/v1" and an appended "/chat" yields a
// single slash.
std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

void setHeader(HeaderList& headers, std::string name, std::string value) {
  std::string lower = core::ToLowerASCII(name);
  // Because removal ignores case, a caller's "content-type" replaces the default "Content-Type"
  // instead of both being sent; apiRequest applies caller headers after its defaults for this
  // reason.
  std::erase_if(headers, [&](const auto& h) { return core::ToLowerASCII(h.first) == lower; });
  headers.emplace_back(std::move(name), std::move(value));
}

core::Result<std::unique_ptr<httpx::ClientResponse>> apiRequest(const core::Context& ctx,
                                                                std::string_view method,
                                                                std::string url,
                                                                const HeaderList& headers,
                                                                const std::string& body) {
  httpx::ClientRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.headers.emplace_back("Accept", "application/json");
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  for (const auto& h : headers) setHeader(req.headers, h.first, h.second);
  req.body = body;
  auto resp = AIHTTPClient().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  int status = (*resp)->Status();
  if (status >= 200 && status < 300) return resp;
  // The error body is read with a 1 << 20 byte (1 MiB) limit. If the read fails, the text is empty
  // and the error carries only the status.
  auto text = (*resp)->ReadAll(1 << 20);
  std::string raw = text ? *text : "";
  std::string message;
  Json parsed = core::ParseJSON(raw);
  if (!parsed.is_discarded() && parsed.is_object()) {
    // For example, {"error":{"message":"bad key"}} gives "bad key", {"error":"quota"} gives
    // "quota" and {"message":"x"} gives "x". An "error" of any other type gives "", and the
    // trimmed body is used instead.
    const Json& e = parsed.contains("error") ? parsed["error"] : parsed;
    message = e.is_string() ? e.get<std::string>() : stringAt(e, "message");
  }
  if (message.empty()) message = std::string(core::TrimSpace(raw));
  // Produces text such as POST "<url>": 401 bad key, while the status and message also travel as
  // APIStatusError for callers that branch on them.
  Error err(fmt::format("{} \"{}\": {} {}", req.method, req.url, status, message));
  err.WithDetail(APIStatusError{status, message});
  return Fail(err);
}

Error jsonSyntaxError(std::string_view what) {
  return Error(kErrJSONSyntax, fmt::format("invalid JSON in {}", what));
}

core::Result<std::optional<sseEvent>> sseReader::Next() {
  sseEvent ev;
  bool has_data = false;
  for (;;) {
    auto line = body_.ReadLine();
    if (!line) return Fail(line.error());
    if (!*line) return std::optional<sseEvent>();
    std::string_view l = **line;
    // A blank line closes an event only after a data line. Otherwise it just discards a pending
    // event name, so an "event:" line without data never surfaces.
    if (l.empty()) {
      if (has_data) return std::optional<sseEvent>(std::move(ev));
      ev.event.clear();
      continue;
    }
    if (l.front() == ':') continue;
    // A line with no colon is a field name with an empty value. One space after the colon is
    // dropped, so "data: a" and "data:a" both give "a".
    std::string_view field = l.substr(0, l.find(':'));
    std::string_view value = field.size() < l.size() ? l.substr(field.size() + 1) : "";
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      // Data lines are joined with newlines: "data: a", then "data: b", then a blank line give
      // data "a\nb".
      if (has_data) ev.data += '\n';
      ev.data += value;
      has_data = true;
    } else if (field == "event") {
      ev.event = std::string(value);
    }
  }
}

core::Result<OrderedJson> readJSONBody(httpx::ClientResponse& body, std::string_view what) {
  auto text = body.ReadAll();
  if (!text) return Fail(text.error());
  OrderedJson v = core::ParseOrderedJSON(*text);
  if (v.is_discarded()) return Fail(jsonSyntaxError(what));
  return v;
}

std::string base64Std(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every 3 input bytes become 4 characters, so 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Leftover bytes are padded: 1 byte gives 2 characters plus "==", and 2 bytes give 3 characters
  // plus "=".
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Counts code points, not bytes, so "模型" gives 2.
int64_t runes(std::string_view s) { return static_cast<int64_t>(core::RuneCount(s)); }

core::Result<OrderedJson> decodeToolSchema(const std::string& parameters) {
  // Only empty text gets the empty-object schema; text made of whitespace alone fails to parse.
  if (parameters.empty())
    return OrderedJson{{"type", "object"}, {"properties", OrderedJson::object()}};
  OrderedJson schema = core::ParseOrderedJSON(parameters);
  if (schema.is_discarded()) return Fail(Error("invalid character in JSON"));
  if (!schema.is_object()) {
    return Fail(
        core::Errorf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                     schema.type_name()));
  }
  return schema;
}

}  // namespace navoq::aicore::detail
