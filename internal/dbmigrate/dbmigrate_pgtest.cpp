/*
 * Tests the migration runner against a real PostgreSQL server. Each test gets a freshly created
 * database, runs the runner through Open or the config-level Up, and checks the resulting schema,
 * version table and lock table through a separate small pool. The cases cover the built-in file
 * list, URL checks, first and repeated runs, version-gap rules and per-file rollback. They also
 * cover taking over or respecting the lease-based lock, including lease renewal during a long
 * migration.
 */
#include "internal/dbmigrate/dbmigrate.h"

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/testing/postgres.h"

namespace navoq::dbmigrate {
namespace {

using core::Context;
using namespace std::chrono_literals;

TEST(Builtin, HoldsTheFourteenFilesInVersionOrder) {
  const std::vector<std::string> expected = {
      "202610080001_init.sql",
      "202610080002_article_source.sql",
      "202610090001_article_source_origin.sql",
      "202610120001_revisions_and_trash.sql",
      "202610160001_model_usage.sql",
      "202610260001_document_extract.sql",
      "202610260002_web_clip.sql",
      "202610280001_home.sql",
      "202610290001_agent_actions.sql",
      "202610290002_web_clip_extracting.sql",
      "202610300001_publish.sql",
      "202610300002_agent_memory.sql",
      "202610310001_memory_sleep.sql",
      "202611020002_after_plugin_rollback.sql",
      "202612150001_trash_item_parts.sql",
  };
  std::vector<std::string> names;
  for (const auto& m : Builtin()) {
    names.push_back(m.source);
    // Each built-in version must equal the first 12 characters of its file name, which ties the
    // numeric order to the file names.
    EXPECT_EQ(std::to_string(m.version), m.source.substr(0, 12));
    EXPECT_FALSE(m.sql.empty()) << m.source;
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(LatestVersion(), 202612150001);
}

TEST(Open, RejectsMissingOrBadURLs) {
  // A URL made only of spaces counts as empty.
  auto empty = Open("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "数据库迁移连接不能为空");
  // The unclosed IPv6 bracket makes the URL fail to parse. Only the message prefix is checked,
  // because the parser's own text follows it.
  auto bad = Open("postgres://u@[::1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("解析数据库迁移连接失败: ")) << bad.error().Text();
  auto none = OpenConfig(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "数据库迁移配置不能为空");
}

class MigrateTest : public ::testing::Test {
 protected:
  // Each test gets its own database, dropped in TearDown, so the version and lock tables start
  // absent.
  void SetUp() override {
    auto c = navoq::testing::PgCluster::Get();
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = *c;
    auto name = cluster_->CreateDatabase(false);
    ASSERT_TRUE(name) << name.error().Text();
    name_ = *name;
    url_ = cluster_->URL(name_);
    // This pool is separate from the runner's connections and is used only to inspect or alter
    // state between runs.
    auto pool = db::ConnPool::Open(ctx_, url_, {.MaxConns = 2, .MinConns = 0});
    ASSERT_TRUE(pool) << pool.error().Text();
    pool_ = *pool;
  }
  void TearDown() override {
    pool_.Close();
    if (cluster_) (void)cluster_->DropDatabase(name_);
  }

  // Each call opens a new runner. A failed Open is reported and returns an empty UpResult.
  UpResult up(Options o = {}) {
    auto r = Open(url_, std::move(o));
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    return r->Up(ctx_);
  }
  int64_t count(std::string_view sql) {
    auto row = pool_.QueryRow(ctx_, sql);
    EXPECT_TRUE(row) << row.error().Text();
    // A failed query yields -1, which never equals a real count.
    return row ? *row->Get<int64_t>(0) : -1;
  }
  bool tableExists(std::string_view name) {
    auto row = pool_.QueryRow(ctx_, "SELECT to_regclass($1) IS NOT NULL", name);
    return row && *row->Get<bool>(0);
  }
  static std::vector<std::string> sources(const UpResult& r) {
    std::vector<std::string> out;
    for (const auto& a : r.applied) out.push_back(a.source);
    return out;
  }

  Context ctx_ = Context::Background();
  navoq::testing::PgCluster* cluster_ = nullptr;
  std::string name_, url_;
  db::ConnPool pool_;
};

TEST_F(MigrateTest, AppliesEverythingOnceOnAFreshDatabase) {
  MigrationConfig cfg{.DatabaseURL = url_, .MigrationDatabaseURL = ""};
  UpResult first = Up(ctx_, &cfg);
  ASSERT_TRUE(first.status) << first.status.error().Text();
  std::vector<std::string> all;
  for (const auto& m : Builtin()) all.push_back(m.source);
  EXPECT_EQ(sources(first), all);
  // Every applied entry needs a positive duration, so timing is recorded for each file.
  for (const auto& a : first.applied) EXPECT_GT(a.duration.count(), 0) << a.source;

  EXPECT_EQ(count("SELECT count(*) FROM pg_extension WHERE extname IN ('vector', 'pg_trgm')"), 2);
  for (const char* t : {"kestrabel_user", "kestrabel_agent_memory", "kestrabel_kb_article_source",
                        "navoq_agent_action", "navoq_publish_item"}) {
    EXPECT_TRUE(tableExists(t)) << t;
  }
  // The version table holds one applied row per built-in file, 15 in all.
  EXPECT_EQ(count("SELECT count(*) FROM navoq_db_version WHERE is_applied"), 15);

  // A second run must find nothing pending and apply nothing.
  UpResult second = Up(ctx_, &cfg);
  ASSERT_TRUE(second.status) << second.status.error().Text();
  EXPECT_TRUE(second.applied.empty());

  auto runner = Open(url_);
  ASSERT_TRUE(runner);
  EXPECT_EQ(*runner->CurrentVersion(ctx_), 202612150001);
  // The lock is free again.
  EXPECT_EQ(count("SELECT count(*) FROM navoq_db_version_lock WHERE locked"), 0);
}

TEST_F(MigrateTest, MigrationURLWinsOverTheDatabaseURL) {
  // The DatabaseURL points at port 1, where nothing listens, so success shows that only
  // MigrationDatabaseURL was used.
  MigrationConfig cfg{.DatabaseURL = "postgres://nobody@127.0.0.1:1/none",
                      .MigrationDatabaseURL = url_};
  UpResult r = Up(ctx_, &cfg);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.applied.size(), Builtin().size());
}

TEST_F(MigrateTest, UnknownRecordedVersionsAreIgnored) {
  ASSERT_TRUE(up().status);
  // A database at 202610310001 that also records a version this program does not carry.
  ASSERT_TRUE(pool_.Exec(ctx_,
                         "DELETE FROM navoq_db_version WHERE version_id > 202610310001; "
                         "DROP TABLE kestrabel_kb_trash_item_part; "
                         "INSERT INTO navoq_db_version (version_id, is_applied) "
                         "VALUES (202611020001, true)"));
  UpResult r = up();
  ASSERT_TRUE(r.status) << r.status.error().Text();
  // Only the two carried files above the rewind point run; the unknown recorded version neither
  // blocks them nor counts as a gap.
  EXPECT_EQ(sources(r), (std::vector<std::string>{"202611020002_after_plugin_rollback.sql",
                                                  "202612150001_trash_item_parts.sql"}));
}

TEST_F(MigrateTest, RefusesAMissingLowerVersion) {
  ASSERT_TRUE(up().status);
  // Deleting a lower version while higher ones stay recorded makes a gap, and Up must refuse it
  // before applying anything. The count check shows the deleted row is not restored either.
  ASSERT_TRUE(pool_.Exec(ctx_, "DELETE FROM navoq_db_version WHERE version_id = 202610160001"));
  UpResult r = up();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(core::Is(r.status.error(), kErrOutOfOrder)) << r.status.error().Text();
  EXPECT_TRUE(r.applied.empty());
  EXPECT_EQ(count("SELECT count(*) FROM navoq_db_version WHERE version_id = 202610160001"), 0);
}

TEST_F(MigrateTest, AFailingFileRollsBackOnlyItself) {
  Options o;
  // File 2 creates a table and then fails on division by zero. The test can then see that file's
  // work rolled back, file 1 still committed and file 3 never attempted.
  o.migrations = std::vector<Migration>{
      {1, "1_a.sql", "CREATE TABLE a (v int); INSERT INTO a VALUES (1);"},
      {2, "2_b.sql", "CREATE TABLE b (v int); INSERT INTO b VALUES (1); SELECT 1/0;"},
      {3, "3_c.sql", "CREATE TABLE c (v int);"},
  };
  UpResult r = up(o);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(sources(r), std::vector<std::string>{"1_a.sql"});
  EXPECT_TRUE(
      r.status.error().Text().starts_with("执行数据库迁移 2_b.sql 失败: ERROR: division by zero"))
      << r.status.error().Text();
  EXPECT_TRUE(tableExists("a"));
  EXPECT_FALSE(tableExists("b"));
  EXPECT_FALSE(tableExists("c"));
  EXPECT_EQ(count("SELECT max(version_id) FROM navoq_db_version"), 1);

  (*o.migrations)[1].sql = "CREATE TABLE b (v int);";
  UpResult fixed = up(o);
  ASSERT_TRUE(fixed.status) << fixed.status.error().Text();
  EXPECT_EQ(sources(fixed), (std::vector<std::string>{"2_b.sql", "3_c.sql"}));
}

TEST_F(MigrateTest, TakesOverAStaleLockButWaitsForALiveOne) {
  Options fast;
  fast.lock_attempts = 3;
  fast.retry_interval = 20ms;
  fast.migrations = std::vector<Migration>{{1, "1_a.sql", "CREATE TABLE a (v int);"}};
  // Create the lock table, then pretend another process holds the lock.
  {
    // A run with an empty migration list only creates the runner's tables, giving the UPDATE below
    // a lock row to mark as held by another process.
    Options nothing = fast;
    nothing.migrations = std::vector<Migration>{};
    ASSERT_TRUE(up(nothing).status);
  }
  ASSERT_TRUE(pool_.Exec(ctx_,
                         "UPDATE navoq_db_version_lock SET locked = true, locked_by = 'other', "
                         "lease_expires_at = now() + interval '1 hour'"));
  // Three attempts 20 ms apart all meet a live lease, so Up gives up with kErrLocked and applies
  // nothing.
  UpResult held = up(fast);
  ASSERT_FALSE(held.status);
  EXPECT_TRUE(core::Is(held.status.error(), kErrLocked)) << held.status.error().Text();
  EXPECT_FALSE(tableExists("a"));

  // The holder stopped renewing: once its lease ran out the lock is taken over.
  ASSERT_TRUE(pool_.Exec(ctx_,
                         "UPDATE navoq_db_version_lock "
                         "SET lease_expires_at = now() - interval '1 second'"));
  // With the lease set in the past, the lock is taken over, and it is released again after the
  // run.
  UpResult taken = up(fast);
  ASSERT_TRUE(taken.status) << taken.status.error().Text();
  EXPECT_TRUE(tableExists("a"));
  EXPECT_EQ(count("SELECT count(*) FROM navoq_db_version_lock WHERE locked"), 0);
}

TEST_F(MigrateTest, RenewsTheLeaseWhileMigrating) {
  Options o;
  // The one-second lease is much shorter than the four-second migration, so only renewal every 100
  // ms keeps the lock valid.
  o.lease = 1s;
  o.renew_interval = 100ms;
  o.migrations = std::vector<Migration>{{1, "1_slow.sql", "SELECT pg_sleep(4);"}};
  auto runner = Open(url_, o);
  ASSERT_TRUE(runner);
  std::optional<UpResult> result;
  std::thread t([&] { result = runner->Up(ctx_); });
  // Once the first runner holds the lock and well past its lease, a second runner must still
  // find the lock held.
  bool locked = false;
  // Polls for up to about 10 s (1000 × 10 ms). Until the first runner creates the lock table the
  // query fails, and the loop keeps waiting.
  for (int i = 0; i < 1000 && !locked; ++i) {
    // The first runner may not have made the lock table yet.
    auto r = pool_.QueryRow(ctx_, "SELECT count(*) FROM navoq_db_version_lock WHERE locked");
    locked = r && r->Get<int64_t>(0) && *r->Get<int64_t>(0) == 1;
    if (!locked) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(locked);
  // Waiting 2 s puts the check past twice the lease, so a lock still found held must have been
  // renewed.
  std::this_thread::sleep_for(2s);
  Options other;
  // With a single attempt, the second runner fails at once instead of waiting for the first to
  // finish.
  other.lock_attempts = 1;
  other.migrations = o.migrations;
  UpResult second = up(other);
  // join makes the thread's write to result visible before it is read below.
  t.join();
  ASSERT_TRUE(result && result->status) << result->status.error().Text();
  ASSERT_FALSE(second.status);
  EXPECT_TRUE(core::Is(second.status.error(), kErrLocked)) << second.status.error().Text();
}

}  // namespace
}  // namespace navoq::dbmigrate
