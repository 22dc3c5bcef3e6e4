/*
 * Tests the tear-down stack and the shutdown context of the server shell. The TeardownList tests
 * check the reverse order, that Run empties the list, and that steps pushed after Run or during it
 * still run. The shutdown tests block SIGINT and SIGTERM first, in SetUp. They then either send a
 * signal to their own process or swap standard input for a pipe (StdinPipe). Each waits on the
 * context for a bounded time and calls the returned stop function at its end, so the watch threads
 * are joined before the next test.
 */
#include "cmd/server/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace navoq::server {
namespace {

using namespace std::chrono_literals;

// Three pushes, a Run, then one more push: third, second, first come from Run, and late comes from
// the destructor, which shows the list stays usable after Run.
TEST(TeardownList, RunsStepsOnceInReverseOrder) {
  std::vector<std::string> ran;
  {
    TeardownList list;
    list.Push("first", [&] { ran.push_back("first"); });
    list.Push("second", [&] { ran.push_back("second"); });
    list.Push("third", [&] { ran.push_back("third"); });
    EXPECT_EQ(list.Names(), (std::vector<std::string>{"first", "second", "third"}));
    list.Run();
    EXPECT_TRUE(list.Names().empty());
    list.Push("late", [&] { ran.push_back("late"); });
  }  // the destructor runs what was pushed after Run
  EXPECT_EQ(ran, (std::vector<std::string>{"third", "second", "first", "late"}));
}

// The expected order requires Run to keep taking steps until the list is empty, not only those
// that were present when it began.
TEST(TeardownList, StepPushedWhileRunningStillRuns) {
  std::vector<std::string> ran;
  TeardownList list;
  list.Push("outer", [&] {
    ran.push_back("outer");
    list.Push("inner", [&] { ran.push_back("inner"); });
  });
  list.Run();
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
}

// Replaces standard input by a pipe for one test; the write end is ours to close.
class StdinPipe {
 public:
  // Saves the real standard input with dup, puts the pipe's read end on descriptor 0 and closes
  // the extra copy, so only the write end stays with the test.
  StdinPipe() {
    saved_ = ::dup(STDIN_FILENO);
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    write_end_ = fds[1];
  }
  // Closes the write end if the test has not, then puts the saved descriptor back on 0.
  ~StdinPipe() {
    CloseWriteEnd();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // The -1 marker makes a second call do nothing, so the destructor never closes a descriptor
  // number that may have been reused since.
  void CloseWriteEnd() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }
  // ASSERT_EQ inside a void helper returns from the helper only, not from the test.
  void Write(std::string_view s) {
    ASSERT_EQ(::write(write_end_, s.data(), s.size()), ssize_t(s.size()));
  }

 private:
  int saved_ = -1;
  int write_end_ = -1;
};

// kill on the test's own pid is used below; without the mask from SetUp, SIGTERM would end the
// test process instead of reaching the watch.
class ShutdownContextTest : public ::testing::Test {
 protected:
  // The test process starts no threads of its own before this, as the server's main.
  void SetUp() override { BlockShutdownSignals(); }
  config::Config cfg_;
};

// Each signal is sent while blocked and before any watch exists, so it stays pending; the context
// must still end once the watch starts. Each signal gets its own context and stop.
TEST_F(ShutdownContextTest, SignalSentBeforeTheWatchStartsIsStillTaken) {
  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    auto [ctx, stop] = shutdownContext(cfg_);
    EXPECT_TRUE(ctx.WaitFor(10s)) << "signal " << sig;
    stop();
  }
}

TEST_F(ShutdownContextTest, SignalAfterStartEndsTheContext) {
  auto [ctx, stop] = shutdownContext(cfg_);
  EXPECT_FALSE(ctx.Done());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(ctx.WaitFor(10s));
  stop();
  stop();  // a second call is harmless
}

// With no signal at all, stop alone must leave the context done once it returns.
TEST_F(ShutdownContextTest, StopCancelsAndJoinsWithoutASignal) {
  auto [ctx, stop] = shutdownContext(cfg_);
  EXPECT_FALSE(ctx.Done());
  stop();
  EXPECT_TRUE(ctx.Done());
}

// Input that arrives is read and ignored; only closing the write end, the end of input, may end
// the context.
TEST_F(ShutdownContextTest, EndOfStandardInputEndsTheContextWhenConfigured) {
  StdinPipe in;
  cfg_.ShutdownOnStdinEOF = true;
  auto [ctx, stop] = shutdownContext(cfg_);
  in.Write("ignored input\n");
  EXPECT_FALSE(ctx.Done());
  in.CloseWriteEnd();
  EXPECT_TRUE(ctx.WaitFor(10s));
  stop();
}

// The read on descriptor 0 never ends by itself here, yet stop must return and cancel the context.
TEST_F(ShutdownContextTest, StopEndsTheStdinReaderWhileInputStaysOpen) {
  StdinPipe in;
  cfg_.ShutdownOnStdinEOF = true;
  auto [ctx, stop] = shutdownContext(cfg_);
  EXPECT_FALSE(ctx.Done());
  stop();  // returns although no end of input came
  EXPECT_TRUE(ctx.Done());
}

TEST_F(ShutdownContextTest, SignalStillEndsTheContextWithTheStdinWatch) {
  StdinPipe in;
  cfg_.ShutdownOnStdinEOF = true;
  auto [ctx, stop] = shutdownContext(cfg_);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(ctx.WaitFor(10s));
  stop();
}

// With ShutdownOnStdinEOF left unset, end of input is ignored; the 200 ms wait only bounds how
// long the test checks that the context stays live.
TEST_F(ShutdownContextTest, EndOfStandardInputChangesNothingWhenNotConfigured) {
  StdinPipe in;
  auto [ctx, stop] = shutdownContext(cfg_);
  in.CloseWriteEnd();
  EXPECT_FALSE(ctx.WaitFor(200ms));
  stop();
}

}  // namespace
}  // namespace navoq::server
