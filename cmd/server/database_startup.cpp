/*
 * Database steps for server start-up and tear-down. Each step writes progress lines to the plain
 * log and hands any error back to the caller instead of exiting. The cluster returned by the start
 * is the one stopEmbeddedDatabase later stops.
 */
#include "cmd/server/database_startup.h"

#include "internal/core/log.h"
#include "internal/core/time.h"

namespace navoq::server {

using core::Context;
using core::Fail;
using core::Result;
using core::Status;

Result<pgembed::Cluster> startEmbeddedDatabase(const Context& ctx,
                                               const EmbeddedDatabaseSettings& settings) {
  core::LogPlain("正在启动内嵌数据库");
  pgembed::Options o;
  o.RuntimeDir = settings.RuntimeDir;
  o.DataDir = settings.DataDir;
  o.Password = settings.Password;
  // Port 0 lets the embedded server take a free port; the port actually used is read back from the
  // cluster in the next log line.
  o.Port = 0;
  auto cluster = pgembed::Start(ctx, o);
  if (!cluster) return Fail(cluster.error());
  core::Plainf("内嵌数据库已就绪（端口 {}）", cluster->Port());
  return cluster;
}

Status migrateDatabase(const Context& ctx, const dbmigrate::MigrationConfig& cfg) {
  core::LogPlain("正在检查数据库迁移");
  dbmigrate::UpResult r = dbmigrate::Up(ctx, &cfg);
  // The applied migrations are logged before the status is checked, so a failure still shows which
  // ones ran before it.
  for (const auto& m : r.applied) {
    core::Plainf("已执行数据库迁移 {}（{}）", m.source, core::FormatDuration(m.duration));
  }
  if (!r.status) return Fail(core::Wrap("数据库自动迁移失败，服务未启动", r.status.error()));
  if (r.applied.empty()) {
    core::LogPlain("数据库迁移已是最新版本");
  } else {
    core::Plainf("数据库自动迁移完成，共执行 {} 个迁移", r.applied.size());
  }
  return core::Ok();
}

void stopEmbeddedDatabase(const pgembed::Cluster& cluster) {
  // A background context rather than start-up's, so the stop is not cut short when start-up's
  // context has already been cancelled; a failure is only logged.
  if (auto st = cluster.Stop(Context::Background()); !st) {
    core::Plainf("内嵌数据库停止失败: {}", st.error().Text());
  }
}

}  // namespace navoq::server
