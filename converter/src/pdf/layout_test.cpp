/*
 * Table tests of LayoutMarkdown on words built by W, whose boxes follow from position, size and
 * byte length, plus checks of the text helpers that the layout relies on.
 */
#include "converter/src/pdf/layout.h"

#include <gtest/gtest.h>

#include "converter/src/pdf/text.h"

namespace navoq::converter::pdf {
namespace {

// A word of `size` points at (x, top); its width is half an em per byte.
TextWord W(std::string text, double x, double top, double size = 10, bool space = true) {
  TextWord w;
  w.x0 = x;
  // Width counts bytes, not characters. "Hello" at size 10 from x 72 ends at 97, and a CJK
  // character, three bytes in UTF-8, is 15 points wide.
  w.x1 = x + 0.5 * size * static_cast<double>(text.size());
  w.y0 = top;
  w.y1 = top + size;
  w.font_size = size;
  w.space_after = space;
  w.text = std::move(text);
  return w;
}

TEST(LayoutMarkdown, Cases) {
  struct T {
    std::string name;
    std::vector<TextWord> words;
    std::string want;
  };
  // Sizes default to 10. In headings_by_size the twelve body characters make 10 the body size, and
  // the sizes 20, 15 and 12 give ratios of 2.0, 1.5 and 1.2.
  const std::vector<T> table = {
      {"empty", {}, ""},
      {"only_blanks", {W(" ", 0, 0), W("\t", 10, 0)}, ""},
      {"one_line", {W("Hello", 72, 100), W("world", 102, 100, 10, false)}, "Hello world\n"},
      {"no_space_when_glued", {W("Hel", 72, 100, 10, false), W("lo", 87, 100)}, "Hello\n"},
      {"gap_without_space_flag", {W("a", 72, 100, 10, false), W("b", 90, 100)}, "a b\n"},
      {"lines_of_a_paragraph",
       {W("first", 72, 100), W("line", 72, 112), W("third", 72, 124)},
       "first line third\n"},
      {"paragraph_gap",
       {W("one", 72, 100), W("two", 72, 112), W("three", 72, 140)},
       "one two\n\nthree\n"},
      {"new_column_moves_up",
       {W("left", 72, 100), W("bottom", 72, 112), W("right", 320, 100)},
       "left bottom\n\nright\n"},
      {"headings_by_size",
       {W("Title", 72, 50, 20), W("Section", 72, 90, 15), W("Sub", 72, 120, 12), W("body", 72, 150),
        W("text", 72, 162), W("more", 72, 174)},
       "# Title\n\n## Section\n\n### Sub\n\nbody text more\n"},
      {"same_size_everywhere_is_no_heading",
       {W("Big", 72, 50, 30), W("words", 72, 86, 30)},
       "Big words\n"},
      {"long_large_paragraph_is_no_heading",
       {W(std::string(210, 'x'), 72, 50, 20), W("body", 72, 90), W("body", 72, 102),
        W("body", 72, 114)},
       std::string(210, 'x') + "\n\nbody body body\n"},
      {"cjk_lines_join_without_blank", {W("中文", 72, 100), W("文本", 72, 112)}, "中文文本\n"},
      {"cjk_words_join_without_blank", {W("中", 72, 100), W("文", 90, 100)}, "中文\n"},
      {"hyphen_at_line_end", {W("infor-", 72, 100), W("mation", 72, 112)}, "infor-mation\n"},
      {"controls_dropped",
       {W("a\x01"
          "b",
          72, 100)},
       "ab\n"},
  };
  for (const T& t : table) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(LayoutMarkdown(t.words), t.want);
  }
}

TEST(TextHelpers, TrimAndQuality) {
  // These expect ideographic and no-break spaces, line feeds and the paragraph separator to be
  // trimmed, and a lone surrogate to become U+FFFD. They also expect two private-use characters
  // out of three to mark text as garbled, where one out of three does not.
  EXPECT_EQ(TrimUnicodeSpace("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(TrimUnicodeSpace("\u2029"), "");
  EXPECT_EQ(Utf16ToUtf8(u"\u4e2d\U0001F600"), "\u4e2d\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\uFFFD");
  EXPECT_TRUE(MeasureText(" \n").empty());
  EXPECT_TRUE(MeasureText("\uE000\uE001a").garbled());
  EXPECT_FALSE(MeasureText("\uE000ab").garbled());
  EXPECT_TRUE(MeasureText("\xff\xfe").garbled());  // invalid UTF-8 reads as U+FFFD
}

}  // namespace
}  // namespace navoq::converter::pdf
