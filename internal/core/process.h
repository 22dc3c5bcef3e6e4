// Child processes.
//
// Start a program with arguments only (no shell), a replaced or inherited environment, a working
// directory, optionally its own process group, and pipes for the standard streams. The child's
// signal mask and dispositions are reset, and no descriptor of ours leaks into it.
//
//   RunOptions o;
//   o.argv = {"/usr/bin/initdb", "-D", dir};
//   o.env = {"LC_ALL=C"};
//   o.timeout = std::chrono::seconds(60);
//   Result<RunResult> r = Run(ctx, o);  // killed with its group when ctx ends or on time-out
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::core {

inline constexpr ErrorId kErrProcessTimeout{"process timed out"};
inline constexpr ErrorId kErrProcessStart{"process could not start"};
inline constexpr ErrorId kErrProcessExit{"process exited with failure"};

enum class Stdio { kNull, kPipe, kInherit };

struct ProcessOptions {
  // argv[0] is the program: a path, or a name looked up in this process's PATH.
  std::vector<std::string> argv;
  // The child's whole environment ("KEY=value" entries); empty optional inherits ours.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps ours.
  std::string cwd;
  // Puts the child into a process group of its own, so that killing it also kills what it
  // started.
  bool new_process_group = false;
  // The child is killed (SIGKILL) when the thread that started it ends, which for Run (it waits
  // for the child on that thread) means when this process dies: a tool run that must not go on
  // writing after its owner was killed (initdb into a directory the next start will remake).
  bool die_with_parent = false;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
};

struct ExitStatus {
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // the signal that ended it, or 0

  bool Success() const { return code == 0; }
  // "exit status 2" or "signal: killed".
  std::string Text() const;
};

// A started child. Destroying a Process that still runs kills it (with its group when it has one)
// and reaps it.
class Process {
 public:
  static Result<Process> Start(const ProcessOptions& opts);

  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Pipe ends owned by this object (-1 when not piped).
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Sends SIGKILL to the child, or to its whole group when it has one of its own.
  void Kill();
  // Sends `sig` to the child only.
  void Signal(int sig);
  // Blocks until the child exits, then reaps it.
  ExitStatus Wait();
  // Reaps the child when it has exited; empty while it runs.
  std::optional<ExitStatus> TryWait();
  // A descriptor that becomes readable when the child exits (-1 when unavailable).
  int exit_fd() const { return pidfd_; }
  bool exited() const { return exited_; }

 private:
  void closeAll();

  pid_t pid_ = -1;
  bool group_ = false;
  bool exited_ = false;
  ExitStatus status_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int pidfd_ = -1;
};

struct RunOptions : ProcessOptions {
  // Written to the child's standard input (which is then closed) when stdin_mode is kPipe.
  std::string stdin_data;
  // Output kept per stream; the rest is read and dropped.
  size_t max_output = 16 << 20;
  // Kills the child with its group when it runs longer.
  std::optional<std::chrono::nanoseconds> timeout;
};

struct RunResult {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Runs a child to its end. Fails with kErrProcessStart when it cannot start, with the context's
// error when the context ends first, and with kErrProcessTimeout when the time-out passes; in both
// latter cases the child (and its group) is killed and reaped before Run returns. A child that
// exits with a failure is not an error here: look at RunResult::status.
[[nodiscard]] Result<RunResult> Run(const Context& ctx, const RunOptions& opts);

// Writes all of `data` to `fd`, retrying on interruption.
[[nodiscard]] Status WriteAll(int fd, std::string_view data);

// Resolves a program name against PATH the way a shell would; a name with a slash is returned as
// it is. Empty when not found.
std::optional<std::string> LookPath(std::string_view name);

}  // namespace navoq::core
