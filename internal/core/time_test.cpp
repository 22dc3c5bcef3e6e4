/*
 * Checks FormatDuration against fixed durations, from zero through mixed hours, minutes and
 * seconds and a negative value, and checks the RFC 3339 formatters and parser on one fixed
 * microsecond instant.
 */
#include "internal/core/time.h"

#include <gtest/gtest.h>

namespace navoq::core {
namespace {

using namespace std::chrono;

TEST(Time, DurationText) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},        {850us, "850µs"},
      {1500ns, "1.5µs"},  {12500us, "12.5ms"}, {1200ms, "1.2s"},
      {90s, "1m30s"},     {2h, "2h0m0s"},      {3723s + 500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(Time, RFC3339) {
  Time t = Time::FromUnixMicros(1767323045678901);  // 2026-01-02T03:04:05.678901Z
  EXPECT_EQ(FormatRFC3339Millis(t), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(FormatRFC3339(t), "2026-01-02T03:04:05.678901Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnixSeconds(0)), "1970-01-01T00:00:00Z");
  // One microsecond before the epoch formats as the previous second's last millisecond, so the
  // millisecond form counts down toward earlier time, not toward zero.
  EXPECT_EQ(FormatRFC3339Millis(Time::FromUnixMicros(-1)), "1969-12-31T23:59:59.999Z");
  // The same instant written with a +08:00 offset must parse to an equal Time.
  auto parsed = ParseRFC3339("2026-01-02T11:04:05.678901+08:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, t);
  EXPECT_FALSE(ParseRFC3339("2026-01-02 03:04"));
  EXPECT_FALSE(ParseRFC3339("2026-13-02T03:04:05Z"));
}

}  // namespace
}  // namespace navoq::core
