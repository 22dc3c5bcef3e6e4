/*
 * Starts an embedded PostgreSQL cluster whose data lives in the object's temporary directory, then
 * migrates it through the cluster's URL. The cluster is kept only when both steps succeed.
 */
#include "bench/support/migrated_cluster.h"

#include <cstdlib>
#include <string>

#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/db/db.h"
#include "internal/dbmigrate/dbmigrate.h"

namespace navoq::bench {
namespace {

// The NAVOQ_PG_RUNTIME environment variable wins when set and non-empty; otherwise the source
// tree's runtime/postgres is used.
std::string runtimeDir() {
  if (const char* e = std::getenv("NAVOQ_PG_RUNTIME"); e && *e) return e;
  return std::string(NAVOQ_SOURCE_DIR) + "/runtime/postgres";
}

}  // namespace

MigratedCluster::MigratedCluster(std::string_view prefix) : dir_(prefix) {
  const core::Context ctx = core::Context::Background();
  pgembed::Options o;
  o.RuntimeDir = runtimeDir();
  o.DataDir = dir_.Join("data");
  o.Password = "bench-password";
  auto c = pgembed::Start(ctx, o);
  if (!c) {
    core::LogError("cluster start failed", {{"err", c.error()}});
    return;
  }
  dbmigrate::MigrationConfig cfg{c->URL(), ""};
  auto up = dbmigrate::Up(ctx, &cfg);
  if (!up.status) {
    core::LogError("migrations failed", {{"err", up.status.error()}});
    (void)c->Stop(ctx);
    return;
  }
  // Assigned only after migrations succeed, so a partly set-up cluster is never returned by get().
  cluster_ = *c;
}

MigratedCluster::~MigratedCluster() {
  // The pool is closed even when cluster_ is empty.
  db::Close();
  if (cluster_) (void)cluster_->Stop(core::Context::Background());
}

}  // namespace navoq::bench
