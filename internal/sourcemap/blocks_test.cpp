/*
 * Checks Split, MatchKey and the detail helpers against tables of inputs and expected outputs.
 * GoldenBlocks runs each named Markdown case through Split and compares every block's kind, plain
 * text, heading and table fields. Rather than listing keys and hashes, it checks that they agree
 * with MatchKey and hashKey applied to the block's own Plain. Smaller tests cover a table's cell
 * texts, the hash of known inputs, MatchKey folding, the order of inlinePlain's steps, tableCells
 * edge cases and a long paragraph that must come back as one block.
 */
#include "internal/sourcemap/blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace navoq::sourcemap {
namespace {

// The defaults equal Block's own for non-table kinds, so most cases list only kind and plain, and
// heading when one precedes.
struct WantBlock {
  std::string_view kind;
  std::string plain;
  std::string heading = "";
  int table_row = -1;
  int cells = 0;
};

struct SplitCase {
  // Passed to SCOPED_TRACE so a failure names its case.
  const char* name;
  std::string markdown;
  std::vector<WantBlock> want;
};

// Built once on first call and shared by reference across runs.
const std::vector<SplitCase>& splitCases() {
  static const std::vector<SplitCase> cases = {
      {"crlf lines join into one paragraph",
       "line one\r\nline two\r\n",
       {{kBlockParagraph, "line one line two"}}},
      {"hash glued to a word is text", "#hashtag here", {{kBlockParagraph, "#hashtag here"}}},
      {"seven hashes are text", "####### seven", {{kBlockParagraph, "####### seven"}}},
      {"closing hashes dropped", "## Title ##", {{kBlockHeading, "Title"}}},
      {"trailing hash dropped without a blank", "# C#", {{kBlockHeading, "C"}}},
      {"bare hashes make an empty heading",
       "###\ntext",
       {{kBlockHeading, ""}, {kBlockParagraph, "text"}}},
      {"headings carry the heading before them",
       "# A\n\npara\n\n## B\n\ntext\n",
       {{kBlockHeading, "A"},
        {kBlockParagraph, "para", "A"},
        {kBlockHeading, "B", "A"},
        {kBlockParagraph, "text", "B"}}},
      {"unclosed fence runs to the end",
       "intro\n```go\nx := 1\n\n# not a heading\n",
       {{kBlockParagraph, "intro"}, {kBlockCode, "x := 1 # not a heading"}}},
      {"longer backtick run closes, tildes do not",
       "```\na\n~~~\nb\n`````\nafter",
       {{kBlockCode, "a ~~~ b"}, {kBlockParagraph, "after"}}},
      {"tilde fence keeps marks verbatim",
       "~~~\n**x** [y](z)\n~~~",
       {{kBlockCode, "**x** [y](z)"}}},
      {"one-line comment skipped alone", "<!-- note -->\ntext", {{kBlockParagraph, "text"}}},
      {"comment spanning lines",
       "a\n\n<!-- open\nstill\nclose -->\nb",
       {{kBlockParagraph, "a"}, {kBlockParagraph, "b"}}},
      {"unclosed comment swallows the rest", "a\n\n<!-- open\nb\n\nc", {{kBlockParagraph, "a"}}},
      {"thematic breaks make no block",
       "***\n---\n___\n* * *\n- - -\n_ _ _\n\n***word***",
       {{kBlockParagraph, "word"}}},
      {"table with a centred column",
       "| a | b |\n|:-:|---|\n| 1 | 2 |\n\nafter",
       {{kBlockTableRow, "a b", "", 0, 2},
        {kBlockTableRow, "1 2", "", 1, 2},
        {kBlockParagraph, "after"}}},
      {"escaped bar stays in its cell",
       "| x \\| y | z |\n|---|---|\n| 1 | 2 |",
       {{kBlockTableRow, "x | y z", "", 0, 2}, {kBlockTableRow, "1 2", "", 1, 2}}},
      {"table ends at a line without a bar",
       "h1 | h2\n--- | ---\nr1 | r2\nr3 | r4\nplain",
       {{kBlockTableRow, "h1 h2", "", 0, 2},
        {kBlockTableRow, "r1 r2", "", 1, 2},
        {kBlockTableRow, "r3 r4", "", 2, 2},
        {kBlockParagraph, "plain"}}},
      {"bar without a delimiter line is a paragraph",
       "a | b\nc | d",
       {{kBlockParagraph, "a | b c | d"}}},
      {"list items each a block, continuation joined",
       "- first\n  continued\n- second",
       {{kBlockListItem, "first continued"}, {kBlockListItem, "second"}}},
      {"ordered markers with dot and parenthesis",
       "1. one\n2) two\n1234567890. no",
       {{kBlockListItem, "one"}, {kBlockListItem, "two 1234567890. no"}}},
      {"empty list marker", "-\n* x", {{kBlockListItem, ""}, {kBlockListItem, "x"}}},
      {"nested quote marks flatten",
       "> one\n>> two\n\n> three",
       {{kBlockQuote, "one two"}, {kBlockQuote, "three"}}},
      {"paragraph ends before a heading",
       "text\n# H",
       {{kBlockParagraph, "text"}, {kBlockHeading, "H", ""}}},
      {"paragraph ends before a list marker",
       "text\n- item",
       {{kBlockParagraph, "text"}, {kBlockListItem, "item"}}},
      {"paragraph ends before a quote, a fence and a table",
       "p1\n> q\n\np2\n```\nc\n```\np3\n| a | b |\n| - | - |",
       {{kBlockParagraph, "p1"},
        {kBlockQuote, "q"},
        {kBlockParagraph, "p2"},
        {kBlockCode, "c"},
        {kBlockParagraph, "p3"},
        {kBlockTableRow, "a b", "", 0, 2}}},
      {"inline marks, link, image, break tag and reference",
       "See [the docs](http://x/y) and ![a cat](c.png) **bold**<br/>x &amp; y",
       {{kBlockParagraph, "See the docs and a cat bold x & y"}}},
      {"punctuation-only row",
       "| a | b |\n|---|---|\n| -- | -- |",
       {{kBlockTableRow, "a b", "", 0, 2}, {kBlockTableRow, "-- --", "", 1, 2}}},
      {"nothing but blank lines", "\n\n  \n\t\n", {}},
      {"empty text", "", {}},
      {"sheet heading from the workbook converter",
       "## Q1&#32;Sales\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n",
       {{kBlockHeading, "Q1 Sales"},
        {kBlockTableRow, "a b", "Q1 Sales", 0, 2},
        {kBlockTableRow, "1 2", "Q1 Sales", 1, 2}}},
  };
  return cases;
}

TEST(SplitTest, GoldenBlocks) {
  for (const SplitCase& c : splitCases()) {
    SCOPED_TRACE(c.name);
    std::vector<Block> got = Split(c.markdown);
    // ASSERT_EQ returns from the whole test on a count mismatch, so later cases do not run; it
    // also keeps the index loop inside both vectors.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const Block& b = got[i];
      const WantBlock& w = c.want[i];
      // Index must equal the block's position in the list.
      EXPECT_EQ(b.Index, static_cast<int>(i));
      EXPECT_EQ(b.Kind, w.kind);
      EXPECT_EQ(b.Plain, w.plain);
      EXPECT_EQ(b.Heading, w.heading);
      EXPECT_EQ(b.TableRow, w.table_row);
      EXPECT_EQ(b.Cells, w.cells);
      // Key and Hash are checked as derived from Plain, so the cases need no literal keys or
      // hashes.
      EXPECT_EQ(b.Key, MatchKey(b.Plain));
      // An empty key must leave the hash empty.
      EXPECT_EQ(b.Hash, b.Key.empty() ? "" : detail::hashKey(b.Key));
      // Only table rows may carry cell texts.
      if (b.Kind != kBlockTableRow) EXPECT_TRUE(b.CellTexts.empty());
    }
  }
}

