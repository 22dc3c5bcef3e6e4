// Lenient readers of the model-configuration request bodies: a number may come as a number or as
// a numeric text, an object as an object or as the JSON text of one. Each takes one JSON value as
// decoded from a body (a member that is absent reads like null). Pure functions.
//
//   int64_t id = TRY(requireID(body.value("id", core::Json()), "凭证 ID"));
//   std::optional<std::string> key = optionalString(member(body, "providerKey"));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace navoq::aisvc {

// The member `key` of an object, or null when it is absent or `obj` is not an object.
const core::Json& member(const core::Json& obj, std::string_view key);
// True when `obj` is an object holding `key` (null included).
bool hasMember(const core::Json& obj, std::string_view key);

// The text of a value: null gives ""; a text itself (untrimmed); a number its shortest decimal
// form without exponent (12, 12.5, 3.0 gives "3", 1e21 a 1 and 21 zeros); a boolean "true" or
// "false"; an object or list its compact JSON (which no caller accepts as a key, id or name).
std::string flexToString(const core::Json& value);

// The value's text without surrounding blanks as a non-negative 64-bit integer of ASCII digits
// ("0" gives 0). Failure: HttpError 400 "<label>非法".
[[nodiscard]] core::Result<int64_t> requireID(const core::Json& value, std::string_view label);

// The value's text without surrounding blanks; absent when that is empty.
std::optional<std::string> optionalString(const core::Json& value);

// `text` without surrounding blanks parsed as a JSON object; an empty object when it is blank,
// invalid, null or not an object.
core::Json parseJSONObjectText(std::string_view text);

// A string map from an object, or from the JSON text of one: entries whose key and value (a text)
// are both non-blank after trimming, stored trimmed; every other entry is dropped.
std::map<std::string, std::string> parseStringMap(const core::Json& value);

// A script engine's number conversion: null and false 0, true 1, a number itself, a blank text 0,
// another text its trimmed form as a decimal floating-point number (optional sign, fraction and
// exponent; "inf", "infinity" and "nan" in any case); a list or object is not a number.
struct jsNumberResult {
  bool ok = false;
  double value = 0;
};
jsNumberResult jsNumber(const core::Json& value);
std::optional<double> numberOrNil(const core::Json& value);
// jsNumber when it is a whole number above 0 (and fits 64 bits); else absent.
std::optional<int64_t> positiveIntegerOrNil(const core::Json& value);
// A boolean itself; a text (trimmed, lower-cased) "1", "on", "yes", "true" or "0", "no", "off",
// "false"; anything else gives `fallback`.
bool booleanOrDefault(const core::Json& value, bool fallback);

// Length in Unicode code points.
size_t runeLen(std::string_view s);

}  // namespace navoq::aisvc
