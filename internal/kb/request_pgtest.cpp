// The library frame against a real database: body reading through `run`, the ownership and
// placement checks, the sort order of a new node and the tag rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kb/kb_fixture_test.h"
#include "internal/kb/request.h"

namespace navoq::kb {
namespace {

using testing::Answer;
using ::testing::ElementsAre;

// Relies on the KBTest helpers (`call`, `newKB`, `newFolder`, `newArticle`, `expectError`) and its
// two users, `user_` and `other_`.
class FrameTest : public testing::KBTest {};

// Echoes whatever readBody produced under "body", so each case can check the parsed result.
LibraryResult echoBody(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  return std::optional<core::Json>(core::Json{{"body", body}});
}

TEST_F(FrameTest, ReadBodyAnswers400ForEveryFailureAndNullIsEmpty) {
  struct Case {
    std::string body;
    int64_t limit;
    int status;
    std::string want;  // the echoed body on success
  };
  // The case with a limit of 10 has a body longer than 10 bytes and still gets 400. Trailing text
  // after a complete object is accepted, while numbers, strings and arrays are refused for not
  // being objects.
  for (const Case& c : std::vector<Case>{
           {"", -1, 400, ""},
           {"   ", -1, 400, ""},
           {"nope", -1, 400, ""},
           {"[1,2]", -1, 400, ""},
           {R"("text")", -1, 400, ""},
           {"42", -1, 400, ""},
           {R"({"a":)", -1, 400, ""},
           // Over the body limit: still 400, never 413.
           {R"({"a":"0123456789012345678901234567890"})", 10, 400, ""},
           {"null", -1, 200, "{}"},
           {R"({"a":1} trailing text)", -1, 200, R"({"a":1})"},
           {R"({"k":[1,{"x":null}]})", -1, 200, R"({"k":[1,{"x":null}]})"},
       }) {
    Answer a = call(echoBody, c.body, 0, c.limit);
    if (c.status == 400) {
      expectError(a, 400, "请求体必须是合法 JSON");
    } else {
      EXPECT_EQ(a.status, 200) << c.body << " → " << a.raw;
      EXPECT_EQ(core::WriteJSON(a.body["body"]), c.want) << c.body;
    }
  }
}

TEST_F(FrameTest, RunWritesValueErrorOrNothing) {
  Answer value = call(
      [](httpx::Request&, httpx::ResponseWriter&) -> LibraryResult {
        return std::optional<core::Json>(core::Json{{"b", 2}, {"a", "<x>"}});
      },
      "{}");
  EXPECT_EQ(value.status, 200);
  // Map-built answers are written in key order, with HTML characters escaped.
  EXPECT_EQ(value.raw, R"({"a":"\u003cx\u003e","b":2})");

  // The 404 detail is still found through the outer wrap, and the empty message becomes the
  // default "数据不存在".
  Answer err = call(
      [](httpx::Request&, httpx::ResponseWriter&) -> LibraryResult {
        return core::Fail(core::Wrap("读取失败", notFoundErr("")));
      },
      "{}");
  expectError(err, 404, "数据不存在");
  EXPECT_EQ(err.body["path"], "/api/kb/test");

  Answer internal = call(
      [](httpx::Request&, httpx::ResponseWriter&) -> LibraryResult {
        // A plain error with no HttpError detail becomes a 500 with a generic message.
        return core::Fail(core::Error("connection reset"));
      },
      "{}");
  expectError(internal, 500, "系统异常，请稍后重试");

  Answer none =
      call([](httpx::Request&,
              httpx::ResponseWriter&) -> LibraryResult { return std::optional<core::Json>(); },
           "{}");
  // An empty optional writes nothing, so the recorded status stays 0.
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.raw.empty());
}

TEST_F(FrameTest, OwnershipAndPlacement) {
  int64_t kb = newKB("mine");
  int64_t other_kb = newKB("second");
  int64_t foreign_kb = newKB("theirs", other_);
  int64_t folder = newFolder(kb, std::nullopt, "F", 1);
  int64_t other_folder = newFolder(other_kb, std::nullopt, "G", 1);
  int64_t foreign_folder = newFolder(foreign_kb, std::nullopt, "H", 1, other_);
  auto article = newArticle(kb, folder, "A", 1);
  db::ConnPool& pool = db::Pool();

  auto got = assertKnowledgeBaseOwner(ctx(), pool, user_, kb);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "mine");
  EXPECT_EQ(got->Description, std::nullopt);
  // Another user's base and a nonexistent id give the same 404 and message, so the two cannot be
  // told apart.
  for (int64_t id : {foreign_kb, int64_t{999999}}) {
    auto r = assertKnowledgeBaseOwner(ctx(), pool, user_, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(core::As<httpx::HttpError>(r.error())->Status, 404);
    EXPECT_EQ(core::As<httpx::HttpError>(r.error())->Message, "知识库不存在");
  }

  auto n = assertNodeOwner(ctx(), pool, user_, article.node);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->ParentID, folder);
  EXPECT_EQ(n->Type, "ARTICLE");
  auto foreign = assertNodeOwner(ctx(), pool, user_, foreign_folder);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(core::As<httpx::HttpError>(foreign.error())->Message, "节点不存在");

