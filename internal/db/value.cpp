/*
 * Converts C++ values to and from PostgreSQL's text formats for floats, timestamps, bigint and
 * text arrays and pgvector literals. The Format functions produce the text that Arg carries as a
 * parameter. The Parse functions and Decoder specializations turn a column's text back into a
 * value, and every parse failure goes through decodeError so callers can match kErrDecode. Bigint
 * arrays and vectors share one bracketed-list reader that hands each element to a Decoder. Text
 * arrays have their own reader because their elements can be quoted.
 */
#include "internal/db/value.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace navoq::db {

using core::Fail;
using core::Result;

namespace detail {

// The message shows at most the first 64 characters of the input and appends "..." when more was
// cut, so a huge column value stays out of the error text.
core::Error decodeError(std::string_view what, std::string_view text) {
  constexpr size_t kShown = 64;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return core::Error(kErrDecode, fmt::format("cannot decode {} from \"{}\"", what, shown));
}

// The three spellings checked first are the ones FormatFloat writes for non-finite values, so
// those values round-trip.
Result<double> Decoder<double>::Decode(std::string_view s) {
  if (s == "NaN") return std::nan("");
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  // strtod needs a NUL-terminated buffer, which a string_view does not promise, hence the copy.
  std::string tmp(s);
  char* end = nullptr;
  double v = std::strtod(tmp.c_str(), &end);
  // The empty check matters because on "" strtod stops at the start, which is also the end, so
  // without the check an empty string would decode as 0. Trailing text, as in "1.5x", leaves end
  // short of the size and fails.
  if (tmp.empty() || end != tmp.c_str() + tmp.size()) return Fail(decodeError("number", s));
  return v;
}

}  // namespace detail

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Finite values use fmt's shortest form that reads back as the same double, so 0.1 becomes
  // "0.1".
  return fmt::format("{}", v);
}

std::string FormatTimestamp(core::Time t) {
  using namespace std::chrono;
  sys_time<microseconds> tp{microseconds(t.unix_micros)};
  // floor rounds negative times down to the previous day. For -1 µs it gives 1969-12-31 and leaves
  // 86399.999999 s for hms, which is written as 23:59:59.999999.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{tp - day};
  // The output always has six fraction digits and a "+00" offset, because the value is written in
  // UTC.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string FormatInt64Array(const std::vector<int64_t>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  out += '}';
  return out;
}

std::string FormatTextArray(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    // Every element is quoted, so empty strings, "NULL", commas, braces and spaces keep their
    // literal meaning; inside the quotes only '"' and '\' need a backslash.
    out += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string FormatVector(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{}", v[i]);
  }
  out += ']';
  return out;
}

namespace {

// Reads exactly `digits` decimal digits at pos and advances pos only on success; a short or
// non-digit run fails and leaves out and pos unchanged.
bool readInt(std::string_view s, size_t& pos, size_t digits, int& out) {
  if (pos + digits > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += digits;
  out = v;
  return true;
}

}  // namespace

// Reads "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+HH[:MM[:SS]]]" (the output of timestamptz, timestamp
// and date in the ISO date style); text without an offset is taken as UTC.
Result<core::Time> ParseTimestamp(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(detail::decodeError("timestamp", s)); };
  size_t pos = 0;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  int64_t micros = 0;
  size_t ydigits = 0;
  while (ydigits < s.size() && s[ydigits] >= '0' && s[ydigits] <= '9') ++ydigits;
  // The year takes every leading digit but needs at least four, so "12026-01-02" reads year 12026
  // while "26-01-02" fails.
  if (ydigits < 4 || !readInt(s, pos, ydigits, y)) return bad();
  if (pos >= s.size() || s[pos++] != '-' || !readInt(s, pos, 2, mo)) return bad();
  if (pos >= s.size() || s[pos++] != '-' || !readInt(s, pos, 2, d)) return bad();
  // A date alone is accepted, but a time part, once started with ' ' or 'T', needs hours, minutes
  // and seconds, so "03:04" fails.
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    ++pos;
    if (!readInt(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':' || !readInt(s, pos, 2, mi) ||
        pos >= s.size() || s[pos++] != ':' || !readInt(s, pos, 2, sec)) {
      return bad();
    }
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      // Each fraction digit is worth a tenth of the one before, starting at 100000 µs. ".5" gives
      // 500000 and ".678901" gives 678901; digits past the sixth are consumed but add nothing once
      // scale reaches 0.
      int64_t scale = 100000;
      size_t n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (scale > 0) micros += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
        ++n;
      }
      if (n == 0) return bad();
    }
  }
  int64_t offset_seconds = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!readInt(s, pos, 2, oh)) return bad();
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!readInt(s, pos, 2, om)) return bad();
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!readInt(s, pos, 2, os)) return bad();
      }
    }
    // The offset is local time minus UTC, so it is subtracted below. "08:34:05+05:30" gives 19800
    // s and lands on 03:04:05 UTC.
    offset_seconds = sign * (oh * 3600 + om * 60 + os);
  } else if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  }
  // Any leftover text, such as " BC", fails the whole parse.
  if (pos != s.size()) return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Field ranges are checked only after the whole text has matched; ok() rejects month 13 or
  // February 30.
  if (!ymd.ok() || h > 24 || mi > 59 || sec > 60) return bad();
  int64_t days_since = sys_days(ymd).time_since_epoch().count();
  int64_t total =
      (days_since * 86400 + h * 3600 + mi * 60 + sec - offset_seconds) * 1000000 + micros;
  return core::Time{total};
}

