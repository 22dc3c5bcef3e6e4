/*
 * Tests pin the JSON writer's output byte for byte and the limits on parsing: string escaping and
 * U+FFFD replacement, integer and float forms, and key order for sorted versus insertion-ordered
 * objects. They also check which inputs each parse entry point refuses, and with what error text.
 * In the table-driven parse cases, ParseJSON must agree with ParseJSONText on every case, and
 * ParseOrderedJSON must agree on every refused one.
 */
#include "internal/core/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace navoq::core {
namespace {

TEST(JsonWriter, Strings) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"中文", "\"中文\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff\xfe"
       "end",
       R"("bad\ufffd\ufffdend")"},
      {"trunc\xE4\xB8", R"("trunc\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) {
    // Wrapping the bytes in a string_view builds a JSON string from them as they are, so invalid
    // sequences reach the writer unchanged; the input is streamed after the check to name a
    // failing case.
    EXPECT_EQ(WriteJSON(Json(std::string_view(c.in))), c.out) << c.in;
  }
  std::string out;
  AppendJSONString(out, "<&>", false);
  EXPECT_EQ(out, R"("<&>")");
}

TEST(JsonWriter, Numbers) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it prints exactly only because
  // integers never pass through a double.
  EXPECT_EQ(WriteJSON(Json(int64_t{9007199254740993})), "9007199254740993");
  EXPECT_EQ(WriteJSON(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(WriteJSON(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  // The cases straddle both exponent switches: 1e20 prints all 21 digits while 1e21 becomes 1e+21,
  // and 0.000001 stays decimal while 1.5e-7, below 1e-6, takes an exponent.
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(Json(c.in)), c.out) << c.in;
  // Parsed big integers keep every digit.
  EXPECT_EQ(WriteJSON(ParseJSON("[12345678901234567890, -9007199254740993]")),
            "[12345678901234567890,-9007199254740993]");
}

TEST(JsonWriter, ObjectOrder) {
  Json sorted;
  sorted["b"] = 1;
  sorted["a"] = Json::array({true, nullptr});
  // Json sorts keys, so "a" comes first even though it was inserted second; the OrderedJson below
  // keeps insertion order instead.
  EXPECT_EQ(WriteJSON(sorted), R"({"a":[true,null],"b":1})");
  OrderedJson ordered;
  ordered["b"] = 1;
  ordered["a"] = OrderedJson::object();
  EXPECT_EQ(WriteJSON(ordered), R"({"b":1,"a":{}})");
  // A non-negative indent switches to pretty output: one element per line, two spaces per level,
  // and ": " after each key.
  EXPECT_EQ(WriteJSON(sorted, {.escape_html = true, .indent = 2}),
            "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}");
}

// Input no caller should have to survive: refused with the parser's ordinary "invalid character"
// error, never parsed into a value that crashes a copy or a write later.
TEST(JsonParse, RefusesHostileInput) {
  // 100000 levels is far past kMaxJSONDepth; the parser must refuse this rather than recurse that
  // deep.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string at_limit = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  // at_limit is exactly kMaxJSONDepth levels and must parse, while one more bracket pair makes
  // 1001 levels and must not.
  std::string past_limit = "[" + at_limit + "]";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // empty: accepted
  } cases[] = {
      {"nested 100000 deep", deep, "invalid character: JSON nested deeper than 1000 levels"},
      {"objects past the limit", std::string(1001, '{').replace(0, 0, ""), "invalid character"},
      {"arrays at the limit", at_limit, ""},
      {"arrays past the limit", past_limit, "nested deeper"},
      {"number overflow", R"({"days":1e400})", "invalid character"},
      {"negative overflow", "-1e999", "invalid character"},
      {"large but finite", "1e300", ""},
      {"leading byte-order mark", "\xEF\xBB\xBF{}", "invalid character"},
      {"byte-order mark inside a string is data", "\"\xEF\xBB\xBF\"", ""},
      {"ends early", R"({"a":)", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = ParseJSONText(c.text);
    // An empty expected error means the case must be accepted, and then the discarded-value form
    // must accept it too.
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_FALSE(ParseJSON(c.text).is_discarded()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only a substring of the message is matched, so the parser's fuller wording, such as the
      // position, can change without breaking a case.
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos)
          << c.name << ": " << r.error().Text();
      EXPECT_TRUE(ParseJSON(c.text).is_discarded()) << c.name;
      EXPECT_TRUE(ParseOrderedJSON(c.text).is_discarded()) << c.name;
    }
  }
  // The first value of a longer text is read without looking further, limits included.
  auto first = ParseFirstJSONValue(R"({"a":1} trailing [[[)");
  // The trailing text, including an unclosed run of brackets, is never examined, so the first
  // object still parses.
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)["a"], 1);
  // The depth limit and the byte-order-mark refusal still apply to the first value.
  EXPECT_FALSE(ParseFirstJSONValue(deep));
  EXPECT_FALSE(ParseFirstJSONValue("\xEF\xBB\xBF{}"));
}

// A parse error names where the input went wrong, never the input itself.
TEST(JsonParse, ErrorsDoNotQuoteTheInput) {
  // Each malformed text holds a marker word, and the error text must not contain it: messages give
  // the position of the problem, not the bytes around it.
  for (std::string_view text : {R"({"apiKey":sk-secret-value})", R"({"apiKey":"sk-secret-value)",
                                R"(["sk-secret-value" 1])"}) {
    auto v = ParseFirstJSONValue(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Text().find("secret"), std::string::npos) << v.error().Text();
  }
}

TEST(JsonParse, InvalidIsDiscarded) {
  EXPECT_TRUE(ParseJSON("{").is_discarded());
  // A string holding a byte that is not valid UTF-8 is refused on parse, whereas the writer
  // replaces such bytes.
  EXPECT_TRUE(ParseJSON("\"\xff\"").is_discarded());
  EXPECT_EQ(ParseJSON(R"({"x":1})")["x"], 1);
}

}  // namespace
}  // namespace navoq::core
