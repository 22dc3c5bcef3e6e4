// Schema migrations: the SQL files built into the program, applied in ascending version order
// under a lock kept in the database.
//
// Each file is named by a decimal version, "_", a name and ".sql" and holds only the forward
// migration; each is applied in a transaction of its own together with its row in the version
// table. A built-in version that is missing below one already recorded is refused (out of
// order); recorded versions the program does not carry are ignored.
//
//   auto r = dbmigrate::Up(ctx, {.DatabaseURL = url});
//   for (auto& m : r.applied) Plainf("{} {}", m.source, core::FormatDuration(m.duration));
//   if (!r.status) return r.status;
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::dbmigrate {

// The runner's own tables. The version table has one row per applied migration:
// (id, version_id bigint, is_applied boolean, tstamp timestamptz).
inline constexpr std::string_view kVersionTable = "navoq_db_version";
inline constexpr std::string_view kLockTable = "navoq_db_version_lock";

inline constexpr core::ErrorId kErrOutOfOrder{"out-of-order migration"};
inline constexpr core::ErrorId kErrLocked{"migration lock held by another process"};

struct Migration {
  int64_t version = 0;
  std::string source;  // file name, e.g. "202610080001_init.sql"
  std::string sql;
};

// The built-in migrations in ascending version order.
const std::vector<Migration>& Builtin();
// The highest built-in version, 0 when there is none.
int64_t LatestVersion();

struct Applied {
  int64_t version = 0;
  std::string source;
  std::chrono::nanoseconds duration{0};
};

struct UpResult {
  std::vector<Applied> applied;  // the migrations applied before any failure
  core::Status status;
};

struct Options {
  // How long a lock stays valid without renewal; a lock not renewed for that long is taken over.
  std::chrono::milliseconds lease{std::chrono::seconds(30)};
  // How often the holder renews its lease while it migrates.
  std::chrono::milliseconds renew_interval{std::chrono::seconds(5)};
  // Attempts to take a lock held by another process, and the pause between them.
  int lock_attempts = 60;
  std::chrono::milliseconds retry_interval{std::chrono::seconds(1)};
  // Replaces the built-in files (tests).
  std::optional<std::vector<Migration>> migrations;
};

// The database URLs of the configuration that migrations use.
struct MigrationConfig {
  std::string DatabaseURL;
  std::string MigrationDatabaseURL;  // when set, migrations use it instead of DatabaseURL
};

// A migration runner on one database. It connects when Up runs and holds its connections until
// Close (or its destruction).
class Runner {
 public:
  Runner();
  Runner(Runner&&) noexcept;
  Runner& operator=(Runner&&) noexcept;
  ~Runner();

  // Applies every pending migration under the lock.
  [[nodiscard]] UpResult Up(const core::Context& ctx);
  // The highest version marked applied in the version table, 0 when none is.
  [[nodiscard]] core::Result<int64_t> CurrentVersion(const core::Context& ctx);
  void Close();

 private:
  friend core::Result<Runner> Open(std::string_view url, Options options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens a runner on `url`: "数据库迁移连接不能为空" when it is empty, "解析数据库迁移连接失败: %w"
// when it does not parse.
[[nodiscard]] core::Result<Runner> Open(std::string_view url, Options options = {});
// Opens a runner on MigrationDatabaseURL when set, else on DatabaseURL; "数据库迁移配置不能为空"
// without a configuration.
[[nodiscard]] core::Result<Runner> OpenConfig(const MigrationConfig* cfg, Options options = {});
// OpenConfig, apply every pending migration, close.
[[nodiscard]] UpResult Up(const core::Context& ctx, const MigrationConfig* cfg,
                          Options options = {});

}  // namespace navoq::dbmigrate
