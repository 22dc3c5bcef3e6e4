// Instants and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace navoq::core {

// A UTC instant with microsecond precision (PostgreSQL's resolution).
struct Time {
  int64_t unix_micros = 0;

  // The process clock's wall time (clock.h), so a manual clock moves it too.
  static Time Now();
  static Time FromUnixMicros(int64_t us) { return Time{us}; }
  static Time FromUnixSeconds(int64_t s) { return Time{s * 1000000}; }
  int64_t UnixMillis() const;
  int64_t UnixSeconds() const;
  bool IsZero() const { return unix_micros == 0; }

  auto operator<=>(const Time&) const = default;
};

// RFC 3339 in UTC with exactly three fraction digits and "Z": "2026-01-02T03:04:05.678Z".
std::string FormatRFC3339Millis(Time t);
// RFC 3339 in UTC with as many fraction digits as needed (none when whole): "...05.5Z".
std::string FormatRFC3339(Time t);
// Reads RFC 3339 text with any offset and optional fraction.
std::optional<Time> ParseRFC3339(std::string_view s);

// Duration text with its unit in the usual short form: "0s", "850µs", "12.5ms", "1.2s",
// "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Local time in RFC 3339 with up to nine fraction digits (trailing zeros of the fraction dropped,
// none when whole) and the zone offset, "Z" for UTC: "2026-12-15T14:03:07.12345+08:00".
std::string FormatLocalRFC3339Nano(std::chrono::system_clock::time_point t);

// Local date and time as "2006/01/02 15:04:05".
std::string FormatLocalLogTime(std::chrono::system_clock::time_point t);

}  // namespace navoq::core
