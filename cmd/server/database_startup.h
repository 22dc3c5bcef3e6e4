// Start-up and tear-down steps of the database: the embedded PostgreSQL server and the schema
// migrations.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/dbmigrate/dbmigrate.h"
#include "internal/pgembed/pgembed.h"

namespace navoq::server {

// The embedded database settings of the configuration.
struct EmbeddedDatabaseSettings {
  std::string RuntimeDir;
  std::string DataDir;
  std::string Password;
};

// Writes "正在启动内嵌数据库", starts the server on a free port with the default user, database
// and log file, and writes "内嵌数据库已就绪（端口 %d）". The error of pgembed::Start is returned
// unchanged. The caller then pushes stopEmbeddedDatabase onto the tear-down list and points the
// configuration at cluster.URL().
[[nodiscard]] core::Result<pgembed::Cluster> startEmbeddedDatabase(
    const core::Context& ctx, const EmbeddedDatabaseSettings& settings);

// Writes "正在检查数据库迁移", applies the pending migrations (on MigrationDatabaseURL when set,
// else DatabaseURL), writes "已执行数据库迁移 %s（%s）" for each one applied and then
// "数据库自动迁移完成，共执行 %d 个迁移", or "数据库迁移已是最新版本" when none was pending.
// Failure: "数据库自动迁移失败，服务未启动: %w".
[[nodiscard]] core::Status migrateDatabase(const core::Context& ctx,
                                           const dbmigrate::MigrationConfig& cfg);

// The tear-down step: stops the server in fast mode (bounded to 60 seconds by itself, whatever
// the state of start-up's contexts); a failure only writes "内嵌数据库停止失败: %v".
void stopEmbeddedDatabase(const pgembed::Cluster& cluster);

}  // namespace navoq::server
