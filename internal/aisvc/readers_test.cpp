/*
 * Table-driven gtest cases for the readers. Inputs are built either as C++ values or through
 * parse, so the text and decoded forms of one input are checked side by side. Each table is looped
 * over with SCOPED_TRACE naming the failing value. Together the cases pin the edge behaviour the
 * handlers rely on: exact integer text, digit-only ids, trimmed maps, script-style number
 * conversion and the boolean words.
 */
#include "internal/aisvc/readers.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/httpx/httpx.h"

namespace navoq::aisvc {
namespace {

using core::Json;

// Yields a value as a decoded request body would hold it, unlike a C++ literal, which is already a
// text, boolean or integer.
Json parse(std::string_view text) { return core::ParseJSON(text); }

// The 1e21 and 1.5e-7 cases show the fixed form never switches to exponent notation. The 2^53+1
// integer shows that integer kinds skip the double path.
TEST(FlexToString, EveryKindOfValue) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {Json(), ""},
      {true, "true"},
      {false, "false"},
      {" text ", " text "},  // no trimming here
      {parse("12"), "12"},
      {parse("-7"), "-7"},
      {parse("3.0"), "3"},
      {parse("12.5"), "12.5"},
      {parse("0.1"), "0.1"},
      {parse("1e21"), "1000000000000000000000"},
      {parse("1.5e-7"), "0.00000015"},
      {parse("18446744073709551615"), "18446744073709551615"},
      {int64_t{9007199254740993}, "9007199254740993"},  // a program's own integer stays exact
      {parse("[1,\"a\"]"), "[1,\"a\"]"},
      {parse("{\"a\":1}"), "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT, so the trace puts the failing input's JSON into the message.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(flexToString(c.value), c.want);
  }
}

// "9223372036854775808" is INT64_MAX + 1, the first id that overflows. parse("3.0") passes only
// because flexToString prints it as "3".
TEST(RequireID, DigitsOnly) {
  struct Case {
    Json value;
    std::optional<int64_t> want;
  } cases[] = {
      {"12", 12},
      {parse("12"), 12},
      {" 12 ", 12},
      {"0", 0},
      {parse("0"), 0},
      {"007", 7},
      {parse("3.0"), 3},  // the number's text is "3"
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"12a", std::nullopt},
      {parse("-1"), std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {parse("1.5"), std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {"１２", std::nullopt},  // full-width digits are not ASCII digits
      {"1 2", std::nullopt},
      {parse("[1]"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto id = requireID(c.value, "凭证 ID");
    if (c.want) {
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(*id, *c.want);
    } else {
      // Each failure must be an HttpError with status 400 and the label followed by 非法, not just
      // any error.
      ASSERT_FALSE(id);
      const auto* he = core::As<httpx::HttpError>(id.error());
      ASSERT_NE(he, nullptr);
      EXPECT_EQ(he->Status, 400);
      EXPECT_EQ(he->Message, "凭证 ID非法");
    }
  }
  // A second label shows that the message is built from the label argument.
  auto other = requireID("x", "供应商 ID");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "供应商 ID非法");
}

TEST(OptionalString, TrimmedOrAbsent) {
  EXPECT_EQ(optionalString(" openai "), "openai");
  // A parsed number yields its text, so optionalString accepts numeric values as strings.
  EXPECT_EQ(optionalString(parse("12")), "12");
  EXPECT_EQ(optionalString(" \t "), std::nullopt);
  EXPECT_EQ(optionalString(nullptr), std::nullopt);
  EXPECT_EQ(optionalString(""), std::nullopt);
}

TEST(ParseJSONObjectText, AnObjectOrNothing) {
  EXPECT_EQ(parseJSONObjectText(R"( {"a": 1} )"), parse(R"({"a":1})"));
  // "{} x" shows that trailing text after a valid object still yields an empty object.
  for (std::string_view text : {"", "   ", "null", "[1]", "\"x\"", "12", "{bad", "{} x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseJSONObjectText(text), Json::object());
  }
}

// The first two cases give one object as JSON text and as a parsed object and expect the same map.
// "B": 3 shows that numbers are dropped, not turned into text.
TEST(ParseStringMap, KeepsTrimmedTextEntries) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    Json value;
    Map want;
  } cases[] = {
      {R"({"A": " x ", " ": "y", "B": 3})", Map{{"A", "x"}}},
      {parse(R"({"A": " x ", " ": "y", "B": 3})"), Map{{"A", "x"}}},
      {parse(R"({" k ": "v", "n": null, "e": "  ", "o": {"a": "b"}, "b": true})"), Map{{"k", "v"}}},
      {"not json", Map{}},
      {"[\"a\"]", Map{}},
      {parse("[\"a\"]"), Map{}},
      {nullptr, Map{}},
      {parse("12"), Map{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(parseStringMap(c.value), c.want);
  }
}

// "1e999" overflows and fails instead of giving infinity, while "Infinity" and "-inf" succeed.
// "0x10" and "1,5" fail on their trailing characters.
TEST(JsNumber, ScriptEngineConversion) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    bool ok;
    double want;
  } cases[] = {
      {nullptr, true, 0},        {false, true, 0},        {true, true, 1},
      {parse("2.5"), true, 2.5}, {parse("-3"), true, -3}, {"", true, 0},
      {"  ", true, 0},           {" 42 ", true, 42},      {"+1.5e3", true, 1500},
      {"-.5", true, -0.5},       {"5.", true, 5},         {"Infinity", true, inf},
      {"-inf", true, -inf},      {"abc", false, 0},       {"1,5", false, 0},
      {"1e", false, 0},          {"0x10", false, 0},      {"1e999", false, 0},
      {parse("[]"), false, 0},   {parse("{}"), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    jsNumberResult r = jsNumber(c.value);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) EXPECT_EQ(r.value, c.want);
  }
  // NaN never compares equal to itself, so the table's EXPECT_EQ cannot hold it and it gets its
  // own check.
  jsNumberResult nan = jsNumber("NaN");
  EXPECT_TRUE(nan.ok);
  EXPECT_TRUE(std::isnan(nan.value));
  EXPECT_EQ(numberOrNil("7"), 7.0);
  EXPECT_EQ(numberOrNil(parse("[]")), std::nullopt);
}

// " 3.0 " and true pass as whole numbers above 0, while "1e30" is whole but beyond the int64
// range.
TEST(PositiveIntegerOrNil, WholeAndAboveZero) {
  struct Case {
    Json value;
    std::optional<int64_t> want;
  } cases[] = {
      {parse("0"), std::nullopt},
      {parse("1.5"), std::nullopt},
      {"abc", std::nullopt},
      {"2048", 2048},
      {parse("2048"), 2048},
      {true, 1},
      {parse("-4"), std::nullopt},
      {"Infinity", std::nullopt},
      {"NaN", std::nullopt},
      {"1e30", std::nullopt},
      {" 3.0 ", 3},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(positiveIntegerOrNil(c.value), c.want);
  }
}

// parse("1") and parse("0") return the fallback, because only booleans and texts are read.
TEST(BooleanOrDefault, TextsAndBooleansOnly) {
  struct Case {
    Json value;
    bool fallback, want;
  } cases[] = {
      {true, false, true},    {false, true, false},       {"Yes", false, true},
      {" ON ", false, true},  {"1", false, true},         {"TRUE", false, true},
      {"off", true, false},   {"No", true, false},        {"0", true, false},
      {"false", true, false}, {parse("1"), false, false}, {parse("0"), true, true},
      {nullptr, true, true},  {"maybe", true, true},      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(booleanOrDefault(c.value, c.fallback), c.want);
  }
}

// The emoji takes four UTF-8 bytes but counts as one code point, as does each Chinese character.
TEST(RuneLen, CountsCodePoints) {
  EXPECT_EQ(runeLen(""), 0u);
  EXPECT_EQ(runeLen("abc"), 3u);
  EXPECT_EQ(runeLen("凭证名称"), 4u);
  EXPECT_EQ(runeLen("🙂a"), 2u);
}

}  // namespace
}  // namespace navoq::aisvc