namespace {

// A bracketed, comma-separated list of numbers ("{1,2}" or "[0.5,1]"), each element read as
// `Element` and stored as `Out`.
template <typename Out, typename Element>
Result<std::vector<Out>> parseNumberList(std::string_view s, char open, char close,
                                         const char* what) {
  if (s.size() < 2 || s.front() != open || s.back() != close) {
    return Fail(detail::decodeError(what, s));
  }
  std::vector<Out> out;
  std::string_view body = s.substr(1, s.size() - 2);
  if (body.empty()) return out;
  size_t start = 0;
  // Using `<=` makes the text after the last comma an element of its own. So "1,2," ends in an
  // empty element and fails the decode, as the middle of "1,,2" does.
  while (start <= body.size()) {
    size_t comma = body.find(',', start);
    if (comma == std::string_view::npos) comma = body.size();
    auto v = detail::Decoder<Element>::Decode(body.substr(start, comma - start));
    if (!v) return Fail(detail::decodeError(what, s));
    // ParseVector decodes each element as a double and narrows it to float here.
    out.push_back(static_cast<Out>(*v));
    start = comma + 1;
  }
  return out;
}

}  // namespace

Result<std::vector<int64_t>> ParseInt64Array(std::string_view s) {
  return parseNumberList<int64_t, int64_t>(s, '{', '}', "bigint array");
}

Result<std::vector<std::string>> ParseTextArray(std::string_view s) {
  auto bad = [&] { return Fail(detail::decodeError("text array", s)); };
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad();
  std::vector<std::string> out;
  // end is the index of the closing '}', so the scans below stop before it and never read it as
  // element text.
  size_t pos = 1, end = s.size() - 1;
  if (pos == end) return out;
  while (true) {
    std::string item;
    // In a quoted element a backslash takes the next character literally; reaching end before the
    // closing quote, as in "{\"a}", fails.
    if (pos < end && s[pos] == '"') {
      ++pos;
      while (true) {
        if (pos >= end) return bad();
        char c = s[pos++];
        if (c == '"') break;
        if (c == '\\') {
          if (pos >= end) return bad();
          c = s[pos++];
        }
        item += c;
      }
    } else {
      size_t stop = pos;
      while (stop < end && s[stop] != ',') ++stop;
      // An unquoted element runs to the next comma or to end and is kept verbatim, without
      // trimming.
      item = std::string(s.substr(pos, stop - pos));
      // A NULL element has no place in a std::vector<std::string>.
      if (item == "NULL" || item.empty() || item.front() == '{') return bad();
      pos = stop;
    }
    out.push_back(std::move(item));
    if (pos == end) break;
    // After each element the reader must be at end or on a comma. "{a,}" passes the comma and then
    // fails on the empty element.
    if (s[pos] != ',') return bad();
    ++pos;
  }
  return out;
}

Result<std::vector<float>> ParseVector(std::string_view s) {
  return parseNumberList<float, double>(s, '[', ']', "vector");
}

}  // namespace navoq::db
