// What the four provider adapters share on the wire: one JSON request to a provider with its
// error body read into APIStatusError, a reader of server-sent events, tolerant JSON accessors and
// the decoding of tool schemas. Adapters use these; nothing outside aicore should.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/httpx/client.h"

namespace navoq::aicore::detail {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// `s` without its trailing slashes: a base URL as paths are appended to it.
std::string trimTrailingSlashes(std::string_view s);

// Sets `name` to `value`, replacing every header of that name (compared without regard to case).
void setHeader(HeaderList& headers, std::string name, std::string value);

// Sends one request with JSON accept and content types, then `headers` in order (each replacing
// one of the same name). A status other than 2xx is read whole and returned as an error carrying
// APIStatusError: the message of the error body's "error"."message" (or "error" when that is a
// text, or "message" of the body itself), else the body text.
[[nodiscard]] core::Result<std::unique_ptr<httpx::ClientResponse>> apiRequest(
    const core::Context& ctx, std::string_view method, std::string url, const HeaderList& headers,
    const std::string& body);

// The JSON syntax error of a text that does not parse (sdkError maps it to
// kErrModelIncompleteResponse).
core::Error jsonSyntaxError(std::string_view what);

// Reads the events of a server-sent event stream: "event:" names the event, "data:" lines gather
// until a blank line ends it; comments and other fields are skipped. A last event without its
// blank line is dropped, as the official clients do.
struct sseEvent {
  std::string event;
  std::string data;
};
class sseReader {
 public:
  explicit sseReader(httpx::ClientResponse& body) : body_(body) {}
  // The next event, or empty at the end of the stream.
  [[nodiscard]] core::Result<std::optional<sseEvent>> Next();

 private:
  httpx::ClientResponse& body_;
};

// Reads the whole body as JSON; a body that does not parse is jsonSyntaxError(what).
[[nodiscard]] core::Result<core::OrderedJson> readJSONBody(httpx::ClientResponse& body,
                                                           std::string_view what);

// Members of an object read tolerantly: a missing member or one of another type gives "" or 0.
template <typename J>
std::string stringAt(const J& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->template get<std::string>() : "";
}
template <typename J>
int64_t intAt(const J& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->template get<double>())
                               : it->template get<int64_t>();
}
// The member, or a null value.
template <typename J>
const J& memberAt(const J& obj, std::string_view key) {
  static const J null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::string base64Std(std::string_view in);
int64_t runes(std::string_view s);

// A tool's parameter schema decoded as a JSON object; empty parameters give
// {"type": "object", "properties": {}}. Fails with the decoding error itself.
[[nodiscard]] core::Result<core::OrderedJson> decodeToolSchema(const std::string& parameters);

}  // namespace navoq::aicore::detail
