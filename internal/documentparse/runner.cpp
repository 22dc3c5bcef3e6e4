/*
 * Starts a converter or renderer child in its own process group with a replaced environment, reads
 * its standard output and standard error through pipes, and turns how it ended into output or an
 * Error. run resolves the program and opens the task-directory guard, checking it before the
 * start. It then polls the two pipes and the exit descriptor until both pipes have closed and the
 * child has exited, or until the pipes stay open kPipeWait past the exit. The two boundedOutput
 * streams, the guard watcher thread and the caller's context all cancel run_ctx, whose callback
 * kills the group. After the loop the group is killed, the child reaped and the watcher joined;
 * the outcome is then chosen in a fixed order.
 */
#include "internal/documentparse/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "internal/core/clock.h"
#include "internal/documentparse/documentparse.h"
#include "internal/documentparse/pdf.h"
#include "internal/documentparse/task_directory.h"

namespace navoq::documentparse::detail {
namespace {

// Standard error is only counted, never kept, and fails the run once it passes this many bytes.
constexpr size_t kStderrLimit = 65536;
// After the child exited, how long its output pipes may stay open (a grandchild that escaped
// the group and holds them).
constexpr auto kPipeWait = std::chrono::seconds(2);

// The program path and the argument list without argv[0], as run hands them to the process.
struct resolvedProgram {
  std::string program;
  std::vector<std::string> args;
};

core::Result<resolvedProgram> resolveProgram(const std::string& command,
                                             const std::vector<std::string>& args) {
  // The renderer name goes to pdfiumCommand, which returns the program and a replacement argument
  // list; any other command goes through executable with args unchanged.
  if (command == kRendererCommand) {
    auto [program, full] = TRY(pdfiumCommand(args));
    return resolvedProgram{std::move(program), std::move(full)};
  }
  return resolvedProgram{TRY(executable(command)), args};
}

// Signals that end a child because it hit a resource bound: abort (a failed allocation), kill
// (the out-of-memory killer), segmentation fault (a stack limit), CPU-time and file-size limits.
bool resourceExit(int sig) {
  return sig == SIGABRT || sig == SIGKILL || sig == SIGSEGV || sig == SIGXCPU || sig == SIGXFSZ;
}

// Whether a start failure lies with the program itself (missing, not executable) rather than
// with the system or the working directory.
bool programUnusable(const core::Error& err) {
  const auto* d = core::As<core::ErrnoDetail>(err);
  // A failure without an errno detail, or a failed chdir into the working directory, is system or
  // directory trouble, so run maps it to io rather than runtimeUnavailable.
  if (d == nullptr || d->op == "chdir") return false;
  switch (d->err) {
    // These errno values say the path or its interpreter cannot be run; a script whose interpreter
    // is missing fails the exec with ENOENT.
    case ENOENT:
    case EACCES:
    case ENOEXEC:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EISDIR:
      return true;
    default:
      return false;
  }
}

// Whether the child has exited, without reaping it: its pid stays ours (and its group id
// unused by anyone else) until the group has been killed.
bool exitedUnreaped(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid cannot be reused before stopProcess kills the
  // group; ECHILD, meaning no such child of ours, counts as exited.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  // With WNOHANG and nothing exited, waitid returns 0 and leaves si_pid at the 0 that info{} set.
  return info.si_pid == pid;
}

// Reads what is there; closes the stream at its end.
void drain(core::Process& p, bool is_stdout, boundedOutput& out) {
  int fd = is_stdout ? p.stdout_fd() : p.stderr_fd();
  char buf[65536];
  // Only one read per readiness event; poll reports the descriptor again while data remains.
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    out.Write(std::string_view(buf, static_cast<size_t>(n)));
    return;
  }
  // EINTR and EAGAIN keep the stream for the next round; end of file or any other read error
  // closes it, which drops it from the poll set.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (is_stdout) {
    p.CloseStdout();
  } else {
    p.CloseStderr();
  }
}

}  // namespace

size_t boundedOutput::Write(std::string_view bytes) {
  // Worked case: max 5 and written 3 leave 2, so a 4-byte write takes 2, sets exceeded and
  // cancels; every later write takes 0 and cancels again.
  size_t remaining = max > written ? max - written : 0;
  size_t take = bytes.size();
  if (take > remaining) {
    take = remaining;
    exceeded = true;
    if (cancel) cancel();
  }
  written += take;
  if (keep) buf.append(bytes.data(), take);
  return bytes.size();
}

