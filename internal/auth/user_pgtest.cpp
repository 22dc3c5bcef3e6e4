/*
 * Runs the local-user lifecycle against a live PostgreSQL database through PgTest. It covers
 * EnsureLocalUser creating or finding the row, the process-wide cache it fills, RequireUser
 * answering 503 before start-up, and the profile-update handler's refusals and accepted changes
 * over a loopback HTTP server. Each fixture test starts and ends with an empty cache, so one
 * test's user cannot carry into the next. Routes are mounted the way the route table groups them.
 * Assertions read both the HTTP answers and the table itself, so cache and row are checked
 * separately.
 */
#include "internal/auth/user.h"

#include <gtest/gtest.h>

#include "internal/auth/token.h"
#include "internal/db/db.h"
#include "internal/httpx/httpx.h"
#include "internal/testing/http_server.h"
#include "internal/testing/postgres.h"

namespace navoq::auth {
namespace {

class UserTest : public navoq::testing::PgTest {
 protected:
  // The cache is process-wide, so it is emptied in both SetUp and TearDown. A user left over from
  // another test would let RequireUser pass and break the 503 case.
  void SetUp() override {
    PgTest::SetUp();
    ResetLocalUserForTesting();
  }
  void TearDown() override {
    ResetLocalUserForTesting();
    PgTest::TearDown();
  }

  // Returns the first column of a single-row query as int64. -1 marks a failed query, which
  // EXPECT_TRUE has already reported, so the test fails instead of dereferencing an error.
  int64_t count(std::string_view sql) {
    auto row = db::Pool().QueryRow(ctx(), sql);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? *row->Get<int64_t>(0) : -1;
  }
  // Reads the column straight from the table, bypassing the cache, so a test can check what
  // UpdateProfile wrote. A null column and a failed query both give nullopt; the failed query also
  // fails the test.
  std::optional<core::Time> confirmedAt(int64_t id) {
    auto row = db::Pool().QueryRow(
        ctx(), "SELECT nickname_confirmed_at FROM kestrabel_user WHERE id = $1", id);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? *row->Get<std::optional<core::Time>>(0) : std::nullopt;
  }
};

// The first call on an empty table inserts the default row (id 1, nickname "我", no avatar,
// unconfirmed) and fills the cache. After the cache is emptied, the second call must find that
// same row rather than insert another, as the unchanged CreatedAt and a row count of 1 show.
TEST_F(UserTest, CreatedOnceAndFoundAgain) {
  auto first = EnsureLocalUser(ctx(), db::Pool());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->ID, 1);
  EXPECT_EQ(first->Nickname, "我");
  EXPECT_FALSE(first->Avatar);
  EXPECT_FALSE(first->NicknameConfirmedAt);
  EXPECT_EQ(first->SystemRole, "");
  EXPECT_FALSE(first->IsSuperAdmin());
  EXPECT_FALSE(first->CreatedAt.IsZero());
  EXPECT_EQ(
      first->ToUserResponse(),
      core::ParseJSON(R"({"avatar":null,"id":"1","nickname":"我","nicknameConfirmed":false})"));

  auto cached = cachedLocalUser();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->ID, 1);

  // A restart: the process-wide cache is gone, the row is not.
  ResetLocalUserForTesting();
  auto again = EnsureLocalUser(ctx(), db::Pool());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->CreatedAt, first->CreatedAt);
  EXPECT_EQ(count("SELECT count(*) FROM kestrabel_user"), 1);
  ASSERT_TRUE(cachedLocalUser());
  EXPECT_EQ(cachedLocalUser()->ID, first->ID);
  EXPECT_EQ(cachedLocalUser()->CreatedAt, first->CreatedAt);
}

// Ids 7 and 3 are inserted out of order; OVERRIDING SYSTEM VALUE is what lets explicit ids into
// the table. EnsureLocalUser must pick id 3 and insert nothing, so the count stays 2. The id
// appears in the JSON as a decimal string.
TEST_F(UserTest, SmallestIDWins) {
  auto ins = db::Pool().Exec(ctx(),
                             "INSERT INTO kestrabel_user (id, nickname, avatar, "
                             "nickname_confirmed_at) OVERRIDING SYSTEM VALUE VALUES "
                             "(7, 'seven', NULL, NULL), (3, 'three', 'a.png', now())");
  ASSERT_TRUE(ins) << ins.error().Text();
  auto u = EnsureLocalUser(ctx(), db::Pool());
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->ID, 3);
  EXPECT_EQ(u->Nickname, "three");
  EXPECT_EQ(u->Avatar, "a.png");
  EXPECT_TRUE(u->NicknameConfirmedAt);
  EXPECT_EQ(u->ToUserResponse(),
            core::ParseJSON(
                R"({"avatar":"a.png","id":"3","nickname":"three","nicknameConfirmed":true})"));
  EXPECT_EQ(count("SELECT count(*) FROM kestrabel_user"), 2);
}

