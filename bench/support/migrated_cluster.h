// A private PostgreSQL cluster with the schema migrated, for the benchmark programs that measure
// the server's own statements. It runs with the server's settings (what the benchmarks measure,
// unlike the test fixture's fast throw-away ones) in a temporary directory of its own, and is
// stopped and removed with the object. PostgreSQL refuses root: run the programs as an
// unprivileged user.
#pragma once

#include <optional>
#include <string_view>

#include "internal/pgembed/pgembed.h"
#include "internal/testing/temp_dir.h"

namespace navoq::bench {

class MigratedCluster {
 public:
  // Starts the cluster and applies the migrations; a failure is logged and get() is then null.
  explicit MigratedCluster(std::string_view prefix);
  // Closes the process-wide pool, then stops the server.
  ~MigratedCluster();
  MigratedCluster(const MigratedCluster&) = delete;
  MigratedCluster& operator=(const MigratedCluster&) = delete;

  const pgembed::Cluster* get() const { return cluster_ ? &*cluster_ : nullptr; }

 private:
  testing::TempDir dir_;
  std::optional<pgembed::Cluster> cluster_;
};

}  // namespace navoq::bench
