// Revisions on a real database: re-import and restore round trips, the import job's idempotence,
// the handlers, and revision numbers that do not fit 32 bits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kb/article_revision.h"
#include "internal/kb/kb_fixture_test.h"

namespace navoq::kb {
namespace {

using testing::Answer;

// Each test starts with one article at revision 1 in knowledge base "k", with editor JSONs and a
// tag set so tests can see what a re-import clears and what it keeps.
class RevisionTest : public testing::KBTest {
 protected:
  void SetUp() override {
    KBTest::SetUp();
    kb_ = newKB("k");
    art_ = newArticle(kb_, std::nullopt, "Title 1", 1, "md 1");
    // Non-null editor JSONs let restoring revision 1 prove they come back after the import nulled
    // them.
    exec(
        "UPDATE kestrabel_kb_article SET content_json = '{\"v\":1}', content_meta_json = 'm1' "
        "WHERE id = $1",
        art_.id);
    // The tag must survive a re-import.
    exec("INSERT INTO kestrabel_kb_article_tag (article_id, tag) VALUES ($1, 't')", art_.id);
  }

  articleSource source(std::string_view name, int blocks) {
    articleSource s;
    s.ObjectKey = fmt::format("uploads/{}/{}", user_, name);
    s.FileName = std::string(name);
    s.SourceType = "pdf";
    // 9007199254740993 is 2^53+1, which a double cannot hold exactly. Checks on it catch any pass
    // through floating point.
    s.SizeBytes = 9007199254740993;
    s.SHA256 = "abc";
    s.PageCount = 3;
    s.ImportJobID = 77;
    s.OriginPath = "/home/me/" + std::string(name);
    // Microsecond precision checks the timestamp's round trip through snapshot text and the
    // ::timestamptz cast.
    s.OriginModifiedAt = core::Time::FromUnixMicros(1765800000123456);
    for (int i = 0; i < blocks; ++i) {
      sourcemap::Entry e;
      e.Index = i;
      e.Hash = fmt::format("h{}", i);
      e.Locator.Page = i + 1;
      e.Locator.Rects = {{0.1, 0.2, 0.3, 0.4}};
      s.Entries.push_back(e);
    }
    return s;
  }

  core::Status reimport(int64_t job, std::string_view md, std::optional<articleSource> src) {
    // Each re-import runs and commits in its own transaction, so later state() reads see it.
    auto tx = TRY(db::Pool().Begin(ctx()));
    taskqueue::DocumentImportJob j;
    j.ID = job;
    j.UserID = user_;
    j.KnowledgeBaseID = kb_;
    TRY(replaceArticleFromImport(ctx(), tx, j, art_.id, md, src));
    return tx.Commit(ctx());
  }

  // The article's versioned state: title, node name, Markdown, editor JSONs, original, blocks.
  std::string state() {
    // created_at is dropped and the whole state compared as text, so equality means every
    // versioned column came back.
    return text(
        "SELECT json_build_object('title', a.title, 'node', n.name, 'md', a.content_md, 'json', "
        "a.content_json, 'meta', a.content_meta_json, 'source', (SELECT to_jsonb(s) - "
        "'created_at' FROM kestrabel_kb_article_source s WHERE s.article_id = a.id), 'blocks', "
        "(SELECT json_agg(b ORDER BY b.block_index) FROM kestrabel_kb_article_source_block b "
        "WHERE b.article_id = a.id))::text FROM kestrabel_kb_article a JOIN kestrabel_kb_node n "
        "ON n.id = a.node_id WHERE a.id = $1",
        art_.id);
  }
  int64_t revisionNo() {
    return scalar("SELECT revision_no FROM kestrabel_kb_article WHERE id = $1", art_.id);
  }
  // `auto` lets tests pass numbers, numeric strings or null as revisionNo.
  std::string body(const auto& revision) {
    return core::WriteJSON(core::Json{{"articleId", art_.id}, {"revisionNo", revision}});
  }

