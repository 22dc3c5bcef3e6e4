// The PostgreSQL fixture of the test programs.
//
// One private cluster per test program, started through pgembed in a temporary directory on
// first use and stopped after the last test (also when tests fail; a watchdog child stops it
// when the program dies). The migrations are applied once into a template database; every test
// of PgTest gets a clean copy of it, with the process-wide pool (db::Pool) pointed at it.
//
//   class ArticleTest : public navoq::testing::PgTest {};
//   TEST_F(ArticleTest, Creates) {
//     auto id = CreateArticle(ctx(), ...);          // uses db::Pool()
//     auto row = db::Pool().QueryRow(ctx(), "SELECT count(*) FROM kestrabel_kb_article");
//   }
//
// PostgreSQL refuses to run as root: run the test programs as an unprivileged user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/db.h"
#include "internal/pgembed/pgembed.h"

namespace navoq::testing {

// The postmaster of the server running on `data_dir` (from its pid file) and every process it
// started (backends and helpers), found by parent id: what a fault test stops, continues or
// kills. Empty without a pid file.
std::vector<pid_t> ServerProcesses(const std::string& data_dir);

// The program's cluster.
class PgCluster {
 public:
  // Starts the cluster on first use; the error of that start is kept and returned again.
  [[nodiscard]] static core::Result<PgCluster*> Get();

  const pgembed::Cluster& cluster() const { return cluster_; }
  const std::string& runtime_dir() const { return runtime_dir_; }
  std::string URL(std::string_view database) const { return cluster_.urlFor(database); }

  // A new database, copied from the migrated template or (migrated = false) empty, with a name
  // of its own; returns the name.
  [[nodiscard]] core::Result<std::string> CreateDatabase(bool migrated = true);
  // Drops a database, closing connections still open to it.
  [[nodiscard]] core::Status DropDatabase(std::string_view name);
  // Runs statements on the maintenance database "postgres".
  [[nodiscard]] core::Result<db::CommandTag> AdminExec(std::string_view sql);

  // Stops the cluster and removes its directory (the test environment does this at the end).
  static void Shutdown();

 private:
  PgCluster() = default;
  core::Status start();

  std::string dir_;
  std::string runtime_dir_;
  pgembed::Cluster cluster_;
  int next_db_ = 0;
};

// A test with a clean migrated database of its own, reached through db::Pool().
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const core::Context& ctx() const { return ctx_; }
  // The first column of the query's first row as a number, through db::Pool(); a failed query or
  // scan fails the test and gives 0.
  int64_t scalar(std::string_view sql, const auto&... args) {
    auto row = db::Pool().QueryRow(ctx(), sql, args...);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().Text();
    if (!row) return 0;
    int64_t v = 0;
    EXPECT_TRUE(row->Scan(v).has_value()) << sql;
    return v;
  }
  const std::string& database() const { return database_; }
  const std::string& url() const { return url_; }
  PgCluster& cluster() const { return *cluster_; }

  // Pool settings of the per-test pool.
  virtual db::PoolSettings poolSettings() const;

 private:
  core::Context ctx_ = core::Context::Background();
  PgCluster* cluster_ = nullptr;
  std::string database_;
  std::string url_;
};

}  // namespace navoq::testing
