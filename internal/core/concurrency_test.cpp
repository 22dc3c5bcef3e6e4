/*
 * Tests the queue, task group and parallel helpers of concurrency.h against ended contexts,
 * closing, failures, exceptions, limits and ordering. Two stress tests race a canceller thread
 * against waiting calls. They check only that every call returns and that the counts agree, not
 * when the cancel lands.
 */
#include "internal/core/concurrency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace navoq::core {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, EndedContextReturnsAtOnce) {
  // Capacity 1: once 2 is queued the queue is full, so the later Push with the ended context would
  // otherwise block.
  BlockingQueue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(q.Push(1, ctx));
  EXPECT_FALSE(q.Pop(ctx).has_value());
  ASSERT_TRUE(q.Push(2));
  EXPECT_FALSE(q.Push(3, ctx));  // full and ended
  // Pop checks the ended context as well as the queue, so the queued value is not handed out here.
  EXPECT_FALSE(q.Pop(ctx).has_value());
  EXPECT_EQ(q.Size(), 1u);  // a value already queued stays for the next reader
  EXPECT_EQ(q.Pop(), 2);
}

TEST(BlockingQueue, CloseDrainsThenEnds) {
  BlockingQueue<std::string> q;
  ASSERT_TRUE(q.Push("a"));
  ASSERT_TRUE(q.Push("b"));
  q.Close();
  // After Close a push fails even on an unbounded queue, while the values already queued are still
  // popped.
  EXPECT_FALSE(q.Push("c"));
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), "b");
  EXPECT_FALSE(q.Pop().has_value());
}

// A cancel that races a waiting Pop or Push: each call returns, none hangs, no value is lost or
// seen twice.
TEST(BlockingQueue, CancelRacingWaiters) {
  constexpr int kIterations = 5000;
  BlockingQueue<int> q(1);
  int pushed = 0, popped = 0;
  for (int i = 0; i < kIterations; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The jthread joins at the end of each iteration, so every canceller finishes before the next
    // context is made. The yield on every third iteration shifts when the cancel lands.
    std::jthread canceller([c = cancel, i] {
      if (i % 3 == 0) std::this_thread::yield();
      c();
    });
    // Even iterations pop and odd ones push. With capacity 1, a pop can only get a value left by
    // an earlier push, and a push waits while a value is still queued.
    if (i % 2 == 0) {
      if (q.Pop(ctx)) ++popped;
    } else {
      if (q.Push(i, ctx)) ++pushed;
    }
  }
  while (q.TryPop()) ++popped;
  EXPECT_EQ(pushed, popped);
}

TEST(BlockingQueue, ProducersAndConsumers) {
  // Capacity 4 makes producers wait for room as well as consumers wait for values.
  BlockingQueue<int> q(4);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 4; ++c) {
      consumers.emplace_back([&] {
        while (auto v = q.Pop()) {
          sum += *v;
          ++count;
        }
      });
    }
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 2000; ++i) ASSERT_TRUE(q.Push(p * 2000 + i));
      });
    }
    // Clearing joins the producers, so Close follows every push. The consumers then drain the
    // queue and Pop returns empty, ending their loops.
    producers.clear();
    q.Close();
  }
  EXPECT_EQ(count.load(), 8000);
  // Each of 0 to 7999 exactly once: 8000 × 7999 / 2 = 31996000.
  EXPECT_EQ(sum.load(), 8000L * 7999 / 2);
}

TEST(TaskGroup, FirstErrorCancelsSiblingsAndIsReturned) {
  TaskGroup group;
  std::atomic<bool> sibling_saw_cancel{false};
  group.Go([&](const Context& ctx) -> Status {
    ctx.Wait();  // ends only when the group is cancelled
    sibling_saw_cancel = true;
    // This task can only fail after the cancel, which run issues after it records the first
    // failure, so Wait returns the other task's text.
    return Fail(*ctx.Err());
  });
  group.Go([](const Context&) -> Status { return Fail("first failure"); });
  Status st = group.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "first failure");
  EXPECT_TRUE(sibling_saw_cancel.load());
}

TEST(TaskGroup, ExceptionIsRethrownByWait) {
  TaskGroup group;
  group.Go([](const Context&) -> Status { throw std::runtime_error("boom"); });
  // Blocks until the throw cancels the group; without that cancellation Wait would never return.
  group.Go([](const Context& ctx) -> Status {
    ctx.Wait();
    return Ok();
  });
  EXPECT_THROW((void)group.Wait(), std::runtime_error);
}

