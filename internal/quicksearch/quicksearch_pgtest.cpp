// Quick search on a real database: the order of kinds and of hits, the cap per kind, LIKE
// escaping, what never shows and the links.
#include "internal/quicksearch/quicksearch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/postgres.h"

namespace navoq::quicksearch {
namespace {

using ::testing::ElementsAre;

// Each test starts with two users and one knowledge base owned by user_. The helpers insert rows
// for user_ unless they are given other ids.
class QuickSearchTest : public navoq::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    user_ = scalar("INSERT INTO kestrabel_user (nickname) VALUES ('我') RETURNING id");
    other_ = scalar("INSERT INTO kestrabel_user (nickname) VALUES ('别人') RETURNING id");
    kb_ = scalar(
        "INSERT INTO kestrabel_kb_knowledge_base (user_id, name) VALUES ($1, '资料') RETURNING id",
        user_);
  }
  // An article whose updated_at lies `age_hours` in the past.
  int64_t article(std::string_view title, int age_hours = 0, int64_t user = 0, int64_t kb = 0) {
    // A zero argument selects the fixture's own user and knowledge base. Callers pass other ids
    // only to create rows that must stay hidden.
    user = user ? user : user_;
    kb = kb ? kb : kb_;
    // Each article first needs a node row of type ARTICLE, whose id becomes the article's node_id.
    int64_t node = scalar(
        "INSERT INTO kestrabel_kb_node (user_id, knowledge_base_id, type, name, sort_order) "
        "VALUES ($1, $2, 'ARTICLE', $3, 1) RETURNING id",
        user, kb, title);
    // updated_at is set to now minus age_hours, so tests can control recency; age 0 is the newest.
    return scalar(
        "INSERT INTO kestrabel_kb_article (user_id, knowledge_base_id, node_id, title, "
        "content_md, updated_at) VALUES ($1, $2, $3, $4, '', now() - make_interval(hours => "
        "$5::int)) "
        "RETURNING id",
        user, kb, node, title, static_cast<int64_t>(age_hours));
  }
  int64_t wiki(std::string_view key, std::string_view title, std::string_view kind,
               bool archived = false) {
    // CASE without ELSE leaves archived_at NULL unless archived is true.
    return scalar(
        "INSERT INTO kestrabel_kb_wiki_page (user_id, knowledge_base_id, page_key, title, kind, "
        "content_md, content_hash, archived_at) VALUES ($1, $2, $3, $4, $5, '', '', "
        "CASE WHEN $6 THEN now() END) RETURNING id",
        user_, kb_, key, title, kind, archived);
  }
  int64_t thread(std::string_view title, bool deleted = false) {
    // Like wiki, deleted_at is NULL unless deleted is true.
    return scalar(
        "INSERT INTO kestrabel_assistant_thread (user_id, title, deleted_at) VALUES ($1, $2, "
        "CASE WHEN $3 THEN now() END) RETURNING id",
        user_, title, deleted);
  }
  std::vector<Result> search(std::string_view q) {
    auto r = Search(ctx(), db::Pool(), user_, q);
    // A database error fails the test, but an empty list is still returned so the caller's checks
    // can run.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : std::vector<Result>{};
  }
  static std::vector<std::string> titles(const std::vector<Result>& rs) {
    std::vector<std::string> out;
    // Kind and title are joined by a colon, e.g. "article:Rust 指南", so one ElementsAre checks both
    // order and kind.
    for (const Result& r : rs) out.push_back(r.Kind + ":" + r.Title);
    return out;
  }

  int64_t user_ = 0, other_ = 0, kb_ = 0;
};

