/*
 * Turns loosely typed JSON request values into ids, texts, numbers, booleans and string maps
 * without throwing. Each reader first normalizes the value, through flexToString for text or
 * jsNumber for numbers, and then applies its own rule, so a number and its text form give one
 * result. A failure comes back as an absent optional, a false ok flag or a fallback; only
 * requireID returns an HttpError 400. Because member returns the shared static null, a missing key
 * reads exactly like an explicit null.
 */
#include "internal/aisvc/readers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::aisvc {
namespace {

// Allocated once and never freed, so the reference that member hands out stays valid for the whole
// run.
const core::Json& nullJSON() {
  static const core::Json* null_value = new core::Json(nullptr);
  return *null_value;
}

// Shortest text that reads back to `v`, in plain positional form (no exponent).
std::string formatNumber(double v) {
  // The fixed form of any finite double fits here: about 309 digits for the largest and some 326
  // characters for the smallest subnormal.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return core::WriteJSON(core::Json(v));
  return std::string(buf, end);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional fraction (at least one digit overall) and an optional exponent.
bool isDecimalLiteral(std::string_view s) {
  size_t i = 0;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while a lone "."
  // fails the check below.
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  // An 'e' needs at least one digit after its optional sign: "1e" and "1e+" fail, "1e-7" passes.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Any trailing character, such as the 'x' of "0x10" or the comma of "1,5", rejects the text.
  return i == s.size();
}

jsNumberResult parseNumberText(std::string_view text) {
  std::string_view s = core::TrimSpace(text);
  if (s.empty()) return {true, 0};
  bool negative = false;
  // The sign is stripped before the word checks and before from_chars, which takes no leading '+',
  // so "-inf" and "+1.5e3" both work. A lone "-" becomes empty and fails the literal check.
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::string lower = core::ToLowerASCII(s);
  double v = 0;
  if (lower == "inf" || lower == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // The grammar check keeps from_chars from accepting its other spellings, such as "nan(...)".
    if (!isDecimalLiteral(s)) return {};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // An out-of-range text such as "1e999" makes from_chars report an error, so it is rejected
    // rather than read as infinity.
    if (ec != std::errc() || end != s.data() + s.size()) return {};
  }
  return {true, negative ? -v : v};
}

}  // namespace

const core::Json& member(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullJSON();
  auto it = obj.find(key);
  return it == obj.end() ? nullJSON() : *it;
}

bool hasMember(const core::Json& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}

std::string flexToString(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::null:
    case core::Json::value_t::discarded:
      return {};
    case core::Json::value_t::string:
      return value.get<std::string>();
    case core::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    // Integer kinds print their exact digits, even past 2^53, where a double would round.
    case core::Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case core::Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case core::Json::value_t::number_float:
      return formatNumber(value.get<double>());
    default:
      return core::WriteJSON(value);
  }
}

core::Result<int64_t> requireID(const core::Json& value, std::string_view label) {
  const std::string text = flexToString(value);
  const std::string_view s = core::TrimSpace(text);
  int64_t id = 0;
  // ASCII digits only, as ^\d+$ reads them.
  if (!s.empty() && std::all_of(s.begin(), s.end(), isDigit)) {
    // A digit run past INT64_MAX makes from_chars fail with out of range. "-1" and "1.5" already
    // failed the digit test, while a float 3.0 passes because its text is "3".
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (ec == std::errc() && end == s.data() + s.size()) return id;
  }
  return core::Fail(httpx::NewHttpError(400, std::string(label) + "非法"));
}

std::optional<std::string> optionalString(const core::Json& value) {
  const std::string text = flexToString(value);
  const std::string_view s = core::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

core::Json parseJSONObjectText(std::string_view text) {
  const std::string_view s = core::TrimSpace(text);
  if (s.empty()) return core::Json::object();
  core::Json j = core::ParseJSON(s);
  // Whatever ParseJSON yields that is not an object, such as null, a list or a number, becomes an
  // empty object.
  if (!j.is_object()) return core::Json::object();
  return j;
}

std::map<std::string, std::string> parseStringMap(const core::Json& value) {
  core::Json parsed;
  const core::Json* source = nullptr;
  if (value.is_object()) {
    source = &value;
  } else if (value.is_string()) {
    parsed = parseJSONObjectText(value.get_ref<const std::string&>());
    source = &parsed;
  }
  std::map<std::string, std::string> out;
  if (source == nullptr) return out;
  for (const auto& [key, v] : source->items()) {
    if (!v.is_string()) continue;
    const std::string_view k = core::TrimSpace(key);
    const std::string_view text = core::TrimSpace(v.get_ref<const std::string&>());
    if (k.empty() || text.empty()) continue;
    // Keys are stored trimmed, so " k " and "k" land on one entry, and the one visited later wins.
    out[std::string(k)] = std::string(text);
  }
  return out;
}

jsNumberResult jsNumber(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::null:
    case core::Json::value_t::discarded:
      return {true, 0};
    case core::Json::value_t::boolean:
      return {true, value.get<bool>() ? 1.0 : 0.0};
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
    case core::Json::value_t::number_float:
      return {true, value.get<double>()};
    case core::Json::value_t::string:
      return parseNumberText(value.get_ref<const std::string&>());
    default:
      // Any other kind, such as a list or an object, reports failure.
      return {};
  }
}

std::optional<double> numberOrNil(const core::Json& value) {
  const jsNumberResult n = jsNumber(value);
  if (!n.ok) return std::nullopt;
  return n.value;
}

// For example, " 3.0 " reads as 3 through jsNumber and passes, true gives 1, and "1e30" is whole
// but past 2^63, so it gives absent.
std::optional<int64_t> positiveIntegerOrNil(const core::Json& value) {
  const jsNumberResult n = jsNumber(value);
  // 2^63 is the first double past the int64 range.
  if (!n.ok || !std::isfinite(n.value) || n.value <= 0 || std::trunc(n.value) != n.value ||
      n.value >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(n.value);
}

bool booleanOrDefault(const core::Json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  // Numbers, even 1 and 0, give the fallback rather than being converted.
  if (!value.is_string()) return fallback;
  const std::string s = core::ToLowerASCII(core::TrimSpace(value.get_ref<const std::string&>()));
  if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
  if (s == "0" || s == "no" || s == "off" || s == "false") return false;
  return fallback;
}

size_t runeLen(std::string_view s) { return core::RuneCount(s); }

}  // namespace navoq::aisvc
