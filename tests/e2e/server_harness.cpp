/*
 * Starts the server binary as a child process in a fresh temporary directory and collects what it
 * writes to stderr. A background thread drains stderr into a buffer guarded by a mutex and
 * condition variable. WaitForStderr, Stderr, StderrMessages and WaitExit all read that buffer, and
 * stderr_done_ tells them no more output will arrive. A wake pipe lets the destructor stop that
 * thread, which it does only after the child has been killed and reaped; the temporary directory
 * is removed last. FreeLoopbackPort and WaitSignalsBlocked give tests a port to hand the server
 * and a way to know it is ready for SIGINT and SIGTERM.
 */
#include "tests/e2e/server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/core/regex.h"
#include "internal/core/text.h"

extern char** environ;

namespace navoq::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The path comes from the NAVOQ_SERVER_BINARY macro, which must be defined when compiling.
std::string ServerBinary() { return NAVOQ_SERVER_BINARY; }

namespace {

// Binds 127.0.0.1:`port` (0: the kernel picks) for a moment; the port bound, or 0.
int bindLoopback(int port) {
  // CLOEXEC keeps the probe socket out of any child started meanwhile. A return of 0 means failure
  // everywhere in this helper.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(addr);
  int bound = 0;
  // getsockname is what reveals the port when 0 was asked for. Closing right after means nothing
  // holds the port for the server.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace

int FreeLoopbackPort() {
  // Below the kernel's ephemeral range (32768 and up here): a port there is never handed out as
  // the source port of some other program's connection between this check and the server's bind,
  // which a port the kernel picked can be.
  thread_local std::mt19937 rng(std::random_device{}());
  // 32767 is the last port below the ephemeral range named above.
  std::uniform_int_distribution<int> pick(20000, 32767);
  // Makes up to 64 random tries. If all fail, it falls back to a kernel-picked port, and returns 0
  // if even that bind fails.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (int port = bindLoopback(pick(rng))) return port;
  }
  return bindLoopback(0);
}

namespace {

// mkdtemp replaces the XXXXXX in place, which is why it is given the string's writable buffer. An
// empty TMPDIR counts as unset.
core::Result<std::string> makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/navoq-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return core::Fail(core::ErrnoError("mkdtemp", pattern, errno));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(pattern, ec);
  // Symlinks in the base are resolved. If that fails, the unresolved path is still usable.
  return ec ? pattern : canonical.string();
}

// Retries after a signal with the full timeout again, not the time left. Returns 0 on timeout.
int pollOne(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at 0 because a negative poll timeout would wait forever.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The SigBlk mask of /proc/<pid>/status (the main thread's blocked signals), if readable.
std::optional<uint64_t> blockedSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      // Skips the seven characters of "SigBlk:"; strtoull skips the whitespace before the hex
      // mask.
      return std::strtoull(line.c_str() + 7, nullptr, 16);
    }
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const ServerOptions& opts) {
  std::unique_ptr<ServerProcess> s(new ServerProcess());
  s->dir_ = TRY(makeTempDir());
  if (opts.config_text) {
    fs::path cfg = fs::path(s->dir_) / opts.config_path;
    fs::create_directories(cfg.parent_path());
    // config_path may name subdirectories under the temporary directory; they are created first.
    std::ofstream(cfg, std::ios::binary) << *opts.config_text;
  }
  fs::path workdir = opts.workdir.empty() ? fs::path(s->dir_) : fs::path(s->dir_) / opts.workdir;
  fs::create_directories(workdir);

  core::ProcessOptions po;
  po.argv = {ServerBinary()};
  // The environment is replaced only when extras are given, as a copy of this process's
  // environment with the extras appended.
  if (!opts.extra_env.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), opts.extra_env.begin(), opts.extra_env.end());
    po.env = std::move(env);
  }
  po.cwd = workdir.string();
  // Stdin is piped so that WriteStdin can feed it, stdout is discarded, and stderr is piped to the
  // reader thread.
  po.stdin_mode = core::Stdio::kPipe;
  po.stdout_mode = core::Stdio::kNull;
  po.stderr_mode = core::Stdio::kPipe;
  s->proc_ = TRY(core::Process::Start(po));

  int fds[2];
  // If this fails, returning destroys s, whose destructor kills the started child and removes the
  // directory.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return core::Fail(core::ErrnoError("pipe", "", errno));
  }
  s->wake_read_ = fds[0];
  s->wake_write_ = fds[1];
  // The raw pointer stays valid because the destructor joins this thread before the object goes
  // away.
  s->reader_ = std::thread([p = s.get()] { p->readStderr(); });
  return s;
}

