// Locating a passage on a real database: selection by block index, chunk, heading-tree node and
// quote; Markdown mode and original mode; the precision of each kind of original.
#include <gtest/gtest.h>

#include "internal/kb/article_source.h"
#include "internal/kb/kb_fixture_test.h"
#include "internal/kb/source_locate.h"

namespace navoq::kb {
namespace {

using testing::Answer;

// The tests rely on the split giving the heading at index 0, the apples paragraph at 1, the
// full-width paragraph at 2 and the "apple | 3" table row at 4.
constexpr std::string_view kMarkdown =
    "# Intro\n\n"
    "The first paragraph talks about apples and pears.\n\n"
    "Second paragraph: Ｈｅｌｌｏ，ＷＯＲＬＤ of full-width letters.\n\n"
    "| name | qty |\n| --- | --- |\n| apple | 3 |\n";

// Every test starts with a fresh knowledge base holding one article titled "T" whose Markdown is
// kMarkdown.
class LocateTest : public testing::KBTest {
 protected:
  void SetUp() override {
    // The base fixture must be set up first, since newKB and newArticle work through it.
    KBTest::SetUp();
    kb_ = newKB("k");
    article_ = newArticle(kb_, std::nullopt, "T", 1, kMarkdown).id;
    // Splitting here gives the same indexes and hashes that registered entries must carry to match
    // the article's blocks.
    blocks_ = sourcemap::Split(kMarkdown);
  }

  // Always targets the fixture's article and overwrites any articleId the body holds, so refusals
  // about the id are made through call directly.
  Answer locate(core::Json body) {
    body["articleId"] = article_;
    return call(LocateArticleSource, core::WriteJSON(body));
  }

  // Registers an original of `type` whose map gives each block the locator `of(block)`.
  void registerOriginal(
      std::string_view type,
      const std::function<std::optional<sourcemap::Locator>(const sourcemap::Block&)>& of) {
    // Blocks for which `of` answers none get no entry, so a map can cover only the table rows or
    // only the heading.
    articleSource s;
    s.ObjectKey = "uploads/1/x";
    s.FileName = "x." + std::string(type);
    s.SourceType = std::string(type);
    for (const sourcemap::Block& b : blocks_) {
      if (auto l = of(b)) s.Entries.push_back({b.Index, b.Hash, *l});
    }
    // An ASSERT inside this void helper ends only the helper; the calling test goes on.
    ASSERT_TRUE(insertArticleSource(ctx(), db::Pool(), user_, article_, s));
  }

