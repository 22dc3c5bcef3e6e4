#include "internal/sourcemap/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace navoq::sourcemap {
namespace {

// The shape the renderer prints: an XHTML document with a meta element left open, the
// pages with their flows and blocks, and words carrying their boxes.
constexpr std::string_view kTwoPages = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
<title></title>
<meta name="Producer" content="navoq-pdfium">
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
</head>
<body>
<doc>
  <page width="612.000000" height="792.000000">
    <flow>
      <block xMin="72.0" yMin="70.0" xMax="300.0" yMax="84.0">
        <line xMin="72.0" yMin="70.0" xMax="300.0" yMax="84.0">
          <word xMin="72.000000" yMin="70.000000" xMax="110.500000" yMax="84.000000">Hello,</word>
          <word xMin="114.0" yMin="70.0" xMax="160.0" yMax="84.0">wor&amp;ld</word>
        </line>
        <line>
          <word xMin="72" yMin="90" xMax="100" yMax="104">a&nbsp;b</word>
          <word xMin="104" yMin="90" xMax="130" yMax="104">&#x4E2D;&#25991;</word>
        </line>
      </block>
    </flow>
  </page>
  <page width="595" height="842">
    <flow><block><line><word xMin="1" yMin="2" xMax="3" yMax="4">two</word></line></block></flow>
  </page>
</doc>
</body>
</html>
)";

TEST(ParseLayoutTest, RendererDocument) {
  auto pages = ParseLayout(kTwoPages);
  ASSERT_TRUE(pages) << pages.error().Text();
  ASSERT_EQ(pages->size(), 2u);
  const PageLayout& p = (*pages)[0];
  EXPECT_EQ(p.Width, 612);
  EXPECT_EQ(p.Height, 792);
  ASSERT_EQ(p.Lines.size(), 2u);
  ASSERT_EQ(p.Lines[0].size(), 2u);
  EXPECT_EQ(p.Lines[0][0], (Word{"Hello,", 72, 70, 110.5, 84}));
  EXPECT_EQ(p.Lines[0][1].Text, "wor&ld");
  EXPECT_EQ(p.Lines[1][0].Text, "a\u00A0b");
  EXPECT_EQ(p.Lines[1][1].Text, "中文");
  EXPECT_EQ((*pages)[1], (PageLayout{595, 842, {{Word{"two", 1, 2, 3, 4}}}}));
}

// Pages as "width x height: line|line" with words separated by blanks, for compact tables.
std::string summary(const std::vector<PageLayout>& pages) {
  std::string out;
  for (const PageLayout& p : pages) {
    if (!out.empty()) out += " / ";
    out += fmt::format("{}x{}:", p.Width, p.Height);
    for (size_t i = 0; i < p.Lines.size(); ++i) {
      if (i > 0) out += '|';
      for (size_t j = 0; j < p.Lines[i].size(); ++j) {
        const Word& w = p.Lines[i][j];
        if (j > 0) out += ' ';
        out += fmt::format("[{}]@{},{},{},{}", w.Text, w.XMin, w.YMin, w.XMax, w.YMax);
      }
    }
  }
  return out;
}

