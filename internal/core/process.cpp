/*
 * Starts child programs with fork and execve, and runs them to completion. Process::Start resolves
 * the program on PATH and builds the requested stdio pipes plus a close-on-exec error pipe,
 * through which the child reports the errno of any failed setup step. It returns a Process that
 * owns the parent's pipe ends and a pidfd. Destroying or overwriting a Process kills and reaps a
 * child that is still running. Run drives one Process with poll: it feeds stdin, collects capped
 * output, and stops on exit, deadline or context cancellation, killing the child in the last two
 * cases.
 */
#include "internal/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace navoq::core {
namespace {

// Closes a descriptor once and marks it -1, so closing it again, including through closeAll, does
// nothing.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A status that is neither exited nor signalled is returned as a default-constructed ExitStatus.
ExitStatus fromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// The pointers alias the strings in v, so v must outlive the result; the trailing null ends the
// list as execve expects.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (signal != 0) {
    // SIGKILL reads as "killed"; other signals use strsignal, falling back to the number if it
    // returns null.
    const char* name = signal == SIGKILL ? "killed" : ::strsignal(signal);
    return fmt::format("signal: {}", name ? name : std::to_string(signal));
  }
  return fmt::format("exit status {}", code);
}

// A name containing a slash is returned without any check; otherwise each PATH entry is tried in
// order and the first executable candidate wins.
std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  // Testing pos <= size lets a trailing colon yield one last empty entry, and an empty entry means
  // the current directory: for "/bin::" the search tries /bin, ., then . again.
  while (pos <= p.size()) {
    size_t next = p.find(':', pos);
    if (next == std::string_view::npos) next = p.size();
    std::string_view dir = next > pos ? p.substr(pos, next - pos) : std::string_view(".");
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append("/").append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = next + 1;
  }
  return std::nullopt;
}