// A context cancelled before the call makes the query fail. The error still matches kErrCanceled
// because it is returned unchanged, and the cache is not written.
TEST_F(UserTest, DatabaseFailureIsReturnedAndCacheStaysEmpty) {
  auto [cancelled, cancel] = core::WithCancel(ctx());
  cancel();
  auto u = EnsureLocalUser(cancelled, db::Pool());
  ASSERT_FALSE(u);
  EXPECT_TRUE(core::Is(u.error(), core::kErrCanceled)) << u.error().Text();
  EXPECT_FALSE(cachedLocalUser());
}

// The role comparison is exact and case-sensitive, so the lower-case spelling does not count.
TEST(UserRecordTest, SuperAdminOnlyForThatRole) {
  User u;
  EXPECT_FALSE(u.IsSuperAdmin());
  u.SystemRole = "SUPER_ADMIN";
  EXPECT_TRUE(u.IsSuperAdmin());
  u.SystemRole = "super_admin";
  EXPECT_FALSE(u.IsSuperAdmin());
}

// The two user routes behind RequireUser, as the route table mounts them.
std::unique_ptr<httpx::Router> userRouter() {
  auto r = std::make_unique<httpx::Router>();
  httpx::Group g = r->NewGroup("/api/auth", {RequireUser()});
  g.GET("/me", Me);
  g.POST("/profile/update", ProfileUpdate);
  return r;
}

// Every error body must carry a code equal to the HTTP status and a timestamp. The helper returns
// msg, or "" when it is absent.
std::string errorMsg(const navoq::testing::HttpResponse& res) {
  core::Json j = core::ParseJSON(res.body);
  EXPECT_EQ(j.value("code", 0), res.status);
  EXPECT_TRUE(j.contains("timestamp"));
  return j.value("msg", "");
}

// With no cached user, both routes answer 503 and the POST leaves the table empty. RequireUser
// therefore never creates the user itself.
TEST_F(UserTest, NotReadyAnswers503) {
  navoq::testing::LoopbackServer srv(userRouter());
  auto me = srv.Get("/api/auth/me");
  EXPECT_EQ(me.status, 503);
  EXPECT_EQ(errorMsg(me), "本机用户尚未就绪");
  auto up = srv.Post("/api/auth/profile/update", R"({"nickname":"x"})");
  EXPECT_EQ(up.status, 503);
  EXPECT_EQ(errorMsg(up), "本机用户尚未就绪");
  EXPECT_EQ(count("SELECT count(*) FROM kestrabel_user"), 0);
}