  auto root = assertFolderParent(ctx(), pool, user_, kb, std::nullopt);
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->has_value());
  EXPECT_TRUE(assertFolderParent(ctx(), pool, user_, kb, folder).has_value());
  // An article used as parent, and a folder from the user's other base, are both refused with 400.
  for (int64_t parent : {article.node, other_folder}) {
    auto bad = assertFolderParent(ctx(), pool, user_, kb, parent);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(core::As<httpx::HttpError>(bad.error())->Status, 400);
    EXPECT_EQ(core::As<httpx::HttpError>(bad.error())->Message, "父节点必须是当前知识库下的文件夹");
  }
  // Another user's folder fails the ownership lookup first, so it gives 404 rather than 400.
  auto bad = assertFolderParent(ctx(), pool, user_, kb, foreign_folder);
  EXPECT_EQ(core::As<httpx::HttpError>(bad.error())->Status, 404);

  // Gaps and repeats do not matter: the largest one plus one.
  newFolder(kb, std::nullopt, "F2", 7);
  // The root holds F at 1 and F2 at 7, so the next order is 8.
  EXPECT_EQ(*nextSortOrder(ctx(), pool, user_, kb, std::nullopt), 8);
  // The folder holds the article at order 1, so the next order is 2.
  EXPECT_EQ(*nextSortOrder(ctx(), pool, user_, kb, folder), 2);
  EXPECT_EQ(*nextSortOrder(ctx(), pool, user_, other_kb, other_folder), 1);
  // `other_` has no nodes in this base because the query filters on the user, so the answer is 1.
  EXPECT_EQ(*nextSortOrder(ctx(), pool, other_, kb, std::nullopt), 1);
}

TEST_F(FrameTest, TagsAreReplacedAndLoadedInOrder) {
  int64_t kb = newKB("k");
  auto a = newArticle(kb, std::nullopt, "A", 1);
  db::ConnPool& pool = db::Pool();
  auto empty = loadTags(ctx(), pool, a.id);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // The repeated "zeta" is absorbed by the conflict clause, and the loaded list comes back sorted.
  ASSERT_TRUE(replaceArticleTags(ctx(), pool, a.id, {"zeta", "alpha", "zeta", "mid"}).has_value());
  EXPECT_THAT(*loadTags(ctx(), pool, a.id), ElementsAre("alpha", "mid", "zeta"));
  // A second replace removes every earlier tag.
  ASSERT_TRUE(replaceArticleTags(ctx(), pool, a.id, {"only"}).has_value());
  EXPECT_THAT(*loadTags(ctx(), pool, a.id), ElementsAre("only"));
}

}  // namespace
}  // namespace navoq::kb