Result<Process> Process::Start(const ProcessOptions& opts) {
  if (opts.argv.empty()) return Fail(Error(kErrProcessStart, "没有要执行的程序"));
  auto program = LookPath(opts.argv[0]);
  if (!program) {
    return Fail(
        Error(kErrProcessStart,
              fmt::format("exec: \"{}\": executable file not found in $PATH", opts.argv[0])));
  }

  // exec_err is always created and is close-on-exec, so the parent's read gets EOF when execve
  // succeeds, or an int errno when any setup step in the child fails.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, exec_err[2] = {-1, -1};
  auto closePipes = [&] {
    for (int* p : {in, out, err, exec_err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  auto makePipe = [&](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
  // Evaluation stops at the first failed pipe, and errno is saved before closePipes can overwrite
  // it.
  if ((opts.stdin_mode == Stdio::kPipe && !makePipe(in)) ||
      (opts.stdout_mode == Stdio::kPipe && !makePipe(out)) ||
      (opts.stderr_mode == Stdio::kPipe && !makePipe(err)) || !makePipe(exec_err)) {
    int e = errno;
    closePipes();
    return Fail(ErrnoError("pipe", "", e).WithId(kErrProcessStart));
  }

  // Everything the child needs is built before fork, because a forked child may only make
  // async-signal-safe calls; env_storage keeps alive the strings that envp points into.
  std::vector<std::string> env_storage = opts.env.value_or(std::vector<std::string>{});
  std::vector<char*> argv = cStrings(opts.argv);
  std::vector<char*> envp = cStrings(env_storage);
  // Without an explicit env, the child inherits the parent's environment.
  char** env = opts.env ? envp.data() : environ;
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  const char* prog = program->c_str();
  bool group = opts.new_process_group;
  bool die_with_parent = opts.die_with_parent;
  // Recorded before fork, so the child can tell whether its parent has already gone.
  pid_t parent = ::getpid();
  Stdio modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
  // These are the child's ends: the read end of the stdin pipe and the write ends of the output
  // pipes.
  int child_ends[3] = {in[0], out[1], err[1]};

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closePipes();
    return Fail(ErrnoError("fork", "", e).WithId(kErrProcessStart));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    sigset_t all;
    sigemptyset(&all);
    // The child inherits the parent's signal mask and dispositions; clearing both gives the
    // program a default signal state.
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
    }
    // setpgid is called from both sides, so the group exists whichever process runs first.
    if (group) setpgid(0, 0);
    // Asks the kernel to send SIGKILL to the child once its parent dies.
    if (die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(127);  // it died before the request was made
    }
    // kPipe and kNull dup a descriptor onto 0, 1 or 2; any other mode leaves the inherited
    // descriptor in place.
    for (int fd = 0; fd < 3; ++fd) {
      int src = -1;
      if (modes[fd] == Stdio::kPipe) {
        src = child_ends[fd];
      } else if (modes[fd] == Stdio::kNull) {
        src = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      } else {
        continue;
      }
      // On failure the errno goes to the parent through exec_err and the child exits with 127.
      if (src < 0 || ::dup2(src, fd) < 0) {
        int e = errno;
        ssize_t w = ::write(exec_err[1], &e, sizeof e);
        (void)w;
        _exit(127);
      }
    }
    // Everything else we hold is close-on-exec or closed here.
    ::close_range(3, static_cast<unsigned>(exec_err[1]) - 1, CLOSE_RANGE_CLOEXEC);
    ::close_range(static_cast<unsigned>(exec_err[1]) + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    // A failed chdir is reported like an exec failure; the parent tells the two apart afterwards.
    if (cwd != nullptr && ::chdir(cwd) != 0) {
      int e = errno;
      ssize_t w = ::write(exec_err[1], &e, sizeof e);
      (void)w;
      _exit(127);
    }
    ::execve(prog, argv.data(), env);
    // Reached only if execve failed; its errno goes to the parent.
    int e = errno;
    ssize_t w = ::write(exec_err[1], &e, sizeof e);
    (void)w;
    _exit(127);
  }

  if (group) ::setpgid(pid, pid);  // also from here, so the group exists before we might kill it
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  // The parent must close its copy of the write end, or the read below would never see EOF after a
  // successful exec.
  closeFd(exec_err[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    // Blocks until the child either execs (EOF, n == 0) or reports an errno (n == sizeof(int)).
    n = ::read(exec_err[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  closeFd(exec_err[0]);
  if (n == sizeof child_errno) {
    int st;
    ::waitpid(pid, &st, 0);
    closeFd(in[1]);
    closeFd(out[0]);
    closeFd(err[0]);
    // ENOENT can come from chdir or from execve: if cwd does not exist, the error names chdir and
    // cwd; otherwise it names fork/exec and the program.
    const bool no_dir = cwd != nullptr && child_errno == ENOENT && ::access(cwd, F_OK) != 0;
    return Fail(ErrnoError(no_dir ? "chdir" : "fork/exec", no_dir ? cwd : *program, child_errno)
                    .WithId(kErrProcessStart));
  }

  Process p;
  p.pid_ = pid;
  p.group_ = group;
  p.stdin_fd_ = in[1];
  p.stdout_fd_ = out[0];
  p.stderr_fd_ = err[0];
  // If pidfd_open fails, pidfd_ stays negative; a valid pidfd is made close-on-exec so later
  // children do not inherit it.
  p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (p.pidfd_ >= 0) ::fcntl(p.pidfd_, F_SETFD, FD_CLOEXEC);
  return p;
}

// Delegates to move assignment, which first kills and reaps any running child that *this holds.
Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !exited_) {
      Kill();
      Wait();
    }
    closeAll();
    pid_ = o.pid_;
    group_ = o.group_;
    exited_ = o.exited_;
    status_ = o.status_;
    stdin_fd_ = o.stdin_fd_;
    stdout_fd_ = o.stdout_fd_;
    stderr_fd_ = o.stderr_fd_;
    pidfd_ = o.pidfd_;
    // The source keeps no pid and no descriptors, so its destructor kills nothing and closes
    // nothing.
    o.pid_ = -1;
    o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = o.pidfd_ = -1;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !exited_) {
    Kill();
    Wait();
  }
  closeAll();
}

void Process::closeAll() {
  closeFd(stdin_fd_);
  closeFd(stdout_fd_);
  closeFd(stderr_fd_);
  closeFd(pidfd_);
}

void Process::CloseStdin() { closeFd(stdin_fd_); }
void Process::CloseStdout() { closeFd(stdout_fd_); }
void Process::CloseStderr() { closeFd(stderr_fd_); }

void Process::Kill() {
  if (pid_ <= 0) return;
  if (group_) ::kill(-pid_, SIGKILL);  // the group outlives its leader's exit
  // The leader is signalled only while not yet reaped, since a reaped pid may belong to another
  // process.
  if (!exited_) ::kill(pid_, SIGKILL);
}

// Only the leader receives sig, even in group mode.
void Process::Signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

ExitStatus Process::Wait() {
  // Once reaped, the status is cached, so Wait and TryWait may be called any number of times.
  if (pid_ <= 0 || exited_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  exited_ = true;
  // If waitpid fails for a reason other than EINTR, the child still counts as exited, with a
  // default status.
  status_ = r == pid_ ? fromWaitStatus(st) : ExitStatus{};
  return status_;
}

std::optional<ExitStatus> Process::TryWait() {
  if (pid_ <= 0 || exited_) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // Zero means still running; any other result, including an error, marks the child exited.
  if (r == 0) return std::nullopt;
  exited_ = true;
  status_ = r == pid_ ? fromWaitStatus(st) : ExitStatus{};
  return status_;
}

// Retries on EINTR and continues after short writes until all of data has gone.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", "", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<RunResult> Run(const Context& ctx, const RunOptions& opts) {
  // A context that is already done fails before anything starts.
  if (auto e = ctx.Err()) return Fail(*e);
  auto started = Process::Start(opts);
  if (!started) return Fail(started.error());
  Process p = std::move(*started);

  // Wake the poll loop when the context ends.
  int wake[2];
  // Returning here drops p, whose destructor kills and reaps the child.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(ErrnoError("pipe", "", errno).WithId(kErrProcessStart));
  }
  // When the context finishes, the callback writes a byte to wake, which makes wake[0] readable
  // and ends the poll; the pipe is non-blocking, so the callback never blocks.
  auto reg = ctx.OnDone([fd = wake[1]] {
    char c = 1;
    ssize_t w = ::write(fd, &c, 1);
    (void)w;
  });

  RunResult res;
  std::string_view to_write = opts.stdin_data;
  // Stdin is made non-blocking so a full pipe cannot stall the loop; with nothing to send, it is
  // closed at once so the child sees EOF.
  if (p.stdin_fd() >= 0) {
    ::fcntl(p.stdin_fd(), F_SETFL, O_NONBLOCK);
    if (to_write.empty()) p.CloseStdin();
  }
  auto deadline = opts.timeout ? std::optional(Clock::now() + *opts.timeout) : std::nullopt;
  std::optional<Clock::time_point> drain_until;  // after the child exits, wait briefly for EOF
  bool timed_out = false, cancelled = false;
  char buf[65536];

  // Returns false on EOF or a hard error so the caller closes that stream. Bytes past max_output
  // are still read and thrown away, so the child never blocks on a full pipe.
  auto readInto = [&](int fd, std::string& dst, bool& truncated) -> bool {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    // For example, with max_output 100, 90 bytes held and 30 read, room is 10, take is 10 and
    // truncated is set.
    size_t room = opts.max_output > dst.size() ? opts.max_output - dst.size() : 0;
    size_t take = std::min(room, static_cast<size_t>(n));
    dst.append(buf, take);
    if (take < static_cast<size_t>(n)) truncated = true;
    return true;
  };

  while (true) {
    bool open_out = p.stdout_fd() >= 0, open_err = p.stderr_fd() >= 0;
    // The loop ends once all three pipes are closed.
    if (!open_out && !open_err && p.stdin_fd() < 0) break;
    // After exit, output is drained for at most a second, since a descendant still holding a write
    // end could keep the pipe open indefinitely.
    if (drain_until && Clock::now() >= *drain_until) break;
    pollfd fds[5];
    int nfds = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_wake, idx_exit = -1;
    if (open_out) {
      idx_out = nfds;
      fds[nfds++] = {p.stdout_fd(), POLLIN, 0};
    }
    if (open_err) {
      idx_err = nfds;
      fds[nfds++] = {p.stderr_fd(), POLLIN, 0};
    }
    if (p.stdin_fd() >= 0) {
      idx_in = nfds;
      fds[nfds++] = {p.stdin_fd(), POLLOUT, 0};
    }
    idx_wake = nfds;
    fds[nfds++] = {wake[0], POLLIN, 0};
    // Once exit has been seen, the pidfd is left out of the set, since it would stay readable and
    // spin the loop.
    if (p.exit_fd() >= 0 && !drain_until) {
      idx_exit = nfds;
      fds[nfds++] = {p.exit_fd(), POLLIN, 0};
    }

    int timeout_ms = -1;
    auto limit = drain_until ? drain_until : deadline;
    if (drain_until && deadline) limit = std::min(*drain_until, *deadline);
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Clock::now());
      // The +1 rounds up so poll does not return just before the limit; with 0 ms left it still
      // waits 1 ms.
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()) + 1);
    }
    // Without a pidfd, exit is detected by TryWait on poll timeouts, so each poll waits at most 50
    // ms.
    if (p.exit_fd() < 0 && (timeout_ms < 0 || timeout_ms > 50)) timeout_ms = 50;
    int r = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
    if (r < 0 && errno != EINTR) break;
    // Cancellation is checked before the deadline, so if both happen together the run counts as
    // cancelled.
    if (fds[idx_wake].revents & POLLIN) {
      cancelled = true;
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      timed_out = true;
      break;
    }
    // No events arrived: either the poll timed out or it was interrupted.
    if (r <= 0) {
      if (p.exit_fd() < 0 && !drain_until && p.TryWait()) {
        drain_until = Clock::now() + std::chrono::seconds(1);
      }
      continue;
    }
    // Any revents, including POLLHUP, leads to a read, which returns 0 at EOF and closes that
    // stream.
    if (idx_out >= 0 && fds[idx_out].revents) {
      if (!readInto(p.stdout_fd(), res.stdout_data, res.stdout_truncated)) p.CloseStdout();
    }
    if (idx_err >= 0 && fds[idx_err].revents) {
      if (!readInto(p.stderr_fd(), res.stderr_data, res.stderr_truncated)) p.CloseStderr();
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        p.CloseStdin();
      } else {
        // Each write sends at most 64 KiB; a partial write leaves the rest for the next POLLOUT.
        ssize_t n =
            ::write(p.stdin_fd(), to_write.data(), std::min<size_t>(to_write.size(), 65536));
        if (n > 0) to_write.remove_prefix(static_cast<size_t>(n));
        // A hard error, or having sent everything, closes stdin, which tells the child its input
        // is finished.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) p.CloseStdin();
      }
    }
    if (idx_exit >= 0 && fds[idx_exit].revents) {
      // The exit is reaped here, and the loop keeps reading for up to a second to collect output
      // still in the pipes.
      p.TryWait();
      drain_until = Clock::now() + std::chrono::seconds(1);
    }
  }
  // The callback is unregistered before wake is closed, so it cannot write to a closed or reused
  // descriptor.
  reg.Release();
  ::close(wake[0]);
  ::close(wake[1]);

  if (cancelled || timed_out) {
    // Kill, reap, then kill again: in group mode, the second Kill reaches members still alive
    // after the leader is reaped.
    p.Kill();
    p.Wait();
    p.Kill();  // whatever of the group is left
    if (timed_out) {
      return Fail(Error(kErrProcessTimeout, fmt::format("{} 执行超时", opts.argv[0])));
    }
    return Fail(*ctx.Err());
  }
  // On a normal finish, Wait returns the cached status or reaps the child now.
  res.status = p.Wait();
  return res;
}

}  // namespace navoq::core
