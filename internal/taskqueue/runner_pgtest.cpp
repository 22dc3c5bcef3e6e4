// The runner on a real database: outcomes, claims, pauses, retries, clean-up, shutdown and
// restarts over rows that other writers left in odd states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/core/clock.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/taskqueue/runner.h"
#include "internal/taskqueue/taskqueue_fixture_test.h"
#include "internal/taskqueue/tasks_internal.h"
#include "internal/testing/log_capture.h"

namespace navoq::taskqueue {
namespace {

using namespace std::chrono_literals;
using core::Context;
using core::Status;

constexpr std::string_view kBuildType = "kestrabel:knowledge:build";

// Builds a payload that DecodeKnowledgeBuildPayload accepts, so the pause check that execute runs
// before a knowledge-build handler reads it without error and goes on to the handler. ArticleID
// matches the article passed to KnowledgeBuildTaskID, which keeps each case's row distinct.
std::string buildPayload(int64_t article) {
  KnowledgeBuildPayload p;
  p.UserID = 1;
  p.KnowledgeBaseID = 2;
  p.ArticleID = article;
  p.CreatedAt = core::Time::Now();
  return EncodeKnowledgeBuildPayload(p);
}

// What handlers saw: attempts per task id, and a condition to wait on.
class Probe {
 public:
  // Counts the attempt and records the start order, then wakes every waiter so awaitRuns re-checks
  // its predicate.
  void started(const std::string& id) {
    std::lock_guard l(mu_);
    ++runs_[id];
    order_.push_back(id);
    cv_.notify_all();
  }
  // An id never seen reads 0, since operator[] inserts a zero entry.
  int runs(const std::string& id) {
    std::lock_guard l(mu_);
    return runs_[id];
  }
  std::vector<std::string> order() {
    std::lock_guard l(mu_);
    return order_;
  }
  // Waits (bounded, real time) until `id` has started `n` attempts.
  bool awaitRuns(const std::string& id, int n) {
    std::unique_lock l(mu_);
    // Returns false when 30 seconds of real time pass before `id` reaches `n` starts. The wait
    // does not follow the ManualClock that some tests advance.
    return cv_.wait_for(l, 30s, [&] { return runs_[id] >= n; });
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits with no bound, so a handler blocked here ignores its context's cancellation until
  // release is called.
  void awaitRelease() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return released_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> runs_;
  std::vector<std::string> order_;
  bool released_ = false;
};

class RunnerTest : public TaskTableTest {
 protected:
  // One queue with `workers` threads and one handler for `type`. The default "test:run" matches
  // the rows that most tests insert.
  RunnerConfig config(std::string queue, int workers, Handler h, std::string type = "test:run") {
    RunnerConfig cfg;
    cfg.Queues = {{std::move(queue), workers}};
    cfg.Handlers[std::move(type)] = std::move(h);
    return cfg;
  }
  // Uses EXPECT rather than ASSERT because the function returns a value, and hands back nullptr on
  // failure, so each caller asserts on the result.
  std::unique_ptr<Runner> start(RunnerConfig cfg) {
    auto r = StartRunner(ctx(), std::move(cfg));
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? std::move(*r) : nullptr;
  }
};

// First without queues, then with a queue but no handler: both fail the same check, which comes
// before the reset of active rows.
TEST_F(RunnerTest, StartRefusesAnEmptyConfiguration) {
  RunnerConfig none;
  EXPECT_EQ(StartRunner(ctx(), none).error().Text(), "任务执行器至少需要一个队列与处理器");
  none.Queues = {{"q", 1}};
  EXPECT_EQ(StartRunner(ctx(), none).error().Text(), "任务执行器至少需要一个队列与处理器");
}

// Every outcome of an attempt, by what the handler did and what happened around it.
TEST_F(RunnerTest, OutcomeTransitions) {
  // kWaitCancel blocks until the attempt's context ends and returns its error; kIgnoreCancel
  // blocks the same way but returns success; kNoHandler gives the row a type that no handler
  // serves.
  enum class Do { kSucceed, kFail, kNoRetry, kWaitCancel, kIgnoreCancel, kThrow, kNoHandler };
  enum class Event { kNone, kStop, kPause, kRemove, kTimeout };
  struct Case {
    const char* name;
    Do handler;
    int retried;
    int max_retry;
    Event event;
    const char* state;
    int retried_after;
    bool error_hook;
    const char* last_error;  // nullptr: not checked
  };
  // Each row is traced through execute. For "last failure", retried 2 >= max_retry 2, so the
  // attempt is final and archived with retried still 2. For "removed while running", the cancel
  // cause is not a pause and the runner is still running, so it counts as a failure: retry,
  // retried 0 → 1. For a shutdown, markInterrupted leaves retried unchanged even at 2 of 2.
  const Case cases[] = {
      {"success", Do::kSucceed, 0, 2, Event::kNone, "completed", 0, false, ""},
      {"first failure", Do::kFail, 0, 2, Event::kNone, "retry", 1, true, "出错了"},
      {"second failure", Do::kFail, 1, 2, Event::kNone, "retry", 2, true, nullptr},
      {"last failure", Do::kFail, 2, 2, Event::kNone, "archived", 2, true, "出错了"},
      {"no retry at once", Do::kNoRetry, 0, 2, Event::kNone, "archived", 0, true,
       "坏了: 任务不再重试"},
      {"abort", Do::kThrow, 0, 2, Event::kNone, "archived", 0, true,
       "任务不再重试：任务处理器异常: boom"},
      {"no handler", Do::kNoHandler, 0, 2, Event::kNone, "archived", 0, true,
       "任务不再重试：没有处理器 test:other"},
      {"shutdown", Do::kWaitCancel, 0, 2, Event::kStop, "pending", 0, false, nullptr},
      {"shutdown of the last attempt", Do::kWaitCancel, 2, 2, Event::kStop, "pending", 2, false,
       nullptr},
      {"pause", Do::kWaitCancel, 1, 2, Event::kPause, "pending", 1, false, nullptr},
      {"removed while running", Do::kWaitCancel, 0, 2, Event::kRemove, "retry", 1, true,
       "context canceled"},
      {"time-out", Do::kWaitCancel, 0, 2, Event::kTimeout, "retry", 1, true,
       "context deadline exceeded"},
      {"success after shutdown", Do::kIgnoreCancel, 0, 2, Event::kStop, "completed", 0, false, ""},
  };
  // Each case gets a fresh article and so a fresh task id, because all cases share one table.
  int article = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = KnowledgeBuildTaskID(1, 2, ++article);
    std::string type = c.handler == Do::kNoHandler ? "test:other" : std::string(kBuildType);
    // A 50 ms time-out only for the time-out case; an hour for the others, so their waits end only
    // through the event.
    insertRow(id, "knowledge_build", type, buildPayload(article), "pending", c.retried, c.max_retry,
              c.event == Event::kTimeout ? 50 : 3600000);
    Probe probe;
    std::atomic<int> hook_calls{0};
    std::string hook_task;
    RunnerConfig cfg = config(
        "knowledge_build", 1,
        [&](const Context& ctx, const Task&) -> Status {
          probe.started(GetTaskID(ctx));
          switch (c.handler) {
            case Do::kSucceed:
              return core::Ok();
            case Do::kFail:
              return core::Fail("出错了");
            case Do::kNoRetry:
              return core::Fail(core::Wrap("坏了", core::Error::Of(kErrNoRetry)));
            case Do::kThrow:
              throw std::runtime_error("boom");
            case Do::kIgnoreCancel:
              ctx.Wait();
              return core::Ok();
            default:
              ctx.Wait();
              // After the wait, Err holds the cancellation or deadline error. execute tells a
              // shutdown or pause apart from a removal or time-out by the cause, not by this
              // error.
              return core::Fail(*ctx.Err());
          }
        },
        std::string(kBuildType));
    cfg.ErrorHandler = [&](const Context& ctx, const Task&, const core::Error&) {
      hook_task = GetTaskID(ctx);
      ++hook_calls;
    };
    auto runner = start(std::move(cfg));
    ASSERT_TRUE(runner);
    // Waiting for the first start makes the event land while the attempt runs; a row without a
    // handler never reaches a handler.
    if (c.handler != Do::kNoHandler) ASSERT_TRUE(probe.awaitRuns(id, 1));
    switch (c.event) {
      case Event::kStop:
        // Cancels the runner's context: execute sees it ended and the error is a cancellation, so
        // the row returns to pending. The Shutdown after the switch then only waits.
        runner->Shutdown(30s);
        break;
      case Event::kPause:
        // The pause reaches the running attempt with the cause kErrTaskPaused. That cause alone
        // sends the row back to pending instead of counting a failure.
        ASSERT_TRUE(SetKnowledgeBuildPaused(ctx(), id, 1, true).has_value());
        break;
      case Event::kRemove:
        // A removal cancels without the pause cause while the runner keeps running, so the attempt
        // is recorded as a failed one and the error hook runs.
        cancelRunning(id);
        break;
      default:
        break;
    }
    ASSERT_TRUE(waitState(id, c.state)) << "state " << state(id);
    runner->Shutdown(30s);
    TaskInfo t = row(id);
    EXPECT_EQ(t.Retried, c.retried_after);
    EXPECT_EQ(hook_calls.load(), c.error_hook ? 1 : 0);
    if (c.error_hook) {
      EXPECT_EQ(hook_task, id);
    }
    if (c.last_error) {
      EXPECT_EQ(t.LastErr, c.last_error);
    }
    EXPECT_EQ(probe.runs(id), c.handler == Do::kNoHandler ? 0 : 1);
    // kMarkArchived writes completed_at as the failure time, which the clean-up of finished rows
    // later relies on.
    if (std::string_view(c.state) == "archived") {
      EXPECT_FALSE(t.CompletedAt.IsZero());
    }
  }
}

TEST_F(RunnerTest, TwoRunnersNeverRunOneRowTwice) {
  Probe probe;
  auto handler = [&](const Context& ctx, const Task&) -> Status {
    probe.started(GetTaskID(ctx));
    return core::Ok();
  };
  // Both start before the rows exist: a start returns active rows to pending.
  auto a = start(config("q", 4, handler));
  // Had `a` claimed rows already, this start's reset would put them back to pending and they could
  // run a second time.
  auto b = start(config("q", 4, handler));
  insertRow("only", "q", "test:run", "{}", "pending");
  for (int i = 0; i < 200; ++i)
    insertRow("t-" + std::to_string(i), "q", "test:run", "{}", "pending");
  // Wakes the queue's workers so they claim at once instead of after their poll interval.
  wake("q");
  ASSERT_TRUE(waitState("only", "completed"));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(waitState("t-" + std::to_string(i), "completed"));
  a->Shutdown(30s);
  b->Shutdown(30s);
  // Eight workers over two runners claim through FOR UPDATE SKIP LOCKED, so each row is claimed by
  // exactly one of them.
  EXPECT_EQ(probe.runs("only"), 1);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(probe.runs("t-" + std::to_string(i)), 1) << i;
}

TEST_F(RunnerTest, ClaimOrderDueTimeAndPauseMark) {
  core::Time now = core::Time::Now();
  auto ago = [&](int s) { return core::Time{now.unix_micros - s * 1000000LL}; };
  insertRow("a", "q", "test:run", "{}", "pending", 0, 2, 3600000, -10s, ago(1));
  insertRow("b", "q", "test:run", "{}", "retry", 0, 2, 3600000, -10s, ago(5));
  insertRow("c", "q", "test:run", "{}", "pending", 0, 2, 3600000, -20s, ago(0));
  insertRow("later", "q", "test:run", "{}", "pending", 0, 2, 3600000, 3600s);
  insertRow("paused", "q", "test:run", R"({"pausedAt":"2026-01-01T00:00:00Z"})", "retry", 0, 2,
            3600000, -30s);
  insertRow("done", "q", "test:run", "{}", "completed", 0, 2, 3600000, -40s);
  insertRow("other-queue", "r", "test:run", "{}", "pending", 0, 2, 3600000, -50s);
  // Gives a and b the same process_at, so created_at breaks the tie: b (5 s old) before a (1 s
  // old). c, due 20 s ago, comes first, giving c, b, a with a single worker.
  exec("UPDATE kestrabel_task SET process_at = $1 WHERE id IN ('a', 'b')", ago(10));
  Probe probe;
  auto runner = start(config("q", 1, [&](const Context& ctx, const Task&) -> Status {
    probe.started(GetTaskID(ctx));
    return core::Ok();
  }));
  ASSERT_TRUE(waitState("a", "completed"));
  runner->Shutdown(30s);
  EXPECT_THAT(probe.order(), ::testing::ElementsAre("c", "b", "a"));
  EXPECT_EQ(state("later"), "pending");
  // Due and in state retry, but the pausedAt key in its payload keeps the claim from taking it.
  EXPECT_EQ(state("paused"), "retry");
  EXPECT_EQ(state("other-queue"), "pending");
}

// A pause committed between the claim and the attempt's start: the trigger writes the pause mark
// in the claim's own statement, the narrowest such window there is.
TEST_F(RunnerTest, PauseBetweenClaimAndStartReturnsTheBuildToPending) {
  // The BEFORE UPDATE trigger adds the pause mark only on the update that makes the row active,
  // that is, on the claim itself. The later update back to pending passes through unchanged.
  exec(R"(CREATE FUNCTION pause_on_claim() RETURNS trigger LANGUAGE plpgsql AS $$
          BEGIN
            IF NEW.state = 'active' AND OLD.state <> 'active' THEN
              NEW.payload := NEW.payload || '{"pausedAt":"2026-01-01T00:00:00Z"}';
            END IF;
            RETURN NEW;
          END $$)");
  exec(
      "CREATE TRIGGER pause_on_claim BEFORE UPDATE ON kestrabel_task FOR EACH ROW "
      "EXECUTE FUNCTION pause_on_claim()");
  std::string id = KnowledgeBuildTaskID(1, 2, 1);
  // State retry with retried 1, so the check that retried stays 1 shows the interruption was not
  // counted as a failure.
  insertRow(id, "knowledge_build", kBuildType, buildPayload(1), "retry", 1, 2);
  Probe probe;
  auto runner = start(config(
      "knowledge_build", 1,
      [&](const Context& ctx, const Task&) -> Status {
        probe.started(GetTaskID(ctx));
        return core::Ok();
      },
      std::string(kBuildType)));
  // execute reloads the row, finds PausedAt and cancels with the pause cause before the handler
  // starts, so the row returns to pending. It then stays pending because the pause mark keeps it
  // from being claimed.
  ASSERT_TRUE(waitState(id, "pending"));
  runner->Shutdown(30s);
  EXPECT_EQ(probe.runs(id), 0);
  EXPECT_EQ(row(id).Retried, 1);
  exec("DROP TRIGGER pause_on_claim ON kestrabel_task");
}

// Pause and resume requests racing with a running build: pauses never count as failures, two
// attempts never overlap, and the build finishes once resumed for good.
TEST_F(RunnerTest, PauseAndResumeRacingWithTheAttempt) {
  // Four workers on one row: only the claim keeps two attempts of it from running at once, which
  // `overlap` would catch.
  std::string id = KnowledgeBuildTaskID(1, 2, 1);
  insertRow(id, "knowledge_build", kBuildType, buildPayload(1), "pending");
  std::atomic<int> running{0}, overlap{0}, attempts{0};
  std::atomic<bool> finish{false};
  auto runner = start(config(
      "knowledge_build", 4,
      [&](const Context& ctx, const Task&) -> Status {
        if (running.fetch_add(1) > 0) ++overlap;
        ++attempts;
        // Polls `finish` every millisecond and stops early when the attempt's context ends.
        while (!finish.load() && !ctx.WaitFor(1ms)) {
        }
        running.fetch_sub(1);
        // Returning the cancellation error after a pause makes the attempt interrupted rather than
        // failed.
        if (auto e = ctx.Err()) return core::Fail(*e);
        return core::Ok();
      },
      std::string(kBuildType)));
  std::vector<std::thread> togglers;
  for (int t = 0; t < 4; ++t) {
    togglers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Alternates pause and resume, with neighbouring threads starting on opposite values.
        // kErrTaskPausing is the only refusal the test accepts.
        auto r = SetKnowledgeBuildPaused(ctx(), id, 1, (i + t) % 2 == 0);
        if (!r) {
          EXPECT_TRUE(core::Is(r.error(), kErrTaskPausing)) << r.error().Text();
        }
      }
    });
  }
  for (auto& t : togglers) t.join();
  finish = true;
  // Bounded, so a row left active for good fails the test instead of hanging it.
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 20000) << "state " << state(id);
    // Keeps asking to resume until the request is accepted, so the final state is not paused.
    auto r = SetKnowledgeBuildPaused(ctx(), id, 1, false);
    if (r) break;
    ASSERT_TRUE(core::Is(r.error(), kErrTaskPausing));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(waitState(id, "completed"));
  runner->Shutdown(30s);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_GE(attempts.load(), 1);
  TaskInfo t = row(id);
  // Every pause went through the interrupted outcome, so no attempt was counted and no error was
  // stored.
  EXPECT_EQ(t.Retried, 0);
  EXPECT_EQ(t.LastErr, "");
}