TEST(ParseLayoutTest, LenientAndMalformedFixtures) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // summary(), or "error" for kErrLayoutSyntax
  };
  const Case cases[] = {
      {"empty input", "", ""},
      {"only white space and a declaration", "  <?xml version=\"1.0\"?>\n", ""},
      {"word before the first line of its page is dropped",
       "<page width=\"10\" height=\"20\"><word>lost</word><line><word>kept</word></line></page>",
       "10x20:[kept]@0,0,0,0"},
      {"line before any page is ignored",
       "<line><word>lost</word></line><page><line><word>w</word></line></page>", "0x0:[w]@0,0,0,0"},
      {"non-numeric attribute reads as 0, the first finite one wins",
       "<page width=\"wide\" height=\"nan\"><line><word xMin=\"abc\" xMin=\"7\" yMin=\"inf\" "
       "yMin=\"1e2\" xMax=\"+5\" pdf:yMax=\"-3.5\">w</word></line></page>",
       "0x0:[w]@7,100,5,-3.5"},
      {"unquoted attribute values",
       "<page width=612 height=792><line><word xMin=1.5 yMin=2 xMax=3 yMax=4/>"
       "</line></page>",
       "612x792:[]@1.5,2,3,4"},
      {"entities: named, numeric, undefined, CDATA raw",
       "<page><line><word>&nbsp;&#160;&hellip;&undefined;&amp;</word>"
       "<word><![CDATA[a&amp;<b>]]></word></line></page>",
       "0x0:[\u00A0\u00A0\u2026&undefined;&]@0,0,0,0 [a&amp;<b>]@0,0,0,0"},
      {"white space inside a word is kept", "<page><line><word> a  b </word></line></page>",
       "0x0:[ a  b ]@0,0,0,0"},
      {"elements by exact lower-case local name",
       "<PAGE width=\"1\"><page width=\"2\"><x:line><Word>no</Word><x:word>yes</x:word>"
       "</x:line></page></PAGE>",
       "2x0:[yes]@0,0,0,0"},
      {"markup inside a word adds its text", "<page><line><word>a<b>b</b>c</word></line></page>",
       "0x0:[abc]@0,0,0,0"},
      {"void elements need no end tag",
       "<page><line><word>a<br>b<BR>c<img src=x></word></line></page>", "0x0:[abc]@0,0,0,0"},
      {"unmatched end tags are ignored or close the inner elements",
       "</span><page></block><line><word>a</line><line><word>b</word></em></line></page>",
       "0x0:[a]@0,0,0,0|[b]@0,0,0,0"},
      {"a word still open is discarded by the next",
       "<page><line><word>a<word>b</word></word></line></page>", "0x0:[b]@0,0,0,0"},
      {"a stray less-than sign is text", "<page><line><word>1 < 2</word></line></page>",
       "0x0:[1 < 2]@0,0,0,0"},
      {"comments are skipped", "<page><!-- <line> --><line><word>w</word></line></page>",
       "0x0:[w]@0,0,0,0"},
      {"cut off inside a start tag", "<page><line><word xMin=\"1", "error"},
      {"cut off inside an attribute list", "<page width=\"1\" ", "error"},
      {"cut off inside text with elements open", "<page><line><word>ab", "error"},
      {"cut off inside an end tag", "<page></page", "error"},
      {"cut off inside a comment", "<page></page><!-- never closed", "error"},
      {"cut off inside CDATA", "<page><![CDATA[x", "error"},
      {"cut off inside a declaration", "<!DOCTYPE html [ <!ENTITY x \"y\"> ", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = ParseLayout(c.input);
    if (c.want == "error") {
      ASSERT_FALSE(pages);
      EXPECT_TRUE(core::Is(pages.error(), kErrLayoutSyntax)) << pages.error().Text();
      continue;
    }
    ASSERT_TRUE(pages) << pages.error().Text();
    EXPECT_EQ(summary(*pages), c.want);
  }
}

TEST(ParseLayoutTest, ErrorSaysWhere) {
  auto pages = ParseLayout("<page>\n<line>\n<word xMin=");
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().Text(), "XML syntax error on line 3: unexpected EOF");
}

// One line of words at height y; each word 40 units wide, 10 apart.
Line line(double y, std::vector<std::string> words) {
  Line l;
  double x = 10;
  for (std::string& w : words) {
    l.push_back(Word{std::move(w), x, y, x + 40, y + 10});
    x += 50;
  }
  return l;
}

TEST(PageTextTest, WorkedRectangle) {
  // Five letters and a comma from x 100 to 160 on a page 600 wide: five key characters of 12
  // units each; the second to fourth give left 112/600 and width 36/600.
  std::vector<Line> lines = {{Word{"hello,", 100, 80, 160, 96}}};
  detail::pageText t = detail::newPageText(lines, 600, 800);
  EXPECT_EQ(t.key, "hello");
  ASSERT_EQ(t.size(), 5);
  EXPECT_EQ(t.chars[1].pos, 1);
  EXPECT_EQ(t.chars[1].count, 5);
  EXPECT_EQ(t.rects(1, 4), (std::vector<Rect>{{0.1867, 0.1, 0.06, 0.02}}));
}

