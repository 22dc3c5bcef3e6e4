/*
 * Exercises RecordRead and RecordEditBestEffort against a real PostgreSQL database through the
 * PgTest fixture. Each test starts with two users, each owning one article in a knowledge base of
 * their own, and checks results by reading the activity rows back in id order. Time is simulated
 * by rewriting last_active_at instead of sleeping, so span folding, the reading-seconds credit,
 * clamping, per-kind spans, ownership checks and error reporting are all checked without waiting.
 */
#include "internal/activity/activity.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/core/log.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/postgres.h"

namespace navoq::activity {
namespace {

// One activity row as spans() reads it; the fields follow the SELECT's column order.
struct Span {
  int64_t id = 0;
  std::string kind;
  int32_t active_seconds = 0;
  int32_t event_count = 0;
  int64_t knowledge_base_id = 0;
};

class ActivityTest : public navoq::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    user_ = insertUser("我");
    other_user_ = insertUser("别人");
    kb_ = insertKB(user_);
    article_ = insertArticle(user_, kb_);
    // The other user's article sits in that user's own knowledge base, so the ownership checks
    // cannot pass through a shared base.
    other_article_ = insertArticle(other_user_, insertKB(other_user_));
  }

  int64_t insertUser(std::string_view name) {
    return scalar("INSERT INTO kestrabel_user (nickname) VALUES ($1) RETURNING id", name);
  }
  int64_t insertKB(int64_t user) {
    return scalar(
        "INSERT INTO kestrabel_kb_knowledge_base (user_id, name) VALUES ($1, 'kb') RETURNING id",
        user);
  }
  // An article row refers to a node row, so the node is inserted first and its returned id passed
  // on.
  int64_t insertArticle(int64_t user, int64_t kb) {
    int64_t node = scalar(
        "INSERT INTO kestrabel_kb_node (user_id, knowledge_base_id, type, name) "
        "VALUES ($1, $2, 'ARTICLE', 'a') RETURNING id",
        user, kb);
    return scalar(
        "INSERT INTO kestrabel_kb_article (user_id, knowledge_base_id, node_id, title, content_md) "
        "VALUES ($1, $2, $3, 't', '') RETURNING id",
        user, kb, node);
  }

  // Ordered by id, so index 0 is the oldest span; a failed query records a test failure and yields
  // an empty list.
  std::vector<Span> spans() {
    auto rows = db::Pool().Query(ctx(),
                                 "SELECT id, kind, active_seconds, event_count, knowledge_base_id "
                                 "FROM navoq_article_activity ORDER BY id");
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().Text());
    std::vector<Span> out;
    if (!rows) return out;
    for (const db::Row& r : *rows) {
      Span s;
      EXPECT_TRUE(r.Scan(s.id, s.kind, s.active_seconds, s.event_count, s.knowledge_base_id));
      out.push_back(s);
    }
    return out;
  }

  // Moves the last activity of every span `seconds` into the past.
  void age(int seconds) {
    // Sets last_active_at to an absolute now() minus the seconds, not relative to the stored
    // value, so repeated calls do not add up.
    auto st = db::Pool().Exec(ctx(),
                              "UPDATE navoq_article_activity SET last_active_at = "
                              "now() - make_interval(secs => $1::int)",
                              seconds);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // True only when the call succeeded and a span was created or extended; an error also fails the
  // test.
  bool read(int64_t seconds) {
    auto r = RecordRead(ctx(), db::Pool(), user_, article_, seconds);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r && *r;
  }

  int64_t user_ = 0, other_user_ = 0, kb_ = 0, article_ = 0, other_article_ = 0;
};

TEST_F(ActivityTest, ReadsFoldIntoSpansWithWallClockCredit) {
  ASSERT_TRUE(read(30));
  auto s = spans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].kind, "read");
  EXPECT_EQ(s[0].active_seconds, 30);
  EXPECT_EQ(s[0].event_count, 1);
  EXPECT_EQ(s[0].knowledge_base_id, kb_);

  // 60 seconds reported 20 seconds after the last activity count 20 + 5.
  age(20);
  ASSERT_TRUE(read(60));
  s = spans();
  ASSERT_EQ(s.size(), 1u);
  // 30 from the first read plus min(60, 20 + 5) = 25.
  EXPECT_EQ(s[0].active_seconds, 55);
  EXPECT_EQ(s[0].event_count, 2);

  // Fewer seconds than the time passed count as reported.
  age(100);
  ASSERT_TRUE(read(10));
  s = spans();
  ASSERT_EQ(s.size(), 1u);
  // 55 plus min(10, 100 + 5) = 10.
  EXPECT_EQ(s[0].active_seconds, 65);
  EXPECT_EQ(s[0].event_count, 3);

  // Past the gap a new span starts.
  age(301);
  // 301 seconds is past kSpanGapSeconds, so this read opens a second span.
  ASSERT_TRUE(read(15));
  s = spans();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].active_seconds, 65);
  EXPECT_EQ(s[1].active_seconds, 15);
  EXPECT_EQ(s[1].event_count, 1);
}