TEST_F(RunnerTest, RetryDelayRunsOnTheProcessClock) {
  core::ManualClock clock;
  Probe probe;
  auto runner = start(config("q", 1, [&](const Context& ctx, const Task&) -> Status {
    probe.started(GetTaskID(ctx));
    return core::Fail("again");
  }));
  insertRow("r", "q", "test:run", "{}", "pending", 0, 2);
  wake("q");
  ASSERT_TRUE(waitState("r", "retry"));
  // The default delay after retried 0 is 10 s × (0 + 1), added to the same now that sets
  // last_failed_at, so the difference is exactly 10.
  EXPECT_EQ(scalar<double>("SELECT extract(epoch FROM process_at - last_failed_at) FROM "
                           "kestrabel_task WHERE id = 'r'"),
            10.0);
  // Time stands still between the moves, so a claim can only succeed once the row is due.
  clock.Advance(9s);
  wake("q");
  // At 9 s the row is not yet due, so the claim skips it and no second attempt starts.
  EXPECT_EQ(state("r"), "retry");
  EXPECT_EQ(probe.runs("r"), 1);
  clock.Advance(1s);
  wake("q");
  ASSERT_TRUE(probe.awaitRuns("r", 2));
  ASSERT_TRUE(waitState("r", "retry"));
  // After the second failure, retried is 2 and the delay is 10 s × (1 + 1) = 20 s.
  EXPECT_EQ(row("r").Retried, 2);
  EXPECT_EQ(scalar<double>("SELECT extract(epoch FROM process_at - last_failed_at) FROM "
                           "kestrabel_task WHERE id = 'r'"),
            20.0);
  clock.Advance(20s);
  wake("q");
  // The third attempt has retried 2 >= max_retry 2, so it is archived without incrementing and
  // makes three runs in all.
  ASSERT_TRUE(waitState("r", "archived"));
  EXPECT_EQ(row("r").Retried, 2);
  EXPECT_EQ(probe.runs("r"), 3);
  runner->Shutdown(30s);
}

