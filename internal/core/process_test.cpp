/*
 * Tests running real shell commands through Run and Process::Start and checking captured output,
 * exit status, error kinds and that killed children and grandchildren are gone. Helpers poll /proc
 * and pid files, since a death or a written pid shows only after some delay.
 */
#include "internal/core/process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace navoq::core {
namespace {

using namespace std::chrono_literals;

// True when the process is gone or only a zombie is left of it.
bool isDead(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself hold ')', so the last one is searched; the state
  // letter is two bytes after it, and an unreadable file counts as dead.
  auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

bool waitDead(pid_t pid) {
  // At most 1000 polls of 10 ms, so a process has about ten seconds to die before this gives up.
  for (int i = 0; i < 1000; ++i) {
    if (isDead(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string tempPath(const char* name) {
  return (std::string(::testing::TempDir()) + "/" + name + std::to_string(::getpid()));
}

pid_t readPid(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream f(path);
    pid_t p = 0;
    // The file may exist before the shell has written the number, so a failed or empty read
    // retries.
    if (f >> p && p > 0) return p;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(Process, CapturesOutputStdinAndExitStatus) {
  RunOptions o;
  // cat copies stdin_data to stdout, then the shell writes to stderr and exits with 3, so all
  // three channels are checked in one run.
  o.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
  o.stdin_mode = Stdio::kPipe;
  o.stdin_data = "hello\n";
  auto r = core::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stdout_data, "hello\n");
  EXPECT_EQ(r->stderr_data, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.Text(), "exit status 3");
}

TEST(Process, ReplacedEnvironmentAndWorkingDirectory) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", "echo \"$FOO:$HOME:$(pwd)\""};
  o.env = std::vector<std::string>{"FOO=bar"};
  o.cwd = "/";
  auto r = core::Run(Context::Background(), o);
  ASSERT_TRUE(r);
  // An empty HOME shows that env replaced the environment rather than adding to it, and pwd shows
  // that cwd was applied.
  EXPECT_EQ(r->stdout_data, "bar::/\n");
}

TEST(Process, OutputIsBounded) {
  RunOptions o;
  o.argv = {"sh", "-c", "head -c 100000 /dev/zero"};
  o.max_output = 1000;
  auto r = core::Run(Context::Background(), o);
  ASSERT_TRUE(r);
  // Only max_output of the 100000 bytes are kept, yet the child still succeeds because the rest is
  // read and dropped.
  EXPECT_EQ(r->stdout_data.size(), 1000u);
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_TRUE(r->status.Success());
}

TEST(Process, StartFailures) {
  RunOptions o;
  o.argv = {"/nonexistent/program"};
  auto r = core::Run(Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrProcessStart));
  o.argv = {"no-such-program-anywhere"};
  r = core::Run(Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrProcessStart));
  o.argv = {"true"};
  o.cwd = "/nonexistent-dir";
  r = core::Run(Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrProcessStart));
}

// The child starts a grandchild and both would run for a long time; ending the run must kill
// the whole group and leave nothing behind.
void expectGroupKilled(bool by_timeout) {
  std::string pidfile = tempPath(by_timeout ? "gc-timeout-" : "gc-cancel-");
  ::unlink(pidfile.c_str());
  RunOptions o;
  // The background sleep is a grandchild in the child's new group; its pid goes to the file so
  // that its death can be checked after Run.
  o.argv = {"sh", "-c", "sleep 1000 & echo $! > " + pidfile + "; wait"};
  o.new_process_group = true;
  auto [ctx, cancel] = WithCancel(Context::Background());
  if (by_timeout) o.timeout = 2s;  // long enough for the shell to write the pid file first
  std::jthread canceller;
  if (!by_timeout) {
    // Cancels only once the pid file holds a pid, so the grandchild surely exists when Run is
    // ended.
    canceller = std::jthread([&, c = cancel] {
      readPid(pidfile);
      c();
    });
  }
  auto r = core::Run(ctx, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), by_timeout ? kErrProcessTimeout : kErrCanceled)) << r.error().Text();
  pid_t grandchild = readPid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(waitDead(grandchild)) << "grandchild " << grandchild << " survived";
  ::unlink(pidfile.c_str());
}

TEST(Process, TimeoutKillsTheGroup) { expectGroupKilled(true); }
TEST(Process, CancelKillsTheGroup) { expectGroupKilled(false); }

TEST(Process, ContextDeadlineBeforeStart) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  RunOptions o;
  o.argv = {"true"};
  auto r = core::Run(ctx, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
}

TEST(Process, DestroyingARunningProcessKillsIt) {
  pid_t pid;
  {
    ProcessOptions o;
    o.argv = {"sleep", "1000"};
    auto p = Process::Start(o);
    ASSERT_TRUE(p);
    pid = p->pid();
    EXPECT_FALSE(p->TryWait());
  }
  // Checked once without polling, because the destructor kills and reaps the child before it
  // returns.
  EXPECT_TRUE(isDead(pid));
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  int fds[2];
  // Both ends stay open during Run; a leak would add entries to the child's descriptor listing.
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  RunOptions o;
  o.argv = {"sh", "-c", "ls /proc/self/fd | wc -l"};
  auto r = core::Run(Context::Background(), o);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the directory handle of ls itself.
  EXPECT_LE(std::stoi(r->stdout_data), 4);
}

TEST(Process, ChildExitWithLingeringGrandchildDoesNotHang) {
  // The grandchild keeps stdout open; Run returns once the child has exited.
  RunOptions o;
  // The background sleep keeps stdout open for 30 seconds, so Run must end on the child's exit
  // rather than on end of output; the 20-second bound tells the two apart.
  o.argv = {"sh", "-c", "(sleep 30 &) ; echo done"};
  o.new_process_group = true;
  auto start = Clock::now();
  auto r = core::Run(Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "done\n");
  EXPECT_LT(Clock::now() - start, 20s);
}

}  // namespace
}  // namespace navoq::core