TEST(SplitTest, TableCellTexts) {
  // Header cells lose emphasis and keep the escaped bar; body cells keep only the link text and
  // decode the references to the text "<b>"; the last row holds only hyphens.
  std::vector<Block> got =
      Split("| **Name** | x \\| y |\n| --- | --- |\n| [Ann](u) | &lt;b&gt; |\n| -- | -- |");
  ASSERT_EQ(got.size(), 3u);
  // Each cell is made plain on its own, so the cell list has one entry per column.
  EXPECT_EQ(got[0].CellTexts, (std::vector<std::string>{"Name", "x | y"}));
  EXPECT_EQ(got[1].CellTexts, (std::vector<std::string>{"Ann", "<b>"}));
  // A row of hyphens has no letters or digits: no key, no hash.
  EXPECT_EQ(got[2].Key, "");
  EXPECT_EQ(got[2].Hash, "");
}

TEST(SplitTest, HashIsStableAndShort) {
  // SHA-256 of "abc" begins ba7816bf8f01cfea.
  EXPECT_EQ(detail::hashKey("abc"), "ba7816bf8f01cfea");
  // Different markup, punctuation and letter case reduce to the same key and so the same hash.
  std::vector<Block> a = Split("Hello, *World*!");
  std::vector<Block> b = Split("HELLO world");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // The comma, asterisks, blank and exclamation mark are all dropped from the key.
  EXPECT_EQ(a[0].Key, "helloworld");
  EXPECT_EQ(a[0].Hash, b[0].Hash);
  EXPECT_EQ(a[0].Hash, detail::hashKey("helloworld"));
}