TEST_F(QuickSearchTest, KindsInOrderWithLinks) {
  int64_t a = article("Rust 指南");
  int64_t w = wiki("rust lang", "Rust 语言", "concept");
  // A "source" page matches the text but is not among the wiki kinds searched, so it must not
  // appear.
  wiki("source-9", "Rust 来源", "source");
  // An archived entity page must not appear.
  wiki("old", "Rust 旧页", "entity", true);
  int64_t t = thread("聊聊 rust");
  // A deleted thread must not appear.
  thread("删掉的 rust", true);
  int64_t kb = scalar(
      "INSERT INTO kestrabel_kb_knowledge_base (user_id, name) VALUES ($1, 'rust 笔记') "
      "RETURNING id",
      user_);
  int64_t their_kb = scalar(
      "INSERT INTO kestrabel_kb_knowledge_base (user_id, name) VALUES ($1, 'x') RETURNING id",
      other_);
  // Another user's article in their own knowledge base must not appear.
  article("Rust 别人", 0, other_, their_kb);

  // Leading and trailing spaces are trimmed and ILIKE ignores case, so "  RUST " matches titles
  // with both "Rust" and "rust".
  std::vector<Result> rs = search("  RUST ");
  EXPECT_THAT(titles(rs), ElementsAre("article:Rust 指南", "wiki:Rust 语言", "thread:聊聊 rust",
                                      "knowledge_base:rust 笔记"));
  // The size is asserted before indexing rs[0]..rs[3].
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].Link, fmt::format("/dashboard/knowledge/{}/articles/{}", kb_, a));
  EXPECT_EQ(rs[0].Subtitle, "资料");
  // An article's JSON has no knowledgeBaseId or pageKey, and its keys come in ToJSON's fixed
  // order.
  EXPECT_EQ(rs[0].ToJSON().dump(),
            fmt::format(R"({{"kind":"article","id":"{}","title":"Rust 指南","subtitle":"资料",)"
                        R"("link":"/dashboard/knowledge/{}/articles/{}"}})",
                        a, kb_, a));
  EXPECT_EQ(rs[1].Link, fmt::format("/dashboard/knowledge/{}?wiki=rust+lang", kb_));
  EXPECT_EQ(rs[1].ID, std::to_string(w));
  EXPECT_EQ(rs[1].KnowledgeBaseID, std::to_string(kb_));
  EXPECT_EQ(rs[1].PageKey, "rust lang");
  EXPECT_EQ(rs[2].Link, fmt::format("/dashboard/assistant?thread={}", t));
  EXPECT_EQ(rs[2].Subtitle, "对话");
  EXPECT_EQ(rs[3].Link, fmt::format("/dashboard/knowledge/{}", kb));
  EXPECT_EQ(rs[3].Subtitle, "文档库");
  EXPECT_FALSE(rs[3].ToJSON().contains("knowledgeBaseId"));

  // A blank query yields nothing.
  EXPECT_TRUE(search("   ").empty());
}

TEST_F(QuickSearchTest, PrefixFirstThenSimilarityThenRecency) {
  // 20 matches: the cap keeps 8, those beginning with the query first.
  for (int i = 0; i < 17; ++i) article(fmt::format("about note {:02}", i), i + 1);
  // All three titles here start with "note", so the prefix test ranks them above the 17 "about
  // note" titles whatever their age.
  article("note old", 30);
  article("note new", 0);
  article("notebook", 10);
  std::vector<Result> rs = search("note");
  ASSERT_EQ(rs.size(), 8u);
  std::vector<std::string> got = titles(rs);
  // The two texts with a word "note" are closer to the query than "notebook"; between them the
  // newer wins.
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 3),
              ElementsAre("article:note new", "article:note old", "article:notebook"));
  // The rest are as similar as one another: newest first.
  EXPECT_EQ(got[3], "article:about note 00");
  // The "about note" titles are aged 1 to 17 hours. The five newest (00 to 04) fill positions 3 to
  // 7, and the other twelve fall past the cap of 8.
  EXPECT_EQ(got[7], "article:about note 04");
}

TEST_F(QuickSearchTest, WildcardsMatchThemselves) {
  article("打折 50% 起");
  // With % escaped, "50%" must not match "500".
  article("打折 500 件");
  article("a_b");
  // With _ escaped, "a_b" must not match "axb".
  article("axb");
  article(R"(c\d)");
  EXPECT_THAT(titles(search("50%")), ElementsAre("article:打折 50% 起"));
  EXPECT_THAT(titles(search("a_b")), ElementsAre("article:a_b"));
  EXPECT_THAT(titles(search(R"(c\d)")), ElementsAre(R"(article:c\d)"));
  EXPECT_EQ(escapeLike(R"(5%_\)"), R"(5\%\_\\)");
  // Only the first 100 code points of a longer query count.
  std::string long_title(100, 'z');
  // The query is these 100 'z' plus 50 'y'. Truncation drops the 'y's, leaving a pattern that
  // matches; untruncated, it would match nothing.
  article(long_title);
  EXPECT_THAT(titles(search(long_title + std::string(50, 'y'))),
              ElementsAre("article:" + long_title));
}

}  // namespace
}  // namespace navoq::quicksearch
