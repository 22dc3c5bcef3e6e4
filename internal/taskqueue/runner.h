// The task runner: worker threads per queue claim due rows of kestrabel_task, run the handler
// that the row's type names under the row's time-out and record the outcome; beside them run the
// periodic jobs and the daily clean-up of finished rows.
//
// Outcomes of one attempt:
//   no error                                            → completed
//   cancelled by Shutdown or by a pause, handler
//   returned the cancellation error                     → pending, due now, retried unchanged
//   failed, no kErrNoRetry and retried < max_retry      → retry, due after RetryDelay, retried+1
//   failed with kErrNoRetry or retried >= max_retry     → archived (ErrorHandler is called after
//                                                         every failure)
// A handler that throws, or a type without a handler, is archived at once. Each outcome touches
// the row only while it is still active, so a row that an enqueue reset or a removal deleted
// meanwhile is left alone. At start every row left active by an earlier process returns to
// pending: only one process may work on the table at a time.
//
//   auto runner = TRY(taskqueue::StartRunner(ctx, cfg));
//   ...
//   runner->Shutdown(std::chrono::seconds(30));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/taskqueue/tasks.h"

namespace navoq::taskqueue {

// Runs one attempt. Returns no error on success, an error wrapping kErrNoRetry when the task must
// not be retried, and the context's cancellation error when it stopped because its context was
// cancelled. The context carries the task metadata (GetTaskID, GetRetryCount, GetMaxRetry), ends
// at the row's time-out and is cancelled by Shutdown, by a pause of a knowledge build (cause
// kErrTaskPaused) and by the removal of an import or clip task.
using Handler = std::function<core::Status(const core::Context&, const Task&)>;
// Called after every failed attempt once its outcome is stored, with the attempt's context (which
// may have ended).
using ErrorHandler = std::function<void(const core::Context&, const Task&, const core::Error&)>;
// The delay before the next attempt, given the retried count of the failed attempt.
using RetryDelayFunc =
    std::function<core::Clock::duration(int retried, const core::Error&, const Task&)>;

struct QueueConfig {
  std::string Name;
  int Concurrency = 0;  // worker threads; 0 or less means 1
};

struct PeriodicJob {
  std::string Name;  // used in log lines
  core::Clock::duration Interval{};
  std::function<core::Status(const core::Context&)> Run;
};

struct RunnerConfig {
  std::vector<QueueConfig> Queues;
  std::map<std::string, Handler> Handlers;  // by task type
  taskqueue::ErrorHandler ErrorHandler;     // optional
  RetryDelayFunc RetryDelay;                // optional: 10 seconds times (retried + 1) when absent
  std::vector<PeriodicJob> Periodic;        // first run one interval after the start
  core::Clock::duration PollInterval{};     // 0 or less: 1 second
};

namespace detail {
struct RunnerState;
}

class Runner {
 public:
  explicit Runner(std::shared_ptr<detail::RunnerState> state) : state_(std::move(state)) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Shuts down (30 seconds at most) unless Shutdown was called.
  ~Runner();

  // Cancels the runner's context (workers stop claiming, running attempts see their context
  // cancelled, periodic jobs end) and waits for every thread, at most `timeout`. When the time-out
  // comes first it logs "任务执行器关停超时，未退出的任务将在下次启动时恢复" and returns: the rows
  // of attempts still running stay active until the next start. Then removes the queues' wake
  // channels. May be called again (it then only waits).
  void Shutdown(core::Clock::duration timeout);

 private:
  std::shared_ptr<detail::RunnerState> state_;
  bool shut_down_ = false;
};

// Starts the runner: "任务执行器至少需要一个队列与处理器" without a queue or a handler; returns
// rows left active to pending ("回收中断任务失败: %w"), then starts the workers, the periodic jobs
// and the clean-up of finished rows (every 600 seconds). The runner keeps the values of `ctx`
// but not its cancellation or deadline.
[[nodiscard]] core::Result<std::unique_ptr<Runner>> StartRunner(const core::Context& ctx,
                                                                RunnerConfig cfg);

// Deletes completed and archived rows that finished more than a day before now, except archived
// knowledge builds whose payload still holds saved model answers ("modelResults"), which the
// next enqueue of that build hands on. (The runner runs it every 600 seconds.)
[[nodiscard]] core::Status cleanupFinishedTasks(const core::Context& ctx);

// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 character (invalid bytes and
// NULs, which the text column cannot hold, replaced first).
std::string cutErrorText(std::string_view text, size_t max_bytes);

}  // namespace navoq::taskqueue
