/*
 * Checks the source-map functions against small hand-built articles, page Markdowns and word
 * layouts, comparing stored JSON strings and selected block indexes with fixed expectations.
 * Helpers build locators, paragraph-joined Markdown, numbered filler paragraphs, synthetic page
 * layouts with computed word boxes, and blocks that carry only a key. A final randomized test
 * mutates Markdown and layout text using a fixed-seed generator. It checks that indexes stay below
 * the block count and that every rectangle value lies in [0, 1].
 */
#include "internal/sourcemap/sourcemap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/text.h"

namespace navoq::sourcemap {
namespace {

// Fills the Locator's members positionally, in declaration order.
Locator loc(int page, std::vector<Rect> rects = {}, std::string sheet = "", int row = 0,
            int cols = 0) {
  return Locator{page, std::move(rects), std::move(sheet), row, cols};
}

TEST(KindTest, FileTypes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pdf", "pdf"},    {"PDF", "pdf"},    {"xls", "sheet"}, {"XLSX", "sheet"},
      {"xlsm", "sheet"}, {"xlsb", "sheet"}, {"CsV", "sheet"}, {"ods", "sheet"},
      {"docx", ""},      {"", ""},          {".pdf", ""},     {"pdf ", ""},
  };
  // The input is streamed after the check so that a failure names its case.
  for (auto [in, want] : cases) EXPECT_EQ(Kind(in), want) << in;
}

TEST(LocatorTest, JSONLeavesOutEmptyMembers) {
  const std::pair<Locator, std::string_view> cases[] = {
      {loc(3, {{0.1, 0.2, 0.5, 0.02}}), R"({"page":3,"rects":[[0.1,0.2,0.5,0.02]]})"},
      {loc(7), R"({"page":7})"},
      {loc(1, {{0, 0, 0, 0}, {1, 0.1867, 0.06, 1}}),
       R"({"page":1,"rects":[[0,0,0,0],[1,0.1867,0.06,1]]})"},
      {loc(0, {}, "Q1 Sales", 2, 6), R"({"sheet":"Q1 Sales","row":2,"cols":6})"},
      {loc(0, {}, "表<1>"), R"({"sheet":"表\u003c1\u003e"})"},
      {loc(0, {}, "", 4, 6), R"({"row":4,"cols":6})"},
      {Locator{}, "{}"},
  };
  for (const auto& [l, want] : cases) {
    EXPECT_EQ(LocatorJSON(l), want);
    // Each expected string is also read back, so every case checks the round trip as well.
    auto back = LocatorFromJSON(want);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, l) << want;
  }
}

TEST(LocatorTest, ReadingStoredJSON) {
  // A null sheet, null rects, an unknown "extra" member and a zero row all read back as loc(2).
  auto l = LocatorFromJSON(R"({"page": 2, "sheet": null, "rects": null, "extra": [1], "row": 0})");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(*l, loc(2));
  // These cover non-JSON input, non-objects, a quoted number, a fraction, values past the 32-bit
  // and 64-bit ranges, a three-number rectangle, a flat rectangle, a non-number coordinate, an
  // object for rects, a numeric sheet and a boolean.
  for (std::string_view bad :
       {"", "nope", "[]", "3", R"({"page":"3"})", R"({"page":1.5})", R"({"page":4294967296})",
        R"({"page":18446744073709551615})", R"({"rects":[[1,2,3]]})", R"({"rects":[1,2,3,4]})",
        R"({"rects":[["a",2,3,4]]})", R"({"rects":{}})", R"({"sheet":5})", R"({"cols":true})"}) {
    auto r = LocatorFromJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(core::Is(r.error(), kErrLocatorInvalid)) << bad;
  }
}

// Joins the texts with a blank line, so Markdown treats each text as its own paragraph.
std::string paragraphs(const std::vector<std::string>& texts) { return core::Join(texts, "\n\n"); }

// Distinct filler paragraphs "skip 1" to "skip n", so no two of them share a hash.
std::vector<std::string> skips(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("skip " + std::to_string(i));
  return out;
}

