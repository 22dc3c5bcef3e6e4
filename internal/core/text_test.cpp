/*
 * Checks of the UTF-8, trimming, splitting, width-folding and path helpers, including invalid
 * bytes and edge cases.
 */
#include "internal/core/text.h"

#include <gtest/gtest.h>

namespace navoq::core {
namespace {

TEST(Text, RuneCountingAndValidity) {
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("中文字"), 3u);
  // The invalid byte counts as one code point between a and z.
  EXPECT_EQ(RuneCount("a\xffz"), 3u);
  EXPECT_EQ(RuneCount("\xF0\x9F\x98\x80"), 1u);
  EXPECT_TRUE(ValidUTF8("中文"));
  // C0 80 would be an overlong two-byte form, which DecodeRune rejects.
  EXPECT_FALSE(ValidUTF8("\xC0\x80"));  // overlong
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(TruncateRunes("中文字", 2), "中文");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  EXPECT_EQ(FromRunes(ToRunes("混合 text")), "混合 text");
}

TEST(Text, TrimSpaceUnicode) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80全角\xE3\x80\x80"), "全角");  // ideographic space
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xC2\xA0"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  // The invalid byte stays, as it is not space, but the space after it is trimmed.
  EXPECT_EQ(TrimSpace("x\xff "), "x\xff");
}

TEST(Text, WidthFolding) {
  EXPECT_EQ(FoldWidth("ＡＢＣ１２３！"), "ABC123!");
  EXPECT_EQ(FoldWidth("全角\xE3\x80\x80空格"), "全角 空格");
  // Half-width forms fold to their standard forms.
  EXPECT_EQ(FoldWidth("ｶﾀｶﾅ"), "カタカナ");
  EXPECT_EQ(FoldWidth("中文"), "中文");
}

TEST(Text, SplitJoinReplace) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Join({"a", "b"}, "/"), "a/b");
  EXPECT_EQ(ReplaceAll("aXbXc", "X", "--"), "a--b--c");
  EXPECT_EQ(ToLowerASCII("AbC中"), "abc中");
  EXPECT_TRUE(IsCJK(U'中'));
  EXPECT_FALSE(IsCJK(U'a'));
}

// One lexical clean for object keys, configuration paths and URL paths (the last as "/" + path).
TEST(CleanPath, IsLexical) {
  // Cases cover repeated slashes, '..' kept in relative paths and dropped at the root, and empty
  // results becoming ".".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"a/./b/../c", "a/c"},
      {"../a", "../a"},
      {"..x", "..x"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"a/../../b", "../b"},
      {"/a/b/../../..", "/"},
      {"//a///b/", "/a/b"},
      {"/a/../../b", "/b"},
  };
  // Streaming the input names the failing case.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace navoq::core
