/*
 * Table-driven tests of model-reply parsing: each ReplyCase feeds a reply to Object, and
 * CheckReply compares the outcome with one of four expectations, from byte-for-byte pass-through
 * to a refusal whose message and SyntaxErrorOffset are both checked. Separate tests then probe the
 * helpers the cases rest on: completeContainers on bracket, quote and comment balance, Repair on
 * values other than objects, and CheckJSON on root kinds and error offsets. All reply cases run in
 * one loop under SCOPED_TRACE, so a failure names its case and the loop goes on to the next.
 */
#include "internal/modeljson/modeljson.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/modeljson/extract.h"
#include "internal/modeljson/repair.h"

namespace navoq::modeljson {
namespace {

// Selects which checks CheckReply applies; only kRepaired and kRefused read the case's text, and
// only kRefused reads its offset.
enum class Want {
  kSame,      // the reply unchanged, repaired=false
  kRepaired,  // `text`, repaired=true
  kRefused,   // an error whose text contains `text`, with SyntaxErrorOffset == offset
  kNull,      // kErrIncompleteObject
};

// text and offset default to empty and zero so kSame and kNull rows can omit them; the array,
// string and number refusals rely on the zero offset, since type errors carry none.
struct ReplyCase {
  const char* name;
  std::string reply;
  Want want;
  std::string text = {};
  std::size_t offset = 0;
};

// A reply of exactly `size` bytes: {"a":"xxx…",} (the trailing comma forces the repair path).
std::string PaddedObject(std::size_t size) {
  std::string head = R"({"a":")";
  std::string tail = R"(",})";
  // The padding is size minus the six-byte head and the three-byte tail, so size 10 adds one 'x'
  // and gives {"a":"x",}; a size below 9 would wrap the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The table is rebuilt on each call; deep_open and deep_close give 200000 levels of nested arrays
