// Typed query parameters and column reads over PostgreSQL's text format.
//
// Parameters carry the type of their C++ value (int64_t is bigint, int32_t integer, bool
// boolean, double double precision, core::Time timestamptz, core::Json jsonb, vectors of int64_t
// and std::string the bigint[] and text[] arrays). Text is sent untyped, so the server takes the
// type from the place it is used (a text value can fill a jsonb, date or enum column); write
// `$1::text` where a bare parameter has no type of its own. A pgvector value is a
// std::vector<float> (or Vector), sent as its literal '[1,2,3]'. An empty std::optional is NULL.
//
// Column reads turn the text of a column back into the same C++ types; reading NULL into a type
// that is not std::optional fails.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"

namespace navoq::db {

// Type identifiers of the built-in types that parameters use.
inline constexpr unsigned kOidUnknown = 0;
inline constexpr unsigned kOidBool = 16;
inline constexpr unsigned kOidInt8 = 20;
inline constexpr unsigned kOidInt4 = 23;
inline constexpr unsigned kOidText = 25;
inline constexpr unsigned kOidFloat8 = 701;
inline constexpr unsigned kOidTimestamptz = 1184;
inline constexpr unsigned kOidInt8Array = 1016;
inline constexpr unsigned kOidTextArray = 1009;
inline constexpr unsigned kOidJsonb = 3802;

// JSON already in text form, sent as jsonb.
struct Jsonb {
  std::string text;
};

// A pgvector value.
struct Vector {
  std::vector<float> values;
};

// Text in PostgreSQL's own formats (exposed for the tests and for callers that build literals).
std::string FormatTimestamp(core::Time t);
std::string FormatInt64Array(const std::vector<int64_t>& v);
std::string FormatTextArray(const std::vector<std::string>& v);
std::string FormatVector(const std::vector<float>& v);
std::string FormatFloat(double v);

// One query parameter: its text (or NULL) and its type.
class Arg {
 public:
  Arg(std::nullptr_t) : null_(true) {}
  Arg(bool v) : oid_(kOidBool), text_(v ? "t" : "f") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T v)
      : oid_((sizeof(T) < 4 || (sizeof(T) == 4 && std::is_signed_v<T>)) ? kOidInt4 : kOidInt8),
        text_(std::to_string(v)) {}
  template <std::floating_point T>
  Arg(T v) : oid_(kOidFloat8), text_(FormatFloat(static_cast<double>(v))) {}
  Arg(std::string_view s) : text_(s) {}
  Arg(const char* s) : text_(s) {}
  Arg(const std::string& s) : text_(s) {}
  Arg(core::Time t) : oid_(kOidTimestamptz), text_(FormatTimestamp(t)) {}
  template <typename J>
  requires std::same_as<J, core::Json> Arg(const J& j)
      : oid_(kOidJsonb), text_(core::WriteJSON(j, {.escape_html = false})) {}
  Arg(const Jsonb& j) : oid_(kOidJsonb), text_(j.text) {}
  Arg(const std::vector<int64_t>& v) : oid_(kOidInt8Array), text_(FormatInt64Array(v)) {}
  Arg(const std::vector<std::string>& v) : oid_(kOidTextArray), text_(FormatTextArray(v)) {}
  Arg(const std::vector<float>& v) : text_(FormatVector(v)) {}
  Arg(const Vector& v) : text_(FormatVector(v.values)) {}
  template <typename T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(T{})) {
    if (!v) {
      null_ = true;
      text_.clear();
    }
  }

  // Overrides the type sent with the value (for example kOidText to give `$1` a type).
  static Arg Typed(std::string text, unsigned oid) {
    Arg a(std::string_view{text});
    a.oid_ = oid;
    return a;
  }

  bool null() const { return null_; }
  unsigned oid() const { return oid_; }
  const std::string& text() const { return text_; }

 private:
  unsigned oid_ = kOidUnknown;
  bool null_ = false;
  std::string text_;
};

inline constexpr core::ErrorId kErrDecode{"cannot decode column"};

// Parsers of PostgreSQL's text output; each fails with kErrDecode.
core::Result<core::Time> ParseTimestamp(std::string_view s);
core::Result<std::vector<int64_t>> ParseInt64Array(std::string_view s);
core::Result<std::vector<std::string>> ParseTextArray(std::string_view s);
core::Result<std::vector<float>> ParseVector(std::string_view s);

namespace detail {

core::Error decodeError(std::string_view what, std::string_view text);

template <typename T>
struct Decoder;

template <std::integral T>
requires(!std::same_as<T, bool>) struct Decoder<T> {
  static core::Result<T> Decode(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return core::Fail(decodeError("integer", s));
    return v;
  }
};
template <>
struct Decoder<bool> {
  static core::Result<bool> Decode(std::string_view s) {
    if (s == "t" || s == "true") return true;
    if (s == "f" || s == "false") return false;
    return core::Fail(decodeError("boolean", s));
  }
};
template <>
struct Decoder<double> {
  static core::Result<double> Decode(std::string_view s);
};
template <>
struct Decoder<float> {
  static core::Result<float> Decode(std::string_view s) {
    auto d = Decoder<double>::Decode(s);
    if (!d) return core::Fail(d.error());
    return static_cast<float>(*d);
  }
};
template <>
struct Decoder<std::string> {
  static core::Result<std::string> Decode(std::string_view s) { return std::string(s); }
};
template <>
struct Decoder<core::Time> {
  static core::Result<core::Time> Decode(std::string_view s) { return ParseTimestamp(s); }
};
template <>
struct Decoder<core::Json> {
  static core::Result<core::Json> Decode(std::string_view s) {
    core::Json j = core::ParseJSON(s);
    if (j.is_discarded()) return core::Fail(decodeError("json", s));
    return j;
  }
};
template <>
struct Decoder<std::vector<int64_t>> {
  static core::Result<std::vector<int64_t>> Decode(std::string_view s) {
    return ParseInt64Array(s);
  }
};
template <>
struct Decoder<std::vector<std::string>> {
  static core::Result<std::vector<std::string>> Decode(std::string_view s) {
    return ParseTextArray(s);
  }
};
template <>
struct Decoder<std::vector<float>> {
  static core::Result<std::vector<float>> Decode(std::string_view s) { return ParseVector(s); }
};
template <>
struct Decoder<Vector> {
  static core::Result<Vector> Decode(std::string_view s) {
    auto v = ParseVector(s);
    if (!v) return core::Fail(v.error());
    return Vector{std::move(*v)};
  }
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

}  // namespace detail

}  // namespace navoq::db
