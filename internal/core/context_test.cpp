#include "internal/core/context.h"
#include "internal/core/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace navoq::core {
namespace {

using namespace std::chrono_literals;

// Waits (real time, bounded) until `pred` holds: callbacks run on callback threads, after the
// context has ended.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 30000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  bool called = false;
  auto reg = bg.OnDone([&] { called = true; });
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(called);
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  auto [grandchild, gc_cancel] = WithTimeout(child, 1h);
  std::atomic<int> calls{0};
  auto r1 = grandchild.OnDone([&] { ++calls; });
  auto r2 = child.OnDone([&] { ++calls; });
  cancel();
  // The contexts below have ended by the time cancel returns; their callbacks follow.
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(Is(*grandchild.Err(), kErrCanceled));
  EXPECT_TRUE(Is(*child.Err(), kErrCanceled));
  EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
  cancel();  // a second cancel changes nothing
  r1.Release();
  r2.Release();
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ChildCancelDoesNotReachParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Err());
  EXPECT_FALSE(parent.Err());
  cancel();
}

TEST(Context, DeadlineExceededReachesChildren) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<bool> fired{false};
  auto reg = child.OnDone([&] { fired = true; });
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(*child.Err(), kErrDeadlineExceeded));
  EXPECT_TRUE(Is(*parent.Err(), kErrDeadlineExceeded));
  // Done is visible before the callbacks run (they run on a callback thread after it), so the
  // callback is awaited rather than expected at once.
  EXPECT_TRUE(eventually([&] { return fired.load(); }));
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  auto [early, c1] = WithTimeout(parent, 1s);
  auto [late, c2] = WithTimeout(parent, 2h);
  EXPECT_LT(*early.Deadline(), *parent.Deadline());
  EXPECT_EQ(*late.Deadline(), *parent.Deadline());
  EXPECT_LE(late.Bound(10h), 1h);
  EXPECT_EQ(late.Bound(1ms), 1ms);
}

TEST(Context, PassedDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Remaining(), Clock::duration::zero());
}

TEST(Context, OnDoneAfterEndRunsImmediately) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  bool called = false;
  auto reg = ctx.OnDone([&] { called = true; });
  EXPECT_TRUE(called);
  auto [child, cc] = WithCancel(ctx);
  EXPECT_TRUE(child.Err());
}

TEST(Context, ReleasedRegistrationIsNotCalled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool called = false;
  {
    auto reg = ctx.OnDone([&] { called = true; });
  }
  cancel();
  EXPECT_FALSE(called);
}

TEST(Context, ReleaseWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = std::make_unique<DoneRegistration>(ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::jthread t([&, c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
}

// A callback never runs on the thread that ended the context (a timer or an HTTP I/O thread,
// which others depend on), and one that blocks does not hold up another context's deadline or
// callbacks.
TEST(Context, BlockingCallbackDelaysNoOtherContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto [slow, cancel_slow] = WithTimeout(Context::Background(), 1ms);
  std::atomic<bool> slow_started{false};
  auto slow_reg = slow.OnDone([&] {
    slow_started = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(eventually([&] { return slow_started.load(); }));

  // With the first callback still blocked, a later deadline fires and its callback runs.
  auto [fast, cancel_fast] = WithTimeout(Context::Background(), 5ms);
  std::atomic<bool> fast_ran{false};
  auto fast_reg = fast.OnDone([&] { fast_ran = true; });
  EXPECT_TRUE(fast.WaitFor(30s));
  EXPECT_TRUE(eventually([&] { return fast_ran.load(); }));

  // Cancelling by hand does not run the callback on the cancelling thread either.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> same_thread{true};
  std::atomic<bool> ran{false};
  auto reg = ctx.OnDone([&, caller = std::this_thread::get_id()] {
    same_thread = std::this_thread::get_id() == caller;
    ran = true;
  });
  cancel();
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_FALSE(same_thread.load());

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  slow_reg.Release();
}

// Releasing a registration whose callback has been handed out but not started drops it; one
// released from inside its own callback does not wait for itself.
TEST(Context, ReleaseFromInsideTheCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> done{false};
  DoneRegistration reg;
  std::mutex mu;
  {
    std::lock_guard lock(mu);
    reg = ctx.OnDone([&] {
      std::lock_guard lock(mu);
      reg.Release();
      done = true;
    });
  }
  cancel();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(ManualClock, DeadlinesSleepsAndWallTimeFollowIt) {
  ManualClock clock;
  Time wall = Time::Now();
  auto start = Now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 600s);
  EXPECT_EQ(*ctx.Remaining(), 600s);

  std::atomic<bool> slept{false};
  size_t before = ManualClock::PendingTimers();  // ctx's deadline among them
  std::jthread sleeper([&] {
    EXPECT_TRUE(Sleep(Context::Background(), 300s));
    slept = true;
  });
  ASSERT_TRUE(ManualClock::AwaitTimers(before + 1));  // the sleep has armed its timer
  clock.Advance(299s);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(slept.load());
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(slept.load());
  EXPECT_FALSE(ctx.Done());
  clock.Advance(300s);
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(Now() - start, 600s);
  EXPECT_EQ(Time::Now().unix_micros - wall.unix_micros, 600'000'000);
}

TEST(Context, WithoutCancelKeepsValuesDropsCancellation) {
  static const ContextKey<std::string> kKey{"test.key"};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  Context with = WithValue(ctx, kKey, std::string("v"));
  Context detached = WithoutCancel(with);
  cancel();
  EXPECT_TRUE(with.Err());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  ASSERT_NE(detached.Value(kKey), nullptr);
  EXPECT_EQ(*detached.Value(kKey), "v");
}

TEST(Context, ValuesShadowAndTypeSafety) {
  static const ContextKey<int> kA{"a"};
  static const ContextKey<int> kB{"b"};
  Context c1 = WithValue(Context::Background(), kA, 1);
  Context c2 = WithValue(c1, kA, 2);
  auto [c3, cancel] = WithCancel(c2);
  EXPECT_EQ(*c1.Value(kA), 1);
  EXPECT_EQ(*c3.Value(kA), 2);
  EXPECT_EQ(c3.Value(kB), nullptr);
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  Status s = Sleep(ctx, 1h);
  EXPECT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrCanceled));
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(Sleep(Context::Background(), 1ms));
}

TEST(Context, ManyConcurrentCancellations) {
  auto [root, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, r = root] {
      for (int j = 0; j < 200; ++j) {
        auto [c, cc] = WithTimeout(r, std::chrono::milliseconds(j % 3));
        auto reg = c.OnDone([&] { ++calls; });
        if (j % 2) cc();
        c.WaitFor(2ms);
      }
    });
  }
  threads.clear();
  cancel();
  EXPECT_GT(calls.load(), 0);
}

}  // namespace
}  // namespace navoq::core

namespace navoq::core {
namespace {

TEST(Context, CancelReachesChildrenAfterParentCopiesAreGone) {
  CancelFunc cancel;
  Context child;
  {
    auto [parent, c] = WithCancel(Context::Background());
    cancel = c;
    child = WithCancel(parent).first;
  }
  cancel();
  EXPECT_TRUE(child.Err());
}

}  // namespace
}  // namespace navoq::core