TEST(AssignPagesTest, LooksEightPageBlocksAhead) {
  // The page list is start, skip 1..extra, target, after. After "start" the cursor is 1, and the
  // window covers entries 1 to 8. With extra 7, target sits at entry 8; with extra 8 it sits at 9,
  // just outside.
  for (int extra : {7, 8}) {
    SCOPED_TRACE(extra);
    // Page 1 holds blocks that the article left out, between "start" and page 2's "target".
    std::vector<std::string> page1 = {"start"};
    for (std::string& s : skips(extra)) page1.push_back(std::move(s));
    std::vector<Page> pages = {{1, paragraphs(page1)}, {2, paragraphs({"target", "after"})}};
    std::vector<Block> article = Split(paragraphs({"start", "target", "skip 2", "after"}));
    std::vector<int> got = detail::assignPages(article, pages);
    if (extra == 7) {
      // "target" is the 8th entry after the cursor: found; "skip 2" then lies behind it.
      EXPECT_EQ(got, (std::vector<int>{1, 2, 0, 2}));
    } else {
      // Not found: the cursor stays, so "skip 2" is still matched, and "after" from there.
      EXPECT_EQ(got, (std::vector<int>{1, 0, 1, 2}));
    }
  }
}

TEST(AssignPagesTest, InsertedArticleBlocksAndRepeatedHeaders) {
  std::vector<Page> pages = {
      {1, "# Report\n\none"}, {2, "# Report\n\ntwo"}, {3, "# Report\n\nthree"}};
  std::string md =
      paragraphs({"# Report", "one", "new a", "new b", "new c", "new d", "new e", "new f", "new g",
                  "new h", "new i", "# Report", "two", "# Report", "three", "nowhere"});
  // "one" leaves the cursor at 2, and the nine new blocks miss without moving it. The second "#
  // Report" therefore matches page 2's heading rather than page 1's, and the third matches page
  // 3's.
  std::vector<int> got = detail::assignPages(Split(md), pages);
  EXPECT_EQ(got, (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 3, 3, 0}));
}

// A page whose lines hold the words of the given texts, one text per line.
PageLayout layoutOf(const std::vector<std::string>& lines, double width = 500) {
  // The page is 500 wide by default and 1000 high. Lines start at y 100 and are spaced 30 apart,
  // 20 high. Words start at x 50, take 10 per character and leave a gap of 10. "Report" spans 50
  // to 110 at y 100, which is the expected rectangle [0.1, 0.1, 0.12, 0.02].
  PageLayout p{width, 1000, {}};
  double y = 100;
  for (const std::string& text : lines) {
    Line l;
    double x = 50;
    for (const std::string& w : core::Split(text, " ")) {
      l.push_back(Word{w, x, y, x + 10.0 * static_cast<double>(core::RuneCount(w)), y + 20});
      x += 10.0 * static_cast<double>(core::RuneCount(w)) + 10;
    }
    p.Lines.push_back(std::move(l));
    y += 30;
  }
  return p;
}