TEST_F(RunnerTest, LongChineseErrorIsCutOnACharacterBoundary) {
  std::string text;
  while (text.size() < 2500) text += "中文错误";
  auto runner = start(
      config("q", 1, [&](const Context&, const Task&) -> Status { return core::Fail(text); }));
  // max_retry 0 makes the first failure final, so the stored error is checked on the archived row.
  insertRow("long", "q", "test:run", "{}", "pending", 0, 0);
  wake("q");
  ASSERT_TRUE(waitState("long", "archived"));
  runner->Shutdown(30s);
  std::string stored = row("long").LastErr;
  // Byte 2000 falls inside the character that starts at byte 1998, so cutErrorText steps back to
  // 1998, a multiple of 3.
  EXPECT_EQ(stored.size(), 1998u);
  EXPECT_EQ(stored, text.substr(0, 1998));
}

TEST_F(RunnerTest, CleanupDeletesRowsFinishedADayAgoAndKeepsSavedBuildAnswers) {
  core::ManualClock clock;
  core::Time now = core::Time::Now();
  auto hoursAgo = [&](int h) { return core::Time{now.unix_micros - h * 3600LL * 1000000}; };
  insertRow("old-done", "q", "test:run", "{}", "completed");
  insertRow("old-failed", "q", "test:run", "{}", "archived");
  insertRow("fresh-done", "q", "test:run", "{}", "completed");
  insertRow("old-pending", "q", "test:run", "{}", "pending", 0, 2, 3600000, 3600s, hoursAgo(48));
  std::string saved = KnowledgeBuildTaskID(1, 2, 1), plain = KnowledgeBuildTaskID(1, 2, 2);
  // An archived build that still holds modelResults is spared by kDeleteFinished however old it
  // is.
  insertRow(saved, "knowledge_build", kBuildType, R"({"userId":1,"modelResults":{"q:1":"答案"}})",
            "archived");
  insertRow(plain, "knowledge_build", kBuildType, R"({"userId":1})", "archived");
  for (const char* id : {"old-done", "old-failed"}) {
    exec("UPDATE kestrabel_task SET completed_at = $2 WHERE id = $1", id, hoursAgo(25));
  }
  exec("UPDATE kestrabel_task SET completed_at = $2 WHERE id = $1", "fresh-done", hoursAgo(23));
  exec("UPDATE kestrabel_task SET completed_at = $2 WHERE id IN ($1, $3)", saved, hoursAgo(25),
       plain);
  auto runner = start(config("q", 1, [](const Context&, const Task&) { return core::Ok(); }));
  // The clean-up runs every 600 seconds from the runner's start, so at 599 s it has not run yet.
  clock.Advance(599s);
  EXPECT_EQ(state("old-done"), "completed");  // the first run is one interval after the start
  clock.Advance(1s);
  // "gone" waits for the row to be deleted: rows finished 25 hours ago pass the one-day cut, the
  // 23-hour one does not.
  ASSERT_TRUE(waitState("old-done", "gone"));
  ASSERT_TRUE(waitState(plain, "gone"));
  EXPECT_EQ(state("old-failed"), "gone");
  EXPECT_EQ(state("fresh-done"), "completed");
  EXPECT_EQ(state("old-pending"), "pending");
  EXPECT_EQ(state(saved), "archived");
  // Two more hours pass: the next run takes the row that is now a day old.
  clock.Advance(2h);
  ASSERT_TRUE(waitState("fresh-done", "gone"));
  EXPECT_EQ(state(saved), "archived");
  runner->Shutdown(30s);
}

