/*
 * Converts between microseconds since the Unix epoch and UTC civil time with integer day
 * arithmetic, and formats and parses RFC 3339 text on top of that. Negative times use floor
 * division throughout, so a fraction is never negative. Durations get compact hour, minute and
 * second text, and two formatters use the local time zone through localtime_r.
 */
#include "internal/core/time.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/core/clock.h"

namespace navoq::core {
namespace {

// Days from civil date (proleptic Gregorian), after H. Hinnant's algorithm.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls last; for example, 1970-01-01 gives era 4, yoe
  // 369, doy 306 and doe 135080, and 4*146097+135080-719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d, hh, mm, ss;
  int64_t micros;
};

Civil toCivil(Time t) {
  int64_t us = t.unix_micros;
  // Floor division: -1 µs gives secs -1 and frac 999999, which is 1969-12-31T23:59:59.999999.
  int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  int64_t frac = us - secs * 1000000;
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // The March-based year gets one added for January and February.
  return Civil{y + (m <= 2),
               m,
               d,
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60),
               frac};
}

}  // namespace

Time Time::Now() { return Time{NowUnixMicros()}; }

int64_t Time::UnixMillis() const {
  // Rounds toward negative infinity, so -1 µs is -1 ms, not 0.
  return unix_micros >= 0 ? unix_micros / 1000 : -((-unix_micros + 999) / 1000);
}

int64_t Time::UnixSeconds() const {
  return unix_micros >= 0 ? unix_micros / 1000000 : -((-unix_micros + 999999) / 1000000);
}

std::string FormatRFC3339Millis(Time t) {
  Civil c = toCivil(t);
  // Microseconds are truncated to milliseconds, not rounded.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", c.y, c.m, c.d, c.hh, c.mm,
                     c.ss, c.micros / 1000);
}

std::string FormatRFC3339(Time t) {
  Civil c = toCivil(t);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.y, c.m, c.d, c.hh, c.mm, c.ss);
  if (c.micros != 0) {
    // Trailing zeros are dropped: 120000 µs prints as .12.
    std::string frac = fmt::format("{:06d}", c.micros);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The size check comes before the first fixed index, so positions up to 19 exist; digits checks
  // its own bounds.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
    return std::nullopt;
  }
  // A second of 60 is accepted and carries into the next minute in the sum below.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is tenths, worth 100000 µs; from the seventh digit on, scale is 0, so
      // extra digits are read but add nothing.
      micros += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    // pos + 3 is checked before s[pos + 3] is read.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return std::nullopt;
    }
    // Example: +05:30 gives 19800, which is subtracted below to reach UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time{secs * 1000000 + micros};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negated as -(ns + 1) + 1 through unsigned, so the most negative count does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u == 0) return "0s";
  // Fraction of `v` with `prec` digits, trailing zeros dropped.
  auto frac = [](uint64_t v, int prec, std::string& out) {
    std::string digits;
    bool print = false;
    // Takes prec low digits from the least significant up, keeping them once a nonzero digit is
    // seen, and returns what is left as the whole part.
    for (int i = 0; i < prec; ++i) {
      unsigned digit = static_cast<unsigned>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) out = "." + digits;
    return v;
  };
  std::string out;
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f;
    uint64_t whole = frac(u, prec, f);
    // Example: 1500000 ns takes the ms branch; frac yields .5 and leaves 1, giving 1.5ms.
    out = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    uint64_t secs = frac(u, 9, f);
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      // Example: 3723.5 s gives 3.5s, then 62 minutes give 2m and then 1h, so the result is
      // 1h2m3.5s.
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatLocalRFC3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  int64_t frac = ns - secs * 1000000000;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // tm_gmtoff is seconds east of UTC: 19800 prints as +05:30.
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
}

std::string FormatLocalLogTime(std::chrono::system_clock::time_point t) {
  // to_time_t drops the fraction, and the result has no zone suffix.
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace navoq::core
