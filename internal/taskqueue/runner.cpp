#include "internal/taskqueue/runner.h"

#include <exception>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "internal/core/concurrency.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/db/db.h"
#include "internal/taskqueue/document_import_lease.h"
#include "internal/taskqueue/tasks_internal.h"

namespace navoq::taskqueue {

using core::Context;
using core::Result;
using core::Status;

namespace detail {
struct RunnerState {
  RunnerConfig cfg;
  Context ctx;
  core::CancelFunc cancel;
  core::WaitGroup threads;
};
}  // namespace detail

namespace {

using detail::RunnerState;
using State = std::shared_ptr<RunnerState>;

constexpr auto kCleanupInterval = std::chrono::seconds(600);
constexpr size_t kMaxErrorBytes = 2000;

struct claimedTask {
  Task task;
  int retried = 0;
  int maxRetry = 0;
  std::chrono::milliseconds timeout{0};
};

// Starts `fn` on a thread counted by the runner's wait group. The thread holds the state, so a
// thread still running after a timed-out Shutdown keeps what it uses alive.
void spawn(const State& s, std::function<void(const State&)> fn) {
  s->threads.Add();
  std::thread([s, fn = std::move(fn)] {
    fn(s);
    s->threads.Done();
  }).detach();
}

constexpr std::string_view kResetActive =
    "UPDATE kestrabel_task SET state = 'pending', process_at = $1, started_at = NULL, "
    "updated_at = $1 WHERE state = 'active'";

// The oldest due row of the queue that is not paused, locked so that other workers skip it, and
// marked active in the same statement.
constexpr std::string_view kClaimTask =
    "UPDATE kestrabel_task SET state = 'active', started_at = $2, updated_at = $2 "
    "WHERE id = (SELECT id FROM kestrabel_task WHERE queue = $1 AND state IN ('pending', 'retry') "
    "AND process_at <= $2 AND payload->>'pausedAt' IS NULL ORDER BY process_at, created_at "
    "FOR UPDATE SKIP LOCKED LIMIT 1) "
    "RETURNING id, type, payload::text, retried, max_retry, timeout_ms";

// Empty without a due row, also when the runner's context ended.
Result<std::optional<claimedTask>> claimTask(const State& s, const std::string& queue) {
  auto rows = s->ctx.Done() ? Result<db::Rows>(db::Rows())
                            : db::Pool().Query(s->ctx, kClaimTask, queue, core::Time::Now());
  if (!rows) {
    if (core::Is(rows.error(), core::kErrCanceled) && s->ctx.Done()) {
      return std::optional<claimedTask>();
    }
    return core::Fail(rows.error());
  }
  if (rows->empty()) return std::optional<claimedTask>();
  std::string id, type, payload;
  int retried = 0, max_retry = 0;
  int64_t timeout_ms = 0;
  TRY((*rows)[0].Scan(id, type, payload, retried, max_retry, timeout_ms));
  return std::optional<claimedTask>(
      claimedTask{Task(std::move(id), std::move(type), std::move(payload)), retried, max_retry,
                  std::chrono::milliseconds(timeout_ms)});
}

constexpr std::string_view kMarkCompleted =
    "UPDATE kestrabel_task SET state = 'completed', completed_at = $2, last_error = NULL, "
    "updated_at = $2 WHERE id = $1 AND state = 'active'";
constexpr std::string_view kMarkInterrupted =
    "UPDATE kestrabel_task SET state = 'pending', process_at = $2, started_at = NULL, "
    "updated_at = $2 WHERE id = $1 AND state = 'active'";
constexpr std::string_view kMarkArchived =
    "UPDATE kestrabel_task SET state = 'archived', last_error = $2, last_failed_at = $3, "
    "completed_at = $3, updated_at = $3 WHERE id = $1 AND state = 'active'";
constexpr std::string_view kMarkRetry =
    "UPDATE kestrabel_task SET state = 'retry', retried = retried + 1, last_error = $2, "
    "last_failed_at = $3, process_at = $3::timestamptz + $4::double precision * interval '1 "
    "second', "
    "updated_at = $3 WHERE id = $1 AND state = 'active'";

// Runs one outcome statement. A statement cancelled although its own context cannot be
// (SQLSTATE 57014: a cancel request meant for an earlier statement on the same pooled connection,
// such as the pause check of this attempt, that reached the server late) runs once more: the guard
// on state 'active' makes the second run safe, and without it the row would stay active until the
// next start.
void recordOutcome(const Context& ctx, std::string_view message, const std::string& id,
                   std::string_view sql, std::initializer_list<db::Arg> args) {
  std::span<const db::Arg> a(args.begin(), args.size());
  auto r = db::Pool().ExecArgs(ctx, sql, a);
  if (!r && db::SqlState(r.error()) == "57014") r = db::Pool().ExecArgs(ctx, sql, a);
  if (!r) core::LogError(message, {{"taskId", id}, {"err", r.error()}});
}

void markCompleted(const Context& ctx, const std::string& id) {
  recordOutcome(ctx, "记录任务完成失败", id, kMarkCompleted, {id, core::Time::Now()});
}

void markInterrupted(const Context& ctx, const std::string& id) {
  recordOutcome(ctx, "记录任务中断失败", id, kMarkInterrupted, {id, core::Time::Now()});
}

void markFailed(const State& s, const Context& ctx, const claimedTask& c, const core::Error& err,
                bool final) {
  const std::string& id = taskID(c.task);
  std::string text = cutErrorText(err.Text(), kMaxErrorBytes);
  core::Time now = core::Time::Now();
  if (final) {
    recordOutcome(ctx, "记录任务失败状态失败", id, kMarkArchived, {id, text, now});
    return;
  }
  double delay = std::chrono::duration<double>(s->cfg.RetryDelay(c.retried, err, c.task)).count();
  recordOutcome(ctx, "记录任务失败状态失败", id, kMarkRetry, {id, text, now, delay});
}

// An error wrapping kErrNoRetry whose text reads "任务不再重试：<detail>".
core::Error noRetry(std::string detail) {
  return core::Error(fmt::format("{}：{}", kErrNoRetry.name, detail))
      .WithCauseInMessage(core::Error::Of(kErrNoRetry));
}

// Runs the handler; an exception escaping it is the handler's abort and makes the attempt final.
Status runHandler(const Handler& h, const Context& ctx, const Task& task) {
  try {
    return h(ctx, task);
  } catch (const std::exception& e) {
    return core::Fail(noRetry(fmt::format("任务处理器异常: {}", e.what())));
  } catch (...) {
    return core::Fail(noRetry("任务处理器异常: unknown exception"));
  }
}

// The cancellation cause of an attempt: the first cancel that ended it sets it.
struct causeCell {
  std::mutex mu;
  std::optional<core::Error> cause;
};

void execute(const State& s, const claimedTask& c) {
  const std::string& id = taskID(c.task);
  auto hit = s->cfg.Handlers.find(c.task.Type());
  const Handler* handler = hit == s->cfg.Handlers.end() ? nullptr : &hit->second;

  // The attempt's context: the runner's, the import execution state (the first read of an import
  // job inside the run records its snapshot), the task metadata, a cancel function that takes a
  // cause, and the row's time-out.
  Context base =
      withTaskMeta(WithDocumentImportExecution(s->ctx), taskMeta{id, c.retried, c.maxRetry});
  auto [cancel_ctx, cancel] = core::WithCancel(base);
  auto cause = std::make_shared<causeCell>();
  CancelCauseFunc cancel_with_cause = [cause, cancel_ctx, cancel](const core::Error& why) {
    {
      std::lock_guard lock(cause->mu);
      if (!cause->cause && !cancel_ctx.Done()) cause->cause = why;
    }
    cancel();
  };
  std::function<void()> unregister = registerRunning(id, cancel_with_cause);
  auto [attempt, release] = core::WithTimeout(cancel_ctx, c.timeout);

  std::optional<core::Error> err;
  if (c.task.Type() == kKnowledgeBuildKind.Type) {
    // A pause committed between the claim and the registration above still stops the attempt.
    // Read without the attempt's cancellation: a pause cancelling this short read would send a
    // cancel request that can reach the server late and cancel whatever statement runs next on
    // the same pooled connection.
    auto row = loadTaskInfo(core::WithoutCancel(attempt), db::Pool(), id, false);
    if (!row) {
      err = row.error();
    } else if (auto p = DecodeKnowledgeBuildPayload(NewTask(row->Type, row->Payload)); !p) {
      err = p.error();
    } else if (p->PausedAt) {
      cancel_with_cause(core::Error::Of(kErrTaskPaused));
    }
  }
  if (!err) {
    if (auto done = attempt.Err()) {
      err = *done;
    } else if (!handler) {
      err = noRetry(fmt::format("没有处理器 {}", c.task.Type()));
    } else if (Status st = runHandler(*handler, attempt, c.task); !st) {
      err = st.error();
    }
  }

  // The bookkeeping must not be cut short by the shutdown or the time-out.
  Context outcome = core::WithoutCancel(attempt);
  bool paused = false;
  {
    std::lock_guard lock(cause->mu);
    paused = cause->cause && core::Is(*cause->cause, kErrTaskPaused);
  }
  if (!err) {
    markCompleted(outcome, id);
  } else if ((s->ctx.Done() || paused) && core::Is(*err, core::kErrCanceled)) {
    markInterrupted(outcome, id);
  } else {
    bool final = core::Is(*err, kErrNoRetry) || c.retried >= c.maxRetry;
    markFailed(s, outcome, c, *err, final);
    if (s->cfg.ErrorHandler) s->cfg.ErrorHandler(attempt, c.task, *err);
  }
  unregister();
  release();
  cancel();
}

void worker(const State& s, const std::string& queue, const std::shared_ptr<WakeChannel>& ch) {
  while (!s->ctx.Done()) {
    auto claimed = claimTask(s, queue);
    if (!claimed) {
      if (!s->ctx.Done())
        core::LogError("领取任务失败", {{"queue", queue}, {"err", claimed.error()}});
    } else if (*claimed) {
      execute(s, **claimed);
      continue;
    }
    auto [poll, cancel] = core::WithTimeout(s->ctx, s->cfg.PollInterval);
    (void)ch->Wait(poll);
    cancel();
  }
}

// `start` is the runner's start, so the first run comes one interval after it however late the
// thread gets going.
void periodic(const State& s, const PeriodicJob& job, core::Clock::time_point start) {
  const Context& ctx = s->ctx;
  // Ticks fall at start + k·interval. Ticks missed while a run went on, or while the clock
  // jumped, make one run at once; runs of one job never overlap.
  core::Clock::time_point next = start + job.Interval;
  while (true) {
    if (auto now = core::Now(); now < next && !core::Sleep(ctx, next - now)) return;
    if (ctx.Done()) return;
    next += ((core::Now() - next) / job.Interval) * job.Interval;  // the latest tick passed
    Status st = core::Ok();
    try {
      st = job.Run(ctx);
    } catch (const std::exception& e) {
      st = core::Fail(core::Errorf("周期任务异常: {}", e.what()));
    }
    if (!st && !ctx.Done()) {
      core::LogWarn("周期任务执行失败", {{"job", job.Name}, {"err", st.error()}});
    }
    next += job.Interval;
  }
}

core::Clock::duration defaultRetryDelay(int retried, const core::Error&, const Task&) {
  return std::chrono::seconds(10) * (retried + 1);
}

}  // namespace

std::string cutErrorText(std::string_view text, size_t max_bytes) {
  std::string s = core::ToValidUTF8(text);
  if (s.find('\0') != std::string::npos)
    s = core::ReplaceAll(s, std::string_view("\0", 1), "\uFFFD");
  if (s.size() <= max_bytes) return s;
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// Archived knowledge builds that still hold saved answers stay: the next enqueue of the build
// hands them on, and deleting the row would throw away every model call the build already paid
// for.
constexpr std::string_view kDeleteFinished =
    "DELETE FROM kestrabel_task WHERE state IN ('completed', 'archived') "
    "AND completed_at < $1::timestamptz - interval '86400 seconds' "
    "AND NOT (state = 'archived' AND type = $2 AND payload ? 'modelResults')";

Status cleanupFinishedTasks(const Context& ctx) {
  TRY(db::Pool().Exec(ctx, kDeleteFinished, core::Time::Now(), kKnowledgeBuildKind.Type));
  return core::Ok();
}

Result<std::unique_ptr<Runner>> StartRunner(const Context& ctx, RunnerConfig cfg) {
  if (cfg.Queues.empty() || cfg.Handlers.empty()) {
    return core::Fail("任务执行器至少需要一个队列与处理器");
  }
  TRY_WRAP(db::Pool().Exec(ctx, kResetActive, core::Time::Now()), "回收中断任务失败");

  auto s = std::make_shared<RunnerState>();
  std::tie(s->ctx, s->cancel) = core::WithCancel(core::WithoutCancel(ctx));
  if (!cfg.RetryDelay) cfg.RetryDelay = defaultRetryDelay;
  if (cfg.PollInterval <= core::Clock::duration::zero()) cfg.PollInterval = std::chrono::seconds(1);
  cfg.Periodic.push_back(PeriodicJob{"清理已结束任务", kCleanupInterval, cleanupFinishedTasks});
  s->cfg = std::move(cfg);

  for (const QueueConfig& q : s->cfg.Queues) {
    std::shared_ptr<WakeChannel> ch = registerWake(q.Name);
    for (int i = 0; i < std::max(q.Concurrency, 1); ++i) {
      spawn(s, [name = q.Name, ch](const State& st) { worker(st, name, ch); });
    }
  }
  const core::Clock::time_point start = core::Now();
  for (const PeriodicJob& job : s->cfg.Periodic) {
    if (job.Interval <= core::Clock::duration::zero() || !job.Run) continue;
    spawn(s, [&job, start](const State& st) { periodic(st, job, start); });
  }
  return std::make_unique<Runner>(s);
}

void Runner::Shutdown(core::Clock::duration timeout) {
  shut_down_ = true;
  state_->cancel();
  if (!state_->threads.WaitFor(timeout)) {
    core::LogWarn("任务执行器关停超时，未退出的任务将在下次启动时恢复");
  }
  for (const QueueConfig& q : state_->cfg.Queues) unregisterWake(q.Name);
}

Runner::~Runner() {
  if (!shut_down_) Shutdown(std::chrono::seconds(30));
}

}  // namespace navoq::taskqueue