// The table is emptied before each case, so every read opens a fresh span whose active_seconds is
// the clamped value alone; INT64_MIN and INT64_MAX check that clamping does not overflow.
TEST_F(ActivityTest, ReportedSecondsAreClamped) {
  struct Case {
    int64_t reported;
    int32_t counted;
  } cases[] = {{-5, 0}, {0, 0}, {60, 60}, {500, 60}, {INT64_MAX, 60}, {INT64_MIN, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    ASSERT_TRUE(db::Pool().Exec(ctx(), "DELETE FROM navoq_article_activity"));
    ASSERT_TRUE(read(c.reported));
    auto s = spans();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].active_seconds, c.counted);
  }
}

// Edits fold into their own "edit" span beside the open read span, add no seconds, and carry the
// article's knowledge base.
TEST_F(ActivityTest, EditsKeepSpansOfTheirOwn) {
  ASSERT_TRUE(read(30));
  RecordEditBestEffort(ctx(), db::Pool(), user_, article_);
  RecordEditBestEffort(ctx(), db::Pool(), user_, article_);
  auto s = spans();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].kind, "read");
  EXPECT_EQ(s[0].event_count, 1);
  EXPECT_EQ(s[0].active_seconds, 30);
  EXPECT_EQ(s[1].kind, "edit");
  EXPECT_EQ(s[1].event_count, 2);
  EXPECT_EQ(s[1].active_seconds, 0);
  EXPECT_EQ(s[1].knowledge_base_id, kb_);

  // An edit on an open transaction is part of it.
  auto tx = db::Pool().Begin(ctx());
  ASSERT_TRUE(tx) << tx.error().Text();
  RecordEditBestEffort(ctx(), *tx, user_, article_);
  // Rolling back discards the edit made through the transaction, so the edit span still counts 2.
  ASSERT_TRUE(tx->Rollback(ctx()));
  EXPECT_EQ(spans()[1].event_count, 2);
}

// Another user's article, an id with no row, zero and a negative id all return false without an
// error, and edits on them leave the table empty.
TEST_F(ActivityTest, ForeignOrMissingArticlesRecordNothing) {
  for (int64_t article : {other_article_, int64_t{999999}, int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(article);
    auto r = RecordRead(ctx(), db::Pool(), user_, article, 30);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(*r);
    RecordEditBestEffort(ctx(), db::Pool(), user_, article);
  }
  EXPECT_TRUE(spans().empty());

  // An open span of the owner is not extended by another user's event.
  auto own = RecordRead(ctx(), db::Pool(), other_user_, other_article_, 30);
  ASSERT_TRUE(own && *own);
  // The owner's open span exists, yet user_'s read of that article neither extends it nor starts a
  // new one.
  auto foreign = RecordRead(ctx(), db::Pool(), user_, other_article_, 30);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
  ASSERT_EQ(spans().size(), 1u);
  EXPECT_EQ(spans()[0].event_count, 1);
}

TEST_F(ActivityTest, FailuresReachReadCallersButEditsOnlyLog) {
  navoq::testing::LogCapture logs;
  // Renaming the table makes every statement on it fail.
  ASSERT_TRUE(db::Pool().Exec(ctx(), "ALTER TABLE navoq_article_activity RENAME TO moved_away"));

  auto r = RecordRead(ctx(), db::Pool(), user_, article_, 30);
  EXPECT_FALSE(r);
  // A read failure goes back to the caller with nothing logged; the edit's failure below yields
  // exactly one WARN line with the message, article id and database error fields.
  EXPECT_TRUE(logs.Lines().empty());

  RecordEditBestEffort(ctx(), db::Pool(), user_, article_);
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("msg=记录文档编辑失败"), std::string::npos) << line;
  EXPECT_NE(line.find("articleId=" + std::to_string(article_)), std::string::npos) << line;
  EXPECT_NE(line.find("error=\"ERROR: relation"), std::string::npos) << line;
}

}  // namespace
}  // namespace navoq::activity
