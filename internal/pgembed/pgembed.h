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

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::pgembed {

// Another process (or another Cluster of this one) holds the data directory.
inline constexpr core::ErrorId kErrDataDirInUse{"data directory in use"};

// An exclusive lock on a data directory, held while a process uses it: taken by Start and
// StopStale, kept by the Cluster (and its copies) until the last of them goes. The lock is an
// advisory lock on the file "<data directory>.lock" beside the data directory; the server
// programs do not inherit it, and the system drops it when the process ends, however it ends.
class DataDirLock {
 public:
  // `data_dir` absolute. Creates the parent directory (mode 0700) when missing. Fails with
  // kErrDataDirInUse, "数据目录 %s 正被另一个进程使用", when the lock is held.
  [[nodiscard]] static core::Result<std::shared_ptr<DataDirLock>> Acquire(
      const std::string& data_dir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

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
  Cluster(Options opts, int port, std::shared_ptr<DataDirLock> lock = nullptr)
      : opts_(std::move(opts)), port_(port), lock_(std::move(lock)) {}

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
  std::shared_ptr<DataDirLock> lock_;
};

// Locks the data directory (kErrDataDirInUse when another process uses it: nothing is touched
// then), initialises it when needed, stops a server left running on it, starts the server and
// creates the database. The returned Cluster keeps the lock.
[[nodiscard]] core::Result<Cluster> Start(const core::Context& ctx, Options opts);

// Stops a server still running on `data_dir`; nothing happens when none runs. Refused with
// kErrDataDirInUse while another process (or a Cluster) holds the data directory.
[[nodiscard]] core::Status StopStale(const core::Context& ctx, std::string_view runtime_dir,
                                     std::string_view data_dir);

// Building blocks, used by the functions above, the backups and the test support.

// Checks the options, applies the defaults and makes the directories absolute.
[[nodiscard]] core::Result<Options> normalize(Options opts);
// Initialises the data directory of normalised options unless it holds PG_VERSION already.
// initdb works in a staging directory beside it (P/.<name>.initdb) that becomes the data
// directory, settings written, in one rename: a first start interrupted at any point leaves
// either no data directory (the next start removes the staging directory and begins again) or a
// complete one. A data directory with PG_VERSION but without kestrabel.conf (a start interrupted
// before the settings were written) gets its settings now.
[[nodiscard]] core::Status ensureInitialized(const core::Context& ctx, const Options& opts);
// Whether a server runs on the data directory of normalised options: postmaster.pid names a live
// process, and that process is a postgres program working in this data directory. A pid file
// whose process is anything else (its number reused by an unrelated program) is stale.
bool running(const core::Context& ctx, const Options& opts);
// Stops the server of the data directory of normalised options when one runs.
[[nodiscard]] core::Status stop(const core::Context& ctx, const Options& opts);

}  // namespace navoq::pgembed
