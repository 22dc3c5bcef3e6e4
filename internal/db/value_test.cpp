/*
 * Unit tests for the text conversions declared in value.h. They cover timestamp parsing and
 * formatting, array and vector round trips, and the type and text that each Arg constructor
 * chooses.
 */
#include "internal/db/value.h"

#include <gtest/gtest.h>

namespace navoq::db {
namespace {

TEST(ParseTimestamp, ReadsTheServerFormats) {
  struct Case {
    const char* text;
    int64_t micros;
  };
  // Expected values are microseconds since the Unix epoch. 08:34:05+05:30 and 22:04:05-05 both
  // land on 03:04:05 UTC. For the last case, 1900-01-01 is -2208988800 s, and subtracting the 561
  // s offset gives -2208989361 s.
  const Case cases[] = {
      {"1970-01-01 00:00:00+00", 0},
      {"2026-01-02 03:04:05.678901+00", 1767323045678901},
      {"2026-01-02 03:04:05.5+00", 1767323045500000},
      {"2026-01-02 08:34:05+05:30", 1767323045000000},
      {"2026-01-01 22:04:05-05", 1767323045000000},
      {"1969-12-31 23:59:59.999999+00", -1},
      {"2026-01-02 03:04:05", 1767323045000000},  // timestamp without time zone
      {"2026-01-02", 1767312000000000},           // date
      {"1900-01-01 00:00:00+00:09:21", -2208989361000000},
  };
  for (const auto& c : cases) {
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    EXPECT_EQ(t->unix_micros, c.micros) << c.text;
  }
  // The bad inputs fail in different ways: no year digits, month 13, no seconds after the minutes,
  // a spelled-out special value, a non-digit offset, and trailing text.
  for (const char* bad : {"", "2026-13-01 00:00:00+00", "2026-01-02 03:04", "infinity",
                          "2026-01-02 03:04:05+0x", "2026-01-02 03:04:05 BC"}) {
    auto t = ParseTimestamp(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(core::Is(t.error(), kErrDecode));
  }
}

TEST(FormatTimestamp, WritesMicrosecondsInUtc) {
  EXPECT_EQ(FormatTimestamp(core::Time{0}), "1970-01-01 00:00:00.000000+00");
  EXPECT_EQ(FormatTimestamp(core::Time{-1}), "1969-12-31 23:59:59.999999+00");
  EXPECT_EQ(FormatTimestamp(core::Time{1767323045678901}), "2026-01-02 03:04:05.678901+00");
}

TEST(ArrayText, QuotesAndParsesElements) {
  // The elements cover each case that needs quoting, including "NULL" and "{x}", which the parser
  // rejects when they appear unquoted.
  std::vector<std::string> v = {"", "a,b", "q\"uote", "back\\slash", "NULL", "{x}", " sp "};
  std::string text = FormatTextArray(v);
  EXPECT_EQ(text, R"({"","a,b","q\"uote","back\\slash","NULL","{x}"," sp "})");
  auto back = ParseTextArray(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  // The server leaves simple elements unquoted.
  EXPECT_EQ(*ParseTextArray("{a,b,\"c d\"}"), (std::vector<std::string>{"a", "b", "c d"}));
  EXPECT_TRUE(ParseTextArray("{}")->empty());
  EXPECT_FALSE(ParseTextArray("{a,NULL}"));  // NULL elements do not fit
  EXPECT_FALSE(ParseTextArray("{\"a}"));

  EXPECT_EQ(FormatInt64Array({}), "{}");
  EXPECT_EQ(FormatInt64Array({1, -2, INT64_MAX}), "{1,-2,9223372036854775807}");
  EXPECT_EQ(*ParseInt64Array("{1,-2,3}"), (std::vector<int64_t>{1, -2, 3}));
  // An empty element between commas fails, and so does text without braces.
  EXPECT_FALSE(ParseInt64Array("{1,,2}"));
  EXPECT_FALSE(ParseInt64Array("1,2"));
}

TEST(VectorText, RoundTrips) {
  EXPECT_EQ(FormatVector({1, 2.5f, -3}), "[1,2.5,-3]");
  EXPECT_EQ(FormatVector({}), "[]");
  EXPECT_EQ(*ParseVector("[1,2.5,-3]"), (std::vector<float>{1, 2.5f, -3}));
  EXPECT_FALSE(ParseVector("{1}"));
}

TEST(Arg, TypesFollowTheValue) {
  struct Case {
    Arg arg;
    unsigned oid;
    const char* text;
    bool null;
  };
  // An unsigned 32-bit value goes as bigint because the constructor keeps integer for signed
  // 4-byte types only. An empty optional keeps the type of T but is NULL with empty text. The
  // float vector carries no type, so the server infers it.
  const Case cases[] = {
      {Arg(int64_t{-5}), kOidInt8, "-5", false},
      {Arg(int32_t{7}), kOidInt4, "7", false},
      {Arg(uint32_t{4000000000u}), kOidInt8, "4000000000", false},
      {Arg(true), kOidBool, "t", false},
      {Arg(0.1), kOidFloat8, "0.1", false},
      {Arg("text"), kOidUnknown, "text", false},
      {Arg(std::string("s")), kOidUnknown, "s", false},
      {Arg(std::optional<int64_t>()), kOidInt8, "", true},
      {Arg(std::optional<std::string>("x")), kOidUnknown, "x", false},
      {Arg(nullptr), kOidUnknown, "", true},
      {Arg(core::Json{{"b", 1}, {"a", "<"}}), kOidJsonb, R"({"a":"<","b":1})", false},
      {Arg(Jsonb{"[1]"}), kOidJsonb, "[1]", false},
      {Arg(std::vector<int64_t>{1, 2}), kOidInt8Array, "{1,2}", false},
      {Arg(std::vector<float>{1, 2}), kOidUnknown, "[1,2]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.arg.oid(), c.oid) << c.text;
    EXPECT_EQ(c.arg.text(), c.text);
    EXPECT_EQ(c.arg.null(), c.null) << c.text;
  }
}

}  // namespace
}  // namespace navoq::db