// for the deep-nesting row, whose expected output keeps the nesting and drops only the trailing
// comma.
std::vector<ReplyCase> ReplyCases() {
  std::string deep_open(200000, '[');
  std::string deep_close(200000, ']');
  // In the largest-candidate row, erasing the byte at kMaxRepairBytes - 2 removes the comma of
  // PaddedObject's tail; one byte more turns the row into a refusal carrying the plain parse's
  // error at an offset equal to the reply length. The fence and prose-before refusals all fail at
  // offset 1, the first byte. The NUL row passes an explicit length of 9 so the embedded NUL and
  // the x after it stay in the string instead of ending the literal.
  return {
      // Plain objects come back byte for byte.
      {"plain", R"({"a":1,"b":[true,null,"x"]})", Want::kSame},
      {"plain with blank lines around", "\n\n  {\"a\": {\"b\": [1, 2]}}\n\t\n", Want::kSame},
      {"plain CJK", R"({"标题":"知识库","条目":[{"名称":"文章 “一”"}]})", Want::kSame},
      {"plain with comment-like text in strings", R"({"url":"http://x/*y*/","s":"..."})",
       Want::kSame},

      // Fences: only "```json\n" and "```\n" open one, and "```" must close it.
      {"fence json with trailing comma", "```json\n{\"a\": 1,}\n```", Want::kRepaired,
       R"({"a":1})"},
      {"bare fence, valid inside, reported as repaired", "```\n{\"a\": [1, 2]}\n```",
       Want::kRepaired, R"({"a": [1, 2]})"},
      {"fence with white space around and inside", "  \n```json\n\n  {\"a\": 1}  \n```\n ",
       Want::kRepaired, R"({"a": 1})"},
      {"fence upper-case JSON", "```JSON\n{\"a\": 1}\n```", Want::kRefused,
       "syntax error while parsing value - invalid literal; last read: '`'", 1},
      {"fence with blank before line feed", "```json \n{\"a\": 1}\n```", Want::kRefused,
       "invalid literal", 1},
      {"fence with another language", "```js\n{\"a\": 1}\n```", Want::kRefused, "invalid literal",
       1},
      {"fence without closing", "```json\n{\"a\": 1}", Want::kRefused, "invalid literal", 1},
      {"fence with prose inside", "```json\n结果如下：\n{\"a\": 1}\n```", Want::kRefused,
       "invalid literal", 1},
      {"empty fence", "```\n```", Want::kRefused, "invalid literal", 1},

      // A byte-order mark is not white space: the reply is no object, and no repair makes one.
      {"leading byte-order mark", "\xEF\xBB\xBF{\"a\": 1}", Want::kRefused,
       "unexpected byte-order mark", 1},

      // Prose around the object is not taken apart here.
      {"prose before", "结果：{\"a\": 1}", Want::kRefused, "invalid literal", 1},
      {"prose after", "{\"a\": 1} 希望有帮助", Want::kRefused,
       "syntax error while parsing value - invalid literal", 10},

      // Each kind of repair.
      {"trailing commas", R"({"a":[1,2,],"b":{"c":1,},})", Want::kRepaired,
       R"({"a":[1,2],"b":{"c":1}})"},
      {"line and block comments", "{\n  // 说明\n  \"a\": 1, /* inline */ \"b\": 2 // end\n}",
       Want::kRepaired, R"({"a":1,"b":2})"},
      {"single quotes", R"({'a': 'say "hi"', 'b': ['x', 'y']})", Want::kRepaired,
       R"({"a":"say \"hi\"","b":["x","y"]})"},
      {"curly quotes", "{“标题”: ‘知识’, “n”: 1}", Want::kRepaired, R"({"标题":"知识","n":1})"},
      {"escaped quotes in single and curly strings", R"({'a': 'it\'s', 'b': ‘x\’y’})",
       Want::kRepaired, R"({"a":"it's","b":"x’y"})"},
      {"unquoted keys", R"({name: "x", 名称: "y", n_1: 2, 7: "seven"})", Want::kRepaired,
       R"({"name":"x","名称":"y","n_1":2,"7":"seven"})"},
      {"missing commas", R"({"a": 1 "b": [1 2 {"c": 3}] "d": {"e": true} f: null})",
       Want::kRepaired, R"({"a":1,"b":[1,2,{"c":3}],"d":{"e":true},"f":null})"},
      {"raw control characters in a string", "{\"a\": \"line1\nline2\tend\r\x01\"}",
       Want::kRepaired, R"({"a":"line1\nline2\tend\r\u0001"})"},
      {"Python constants", R"({"a": True, "b": False, "c": None, "d": [true, null]})",
       Want::kRepaired, R"({"a":true,"b":false,"c":null,"d":[true,null]})"},
      {"unknown escape kept as a backslash", R"({"path": "C:\data\new",})", Want::kRepaired,
       R"({"path":"C:\\data\new"})"},
      {"lone surrogate escape", R"({"a": "\ud800x", "b": "\ud83d\ude00", "c": "\u4e2d",})",
       Want::kRepaired, R"({"a":"\ufffdx","b":"\ud83d\ude00","c":"\u4e2d"})"},
      {"invalid UTF-8 in a string", "{\"a\": \"x\xffy\"}", Want::kRepaired,
       "{\"a\":\"x\xEF\xBF\xBDy\"}"},
      {"Unicode space between tokens", "{\"a\":\u3000\u00a01}", Want::kRepaired, R"({"a":1})"},
      {"curly apostrophe inside a straight string", R"({"a": "it’s ok",})", Want::kRepaired,
       R"({"a":"it’s ok"})"},
      {"three dots inside a string", R"({"a": "见上文...",})", Want::kRepaired,
       R"({"a":"见上文..."})"},
      {"deep nesting", "{\"a\":" + deep_open + deep_close + ",}", Want::kRepaired,
       "{\"a\":" + deep_open + deep_close + "}"},
      {"largest candidate", PaddedObject(kMaxRepairBytes), Want::kRepaired,
       PaddedObject(kMaxRepairBytes).erase(kMaxRepairBytes - 2, 1)},

      // Refusals carry the error of the first, plain parse.
      {"candidate one byte too large", PaddedObject(kMaxRepairBytes + 1), Want::kRefused,
       "syntax error while parsing object key - unexpected '}'", kMaxRepairBytes + 1},
      {"mismatched bracket", R"({"a": [1, 2}, "b": 1})", Want::kRefused,
       "syntax error while parsing array - unexpected '}'; expected ']'", 12},
      {"string never closed", R"({"a": "b})", Want::kRefused, "missing closing quote", 9},
      {"three dots outside strings", R"({"a": 1, ...})", Want::kRefused, "invalid literal", 10},
      {"unmatched left single quote", R"({"a": ‘b})", Want::kRefused, "invalid literal", 7},
      {"unterminated block comment", R"({"a": 1 /* note})", Want::kRefused, "invalid literal", 9},
      {"cut off", R"({"a": {"b": 1})", Want::kRefused, "unexpected end of input", 14},
      {"extra closing brace", R"({"a": 1}})", Want::kRefused, "unexpected '}'", 9},
      {"complete but missing a colon", R"({"a" 1,})", Want::kRefused,
       "syntax error while parsing object separator", 6},
      {"complete but a bare word value", R"({"a": hello,})", Want::kRefused, "invalid literal", 7},
      {"complete but two objects", R"({"a": 1} {"b": 2})", Want::kRefused,
       "syntax error while parsing value - unexpected '{'; expected end of input", 10},
      {"complete but doubled comma", R"({"a": 1,, "b": 2})", Want::kRefused,
       "syntax error while parsing object key - unexpected ','", 9},
      {"number that overflows", R"({"a": 1e400,})", Want::kRefused, "number overflow", 11},
      {"empty reply", "", Want::kRefused, "unexpected end of input", 0},
      {"blank reply", " \n\t", Want::kRefused, "unexpected end of input", 3},
      {"NUL after the object", std::string("{\"a\":1}\0x", 9), Want::kRefused,
       "unexpected NUL character", 8},

      // Other JSON values are type errors, without an offset.
      {"array", R"([{"a": 1}])", Want::kRefused, "type error: expected a JSON object, got array"},
      {"string", R"("{\"a\": 1}")", Want::kRefused,
       "type error: expected a JSON object, got string"},
      {"number", "42", Want::kRefused, "type error: expected a JSON object, got number"},
      {"null", "null", Want::kNull},
      {"null with white space", " \n null \n", Want::kNull},
  };
}