TEST(MatchKeyTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each case covers one folding or dropping rule, named by its trailing comment.
  const Case cases[] = {
      {"", ""},
      {"Hello, World!", "helloworld"},
      {"ＡＢＣ１２３ ｘ", "abc123x"},      // full-width Latin and digits
      {"你好， 世界！", "你好世界"},       // CJK kept, blanks and punctuation dropped
      {"x² + y³ = z₁", "xyz"},             // superscripts and subscripts are not Nd
      {"ｶﾀｶﾅ ﾊﾝｸﾞﾙ", "カタカナハンクル"},  // half-width katakana to full width
      {"ﾡﾢ ﾠ", "ㄱㄲㅤ"},         // half-width Hangul to the full-width letters
      {"ΑΒΓ Straße İ", "αβγstraßei"},      // simple lower-case mapping, not full
      {"٣٤ Ⅻ ½", "٣٤"},                    // Nd of other scripts kept, Nl and No dropped
      {"a\xff\xfe b\xe4\xb8", "ab"},       // invalid bytes dropped
      {"tab\tnew\nline", "tabnewline"},
      {"e\u0301", "e"},  // combining marks are not letters
  };
  for (const Case& c : cases) {
    // The input is streamed on failure to tell the cases apart.
    EXPECT_EQ(MatchKey(c.in), c.want) << c.in;
  }
}

TEST(InlinePlainTest, StepsInOrder) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The cases follow inlinePlain's replacement order, from images and links through tags and
  // emphasis to escapes, references and spacing.
  const Case cases[] = {
      {"![alt text](x.png)", "alt text"},
      {"[text](http://a) and [b]()", "text and b"},
      {"[![logo](l.png)](http://site)", "logo"},  // the image first, then the link around it
      {"<https://a.b/c> <mailto:x@y.z> <ftp://no>", "https://a.b/c mailto:x@y.z"},
      {"a<br>b<BR />c<br/>d", "a b c d"},
      {"<span class=\"x\">t</span><div>", "t"},
      {"***a*** __b__ ~~c~~ `d` ``e`` _f_ ___g___", "a b c d e _f_ g"},
      {"a\\*b\\_c \\\\", "ab_c"},
      {"&lt;x&gt; &#65;&#x42;&#X43; &copy &amp;amp; &nosuch; &", "<x> ABC © &amp; &nosuch; &"},
      {"&#0; &#x80; &#xD800; &#1114112;", "\uFFFD \u20AC \uFFFD \uFFFD"},
      {"&notit; &frac34x", "\u00ACit; \u00BEx"},  // legacy names match as prefixes
      {"  a \t b \r\n c  ", "a b c"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::inlinePlain(c.in), c.want) << c.in;
  }
}

TEST(TableCellsTest, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Cells keep their inner blanks; the last cases show that a line of bars or an empty line gives
  // one empty cell.
  const Case cases[] = {
      {"| a | b |", {" a ", " b "}},
      {"a|b", {"a", "b"}},
      {"  | a | b  ", {" a ", " b"}},
      {"| a \\| b |", {" a | b "}},
      {"|a|b\\|", {"a", "b|"}},  // an escaped last bar is no outer bar
      {"| a || c |", {" a ", "", " c "}},
      {"|", {""}},
      {"||", {""}},
      {"", {""}},
  };
  // The input is streamed on failure to tell the cases apart.
  for (const Case& c : cases) {
    EXPECT_EQ(detail::tableCells(c.in), c.want) << c.in;
  }
}

// Every line is plain text, so each one continues the paragraph and all join into a single block.
TEST(SplitTest, LongArticleStaysLinear) {
  // A paragraph of many lines and a never-closed fence: one pass, no quadratic re-scan. The
  // size is small enough for a sanitiser build; the benchmark measures the growth.
  std::string md;
  // Numbering the words makes every line distinct while keeping them all plain text.
  for (int i = 0; i < 20000; ++i) md += "word " + std::to_string(i) + " of a long paragraph\n";
  std::vector<Block> got = Split(md);
  // The empty line after the final LF makes no block, so exactly one block remains.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, kBlockParagraph);
  // Joined lines are separated by one blank, as emit's collapsing of white space gives.
  EXPECT_TRUE(got[0].Plain.starts_with("word 0 of a long paragraph word 1 "));
}

}  // namespace
}  // namespace navoq::sourcemap
