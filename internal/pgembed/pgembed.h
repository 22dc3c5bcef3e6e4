// The private PostgreSQL server: initialises its data directory on first use, starts it on a
// loopback port, creates the application's database and stops it in fast mode.
//
// The programs initdb, pg_ctl and postgres are taken from RuntimeDir/bin. The data directory D
// outlives the process; its parent P holds pg_ctl.log (output of the last tool run) and, by
// default, the server's log postgres.log.
//
//   auto cluster = pgembed::Start(ctx, {.RuntimeDir = rt, .DataDir = dir, .Password = pw});
//   std::string url = cluster->URL();   // postgres://kestrabel:…@127.0.0.1:PORT/kestrabel?…
//   (void)cluster->Stop(ctx);
#pragma once

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::pgembed {

struct Options {
  std::string RuntimeDir;
  std::string DataDir;
  int Port = 0;  // 0: choose a free port
  std::string Password;
  std::string User;      // default "kestrabel"
  std::string Database;  // default "kestrabel"
  std::string LogFile;   // default P/postgres.log
};

// A started server.
class Cluster {
 public:
  Cluster() = default;
  Cluster(Options opts, int port) : opts_(std::move(opts)), port_(port) {}

  int Port() const { return port_; }
  const Options& options() const { return opts_; }
  // The URL of the cluster's own database.
  std::string URL() const { return urlFor(opts_.Database); }
  // Stops the server in fast mode (at most 60 seconds).
  [[nodiscard]] core::Status Stop(const core::Context& ctx) const;

  // postgres://user:password@127.0.0.1:port/<database>?sslmode=disable, user and password
  // percent-escaped.
  std::string urlFor(std::string_view database) const;
  // Creates the cluster's database when it does not exist yet.
  [[nodiscard]] core::Status ensureDatabase(const core::Context& ctx) const;

 private:
  Options opts_;
  int port_ = 0;
};

// Initialises when needed, stops a server left running on the data directory, starts the server
// and creates the database.
[[nodiscard]] core::Result<Cluster> Start(const core::Context& ctx, Options opts);

// Stops a server still running on `data_dir`; nothing happens when none runs.
[[nodiscard]] core::Status StopStale(const core::Context& ctx, std::string_view runtime_dir,
                                     std::string_view data_dir);

// Building blocks, used by the functions above, the backups and the test support.

// Checks the options, applies the defaults and makes the directories absolute.
[[nodiscard]] core::Result<Options> normalize(Options opts);
// Initialises the data directory of normalised options unless it holds PG_VERSION already.
[[nodiscard]] core::Status ensureInitialized(const core::Context& ctx, const Options& opts);
// Whether a server runs on the data directory of normalised options.
bool running(const core::Context& ctx, const Options& opts);
// Stops the server of the data directory of normalised options when one runs.
[[nodiscard]] core::Status stop(const core::Context& ctx, const Options& opts);

}  // namespace navoq::pgembed