TEST_F(RunnerTest, PeriodicJobsStartOneIntervalLateAndNeverOverlap) {
  core::ManualClock clock;
  std::atomic<int> runs{0}, inside{0}, overlap{0};
  Probe probe;
  RunnerConfig cfg = config("q", 1, [](const Context&, const Task&) { return core::Ok(); });
  cfg.Periodic.push_back({"测试任务", 60s, [&](const Context&) -> Status {
                            if (inside.fetch_add(1) > 0) ++overlap;
                            ++runs;
                            probe.started("tick");
                            inside.fetch_sub(1);
                            return core::Fail("周期失败");
                          }});
  navoq::testing::LogCapture logs;
  auto runner = start(std::move(cfg));
  // The first tick is one 60 s interval after the start, so nothing runs at 59 s.
  clock.Advance(59s);
  EXPECT_EQ(runs.load(), 0);
  clock.Advance(1s);
  ASSERT_TRUE(probe.awaitRuns("tick", 1));
  // Five intervals at once: the missed ticks collapse, runs stay one after another.
  clock.Advance(300s);
  // After the first run, the next tick is start + 120 s and the clock reads start + 360 s. next
  // moves on by (360 − 120) / 60 = 4 intervals to start + 360 s, so exactly one catch-up run
  // happens.
  ASSERT_TRUE(probe.awaitRuns("tick", 2));
  runner->Shutdown(30s);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(runs.load(), 2);
  // A failing periodic run is logged as a warning with the job's name, because the runner's
  // context has not ended.
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("msg=周期任务执行失败 job=测试任务 err=周期失败"));
}

