// Whole-process tests: runs the real navoq-server binary in a temporary working directory with a
// configuration file written by the test, watches its standard error, signals it, closes its
// standard input and collects its exit status.
//
//   ServerOptions opts;
//   opts.config_text = "[database]\nurl = \"postgres://127.0.0.1:1/none\"\n...";
//   auto server = ServerProcess::Start(opts);
//   ASSERT_TRUE(server.has_value()) << server.error().Text();
//   ASSERT_TRUE((*server)->WaitSignalsBlocked(10s));
//   (*server)->Signal(SIGTERM);
//   auto status = (*server)->WaitExit(30s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/process.h"

namespace navoq::e2e {

// Path of the navoq-server binary under test.
std::string ServerBinary();

// A TCP port on 127.0.0.1 that was free a moment ago, for a server's configuration: the port
// setting has no "any free port" value (0 means the default 8080), and test programs run side by
// side.
int FreeLoopbackPort();

struct ServerOptions {
  // Written to `config_path` below the temporary directory; nothing is written when empty.
  std::optional<std::string> config_text;
  std::string config_path = "config.toml";
  // Working directory of the server, below the temporary directory (created when missing).
  std::string workdir;
  // "KEY=value" entries added to the inherited environment.
  std::vector<std::string> extra_env;
};

class ServerProcess {
 public:
  // Makes a fresh temporary directory, writes the configuration and starts the server in it with
  // standard input and standard error piped.
  static core::Result<std::unique_ptr<ServerProcess>> Start(const ServerOptions& opts);

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Kills the server when it still runs and removes the temporary directory.
  ~ServerProcess();

  // The temporary directory (canonical path).
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return proc_.pid(); }

  // Waits until a line of standard error contains `needle`; returns that line (without the
  // newline), or empty on time-out or when standard error ended first.
  std::optional<std::string> WaitForStderr(std::string_view needle,
                                           std::chrono::milliseconds timeout);
  // Everything written to standard error so far.
  std::string Stderr() const;
  // Lines of standard error with their "2006/01/02 15:04:05 " prefix removed (lines without the
  // prefix are kept whole).
  std::vector<std::string> StderrMessages() const;

  // Waits until the server's main thread blocks SIGINT and SIGTERM, after which a signal is
  // taken by its shutdown watch instead of killing it. False on time-out or exit.
  bool WaitSignalsBlocked(std::chrono::milliseconds timeout);

  void Signal(int sig) { proc_.Signal(sig); }
  void CloseStdin() { proc_.CloseStdin(); }
  // Writes to the server's standard input.
  [[nodiscard]] core::Status WriteStdin(std::string_view data);

  // Waits for the exit; empty on time-out (the server keeps running). Standard error is read to
  // its end (bounded by a short grace period) before returning.
  std::optional<core::ExitStatus> WaitExit(std::chrono::milliseconds timeout);
  // True while the server has not exited.
  bool Running();

 private:
  ServerProcess() = default;
  void readStderr();

  std::string dir_;
  core::Process proc_;
  std::thread reader_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string stderr_;
  bool stderr_done_ = false;
};

}  // namespace navoq::e2e
