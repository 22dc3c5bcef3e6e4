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
    EXPECT_EQ(WriteJSON(Json(std::string_view(c.in))), c.out) << c.in;
  }
  std::string out;
  AppendJSONString(out, "<&>", false);
  EXPECT_EQ(out, R"("<&>")");
}

TEST(JsonWriter, Numbers) {
  EXPECT_EQ(WriteJSON(Json(int64_t{9007199254740993})), "9007199254740993");
  EXPECT_EQ(WriteJSON(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(WriteJSON(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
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
  EXPECT_EQ(WriteJSON(sorted), R"({"a":[true,null],"b":1})");
  OrderedJson ordered;
  ordered["b"] = 1;
  ordered["a"] = OrderedJson::object();
  EXPECT_EQ(WriteJSON(ordered), R"({"b":1,"a":{}})");
  EXPECT_EQ(WriteJSON(sorted, {.escape_html = true, .indent = 2}),
            "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}");
}

TEST(JsonParse, InvalidIsDiscarded) {
  EXPECT_TRUE(ParseJSON("{").is_discarded());
  EXPECT_TRUE(ParseJSON("\"\xff\"").is_discarded());
  EXPECT_EQ(ParseJSON(R"({"x":1})")["x"], 1);
}

}  // namespace
}  // namespace navoq::core