// The order matters. The child is killed and reaped first, then the wake byte stops the reader,
// and only after the join are the pipe ends closed, so the reader never polls a closed descriptor.
ServerProcess::~ServerProcess() {
  if (proc_.pid() > 0 && !proc_.exited()) {
    proc_.Kill();
    proc_.Wait();
  }
  if (reader_.joinable()) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_, &b, 1);
    reader_.join();
  }
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void ServerProcess::readStderr() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{proc_.stderr_fd(), POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Any event on the wake pipe ends the loop, even if stderr still holds data.
    if (n < 0 || fds[1].revents != 0) break;
    ssize_t got = ::read(proc_.stderr_fd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is end of file, when the child has closed stderr or exited.
    if (got <= 0) break;
    std::lock_guard lock(mu_);
    stderr_.append(buf, static_cast<size_t>(got));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Setting this under the lock and notifying lets waiters stop waiting for output that cannot
  // come.
  stderr_done_ = true;
  cv_.notify_all();
}

std::optional<std::string> ServerProcess::WaitForStderr(std::string_view needle,
                                                        std::chrono::milliseconds timeout) {
  // Only complete lines count.
  auto find = [&]() -> std::optional<std::string> {
    size_t start = 0;
    for (size_t nl; (nl = stderr_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(stderr_.data() + start, nl - start);
      if (line.find(needle) != std::string_view::npos) return std::string(line);
    }
    return std::nullopt;
  };
  std::unique_lock lock(mu_);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto line = find()) return line;
    // Spurious wakeups just loop and rescan. On the deadline, or after end of file, one last scan
    // decides the result.
    if (stderr_done_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return find();
  }
}

std::string ServerProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::vector<std::string> ServerProcess::StderrMessages() const {
  // Strips a leading "YYYY/MM/DD HH:MM:SS " timestamp; lines without it are kept whole.
  static const core::Regex& kPrefix =
      core::StaticRegex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  std::string all = Stderr();
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    std::string message;
    out.push_back(core::Regex::FullMatch(line, kPrefix, &message) ? message : line);
  }
  return out;
}

bool ServerProcess::WaitSignalsBlocked(std::chrono::milliseconds timeout) {
  // Signal n is bit n-1 of SigBlk. SIGINT (2) is bit 1 and SIGTERM (15) is bit 14; both must be
  // set.
  const uint64_t want = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // A child that has exited can never become ready, so waiting stops at once.
    if (proc_.exited() || proc_.TryWait()) return false;
    if (auto mask = blockedSignals(proc_.pid()); mask && (*mask & want) == want) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

core::Status ServerProcess::WriteStdin(std::string_view data) {
  if (proc_.stdin_fd() < 0) return core::Fail("standard input is closed");
  return core::WriteAll(proc_.stdin_fd(), data);
}

std::optional<core::ExitStatus> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (!proc_.exited()) {
    if (proc_.exit_fd() >= 0) {
      // If the exit descriptor is available, one poll replaces polling with TryWait every 10 ms. A
      // timeout returns nullopt without reaping the child.
      if (pollOne(proc_.exit_fd(), POLLIN, remainingMs(deadline)) <= 0) return std::nullopt;
    } else {
      while (!proc_.TryWait()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  core::ExitStatus status = proc_.Wait();
  // Its last lines may still be in the pipe.
  std::unique_lock lock(mu_);
  // Waits at most 2 s for the reader to reach end of file, and returns the status even if that
  // time runs out.
  cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stderr_done_; });
  return status;
}

bool ServerProcess::Running() { return !proc_.exited() && !proc_.TryWait(); }

}  // namespace navoq::e2e