// Page 1 repeats "Same text." to exercise the page text's cursor. Page 2 has no layout, and the
// final article block appears on no page.
TEST(BuildPDFTest, PagesRectsAndCursor) {
  std::vector<Page> pages = {
      {1, "# Report\n\nAlpha one.\n\nSame text.\n\nSame text."},
      {2, "# Report\n\nBeta two."},
  };
  std::map<int, PageLayout> layouts = {
      {1, layoutOf({"Report", "Alpha one.", "Same text.", "Same text."})},
  };
  std::string article =
      "# Report\n\nAlpha one.\n\nSame text.\n\nSame text.\n\n---\n\n# Report\n\nBeta two.\n\n"
      "Added later.";
  std::vector<Block> blocks = Split(article);
  ASSERT_EQ(blocks.size(), 7u);
  std::vector<Entry> got = BuildPDF(blocks, pages, layouts);
  std::vector<std::string> json;
  for (const Entry& e : got) {
    // Each entry carries the hash of the block at its Index.
    EXPECT_EQ(e.Hash, blocks[static_cast<size_t>(e.Index)].Hash);
    json.push_back(std::to_string(e.Index) + " " + LocatorJSON(e.Locator));
  }
  // "Alpha one." spans x 50 to 150 on the line at y 130, giving [0.1, 0.13, 0.2, 0.02].
  EXPECT_EQ(json, (std::vector<std::string>{
                      R"(0 {"page":1,"rects":[[0.1,0.1,0.12,0.02]]})",
                      // The key's characters share the word's box, its full stop included.
                      R"(1 {"page":1,"rects":[[0.1,0.13,0.2,0.02]]})",
                      // The same text twice: its first and then its second occurrence.
                      R"(2 {"page":1,"rects":[[0.1,0.16,0.2,0.02]]})",
                      R"(3 {"page":1,"rects":[[0.1,0.19,0.2,0.02]]})",
                      // No layout for page 2: the page alone.
                      R"(4 {"page":2})",
                      R"(5 {"page":2})",
                  }));
}

TEST(BuildPDFTest, BlockNotOnItsPageKeepsThePage) {
  // The layout's words do not contain the block's key, so no rectangle is found, but the page
  // match stands.
  std::vector<Page> pages = {{1, "Hello there.\n\n--"}};
  std::map<int, PageLayout> layouts = {{1, layoutOf({"Something else entirely"})}};
  std::vector<Entry> got = BuildPDF(Split("Hello there.\n\n--"), pages, layouts);
  // "--" has no hash and gets no entry, even though it matches by its empty hash.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Locator, loc(1));
}

TEST(BuildSheetTest, WorkbookAndCSV) {
  // The heading's &#32; reads as a space in the sheet name, and the first table has a header and
  // one data row of six cells. The second table and the closing paragraph get no entries in either
  // case.
  std::string md =
      "## Q1&#32;Sales\n\n| a | b | c | d | e | f |\n| --- | --- | --- | --- | --- | --- |\n"
      "| 1 | 2 | 3 | 4 | 5 | 6 |\n\n| -- | -- |\n| --- | --- |\n\nnote\n";
  std::vector<Block> blocks = Split(md);
  auto render = [](const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries)
      out.push_back(std::to_string(e.Index) + " " + LocatorJSON(e.Locator));
    return out;
  };
  EXPECT_EQ(render(BuildSheet(blocks, "xlsx")), (std::vector<std::string>{
                                                    R"(0 {"sheet":"Q1 Sales"})",
                                                    R"(1 {"sheet":"Q1 Sales","row":1,"cols":6})",
                                                    R"(2 {"sheet":"Q1 Sales","row":2,"cols":6})",
                                                }));
  // The source type "CSV" in capitals still marks CSV, which drops both the heading entry and the
  // sheet.
  EXPECT_EQ(render(BuildSheet(blocks, "CSV")), (std::vector<std::string>{
                                                   R"(1 {"row":1,"cols":6})",
                                                   R"(2 {"row":2,"cols":6})",
                                               }));
}

// Split yields seven blocks, indexed in order: the heading, four paragraphs around a list item,
// and the list item itself at index 3.
constexpr std::string_view kArticle = R"(# Intro

The quick brown fox jumps over the lazy dog.

A second paragraph about rivers and lakes.

- item alpha beta

OK

Completely unrelated text here.

Final words about mountains and valleys.
)";

