// Article handlers on a real database: create/detail/update round trips, the update's single
// transaction, search, brief and node paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kb/article.h"
#include "internal/kb/helpers.h"
#include "internal/kb/kb_fixture_test.h"

namespace navoq::kb {
namespace {

using testing::Answer;
using ::testing::ElementsAre;

// Each test gets a fresh knowledge base "k" for the fixture's user; other_ serves as a second
// owner for the ownership checks.
class ArticleTest : public testing::KBTest {
 protected:
  void SetUp() override {
    KBTest::SetUp();
    kb_ = newKB("k");
  }
  // Flags a status other than 200 without stopping the test, and returns the body either way.
  core::Json detail(int64_t article) {
    Answer a = call(DetailArticle, fmt::format(R"({{"articleId":{}}})", article));
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body;
  }
  int64_t kb_ = 0;
};

// The title is padded with spaces and is exactly 200 runes after trimming, the upper bound. Tags "
// a", "a" and "" come back as one "a" beside "b". contentMetaJson sent as an object comes back
// null. The detail path uses the " / " form, not buildArticlePath's.
TEST_F(ArticleTest, CreateDetailUpdateRoundTrip) {
  int64_t folder = newFolder(kb_, std::nullopt, "A", 1);
  std::string title;
  for (int i = 0; i < 200; ++i) title += "文";
  Answer c =
      call(CreateArticle, core::WriteJSON(core::Json{{"knowledgeBaseId", kb_},
                                                     {"title", " " + title + " "},
                                                     {"contentMd", "# hi"},
                                                     {"contentJson", "{\"d\":1}"},
                                                     {"contentMetaJson", core::Json{{"x", 1}}},
                                                     {"parentId", std::to_string(folder)},
                                                     {"tags", {" a", "a", "", "b"}}}));
  ASSERT_EQ(c.status, 200) << c.raw;
  int64_t id = std::stoll(c.body["articleId"].get<std::string>());
  core::Json d = detail(id);
  // Pins the detail's key count, so adding a key to articleDetail must update this test.
  EXPECT_EQ(d.size(), 17u);
  EXPECT_EQ(d["title"], title);
  EXPECT_EQ(d["contentMd"], "# hi");
  EXPECT_EQ(d["contentJson"], "{\"d\":1}");
  EXPECT_TRUE(d["contentMetaJson"].is_null());
  EXPECT_EQ(d["tags"], (core::Json{"a", "b"}));
  EXPECT_EQ(d["parentId"], std::to_string(folder));
  EXPECT_EQ(d["path"], "A / " + title);
  EXPECT_EQ(d["permission"], "OWNER");
  EXPECT_EQ(d["readOnly"], false);
  EXPECT_TRUE(d["aiSummary"].is_null());
  EXPECT_EQ(d["aiSummaryStale"], false);

  // A summary whose hash is the Markdown's is fresh; any edit makes it stale.
  exec(
      "UPDATE kestrabel_kb_article SET ai_summary = ' s ', ai_summary_content_hash = $2 "
      "WHERE id = $1",
      id, md5Hex("# hi"));
  // The stored hash is md5Hex of the current Markdown, so the summary is fresh and shown trimmed.
  EXPECT_EQ(detail(id)["aiSummaryStale"], false);
  EXPECT_EQ(detail(id)["aiSummary"], "s");

  // Sends only a title, so contentMd, contentJson and tags are cleared. The Markdown changing from
  // "# hi" to "" makes the stored hash stale, yet the summary text is still returned.
  Answer u = call(UpdateArticle, fmt::format(R"({{"articleId":{},"title":"New"}})", id));
  ASSERT_EQ(u.status, 200) << u.raw;
  d = detail(id);
  EXPECT_EQ(d["title"], "New");
  EXPECT_EQ(d["contentMd"], "");
  EXPECT_TRUE(d["contentJson"].is_null());
  EXPECT_EQ(d["tags"], core::Json::array());
  EXPECT_EQ(d["path"], "A / New");
  EXPECT_EQ(d["aiSummaryStale"], true);
  EXPECT_EQ(d["aiSummary"], "s");

  // Another user asking for this article gets the same 404 as for a missing one.
  expectError(call(DetailArticle, fmt::format(R"({{"articleId":{}}})", id), other_), 404,
              "文章不存在");
}

// Each case must fail before anything is written: no id, a 201-rune or blank title, an article's
// own node as parent, a missing node, another user's base, or 21 tags.
TEST_F(ArticleTest, CreateRefusals) {
  auto art = newArticle(kb_, std::nullopt, "X", 1);
  std::string long_title;
  for (int i = 0; i < 201; ++i) long_title += "文";
  struct Case {
    core::Json body;
    int status;
    std::string msg;
  };
  std::vector<Case> cases = {
      {{{"title", "t"}}, 400, "ID 必须是正整数"},
      {{{"knowledgeBaseId", kb_}, {"title", long_title}}, 400, "标题必须在 1 到 200 个字符之间"},
      {{{"knowledgeBaseId", kb_}, {"title", "  "}}, 400, "标题必须在 1 到 200 个字符之间"},
      {{{"knowledgeBaseId", kb_}, {"title", "t"}, {"parentId", art.node}},
       400,
       "父节点必须是当前知识库下的文件夹"},
      {{{"knowledgeBaseId", kb_}, {"title", "t"}, {"parentId", 987654321}}, 404, "节点不存在"},
      {{{"knowledgeBaseId", newKB("o", other_)}, {"title", "t"}}, 404, "知识库不存在"},
  };
  core::Json many = core::Json::array();
  for (int i = 0; i < 21; ++i) many.push_back("t" + std::to_string(i));
  cases.push_back(
      {{{"knowledgeBaseId", kb_}, {"title", "t"}, {"tags", many}}, 400, "标签数量不能超过 20"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expectError(call(CreateArticle, core::WriteJSON(c.body)), c.status, c.msg);
  }
  // Only the node of the article made at the start exists, so no refused create left a node
  // behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_node WHERE knowledge_base_id = $1", kb_), 1);
  // A malformed parent files the article at the root.
  Answer a = call(CreateArticle,
                  fmt::format(R"({{"knowledgeBaseId":{},"title":"t","parentId":-1}})", kb_));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(detail(std::stoll(a.body["articleId"].get<std::string>()))["parentId"].is_null());
}

// A statement failing late in an update leaves the article, its node and its tags as they were.
TEST_F(ArticleTest, FailedUpdateChangesNothing) {
  // The CHECK constraint added next makes the tag insert fail after the article update and the
  // node rename have already run inside the transaction.
  auto art = newArticle(kb_, std::nullopt, "Old", 1, "old text");
  exec("INSERT INTO kestrabel_kb_article_tag (article_id, tag) VALUES ($1, 'keep')", art.id);
  exec("ALTER TABLE kestrabel_kb_article_tag ADD CONSTRAINT test_no_boom CHECK (tag <> 'boom')");
  Answer u = call(UpdateArticle,
                  fmt::format(R"({{"articleId":{},"title":"New","contentMd":"new","tags":["ok",)"
                              R"("boom"]}})",
                              art.id));
  // The constraint failure surfaces as a 500.
  EXPECT_EQ(u.status, 500) << u.raw;
  core::Json d = detail(art.id);
  EXPECT_EQ(d["title"], "Old");
  EXPECT_EQ(d["contentMd"], "old text");
  EXPECT_EQ(d["tags"], (core::Json{"keep"}));
  // Read straight from the table, because the detail's title comes from the article row alone.
  EXPECT_EQ(text("SELECT name FROM kestrabel_kb_node WHERE id = $1", art.node), "Old");
}

TEST_F(ArticleTest, SearchByTitleAndTags) {
  auto a = newArticle(kb_, std::nullopt, "50% off", 1);
  auto b = newArticle(kb_, std::nullopt, "50 and more", 2);
  auto c = newArticle(kb_, std::nullopt, "other", 3);
  // Sets updated_at to now plus (id - a.id) hours, so b is an hour newer than a and c two hours
  // newer. Newest first is then other, 50 and more, 50% off.
  exec("UPDATE kestrabel_kb_article SET updated_at = now() - (id - $1) * interval '-1 hour'", a.id);
  // c carries an uppercase 'X', which the exact tag comparison does not treat as "x".
  exec(
      "INSERT INTO kestrabel_kb_article_tag (article_id, tag) VALUES ($1, 'x'), ($1, 'y'), "
      "($2, 'x'), ($3, 'X'), ($3, 'y')",
      a.id, b.id, c.id);
  auto titles = [&](const std::string& extra) {
    Answer r = call(SearchArticles, fmt::format(R"({{"knowledgeBaseId":{}{}}})", kb_, extra));
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> out;
    for (const auto& it : r.body["items"]) out.push_back(it["title"]);
    return out;
  };
  EXPECT_THAT(titles(""), ElementsAre("other", "50 and more", "50% off"));
  // The keyword is trimmed to "50%" and its % stays a wildcard, so "50 and more" matches as well.
  EXPECT_THAT(titles(R"(,"keyword":" 50% ")"), ElementsAre("50 and more", "50% off"));
  EXPECT_THAT(titles(R"(,"keyword":"OTH")"), ElementsAre("other"));
  EXPECT_THAT(titles(R"(,"tags":["x","y"])"), ElementsAre("50% off"));
  EXPECT_THAT(titles(R"(,"keyword":"zzz")"), ElementsAre());
  Answer r = call(SearchArticles, fmt::format(R"({{"knowledgeBaseId":{}}})", kb_));
  // The newest article sits at the root, so its search path is "/" followed by its name.
  EXPECT_EQ(r.body["items"][0]["path"], "/other");
  // A non-numeric knowledge base id is refused with the base-specific message.
  expectError(call(SearchArticles, R"({"knowledgeBaseId":"x"})"), 400, "知识库ID非法");
}

TEST_F(ArticleTest, BriefKeepsInputOrderOnce) {
  auto a = newArticle(kb_, std::nullopt, "one", 1);
  auto b = newArticle(kb_, std::nullopt, "three", 2);
  auto theirs = newArticle(newKB("t", other_), std::nullopt, "t", 1, "", other_);
  exec(
      "INSERT INTO kestrabel_kb_article_source (article_id, user_id, object_key, file_name, "
      "source_type, size_bytes, sha256) VALUES ($1, $2, 'k', 'f.pdf', 'pdf', 1, 'h')",
      b.id, user_);
  // The list repeats b, gives a's id as a string, and adds another user's article. The reply has b
  // once, then a, and nothing for the foreign id.
  Answer r = call(ArticleBrief,
                  fmt::format(R"({{"articleIds":[{},"{}",{},{}]}})", b.id, a.id, b.id, theirs.id));
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body["items"].size(), 2u) << r.raw;
  EXPECT_EQ(r.body["items"][0]["title"], "three");
  EXPECT_EQ(r.body["items"][0]["sourceType"], "pdf");
  EXPECT_EQ(r.body["items"][0]["knowledgeBaseName"], "k");
  EXPECT_EQ(r.body["items"][1]["title"], "one");
  EXPECT_TRUE(r.body["items"][1]["sourceType"].is_null());
  // A non-list articleIds gives an empty list, not an error.
  EXPECT_EQ(call(ArticleBrief, R"({"articleIds":"1"})").body["items"], core::Json::array());
  core::Json many = core::Json::array();
  // 51 ids, one over the limit.
  for (int i = 1; i <= 51; ++i) many.push_back(i);
  expectError(call(ArticleBrief, core::WriteJSON(core::Json{{"articleIds", many}})), 400,
              "一次最多查询 50 篇文章");
  // One bad id fails the whole request.
  expectError(call(ArticleBrief, R"({"articleIds":[1,"x"]})"), 400, "ID 必须是正整数");
}

TEST_F(ArticleTest, DeleteMovesToTrash) {
  auto art = newArticle(kb_, std::nullopt, "gone", 1);
  Answer r = call(DeleteArticle, fmt::format(R"({{"articleId":{}}})", art.id));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["nodeId"], std::to_string(art.node));
  // The article row is gone, and a trash item with the returned id exists.
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_article WHERE id = $1", art.id), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_trash_item WHERE id = $1",
                   std::stoll(r.body["trashItemId"].get<std::string>())),
            1);
  // Deleting again finds no article.
  expectError(call(DeleteArticle, fmt::format(R"({{"articleId":{}}})", art.id)), 404, "文章不存在");
}