// Checks one case; a failed ASSERT ends only this case.
void CheckReply(const ReplyCase& c) {
  // Each ASSERT streams got.error() or got->text only when it fails, so the accessor it calls is
  // always the one the result actually holds.
  core::Result<ObjectText> got = Object(c.reply);
  switch (c.want) {
    case Want::kSame:
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->text, c.reply);
      EXPECT_FALSE(got->repaired);
      break;
    case Want::kRepaired:
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->text, c.text);
      EXPECT_TRUE(got->repaired);
      break;
    // The message check is a substring search, so a row may name only part of the message, such as
    // "invalid literal".
    case Want::kRefused:
      ASSERT_FALSE(got.has_value()) << got->text;
      EXPECT_NE(got.error().Text().find(c.text), std::string::npos) << got.error().Text();
      EXPECT_EQ(SyntaxErrorOffset(got.error()), c.offset);
      // Refusals must not carry kErrIncompleteObject, which in this table only the null replies
      // get.
      EXPECT_FALSE(core::Is(got.error(), kErrIncompleteObject));
      break;
    // A JSON null, with or without white space around it, gets its own error tag and a fixed
    // message instead of a type error.
    case Want::kNull:
      ASSERT_FALSE(got.has_value()) << got->text;
      EXPECT_TRUE(core::Is(got.error(), kErrIncompleteObject));
      EXPECT_EQ(got.error().Text(), "模型结果须为完整 JSON 对象");
      break;
  }
}

// SCOPED_TRACE labels every failure inside CheckReply with the row's name.
TEST(ObjectTest, Replies) {
  for (const ReplyCase& c : ReplyCases()) {
    SCOPED_TRACE(c.name);
    CheckReply(c);
  }
}

// The reply is an unterminated 100000-byte string: the message must stay under 300 bytes, quote
// only the token's start followed by an ellipsis, and report an offset equal to the reply length,
// since the parse reads to the end.
TEST(ObjectTest, SyntaxErrorMessageQuotesOnlyTheStartOfALongToken) {
  std::string reply = "{\"a\": \"" + std::string(100000, 'x');
  core::Result<ObjectText> got = Object(reply);
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(got.error().Text().size(), 300u) << got.error().Text();
  EXPECT_NE(got.error().Text().find("'\"xxxxxxxxxxxxxxxx"), std::string::npos);
  EXPECT_NE(got.error().Text().find("…'"), std::string::npos) << got.error().Text();
  EXPECT_EQ(SyntaxErrorOffset(got.error()), reply.size());
}