TEST(SelectTest, GoldenSelections) {
  std::vector<Block> blocks = Split(kArticle);
  ASSERT_EQ(blocks.size(), 7u);
  struct Case {
    const char* name;
    std::string quote;
    std::vector<int> want;
  };
  // In the non-adjacent case, only blocks 1 and 6 lie inside the quote and the blocks between them
  // do not, so each forms its own run and the longer block 1 wins. In the next case, blocks 5 and
  // 6 together outweigh block 1.
  const Case cases[] = {
      {"inside one block", "brown fox jumps", {1}},
      {"other width and case", "ＢＲＯＷＮ ＦＯＸ", {1}},
      {"a heading", "intro", {0}},
      {"from one paragraph into the next", "the lazy dog. A second paragraph", {1, 2}},
      {"over three blocks, passing a list item", "and lakes. Item alpha beta. OK", {2, 3, 4}},
      {"two sentences from non-adjacent blocks: the longer run",
       "Final words about mountains and valleys. Then: The quick brown fox jumps over the lazy "
       "dog.",
       {1}},
      {"adjacent contained blocks outweigh a longer single one",
       "Completely unrelated text here. Final words about mountains and valleys. and also: The "
       "quick brown fox jumps over the lazy dog.",
       {5, 6}},
      {"first 12 characters match, the rest nothing: prefix",
       "A second paragraph XYZ nonsense tail",
       {2}},
      {"prefix of 4 characters", "rive!! zzzzzz", {2}},
      {"short quote answered by a contained run", "OK!", {4}},
      {"short quote contained in a block only", "fox", {}},
      {"punctuation only", "!!! ... —", {}},
      {"empty", "", {}},
      {"nothing matches", "zzzz yyyy xxxx", {}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (const Block& b : Select(blocks, c.quote)) got.push_back(b.Index);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Only Index and Key are set; every other member keeps its default, including an empty Hash.
std::vector<Block> keyed(std::vector<std::string> keys) {
  std::vector<Block> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    Block b;
    b.Index = static_cast<int>(i);
    b.Key = std::move(keys[i]);
    out.push_back(std::move(b));
  }
  return out;
}

TEST(SelectTest, Steps) {
  std::vector<Block> blocks = keyed({"abc", "", "defg", "h", "ijk", "", "lm"});
  EXPECT_EQ(detail::firstContaining(blocks, "ef"), 2);
  EXPECT_EQ(detail::firstContaining(blocks, ""), 0);  // the first block with a key
  EXPECT_EQ(detail::firstContaining(blocks, "zz"), -1);
  // "cdefghi" spans blocks 0, 2, 3 and 4; the empty block between is not taken.
  EXPECT_EQ(detail::spanningBlocks(blocks, "cdefghi"), (std::vector<size_t>{0, 2, 3, 4}));
  // An occurrence ending exactly at a block's end stops there.
  EXPECT_EQ(detail::spanningBlocks(blocks, "fg"), (std::vector<size_t>{2}));
  EXPECT_EQ(detail::spanningBlocks(blocks, "zz"), std::vector<size_t>{});
  // Runs: empty keys are passed over, a 1-character key ends a run.
  EXPECT_EQ(detail::longestContainedRun(blocks, "defgabcxx"), (std::vector<size_t>{0, 2}));
  // {2} has 4 characters before "h" ends it; "ijk" and "lm" then form {4, 6} with 5 characters,
  // which is longer.
  EXPECT_EQ(detail::longestContainedRun(blocks, "ijklm defg"), (std::vector<size_t>{4, 6}));
  EXPECT_EQ(detail::longestContainedRun(blocks, "h"), std::vector<size_t>{});
  // Equal lengths: the first run.
  EXPECT_EQ(detail::longestContainedRun(keyed({"ab", "x", "cd"}), "abcd"),
            (std::vector<size_t>{0}));
}

// Mutated Markdown and layout output: every function stays within its inputs (the sanitiser
// build checks the memory accesses) and keeps the invariants of its results.
TEST(RobustnessTest, MutatedInputs) {
  // The fixed seed makes every run draw the same sequence of mutations, so a failure can be
  // reproduced.
  uint64_t state = 0x2545F4914F6CDD1Dull;
  // Shifts and xors the state, then returns a value in [0, n). Every caller passes an n of at
  // least 1.
  auto next = [&](uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<size_t>(state % n);
  };
  // Fragments that mutation inserts at random positions.
  constexpr std::string_view kSpecial[] = {
      "|",    "`",   "```",    "~~~",      "<",      ">",
      "&",    "&#x", "&amp",   "#",        "\n",     "\r\n",
      "\\",   "*",   "_",      "[",        "](",     "!",
      "<!--", "-->", "\xff",   "\xe4\xb8", "- ",     "1. ",
      "---",  "\"",  "<word>", "</word>",  "<line>", "<page width=1 height=1>",
      "/>",   "=",   "'",      "中",       "ｶ"};
  // Appends to the article a table with an escaped pipe and an alignment row, fenced code, an HTML
  // comment, nested quotes and a heading with an entity.
  const std::string markdown = std::string(kArticle) +
                               "| a | b \\| c |\n|:-:|---|\n| 1 | 2 |\n```x\ncode\n```\n"
                               "<!-- c -->\n> q\n>> r\n## Q1&#32;Sales\n";
  // One page of two lines in the layout markup, with word boxes given as attributes.
  const std::string layout =
      "<doc><page width=\"600\" height=\"800\"><line><word xMin=\"10\" yMin=\"10\" "
      "xMax=\"60\" yMax=\"20\">The&nbsp;quick</word><word xMin=\"70\" yMin=\"10\" "
      "xMax=\"90\" yMax=\"20\">brown</word></line><line><word xMin=\"10\" yMin=\"30\" "
      "xMax=\"90\" yMax=\"40\">fox jumps</word></line></page></doc>";
  auto mutate = [&](std::string s) {
    // Applies 1 to 4 edits, each chosen at random: insert a fragment, erase up to 7 bytes,
    // overwrite one byte, or truncate at the position.
    for (size_t m = 0, count = 1 + next(4); m < count; ++m) {
      size_t at = s.empty() ? 0 : next(s.size());
      switch (next(4)) {
        case 0:
          s.insert(at, kSpecial[next(std::size(kSpecial))]);
          break;
        case 1:
          s.erase(at, next(8));
          break;
        case 2:
          if (!s.empty()) s[at] = static_cast<char>(next(256));
          break;
        default:
          s.resize(at);
          break;
      }
    }
    return s;
  };
  for (int i = 0; i < 1500; ++i) {
    std::string md = mutate(markdown);
    std::vector<Block> blocks = Split(md);
    for (size_t b = 0; b < blocks.size(); ++b) {
      ASSERT_EQ(blocks[b].Index, static_cast<int>(b));
      ASSERT_EQ(blocks[b].Key, MatchKey(blocks[b].Plain));
    }
    // The quote is a random substring of up to 79 bytes. A start equal to the size is allowed and
    // gives an empty quote.
    std::string quote = md.substr(next(md.size() + 1), next(80));
    for (const Block& b : Select(blocks, quote))
      ASSERT_LT(b.Index, static_cast<int>(blocks.size()));
    // Focus must stay below the block count.
    int focus = Focus(blocks, quote);
    ASSERT_LT(focus, static_cast<int>(blocks.size()));

    auto pages = ParseLayout(mutate(layout));
    // Mutated layouts may fail to parse; such rounds end here.
    if (!pages) continue;
    std::map<int, PageLayout> layouts;
    for (size_t p = 0; p < pages->size(); ++p) {
      const PageLayout& l = (*pages)[p];
      for (const Rect& r : LocateQuote(l.Lines, "", MatchKey(quote), l.Width, l.Height)) {
        for (double v : r) ASSERT_TRUE(v >= 0 && v <= 1) << v;
      }
      // Parsed pages are numbered from 1 in the order ParseLayout returns them.
      layouts[static_cast<int>(p) + 1] = l;
    }
    // The whole mutated Markdown is page 1, so every entry must point to page 1.
    std::vector<Page> source = {{1, md}};
    for (const Entry& e : BuildPDF(blocks, source, layouts)) {
      ASSERT_EQ(e.Locator.Page, 1);
      for (const Rect& r : e.Locator.Rects) {
        for (double v : r) ASSERT_TRUE(v >= 0 && v <= 1) << v;
      }
    }
  }
}

}  // namespace
}  // namespace navoq::sourcemap