TEST(ArticlePath, Walks) {
  // Node 4's parent 99 is absent, so the walk stops at D. Nodes 5 and 6 point at each other and
  // form a cycle. Id 42 is not in the map at all.
  std::map<int64_t, pathNode> m = {{1, {1, std::nullopt, "A"}}, {2, {2, 1, "B"}}, {3, {3, 2, "C"}},
                                   {4, {4, 99, "D"}},           {5, {5, 6, "E"}}, {6, {6, 5, "F"}}};
  EXPECT_EQ(buildArticlePath(m, 3), "/A/B/C");
  EXPECT_EQ(buildArticlePath(m, 4), "/D");
  EXPECT_EQ(buildArticlePath(m, 5), "/");
  EXPECT_EQ(buildArticlePath(m, 0), "/");
  EXPECT_EQ(buildArticlePath(m, 42), "/");
  std::map<int64_t, pathNode> chain;
  // Builds a straight chain 102 → 101 → … → 1. Starting at 101 collects exactly kMaxPathNodes
  // names and renders; starting at 102 needs one more and gives "/".
  for (int64_t i = 1; i <= 102; ++i) {
    chain[i] = {i, i == 1 ? std::nullopt : std::optional<int64_t>(i - 1), "n"};
  }
  EXPECT_NE(buildArticlePath(chain, 101), "/");
  EXPECT_EQ(buildArticlePath(chain, 102), "/");
}

}  // namespace
}  // namespace navoq::kb