TEST(TaskGroup, DestructorCancelsAndJoins) {
  std::atomic<int> ended{0};
  auto [parent, cancel] = WithCancel(Context::Background());
  {
    TaskGroup group(parent);
    for (int i = 0; i < 8; ++i) {
      group.Go([&](const Context& ctx) -> Status {
        ctx.Wait();
        ++ended;
        return Ok();
      });
    }
  }
  EXPECT_EQ(ended.load(), 8);
  EXPECT_FALSE(parent.Done());  // the group's cancellation does not reach the parent
  cancel();
}

TEST(TaskGroup, LimitCapsRunningTasks) {
  TaskGroup group(Context::Background(), 3);
  std::atomic<int> running{0}, peak{0};
  for (int i = 0; i < 50; ++i) {
    group.Go([&](const Context&) -> Status {
      int now = ++running;
      int seen = peak.load();
      // On failure compare_exchange_weak reloads seen, and the loop stops once seen is at least
      // now. This leaves peak at the highest running count observed.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      --running;
      return Ok();
    });
  }
  EXPECT_TRUE(group.Wait());
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

TEST(ParallelFor, RunsEveryIndexOnce) {
  // 0 and 1 both run on the calling thread; 3 and 64 use that many workers, since both are below
  // 200.
  for (size_t limit : {0, 1, 3, 64}) {
    std::vector<std::atomic<int>> hits(200);
    Status st = ParallelFor(Context::Background(), hits.size(), limit,
                            [&](const Context&, size_t i) -> Status {
                              ++hits[i];
                              return Ok();
                            });
    EXPECT_TRUE(st) << limit;
    for (auto& h : hits) EXPECT_EQ(h.load(), 1) << limit;
  }
}

TEST(ParallelFor, ErrorStopsFurtherIndices) {
  // With limit 1 the indices run in order and stop after 5. With 4 workers the failed flag stops
  // further claims.
  for (size_t limit : {1, 4}) {
    std::atomic<int> started{0};
    Status st =
        ParallelFor(Context::Background(), 10000, limit, [&](const Context&, size_t i) -> Status {
          ++started;
          if (i == 5) return Fail("index 5 failed");
          return Ok();
        });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "index 5 failed");
    EXPECT_LT(started.load(), 10000) << limit;
  }
}

TEST(ParallelFor, EndedContextIsReported) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0};
  Status st = ParallelFor(ctx, 1000, 4, [&](const Context&, size_t i) -> Status {
    // The workers see the ended context and stop claiming. Every fn returns Ok, so the canceled
    // error comes from ParallelFor's check after the group.
    if (i == 10) cancel();
    ++ran;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrCanceled));
  EXPECT_LT(ran.load(), 1000);
}

TEST(ParallelFor, ExceptionReachesTheCaller) {
  for (size_t limit : {1, 4}) {
    EXPECT_THROW((void)ParallelFor(Context::Background(), 100, limit,
                                   [](const Context&, size_t i) -> Status {
                                     // With limit 1 the exception leaves fn on the calling thread;
                                     // with 4 the TaskGroup catches it and Wait rethrows it.
                                     if (i == 42) throw std::logic_error("bad index");
                                     return Ok();
                                   }),
                 std::logic_error)
        << limit;
  }
}

TEST(ParallelMap, KeepsOrderAndCarriesErrors) {
  std::vector<int> in(100);
  for (int i = 0; i < 100; ++i) in[i] = i;
  auto out = ParallelMap(
      Context::Background(), in, 8,
      [](const Context&, const int& v) -> Result<std::string> { return std::to_string(v * 2); });
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*out)[i], std::to_string(i * 2));

  auto bad =
      ParallelMap(Context::Background(), in, 8, [](const Context&, const int& v) -> Result<int> {
        if (v == 77) return Fail("no 77");
        return v;
      });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "no 77");
}

// Many short groups and maps cancelled from outside at random moments: nothing hangs, every run
// ends with success or the context's error.
TEST(ParallelFor, ManyRacingCancellations) {
  for (int round = 0; round < 500; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread canceller([c = cancel, round] {
      // Between 0 and 6 yields, spreading the cancel over the run.
      for (int i = 0; i < round % 7; ++i) std::this_thread::yield();
      c();
    });
    // fn fails only with the context's error, so any failure, from fn or from ParallelFor's own
    // check, must be canceled.
    Status st = ParallelFor(ctx, 64, 4, [](const Context& c, size_t) -> Status {
      if (auto e = c.Err()) return Fail(*e);
      return Ok();
    });
    if (!st) {
      EXPECT_TRUE(Is(st.error(), kErrCanceled)) << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace navoq::core
