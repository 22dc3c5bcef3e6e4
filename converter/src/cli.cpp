#include "converter/src/cli.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <new>

#include "converter/src/failure.h"
#include "converter/src/pipeline.h"
#include "internal/core/text.h"

#if defined(__SANITIZE_ADDRESS__)
#define NAVOQ_CONVERTER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NAVOQ_CONVERTER_ASAN 1
#endif
#endif

namespace navoq::converter {
namespace {

// A result line holds at most 2 MiB of Markdown, escaped at most six bytes per byte.
constexpr size_t kMaxChildOutput = 16u << 20;

[[noreturn]] void SilentFault(int) { ::_exit(101); }

}  // namespace

void InstallSilentFaultHandlers() {
  std::set_terminate([] { ::_exit(101); });
  struct sigaction sa {};
  sa.sa_handler = SilentFault;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
    sigaction(sig, &sa, nullptr);
  }
  // A closed reader is reported as "output unavailable", not by a signal.
  signal(SIGPIPE, SIG_IGN);
}

namespace {

// Keeps descriptors 0-2 taken, so that no pipe or file of ours lands on them. A closed standard
// output is replaced by a read-only descriptor: writing the result then fails as it should.
void OccupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int flags = fd == 2 ? O_WRONLY : O_RDONLY;
    int n = ::open("/dev/null", flags | O_CLOEXEC);
    if (n >= 0 && n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ValidFormat(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string FailureLine(FailureKind kind) { return ResultLine(std::unexpected(Fail(kind))); }
std::string MalformedLine() { return FailureLine(FailureKind::kMalformed); }

std::string RunCaught(const std::function<std::string()>& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    // The address-space limit, or a size no real document needs.
    return FailureLine(FailureKind::kResourceLimit);
  } catch (...) {
    return MalformedLine();
  }
}

void LimitChild(const GuardLimits& limits) {
  rlimit core{0, 0};
  setrlimit(RLIMIT_CORE, &core);
  rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 5};
  setrlimit(RLIMIT_CPU, &cpu);
#ifndef NAVOQ_CONVERTER_ASAN
  // The sanitizer's shadow memory needs far more address space than any limit we would set.
  rlimit as{limits.address_space, limits.address_space};
  setrlimit(RLIMIT_AS, &as);
#else
  (void)limits.address_space;
#endif
}

}  // namespace

std::optional<Command> ParseCommandLine(const std::vector<std::string>& args) {
  Command cmd;
  if (args.size() == 1 && args[0] == "--version") {
    cmd.version = true;
    return cmd;
  }
  if (args.size() != 4) return std::nullopt;
  bool have_input = false, have_format = false;
  for (size_t i = 0; i < 4; i += 2) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "--input" && !have_input) {
      if (value.empty() || value[0] != '/') return std::nullopt;
      cmd.input = value;
      have_input = true;
    } else if (flag == "--format" && !have_format) {
      if (!ValidFormat(value)) return std::nullopt;
      cmd.format = core::ToLowerASCII(value);
      have_format = true;
    } else {
      return std::nullopt;
    }
  }
  return cmd;
}

std::string RunGuarded(const std::function<std::string()>& work, const GuardLimits& limits) {
  int fds[2];
  // Without a pipe or a child the conversion still runs, only without the guard.
  if (::pipe2(fds, O_CLOEXEC) != 0) return RunCaught(work);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return RunCaught(work);
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Whatever an engine or a library might print about a fault goes nowhere.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, 2);
      ::close(null_fd);
    }
    LimitChild(limits);
    // One short-lived conversion: keep freed memory for reuse instead of returning it to the
    // system, so that each part's buffers do not fault in fresh pages again.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::string line = RunCaught(work);
    ::_exit(WriteAll(fds[1], line) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string line;
  bool overflow = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    if (line.size() + static_cast<size_t>(n) > kMaxChildOutput) {
      overflow = true;
      ::kill(pid, SIGKILL);
      break;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // The CPU limit sends SIGXCPU at the soft limit and SIGKILL at the hard one.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (!overflow && WIFSIGNALED(status) &&
      (WTERMSIG(status) == SIGXCPU ||
       (WTERMSIG(status) == SIGKILL && cpu >= static_cast<double>(limits.cpu_seconds)))) {
    return FailureLine(FailureKind::kResourceLimit);
  }
  bool clean = !overflow && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!clean || line.empty() || line.find('\n') != line.size() - 1) return MalformedLine();
  return line;
}

std::string GuardedConvert(const std::string& path, const std::string& format) {
  return RunGuarded([&] { return ResultLine(ConvertFile(path, format)); });
}

int Main(int argc, char** argv) {
  InstallSilentFaultHandlers();
  OccupyStandardDescriptors();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto cmd = ParseCommandLine(args);
  if (!cmd) {
    WriteAll(2, "invalid arguments\n");
    return 2;
  }
  std::string out =
      cmd->version ? std::string(kVersionLine) : GuardedConvert(cmd->input, cmd->format);
  if (!WriteAll(1, out)) {
    WriteAll(2, "output unavailable\n");
    return 2;
  }
  return 0;
}

}  // namespace navoq::converter