TEST(PageTextTest, ModelOffsetsAndWordsWithoutKey) {
  std::vector<Line> lines = {line(0, {"中文", "--", "Ab"}), line(20, {"x"})};
  detail::pageText t = detail::newPageText(lines, 100, 100);
  EXPECT_EQ(t.key, "中文abx");
  EXPECT_EQ(t.starts, (std::vector<uint32_t>{0, 3, 6, 7, 8}));
  EXPECT_EQ(t.chars[2].word, 2);  // "--" contributes nothing
  EXPECT_EQ(t.chars[4].line, 1);
  EXPECT_EQ(t.indexFrom("ab", 0), 2);
  EXPECT_EQ(t.indexFrom("ab", 3), -1);
  EXPECT_EQ(t.indexFrom("x", 5), -1);
  EXPECT_EQ(t.indexWithin("ab", 1, 4), 2);
  EXPECT_EQ(t.indexWithin("ab", 1, 3), -1);  // the span ends inside the match
  EXPECT_EQ(t.indexWithin("bx", 3, 99), 3);  // an end past the key runs to the end
}

TEST(PageTextTest, RectsPerLineAndBoundingAbove40Lines) {
  std::vector<Line> lines;
  for (int i = 0; i < 45; ++i) lines.push_back(line(20.0 * i, {"ab", "cd"}));
  detail::pageText t = detail::newPageText(lines, 1000, 1000);
  // "bcdab" from the middle of line 0 to the first word of line 1, then "cda" in lines 1-2
  // and a three-line quote.
  EXPECT_EQ(t.rects(1, 6), (std::vector<Rect>{{0.03, 0, 0.07, 0.01}, {0.01, 0.02, 0.04, 0.01}}));
  std::vector<Rect> three = t.rects(2, 12);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0][1], 0);
  EXPECT_EQ(three[1][1], 0.02);
  EXPECT_EQ(three[2][1], 0.04);
  // 41 lines: one box bounding all of them.
  EXPECT_EQ(t.rects(0, 41 * 4), (std::vector<Rect>{{0.01, 0, 0.09, 0.81}}));
  EXPECT_EQ(t.rects(0, 40 * 4).size(), 40u);
  // A range past the end stops at the last character.
  EXPECT_EQ(t.rects(45 * 4 - 1, 10000).size(), 1u);
}

TEST(PageTextTest, Normalize) {
  using detail::box;
  EXPECT_EQ(detail::normalize(box{10, 20, 30, 40}, 0, 100), (Rect{0, 0, 0, 0}));
  EXPECT_EQ(detail::normalize(box{10, 20, 30, 40}, 100, -1), (Rect{0, 0, 0, 0}));
  EXPECT_EQ(detail::normalize(box{-10, 20, 130, 40}, 100, 100), (Rect{0, 0.2, 1, 0.2}));
  // Rounded to the fourth decimal.
  EXPECT_EQ(detail::normalize(box{1, 2, 3, 3}, 3, 3), (Rect{0.3333, 0.6667, 0.6667, 0.3333}));
}

TEST(PageTextTest, FindExactThenFromStartThenLoose) {
  // Page key: head12 + 33 other characters + tail12 (a span of 57), and "repeat" twice.
  std::string head = "abcdefghijkl", tail = "mnopqrstuvwx";
  std::string middle33(33, 'z');
  std::vector<Line> lines = {line(0, {"repeat", head, middle33, tail, "repeat"})};
  detail::pageText t = detail::newPageText(lines, 100, 100);
  auto first = t.find("repeat");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start, 0);
  t.cursor = 1;  // from the cursor on, the second occurrence
  EXPECT_EQ(t.find("repeat")->start, 6 + 12 + 33 + 12);
  t.cursor = 6 + 12 + 33 + 12 + 6;  // nothing after the cursor: search again from 0
  EXPECT_EQ(t.find("repeat")->start, 0);
  t.cursor = 0;
  // A 30-character key whose middle differs: found by head and tail within 57 characters.
  std::string quote = head + "yyyyyy" + tail;
  auto loose = t.find(quote);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->start, 6);
  EXPECT_EQ(loose->end, 6 + 57);
  // One more character between them is too far apart; so is a key under 24 characters.
  std::vector<Line> far = {line(0, {head, middle33 + "z", tail})};
  EXPECT_FALSE(detail::newPageText(far, 100, 100).find(quote));
  EXPECT_FALSE(t.find(head.substr(0, 11) + "Q" + tail));
}