TEST_F(UserTest, MeAnswersTheCachedUser) {
  ASSERT_TRUE(EnsureLocalUser(ctx(), db::Pool()));
  navoq::testing::LoopbackServer srv(userRouter());
  auto me = srv.Get("/api/auth/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The body is compared byte for byte, so the compact form and the key order are part of what the
  // endpoint must produce.
  EXPECT_EQ(me.body, R"({"avatar":null,"id":"1","nickname":"我","nicknameConfirmed":false})");
}

// Every decoding failure (empty body, non-JSON, a member of the wrong type, a non-object) maps to
// one 400 message, distinct from the two validation messages. Thirty-three three-byte characters
// are 99 bytes but 33 code points, one over the limit. The 2049-byte avatar is one byte over its
// limit.
TEST_F(UserTest, ProfileUpdateRefusals) {
  ASSERT_TRUE(EnsureLocalUser(ctx(), db::Pool()));
  navoq::testing::LoopbackServer srv(userRouter());
  std::string chinese33;
  for (int i = 0; i < 33; ++i) chinese33 += "字";
  struct Case {
    std::string body;
    std::string msg;
  };
  const Case cases[] = {
      {"", "请求参数错误"},
      {"not json", "请求参数错误"},
      {R"({"nickname":5})", "请求参数错误"},
      {R"({"avatar":true})", "请求参数错误"},
      {R"([1])", "请求参数错误"},
      {R"({"nickname":"   "})", "昵称长度应为 1 到 32 个字符"},
      {R"({"nickname":""})", "昵称长度应为 1 到 32 个字符"},
      {R"({"nickname":")" + chinese33 + R"("})", "昵称长度应为 1 到 32 个字符"},
      {R"({"avatar":")" + std::string(2049, 'a') + R"("})", "头像地址过长"},
  };
  for (const Case& c : cases) {
    // Tracing only the first 40 bytes names the failing case without printing the 2049-byte
    // avatar.
    SCOPED_TRACE(c.body.substr(0, 40));
    auto res = srv.Post("/api/auth/profile/update", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(errorMsg(res), c.msg);
  }
  // Nothing changed.
  auto me = srv.Get("/api/auth/me");
  EXPECT_EQ(me.body, R"({"avatar":null,"id":"1","nickname":"我","nicknameConfirmed":false})");
  EXPECT_EQ(count("SELECT count(*) FROM kestrabel_user WHERE nickname = '我' AND avatar IS NULL "
                  "AND nickname_confirmed_at IS NULL"),
            1);
}

// The steps share one row and build on each other, so their order matters: later checks compare
// against the first confirmation time recorded here.
TEST_F(UserTest, ProfileUpdateSequence) {
  ASSERT_TRUE(EnsureLocalUser(ctx(), db::Pool()));
  navoq::testing::LoopbackServer srv(userRouter());
  std::string chinese32;
  for (int i = 0; i < 32; ++i) chinese32 += "字";
  // The 10-byte prefix plus 2038 letters makes exactly 2048 bytes, the largest avatar accepted.
  const std::string long_avatar = "https://x/" + std::string(2038, 'a');  // 2048 bytes

  // Null members change nothing, not even the confirmation.
  auto res = srv.Post("/api/auth/profile/update", R"({"nickname":null,"avatar":null})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"avatar":null,"id":"1","nickname":"我","nicknameConfirmed":false})");
  EXPECT_FALSE(confirmedAt(1));

  // The avatar alone leaves the nickname unconfirmed.
  res = srv.Post("/api/auth/profile/update", R"({"avatar":"  https://x/a.png "})");
  EXPECT_EQ(res.body,
            R"({"avatar":"https://x/a.png","id":"1","nickname":"我","nicknameConfirmed":false})");
  EXPECT_FALSE(confirmedAt(1));

  // 32 Chinese characters (96 bytes), trimmed; the first save confirms.
  res = srv.Post("/api/auth/profile/update", R"({"nickname":"  )" + chinese32 + R"( "})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"avatar":"https://x/a.png","id":"1","nickname":")" + chinese32 +
                          R"(","nicknameConfirmed":true})");
  auto first_confirmation = confirmedAt(1);
  ASSERT_TRUE(first_confirmation);

  // Saving the same nickname again keeps the first confirmation time.
  res = srv.Post("/api/auth/profile/update", R"({"nickname":")" + chinese32 + R"("})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(confirmedAt(1), first_confirmation);

  // The longest avatar is taken; then blanks clear it.
  res = srv.Post("/api/auth/profile/update", R"({"avatar":")" + long_avatar + R"("})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(core::ParseJSON(res.body)["avatar"], long_avatar);
  // A blank avatar clears it to null. The new nickname keeps the confirmation time recorded the
  // first time.
  res = srv.Post("/api/auth/profile/update", R"({"avatar":"   ","nickname":"小明"})");
  EXPECT_EQ(res.body, R"({"avatar":null,"id":"1","nickname":"小明","nicknameConfirmed":true})");
  EXPECT_EQ(confirmedAt(1), first_confirmation);

  // The cache follows every update; the row says the same.
  EXPECT_EQ(srv.Get("/api/auth/me").body, res.body);
  ASSERT_TRUE(cachedLocalUser());
  EXPECT_EQ(cachedLocalUser()->Nickname, "小明");
  // updated_at > created_at shows that the update also moved the row's timestamp.
  EXPECT_EQ(count("SELECT count(*) FROM kestrabel_user WHERE nickname = '小明' AND avatar IS NULL "
                  "AND updated_at > created_at"),
            1);
}

// Deleting the row after start-up leaves the cache stale. The update finds no row, and that is
// treated as a database failure with the generic 500 message. The cache keeps its old record
// because it is written only after a successful update.
TEST_F(UserTest, ProfileUpdateOfVanishedRowIs500) {
  ASSERT_TRUE(EnsureLocalUser(ctx(), db::Pool()));
  ASSERT_TRUE(db::Pool().Exec(ctx(), "DELETE FROM kestrabel_user"));
  navoq::testing::LoopbackServer srv(userRouter());
  auto res = srv.Post("/api/auth/profile/update", R"({"nickname":"x"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(errorMsg(res), "系统异常，请稍后重试");
  // The cache keeps the record it had.
  ASSERT_TRUE(cachedLocalUser());
  EXPECT_EQ(cachedLocalUser()->Nickname, "我");
}

}  // namespace
}  // namespace navoq::auth
