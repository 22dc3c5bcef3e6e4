// The one JSON writer for everything the system emits or stores.
//
// Compact output; strings escaped the usual way with <, > and & written as \u003c, \u003e and
// \u0026 (and U+2028, U+2029 escaped); invalid UTF-8 replaced by U+FFFD instead of failing;
// integers written from their integer value, never through a double; floats in the shortest form
// that reads back to the same value, without a trailing ".0", switching to an exponent only below
// 1e-6 and from 1e21 on; NaN and infinities written as null.
//
// nlohmann::json keeps object members sorted by key (a map-built answer); nlohmann::ordered_json
// keeps them in insertion order (a record-built answer).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/core/error.h"

namespace navoq::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct JsonWriteOptions {
  bool escape_html = true;
  // Indent per level; negative writes compact output.
  int indent = -1;
};

std::string WriteJSON(const Json& value, const JsonWriteOptions& opts = {});
std::string WriteJSON(const OrderedJson& value, const JsonWriteOptions& opts = {});

// Appends `s` as a JSON string literal (with quotes).
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);
// Appends a float in the writer's number form.
void AppendJSONFloat(std::string& out, double v);

// Limits every parse below applies: a value nested deeper than this (arrays and objects inside
// one another) is refused instead of parsed, since copying, comparing and writing such a value
// recurses once per level. No document the system reads comes near it.
inline constexpr size_t kMaxJSONDepth = 1000;

// Parses `text` as exactly one JSON value (white space around it allowed). Refused: malformed
// input, a leading byte-order mark (it is not JSON white space), nesting deeper than
// kMaxJSONDepth, and numbers out of the range of a double (1e400). The error's text is the
// parser's message, which says "invalid character" for malformed input and "unexpected EOF" for
// input that ends early.
[[nodiscard]] Result<Json> ParseJSONText(std::string_view text);
// Like ParseJSONText, but reads only the first JSON value of `text` and leaves the bytes after
// it unexamined.
[[nodiscard]] Result<Json> ParseFirstJSONValue(std::string_view text);

// ParseJSONText without the error: a discarded value (is_discarded()) when `text` is refused.
Json ParseJSON(std::string_view text);
OrderedJson ParseOrderedJSON(std::string_view text);

}  // namespace navoq::core