TEST(PageTextTest, LocateMovesTheCursor) {
  std::vector<Line> lines = {line(0, {"same", "text"}), line(20, {"same", "text"})};
  detail::pageText t = detail::newPageText(lines, 100, 100);
  EXPECT_EQ(t.locate("sametext"), (std::vector<Rect>{{0.1, 0, 0.9, 0.1}}));
  EXPECT_EQ(t.cursor, 8);
  EXPECT_EQ(t.locate("sametext"), (std::vector<Rect>{{0.1, 0.2, 0.9, 0.1}}));
  EXPECT_EQ(t.locate("absent"), std::vector<Rect>{});
  EXPECT_EQ(t.cursor, 16);
  EXPECT_EQ(t.locate(""), std::vector<Rect>{});
}

TEST(LocateQuoteTest, BlockSpanFirstShortQuotesOnlyThere) {
  // "abc" occurs on line 0 (outside the block) and inside the block on line 1.
  std::vector<Line> lines = {line(0, {"abc", "zzzz"}), line(20, {"block", "abc", "end"})};
  auto rects = [&](std::string_view block, std::string_view quote) {
    return LocateQuote(lines, block, quote, 100, 100);
  };
  EXPECT_EQ(rects("blockabcend", "abc"), (std::vector<Rect>{{0.6, 0.2, 0.4, 0.1}}));
  // Not inside the block's span: a 3-character quote is not searched elsewhere.
  EXPECT_EQ(rects("blockab", "zzz"), std::vector<Rect>{});
  EXPECT_EQ(rects("", "abc"), std::vector<Rect>{});
  // Four characters: the first occurrence on the page.
  EXPECT_EQ(rects("blockab", "zzzz"), (std::vector<Rect>{{0.6, 0, 0.4, 0.1}}));
  EXPECT_EQ(rects("nosuchblock", "zzbl"),
            (std::vector<Rect>{{0.8, 0, 0.2, 0.1}, {0.1, 0.2, 0.16, 0.1}}));
  EXPECT_EQ(rects("blockabcend", ""), std::vector<Rect>{});
  EXPECT_EQ(LocateQuote({line(0, {"--"})}, "", "abcd", 100, 100), std::vector<Rect>{});
  // A page of width 0: found, but every rectangle is zero.
  EXPECT_EQ(LocateQuote(lines, "", "zzzz", 0, 100), (std::vector<Rect>{{0, 0, 0, 0}}));
}

std::vector<Block> blocksWithKeys(std::vector<std::string> keys) {
  std::vector<Block> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    Block b;
    b.Index = static_cast<int>(i);
    b.Key = std::move(keys[i]);
    b.Plain = b.Key;
    out.push_back(std::move(b));
  }
  return out;
}

TEST(FocusTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string quote;
    int want;
  };
  const Case cases[] = {
      {"one block", {"abcdefgh"}, "abcdefgh", -1},
      {"four characters are only three bigrams", {"xx", "abcd"}, "abcd", -1},
      {"punctuation only", {"xx", "abcd"}, "!?", -1},
      {"containing block even when a later one scores higher",
       {"zz", "qqqq abcde qqqq", "abcde"},
       "A-B-C-D-E",
       1},
      {"best Dice score above 0.2", {"mnopqrst", "abcdxyzw", "abcdefxy"}, "abcdefgh", 2},
      {"equal scores: the earlier block", {"abcdzzzz", "abcdyyyy"}, "abcdefgh", 0},
      {"no score above 0.2", {"abzzzzzzzzzz", "yyyyyy"}, "abcdefgh", -1},
      {"blocks without bigrams are passed over", {"a", "", "abcdefxx"}, "abcdefgh", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Focus(blocksWithKeys(c.keys), c.quote), c.want) << c.name;
  }
}

TEST(FocusTest, Bigrams) {
  EXPECT_EQ(detail::keyBigrams("").size(), 0u);
  EXPECT_EQ(detail::keyBigrams("a").size(), 0u);
  EXPECT_EQ(detail::keyBigrams("abab").size(), 2u);  // ab, ba
  EXPECT_EQ(detail::keyBigrams("中文中文").size(), 2u);
}

}  // namespace
}  // namespace navoq::sourcemap