TEST_F(RunnerTest, ShutdownGivesUpOnAHandlerThatIgnoresCancellation) {
  Probe probe;
  // Ignores cancellation entirely, so the attempt outlives a short Shutdown.
  auto runner = start(config("q", 1, [&](const Context& ctx, const Task&) -> Status {
    probe.started(GetTaskID(ctx));
    probe.awaitRelease();
    return core::Ok();
  }));
  insertRow("stuck", "q", "test:run", "{}", "pending");
  wake("q");
  ASSERT_TRUE(probe.awaitRuns("stuck", 1));
  navoq::testing::LogCapture logs;
  // The thread is still in the handler after 100 ms, so WaitFor fails and Shutdown logs its
  // warning and returns.
  runner->Shutdown(100ms);
  EXPECT_THAT(
      logs.Text(),
      ::testing::HasSubstr("level=WARN msg=任务执行器关停超时，未退出的任务将在下次启动时恢复"));
  // Nothing is recorded yet: the row stays active, which is what the next start's reset would take
  // back.
  EXPECT_EQ(state("stuck"), "active");
  probe.release();
  runner->Shutdown(30s);  // now only waits for the thread
  // No error although the context was cancelled: the row completes.
  EXPECT_EQ(state("stuck"), "completed");
}

// Rows written by another program, in states the runner does not produce itself, against a
// started runner and across restarts: each runs at most once, nothing stays stuck.
TEST_F(RunnerTest, RestartsAndOddRowsLoseAndRepeatNothing) {
  Probe probe;
  auto handler = [&](const Context& ctx, const Task&) -> Status {
    probe.started(GetTaskID(ctx));
    return core::Ok();
  };
  // Left active by a process that crashed.
  insertRow("crashed", "q", "test:run", "{}", "active");
  auto runner = start(config("q", 2, handler));
  ASSERT_TRUE(waitState("crashed", "completed"));

  // Inserted after the start: no reset touches it and the claim takes only pending and retry rows,
  // so it waits for the next start.
  insertRow("late-active", "q", "test:run", "{}", "active");  // another writer's claim
  insertRow("old-retry", "q", "test:run", "{}", "retry", 1, 2, 3600000, -3600s);
  // A time-out of 0 ends the attempt's context before the handler is called. With max_retry 0, the
  // deadline error archives the row without a run.
  insertRow("zero-timeout", "q", "test:run", "{}", "pending", 0, 0, 0);
  insertRow("unknown-type", "q", "test:nothing", "{}", "pending");
  // The type sends it through the knowledge-build pause check, whose decode fails on a non-object
  // payload; with max_retry 0 that failure archives the row.
  insertRow("bad-build", "q", kBuildType, R"("not an object")", "pending", 0, 0);
  insertRow("future", "q", "test:run", "{}", "pending", 0, 2, 3600000, 3600s);
  insertRow("finished", "q", "test:run", "{}", "completed");
  wake("q");
  ASSERT_TRUE(waitState("old-retry", "completed"));
  ASSERT_TRUE(waitState("zero-timeout", "archived"));
  ASSERT_TRUE(waitState("unknown-type", "archived"));
  ASSERT_TRUE(waitState("bad-build", "archived"));
  EXPECT_EQ(row("zero-timeout").LastErr, "context deadline exceeded");
  EXPECT_EQ(row("unknown-type").LastErr, "任务不再重试：没有处理器 test:nothing");
  EXPECT_EQ(state("late-active"), "active");  // not ours until the next start
  runner->Shutdown(30s);

  // This start's reset returns late-active to pending, so it runs now, and only once.
  runner = start(config("q", 2, handler));
  ASSERT_TRUE(waitState("late-active", "completed"));
  runner->Shutdown(30s);
  // A third start finds nothing active to reset, so no row is run a second time.
  runner = start(config("q", 2, handler));
  runner->Shutdown(30s);

  for (const char* id : {"crashed", "late-active", "old-retry"}) EXPECT_EQ(probe.runs(id), 1) << id;
  for (const char* id : {"zero-timeout", "unknown-type", "bad-build", "future", "finished"}) {
    EXPECT_EQ(probe.runs(id), 0) << id;
  }
  EXPECT_EQ(state("future"), "pending");
  EXPECT_EQ(state("finished"), "completed");
}

}  // namespace
}  // namespace navoq::taskqueue