core::Result<std::string> executable(const std::string& command) {
  std::string path;
  if (command.starts_with('/')) {
    path = command;
  } else if (!command.empty() && command.find_first_of("/\\") == std::string::npos) {
    auto found = core::LookPath(command);
    if (!found || !found->starts_with('/')) return core::Fail(NewError(kCodeRuntimeUnavailable));
    path = *found;
  } else {
    return core::Fail(NewError(kCodeRuntimeUnavailable));
  }
  struct stat st;
  // stat follows links, so a link to an executable regular file passes; any one of the three
  // execute bits is enough.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return core::Fail(NewError(kCodeRuntimeUnavailable));
  }
  return path;
}

core::Result<stopResult> stopProcess(pid_t pid) {
  if (pid <= 0) return stopResult::kAlreadyFinished;
  // The negative pid addresses the whole group, which exists because run starts the child with
  // new_process_group.
  if (::kill(-pid, SIGKILL) == 0) return stopResult::kKilled;
  // ESRCH means no process is left in the group.
  if (errno == ESRCH) return stopResult::kAlreadyFinished;
  return core::Fail(core::ErrnoError("kill", "", errno));
}

core::Result<std::string> execRunner::run(const core::Context& ctx, const std::string& command,
                                          const std::string& dir,
                                          const std::vector<std::string>& args,
                                          size_t stdout_limit) {
  if (auto e = ctx.Err()) return core::Fail(*e);
  resolvedProgram prog = TRY(resolveProgram(command, args));

  // A task directory stored in the context takes priority over dir, so a run in a subdirectory
  // still guards the whole task directory.
  const std::string* guarded = ctx.Value(taskDirectoryKey);
  taskDirectory guard = TRY(openTaskDirectory(guarded ? *guarded : dir));
  // Checking before the start makes a directory that is already crowded refuse the run.
  TRY(guard.check(ctx));

  // run_ctx is cancelled by the caller's context, by an overflow of either stream, or by the
  // watcher; its OnDone callback kills the group.
  auto [run_ctx, cancel] = core::WithCancel(ctx);
  core::ProcessOptions opts;
  opts.argv.reserve(prog.args.size() + 1);
  opts.argv.push_back(prog.program);
  opts.argv.insert(opts.argv.end(), prog.args.begin(), prog.args.end());
  // The environment is replaced, not extended: only these four entries reach the child.
  opts.env = std::vector<std::string>{"LC_ALL=C", "TMPDIR=" + dir, "TMP=" + dir, "TEMP=" + dir};
  opts.cwd = dir;
  opts.new_process_group = true;
  opts.stdin_mode = core::Stdio::kNull;
  opts.stdout_mode = core::Stdio::kPipe;
  opts.stderr_mode = core::Stdio::kPipe;

  boundedOutput out(stdout_limit, true, cancel);
  boundedOutput err(kStderrLimit, false, cancel);

  auto started = core::Process::Start(opts);
  // After a failed start, the caller's cancellation and then the guard take precedence over
  // classifying the start error.
  if (!started) {
    if (auto e = ctx.Err()) return core::Fail(*e);
    TRY(guard.check(ctx));
    if (programUnusable(started.error())) return core::Fail(NewError(kCodeRuntimeUnavailable));
    return core::Fail(NewError(kCodeIO));
  }
  core::Process p = std::move(*started);
  const pid_t pid = p.pid();

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    (void)stopProcess(pid);
    return core::Fail(NewError(kCodeIO));
  }
  // Cancellation (the caller's, an overflowing stream, the watcher) kills the group at once.
  auto reg = run_ctx.OnDone([pid, fd = wake[1]] {
    (void)stopProcess(pid);
    char c = 1;
    ssize_t w = ::write(fd, &c, 1);
    (void)w;
  });

  // watch_ctx derives from run_ctx, so the watcher stops when the run is cancelled, and stop_watch
  // stops it after a normal end; cancel lets a guard failure kill the child.
  auto [watch_ctx, stop_watch] = core::WithCancel(run_ctx);
  core::Status watched;
  // The watcher writes watched from its own thread; run reads it only after the join.
  std::thread watcher([&guard, &watched, watch_ctx = watch_ctx, cancel = cancel] {
    watched = guard.watch(watch_ctx, cancel);
  });

  bool exited = false;
  bool pipe_wait_ran_out = false;
  std::optional<core::Clock::time_point> pipes_until;
  // A grandchild that still holds a pipe keeps this loop going after the exit, until pipes_until.
  while (p.stdout_fd() >= 0 || p.stderr_fd() >= 0 || !exited) {
    if (pipes_until && core::Now() >= *pipes_until) {
      pipe_wait_ran_out = true;
      break;
    }
    // At most three descriptors are polled: stdout, stderr and the exit descriptor.
    pollfd fds[4];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_exit = -1;
    if (p.stdout_fd() >= 0) {
      i_out = static_cast<int>(n);
      fds[n++] = {p.stdout_fd(), POLLIN, 0};
    }
    if (p.stderr_fd() >= 0) {
      i_err = static_cast<int>(n);
      fds[n++] = {p.stderr_fd(), POLLIN, 0};
    }
    if (!exited && p.exit_fd() >= 0) {
      i_exit = static_cast<int>(n);
      fds[n++] = {p.exit_fd(), POLLIN, 0};
    }
    int timeout_ms = -1;
    if (pipes_until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*pipes_until - core::Now());
      // One millisecond is added so the truncating cast cannot wake poll just before the deadline;
      // for example, 1.5 ms left casts to 1 and becomes 2.
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()) + 1);
    }
    // Without an exit descriptor the loop wakes every 20 ms to ask exitedUnreaped, overriding a
    // longer pipe deadline.
    if (!exited && p.exit_fd() < 0) timeout_ms = 20;  // no pidfd: look at the child now and then
    int r = ::poll(fds, n, timeout_ms);
    // A poll failure other than EINTR ends the loop; the group is still killed and reaped below.
    if (r < 0 && errno != EINTR) break;
    if (!exited &&
        ((i_exit >= 0 && fds[i_exit].revents != 0) || (p.exit_fd() < 0 && exitedUnreaped(pid)))) {
      // From the exit on, the pipes get kPipeWait to reach end of file.
      exited = true;
      pipes_until = core::Now() + kPipeWait;
    }
    // After a timeout or EINTR no revents are looked at.
    if (r <= 0) continue;
    if (i_out >= 0 && fds[i_out].revents != 0) drain(p, true, out);
    if (i_err >= 0 && fds[i_err].revents != 0) drain(p, false, err);
  }
  p.CloseStdout();
  p.CloseStderr();
  // What stayed in the group dies with it; the pid is reaped only after that.
  (void)stopProcess(pid);
  // The callback is released before Wait reaps the pid, so a late cancellation cannot signal a
  // group id that might already be reused.
  reg.Release();
  core::ExitStatus status = p.Wait();
  ::close(wake[0]);
  ::close(wake[1]);
  stop_watch();
  watcher.join();

  // The caller's context error comes first, then the watcher's failure, then a final guard check
  // that catches what a quickly exiting child left behind.
  if (auto e = ctx.Err()) return core::Fail(*e);
  if (!watched) return core::Fail(watched.error());
  TRY(guard.check(ctx));
  // An overflow fails the run even when the child then exited cleanly.
  if (out.exceeded || err.exceeded) return core::Fail(NewError(kCodeResourceLimit));
  // Success needs no signal, a zero exit code and pipes that closed within kPipeWait.
  if (status.signal == 0 && status.code == 0 && !pipe_wait_ran_out) return std::move(out.buf);
  if (status.signal != 0 && resourceExit(status.signal)) {
    return core::Fail(NewError(kCodeResourceLimit));
  }
  // Any other signal reports exit code -1.
  if (status.signal != 0) return core::Fail(NewError(kCodeCommandFailed, -1));
  if (status.code != 0) return core::Fail(NewError(kCodeCommandFailed, status.code));
  // Reached only for a clean exit whose pipes stayed open past kPipeWait, reported as
  // commandFailed with 0.
  return core::Fail(NewError(kCodeCommandFailed, 0));
}

}  // namespace navoq::documentparse::detail