  int64_t kb_ = 0;
  Article art_;
};

TEST_F(RevisionTest, ReimportAndRestoreRoundTrip) {
  // Job 500 with two blocks. Its snapshot becomes revision 1 with the fixture's original content.
  ASSERT_TRUE(reimport(500, "imported", source("one.pdf", 2)).has_value());
  std::string v1 = state();

  // The first re-import keeps the old version as revision 1.
  EXPECT_EQ(revisionNo(), 2);
  EXPECT_EQ(text("SELECT reason FROM kestrabel_kb_article_revision WHERE article_id = $1 AND "
                 "revision_no = 1",
                 art_.id),
            "update_from_source");
  core::Json now = core::ParseJSON(v1);
  EXPECT_EQ(now["title"], "Title 1");
  EXPECT_EQ(now["md"], "imported");
  EXPECT_TRUE(now["json"].is_null());
  EXPECT_TRUE(now["meta"].is_null());
  EXPECT_EQ(now["source"]["size_bytes"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(now["blocks"].size(), 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_article_tag WHERE article_id = $1", art_.id),
            1);

  // Replaying the same job changes nothing.
  ASSERT_TRUE(reimport(500, "again", source("x.pdf", 0)).has_value());
  EXPECT_EQ(revisionNo(), 2);
  EXPECT_EQ(state(), v1);

  // A second import without an original: revision 2 keeps the first import's original.
  ASSERT_TRUE(reimport(501, "second", std::nullopt).has_value());
  EXPECT_EQ(revisionNo(), 3);
  EXPECT_TRUE(core::ParseJSON(state())["source"].is_null());

  // Restoring revision 2 brings back the first import's content, original and map.
  Answer r = call(ArticleRevisionRestore, body(2));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, (core::Json{{"articleId", std::to_string(art_.id)}, {"currentRevisionNo", 4}}));
  EXPECT_EQ(state(), v1);
  EXPECT_EQ(text("SELECT reason FROM kestrabel_kb_article_revision WHERE article_id = $1 AND "
                 "revision_no = 3",
                 art_.id),
            "restore");

  // Restoring revision 1 puts back the title (also of the node), the editor JSONs and removes
  // the original, which revision 1 did not have.
  r = call(ArticleRevisionRestore, body("1"));
  ASSERT_EQ(r.status, 200) << r.raw;
  core::Json back = core::ParseJSON(state());
  EXPECT_EQ(back["title"], "Title 1");
  EXPECT_EQ(back["node"], "Title 1");
  EXPECT_EQ(back["md"], "md 1");
  EXPECT_EQ(back["json"], "{\"v\":1}");
  EXPECT_EQ(back["meta"], "m1");
  EXPECT_TRUE(back["source"].is_null());
  EXPECT_TRUE(back["blocks"].is_null());

  // After two restores the article is at 5 with four revisions, newest first, so items[3] is
  // revision 1.
  Answer list = call(ArticleRevisionList, fmt::format(R"({{"articleId":{}}})", art_.id));
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["currentRevisionNo"], 5);
  ASSERT_EQ(list.body["items"].size(), 4u);
  EXPECT_EQ(list.body["items"][0]["revisionNo"], 4);
  EXPECT_EQ(list.body["items"][3]["revisionNo"], 1);
  EXPECT_EQ(list.body["items"][2]["sourceFileName"], "one.pdf");
  EXPECT_TRUE(list.body["items"][3]["sourceFileName"].is_null());
  // "md 1" is four characters.
  EXPECT_EQ(list.body["items"][3]["contentLength"], 4);

  Answer d = call(ArticleRevisionDetail, body(2));
  ASSERT_EQ(d.status, 200) << d.raw;
  EXPECT_EQ(d.body["contentMd"], "imported");
  EXPECT_EQ(d.body["source"]["url"],
            fmt::format("/api/kb/article/source/file/{}?revision=2", art_.id));
  EXPECT_EQ(d.body["source"]["mapped"], true);
  EXPECT_EQ(d.body["source"]["sizeBytes"].get<int64_t>(), 9007199254740993);
  EXPECT_TRUE(d.body["source"]["originPath"].is_null());
  // Revision 1 had no original, so the detail's source is null.
  EXPECT_TRUE(call(ArticleRevisionDetail, body(1)).body["source"].is_null());
}

TEST_F(RevisionTest, RefusalsChangeNothing) {
  // Every refusal below must leave state and revision_no exactly as they were.
  std::string before = state();
  struct Case {
    core::Json revision;
    int status;
    std::string msg;
  };
  // 4294967297 would be revision 1 if it were cut to 32 bits.
  exec(
      "INSERT INTO kestrabel_kb_article_revision (article_id, user_id, revision_no, reason, "
      "title, content_md) VALUES ($1, $2, 1, 'restore', 'R1', 'r1')",
      art_.id, user_);
  std::vector<Case> cases = {
      {4294967297LL, 400, "版本号必须是正整数"},
      {"4294967297", 400, "版本号必须是正整数"},
      {2147483648LL, 400, "版本号必须是正整数"},
      {0, 400, "版本号必须是正整数"},
      {-1, 400, "版本号必须是正整数"},
      {"x", 400, "版本号必须是正整数"},
      {nullptr, 400, "版本号必须是正整数"},
      {2147483647, 404, "版本不存在"},
      {7, 404, "版本不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision.dump());
    expectError(call(ArticleRevisionDetail, body(c.revision)), c.status, c.msg);
    expectError(call(ArticleRevisionRestore, body(c.revision)), c.status, c.msg);
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(revisionNo(), 1);
  // Revision 1 exists but belongs to user_, so another user gets 404.
  expectError(call(ArticleRevisionRestore, body(1), other_), 404, "版本不存在");
  expectError(call(ArticleRevisionList, fmt::format(R"({{"articleId":{}}})", art_.id), other_), 404,
              "文章不存在");
  expectError(call(ArticleRevisionList, R"({"articleId":"x"})"), 400, "ID 必须是正整数");
  // With the article gone, the snapshot's lock query finds no rows and the re-import fails with
  // 404.
  exec("DELETE FROM kestrabel_kb_article WHERE id = $1", art_.id);
  auto missing = reimport(10, "x", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(core::As<httpx::HttpError>(missing.error())->Message, "文章不存在");
}

TEST_F(RevisionTest, FreshArticleHasNoRevisions) {
  // The article id sent as a string is also accepted.
  Answer list = call(ArticleRevisionList, fmt::format(R"({{"articleId":"{}"}})", art_.id));
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["currentRevisionNo"], 1);
  EXPECT_EQ(list.body["items"], core::Json::array());
  EXPECT_FALSE(list.body["updatedAt"].get<std::string>().empty());
}

TEST_F(RevisionTest, ImportTarget) {
  int64_t other_kb = newKB("o");
  auto target = [&](const core::Json& body, int64_t kb) {
    return parseImportTarget(ctx(), body, user_, kb);
  };
  // Both an absent and a null target mean no replacement.
  EXPECT_EQ(target(core::Json::object(), kb_).value(), std::nullopt);
  EXPECT_EQ(target({{"targetArticleId", nullptr}}, kb_).value(), std::nullopt);
  EXPECT_EQ(target({{"targetArticleId", std::to_string(art_.id)}}, kb_).value(), art_.id);
  struct Case {
    core::Json id;
    int64_t kb;
    int status;
    std::string msg;
  };
  for (const Case& c :
       std::vector<Case>{{"x", kb_, 400, "targetArticleId 必须是正整数"},
                         {987654321, kb_, 404, "要更新的文档不存在"},
                         {art_.id, other_kb, 400, "要更新的文档不在所选文档库中"}}) {
    auto r = target({{"targetArticleId", c.id}}, c.kb);
    ASSERT_FALSE(r.has_value()) << c.id;
    const auto* e = core::As<httpx::HttpError>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Message, c.msg);
  }
}

}  // namespace
}  // namespace navoq::kb