  int64_t kb_ = 0;
  int64_t article_ = 0;
  std::vector<sourcemap::Block> blocks_;
};

// A context alone does not count as a target. A blank quote, a non-numeric chunkId and a negative
// blockIndex all count as absent.
TEST_F(LocateTest, Refusals) {
  expectError(locate({{"context", "apples"}}), 400,
              "quote、nodeKey、chunkId 与 blockIndex 不能同时为空");
  expectError(locate({{"quote", " "}, {"chunkId", "x"}, {"blockIndex", -1}}), 400,
              "quote、nodeKey、chunkId 与 blockIndex 不能同时为空");
  expectError(call(LocateArticleSource, R"({"articleId":"a","quote":"x"})"), 400,
              "ID 必须是正整数");
  // An id with no article behind it gives 404.
  expectError(call(LocateArticleSource,
                   fmt::format(R"({{"articleId":{},"quote":"apples"}})", article_ + 1000)),
              404, "文章不存在");
  // The fixture's article asked for through other_ gets the same 404 as an id that does not exist.
  expectError(call(LocateArticleSource,
                   fmt::format(R"({{"articleId":{},"quote":"apples"}})", article_), other_),
              404, "文章不存在");
}

TEST_F(LocateTest, MarkdownMode) {
  // No original: the whole Markdown and the blocks to highlight.
  Answer a = locate({{"quote", "about APPLES and pears"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // With no original registered, source is null and the whole Markdown comes back under its title.
  // The one target is the apples paragraph at index 1, with no locator and "text" precision.
  EXPECT_TRUE(a.body["source"].is_null());
  EXPECT_EQ(a.body["markdown"]["content"], kMarkdown);
  EXPECT_EQ(a.body["markdown"]["title"], "T");
  EXPECT_EQ(a.body["precision"], "text");
  ASSERT_EQ(a.body["targets"].size(), 1u);
  EXPECT_EQ(a.body["targets"][0]["blockIndex"], 1);
  EXPECT_TRUE(a.body["targets"][0]["locator"].is_null());

  // Width forms, case and punctuation fold away.
  a = locate({{"quote", "hello world"}});
  // "hello world" matches "Ｈｅｌｌｏ，ＷＯＲＬＤ" in block 2 only after width, case and punctuation are
  // folded.
  ASSERT_EQ(a.body["targets"].size(), 1u) << a.raw;
  EXPECT_EQ(a.body["targets"][0]["blockIndex"], 2);

  // A context of 8 key characters or more in a selected block: focus and its text.
  a = locate({{"quote", "paragraph"}, {"context", "talks about apples"}});
  // Only one target comes back. It is the block holding the context, in focus, and its text is the
  // context rather than the quote.
  ASSERT_EQ(a.body["targets"].size(), 1u) << a.raw;
  EXPECT_EQ(a.body["targets"][0]["focus"], true);
  EXPECT_EQ(a.body["targets"][0]["text"], "talks about apples");

  // By index: the block, in focus, with the quote as its text.
  a = locate({{"blockIndex", "0"}, {"quote", "Intro!"}});
  // The quote keeps its punctuation as the target's text; it is not folded.
  ASSERT_EQ(a.body["targets"].size(), 1u) << a.raw;
  EXPECT_EQ(a.body["targets"][0]["blockIndex"], 0);
  EXPECT_EQ(a.body["targets"][0]["focus"], true);
  EXPECT_EQ(a.body["targets"][0]["text"], "Intro!");
  EXPECT_EQ(a.body["precision"], "text");

  // An index past the last block falls back to the quote; nothing found is no error.
  a = locate({{"blockIndex", static_cast<int>(blocks_.size())}, {"quote", "¿¡ ... !?"}});
  // blockIndex equal to blocks_.size() is one past the last block. The quote folds to nothing, so
  // the answer is 200 with no targets and "document" precision.
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["targets"], core::Json::array());
  EXPECT_EQ(a.body["precision"], "document");

  // An EPUB original reads as Markdown although it is registered.
  registerOriginal("EPUB", [](const sourcemap::Block&) { return sourcemap::Locator{.Page = 1}; });
  a = locate({{"quote", "apples and pears"}});
  EXPECT_TRUE(a.body["source"].is_null()) << a.raw;
  EXPECT_EQ(a.body["precision"], "text");
}

TEST_F(LocateTest, ChunkAndHeadingTreeSelect) {
  // This chunk belongs to the fixture's article and its text is exactly the table row.
  int64_t chunk = scalar(
      "INSERT INTO kestrabel_kb_article_chunk (user_id, knowledge_base_id, article_id, chunk_key, "
      "heading, content_md, content_hash) VALUES ($1, $2, $3, 'c', 'h', $4, 'x') RETURNING id",
      user_, kb_, article_, "| apple | 3 |");
  // This chunk's text would select block 1, but it belongs to a second article of the same user.
  int64_t foreign = scalar(
      "INSERT INTO kestrabel_kb_article_chunk (user_id, knowledge_base_id, article_id, chunk_key, "
      "heading, content_md, content_hash) VALUES ($1, $2, $3, 'd', 'h', $4, 'x') RETURNING id",
      user_, kb_, newArticle(kb_, std::nullopt, "other", 2).id, "apples and pears");
  int64_t page = scalar(
      "INSERT INTO kestrabel_kb_wiki_page (user_id, knowledge_base_id, page_key, title, kind, "
      "content_md, content_hash) VALUES ($1, $2, 'p', 'p', 'source', '', 'x') RETURNING id",
      user_, kb_);
  // The tree node hangs off a wiki page and points at the fixture's article. Its text matches
  // block 2 after folding.
  exec(
      "INSERT INTO kestrabel_kb_wiki_tree_node (user_id, knowledge_base_id, page_id, article_id, "
      "node_key, title, content_md, content_hash) VALUES ($1, $2, $3, $4, 'n1', 't', $5, 'x')",
      user_, kb_, page, article_, "Second paragraph: hello world");

  Answer a = locate({{"chunkId", std::to_string(chunk)}, {"quote", "apples"}});
  // The chunk wins over the quote: "apples" alone would select block 1, but the chunk's text
  // selects the row at 4.
  ASSERT_EQ(a.body["targets"].size(), 1u) << a.raw;
  EXPECT_EQ(a.body["targets"][0]["blockIndex"], 4);  // the table row
  // The node key is trimmed before lookup. The node's text then picks block 2 over the quote.
  a = locate({{"nodeKey", " n1 "}, {"quote", "apples"}});
  EXPECT_EQ(a.body["targets"][0]["blockIndex"], 2) << a.raw;
  // A chunk of another article counts as empty: the quote decides.
  a = locate({{"chunkId", foreign}, {"quote", "hello world"}});
  // chunkId is sent as a JSON number here, and the foreign chunk counts as empty text.
  EXPECT_EQ(a.body["targets"][0]["blockIndex"], 2) << a.raw;
}

TEST_F(LocateTest, OriginalModeAndPrecision) {
  // Each case registers one original and checks the precision its locators earn. pdf with
  // rectangles gives "region"; page only gives "page"; csv rows give "row"; an xlsx sheet on the
  // heading gives "sheet". docx without locators gives "text", and a pdf whose quote selects
  // nothing gives "document".
  struct Case {
    const char* type;
    std::function<std::optional<sourcemap::Locator>(const sourcemap::Block&)> of;
    const char* quote;
    const char* precision;
  };
  const std::vector<Case> cases = {
      {"pdf",
       [](const sourcemap::Block& b) {
         return sourcemap::Locator{.Page = 2, .Rects = {{0.1, 0.2, 0.3, 0.04}}};
       },
       "apples and pears", "region"},
      {"PDF", [](const sourcemap::Block&) { return sourcemap::Locator{.Page = 3}; },
       "apples and pears", "page"},
      {"csv",
       [](const sourcemap::Block& b) -> std::optional<sourcemap::Locator> {
         if (b.TableRow < 0) return std::nullopt;
         // Rows are numbered from 1, so table row 0 becomes Row 1.
         return sourcemap::Locator{.Row = b.TableRow + 1, .Cols = b.Cells};
       },
       "apple 3", "row"},
      {"xlsx",
       [](const sourcemap::Block& b) -> std::optional<sourcemap::Locator> {
         if (b.Kind != sourcemap::kBlockHeading) return std::nullopt;
         return sourcemap::Locator{.Sheet = b.Plain};
       },
       "Intro", "sheet"},
      {"docx", [](const sourcemap::Block&) { return std::nullopt; }, "apples and pears", "text"},
      {"pdf", [](const sourcemap::Block&) { return std::nullopt; }, "¿¡", "document"},
  };
  for (const Case& c : cases) {
    // Removing every original first means each case sees only its own.
    exec("DELETE FROM kestrabel_kb_article_source");
    registerOriginal(c.type, c.of);
    Answer a = locate({{"quote", c.quote}});
    ASSERT_EQ(a.status, 200) << c.type << a.raw;
    // sourceType comes back as registered, so "PDF" keeps its case.
    EXPECT_EQ(a.body["source"]["sourceType"], c.type) << a.raw;
    // Original mode carries no "markdown" object.
    EXPECT_FALSE(a.body.contains("markdown"));
    EXPECT_EQ(a.body["precision"], c.precision) << c.type << " " << a.raw;
  }

  // A block chosen by index gets focus and its stored locator.
  Answer a = locate({{"blockIndex", 4}});
  // The original left in place is the last case's, whose map has no entries, so only focus is
  // checked.
  ASSERT_EQ(a.body["targets"].size(), 1u) << a.raw;
  EXPECT_EQ(a.body["targets"][0]["focus"], true);
}

TEST_F(LocateTest, OlderRevisionsAnswerWhatTheCurrentTextLost) {
  // The first revision will carry this original, which maps every block to page 7.
  registerOriginal("pdf", [](const sourcemap::Block&) { return sourcemap::Locator{.Page = 7}; });
  // An ASSERT in this lambda returns from the lambda only, not from the test.
  auto snapshot = [&] {
    auto tx = db::Pool().Begin(ctx());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(snapshotArticleRevision(ctx(), *tx, user_, article_, "restore", std::nullopt));
    ASSERT_TRUE(tx->Commit(ctx()));
  };
  snapshot();
  // The highest revision number right after the first snapshot is that snapshot's number.
  int64_t first = scalar("SELECT max(revision_no) FROM kestrabel_kb_article_revision");
  // A newer revision without the sentence and without an original; then the current text.
  exec("UPDATE kestrabel_kb_article SET content_md = '# Intro\n\nOnly pears now.' WHERE id = $1",
       article_);
  // Removing the original before the second snapshot leaves that revision without one.
  exec("DELETE FROM kestrabel_kb_article_source");
  snapshot();
  // The current text holds neither sentence, so each quote below can only be found in a revision.
  exec("UPDATE kestrabel_kb_article SET content_md = '# Other' WHERE id = $1", article_);

  // Only the first revision holds the sentence. It answers with its number, current false, a
  // replacedAt timestamp, a source url ending in "?revision=<n>" and the page-7 locator of block
  // 1.
  Answer a = locate({{"quote", "talks about apples"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["revision"]["revisionNo"], first) << a.raw;
  EXPECT_EQ(a.body["revision"]["current"], false);
  EXPECT_TRUE(core::ParseRFC3339(a.body["revision"]["replacedAt"].get<std::string>()));
  EXPECT_TRUE(
      a.body["source"]["url"].get<std::string>().ends_with("?revision=" + std::to_string(first)));
  ASSERT_EQ(a.body["targets"].size(), 1u);
  EXPECT_EQ(a.body["targets"][0]["blockIndex"], 1);
  EXPECT_EQ(a.body["targets"][0]["locator"]["page"], 7);
  EXPECT_EQ(a.body["precision"], "page");

  // The newer revision, without an original, answers in Markdown mode.
  a = locate({{"quote", "only pears now"}});
  EXPECT_TRUE(a.body["source"].is_null()) << a.raw;
  EXPECT_EQ(a.body["markdown"]["content"], "# Intro\n\nOnly pears now.");
  EXPECT_EQ(a.body["revision"]["revisionNo"], first + 1);

  // Found nowhere: the current article answers with no targets.
  a = locate({{"quote", "never written anywhere"}});
  // No revision selects anything, so the current article answers without a "revision" key.
  EXPECT_FALSE(a.body.contains("revision")) << a.raw;
  EXPECT_EQ(a.body["targets"], core::Json::array());
}

TEST(LocateHelpers, RevisionTargetsTakeTheNearestSnapshotBlock) {
  // selected[0] has hash "h" at index 4. The snapshot's "h" blocks at 2 and 6 are both 2 away, so
  // the lower index 2 wins and gives page 1. Index 9 with hash "g" finds the exact block and row
  // 3. Hash "x" has no snapshot block and gets no locator.
  std::vector<revisionBlock> snapshot = {
      {2, "h", {{"page", 1}}}, {6, "h", {{"page", 2}}}, {9, "g", {{"sheet", "S"}, {"row", 3}}}};
  std::vector<sourcemap::Block> selected(3);
  selected[0] = {.Index = 4, .Plain = "a", .Hash = "h"};  // 2 and 6 are as near: the lower wins
  selected[1] = {.Index = 9, .Plain = "b", .Hash = "g"};
  selected[2] = {.Index = 1, .Plain = "c", .Hash = "x"};
  auto targets = revisionTargets(snapshot, selected);
  ASSERT_TRUE(targets) << targets.error().Text();
  EXPECT_EQ((*targets)[0].Locator->Page, 1);
  EXPECT_EQ((*targets)[1].Locator->Row, 3);
  EXPECT_FALSE((*targets)[2].Locator);
  // A locator that is a JSON array does not decode, and that makes the whole call fail.
  snapshot[0].Locator = core::Json::array();
  EXPECT_FALSE(revisionTargets(snapshot, selected));
}

TEST(LocateHelpers, NonNegativeIntegers) {
  struct Case {
    core::Json value;
    std::optional<int64_t> want;
  };
  // 3.0 counts because it is whole, and " 12 " counts once trimmed. Negatives, fractions, other
  // text, null and booleans give none.
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {7, 7},
                                         {3.0, 3},
                                         {" 12 ", 12},
                                         {-1, std::nullopt},
                                         {1.5, std::nullopt},
                                         {"x", std::nullopt},
                                         {nullptr, std::nullopt},
                                         {true, std::nullopt}}) {
    EXPECT_EQ(parseOptionalNonNegInt(core::Json{{"k", c.value}}, "k"), c.want) << c.value;
  }
  // A missing key also gives none.
  EXPECT_EQ(parseOptionalNonNegInt(core::Json::object(), "k"), std::nullopt);
}

}  // namespace
}  // namespace navoq::kb