// Parsed values are compared rather than text, so the exact compact form of the repair does not
// matter; the reply combines a fence, a line comment, single and curly quotes, an unquoted key and
// trailing commas.
TEST(ObjectTest, RepairedTextReadsAsTheIntendedObject) {
  core::Result<ObjectText> got =
      Object("```json\n{\n  // 章节\n  'sections': [{title: “引言”, 'level': 1,},],\n}\n```");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->repaired);
  EXPECT_EQ(core::ParseJSON(got->text),
            core::ParseJSON(R"({"sections": [{"title": "引言", "level": 1}]})"));
}

// completeContainers is expected to be true only when brackets pair up and every string and block
// comment is closed, ignoring brackets inside strings and comments; a bare "..." outside strings
// makes it false, and empty text counts as complete.
TEST(CompleteContainersTest, Cases) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {R"({"a": [1, {"b": 2}]})", true},
      {R"({"a": "}"})", true},      // brackets inside strings do not count
      {R"({"a": "\"}"})", true},    // an escaped quote does not close
      {R"({'a': "it's"})", true},   // the other straight mark inside a string
      {"{“a”: ‘b’}", true},         // curly pairs
      {"{\"a\": \"it’s\"}", true},  // U+2019 inside a straight string
      {"{\"a\": ‘b}", false},       // U+2018 closed only by U+2019
      {"{“a\": 1}", false},         // U+201C closed only by U+201D
      {"{\"a\": 1} ’", true},       // a stray closing mark outside is passed over
      {"{// }\n}", true},           // the line comment hides its bracket
      {"{// }", false},             // ... up to the end when no line feed follows
      {"{/* ] */}", true},
      {"{/*/}", false},  // "*/" is looked for after the opening
      {"{/* never closed }", false},
      {"{\"a\": 1, ...}", false},
      {"{\"a\": \"...\"}", true},
      {"{\"a\": 1.5, \"b\": ..5}", true},  // two dots are no placeholder
      {"{[}]", false},
      {"}{", false},
      {"{\"a\": \"b}", false},
      {"{\"a\": \"b\\", false},  // a backslash at the end leaves the quote open
      {"[[[]]", false},
  };
  // The text is streamed with each failure so the failing row can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(completeContainers(c.text), c.want) << c.text;
  }
}

// Valid JSON comes back unchanged, surrounding spaces included, while repaired values come back
// compact; nullopt rows cover numbers outside JSON's grammar such as 01 and 1., unbalanced or
// misplaced separators, unknown words, open strings and comments, and empty input.
TEST(RepairTest, ValuesOtherThanObjects) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"( [1, 2] )", R"( [1, 2] )"},  // valid JSON comes back unchanged
      {R"(['a', 'b',])", R"(["a","b"])"},
      {"'x'", R"("x")"},
      {"None", "null"},
      {"-0.5e-3 // c", "-0.5e-3"},
      {"[1,]]", std::nullopt},
      {"[01]", std::nullopt},
      {"[1.]", std::nullopt},
      {"[1, 2", std::nullopt},
      {"{\"a\": 1", std::nullopt},
      {"{\"a\": }", std::nullopt},
      {"{,}", std::nullopt},
      {"[,1]", std::nullopt},
      {"{\"a\": 1 /*", std::nullopt},
      {"{-a: 1}", std::nullopt},
      {"{\"a\": undefined}", std::nullopt},
      {"\"abc", std::nullopt},
      {"\"abc\\", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Repair(c.text), c.want) << c.text;
  }
}

// In the invalid case {"a":1,} is eight bytes with '}' as the eighth, so offset 8 and column 8
// both count the offending byte.
TEST(CheckJSONTest, Roots) {
  EXPECT_EQ(CheckJSON("{}").root, JSONCheck::Root::kObject);
  EXPECT_EQ(CheckJSON(" null ").root, JSONCheck::Root::kNull);
  EXPECT_EQ(CheckJSON("[{}]").root, JSONCheck::Root::kArray);
  EXPECT_EQ(CheckJSON("true").root, JSONCheck::Root::kBoolean);
  EXPECT_EQ(CheckJSON("\"{}\"").root, JSONCheck::Root::kString);
  EXPECT_EQ(CheckJSON("-1.5").root, JSONCheck::Root::kNumber);
  JSONCheck bad = CheckJSON("{\"a\":1,}");
  EXPECT_EQ(bad.root, JSONCheck::Root::kInvalid);
  EXPECT_EQ(bad.offset, 8u);
  EXPECT_EQ(bad.error,
            "parse error at line 1, column 8: syntax error while parsing object key - unexpected "
            "'}'; expected string literal");
}

}  // namespace
}  // namespace navoq::modeljson
