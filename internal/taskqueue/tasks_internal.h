// What the files of package taskqueue share about the task table and its in-process registries:
// the enqueue building blocks (an import store's enqueue uses upsertTask and wake), the wake
// channels of the queues, the cancel functions of running attempts and the task metadata the
// runner puts into a handler's context. Not for callers outside the package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/db/db.h"
#include "internal/taskqueue/tasks.h"

namespace navoq::taskqueue {

// The id of a task (private to handlers).
const std::string& taskID(const Task& t);

// The row `id` read through `q` (the pool or a transaction), locked for update when `lock` is
// set; kErrTaskNotFound without one.
[[nodiscard]] core::Result<TaskInfo> loadTaskInfo(const core::Context& ctx, db::Queryer& q,
                                                  std::string_view id, bool lock);

// Inserts the row as pending, or overwrites an existing one with the same id: the new queue,
// type, payload, retry count, time-out and due time, state pending, retried 0, result, errors and
// attempt times cleared, created_at and updated_at now.
[[nodiscard]] core::Status upsertTask(const core::Context& ctx, db::Execer& e, std::string_view id,
                                      std::string_view queue, std::string_view type,
                                      std::string_view payload, int max_retry,
                                      std::chrono::milliseconds timeout, core::Time process_at);

// Runs `body` in one transaction on the pool: commits when it succeeds (returning the commit's
// error), rolls back on a context detached from cancellation when it fails.
[[nodiscard]] core::Status inTx(const core::Context& ctx,
                                const std::function<core::Status(db::Tx&)>& body);

// The wake channel of one queue: holds at most one signal. A signal sent while no worker waits
// makes the next wait end at once; one sent while a signal already waits is absorbed.
class WakeChannel {
 public:
  // Never blocks.
  void Send();
  // Waits for a signal (taking it: true) or for `ctx` to end (false).
  bool Wait(const core::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

// The channel of `queue`, made when it has none yet.
std::shared_ptr<WakeChannel> registerWake(const std::string& queue);
void unregisterWake(const std::string& queue);
// Signals the queue's channel without blocking; nothing happens when no runner registered one.
void wake(std::string_view queue);

// Cancels a running attempt with a cause (kErrTaskPaused for a pause, the plain cancellation
// otherwise).
using CancelCauseFunc = std::function<void(const core::Error& cause)>;
// Registers the cancel function of the running attempt of `task_id`; the returned function
// removes the entry only while it still holds this registration.
std::function<void()> registerRunning(const std::string& task_id, CancelCauseFunc cancel);
// Cancels the running attempt of `task_id` in this process, if any, with the plain cancellation.
void cancelRunning(const std::string& task_id);
// The cancel function registered for `task_id`, or an empty function.
CancelCauseFunc findRunning(const std::string& task_id);

struct taskMeta {
  std::string id;
  int retried = 0;
  int maxRetry = 0;
};
core::Context withTaskMeta(const core::Context& ctx, taskMeta meta);

}  // namespace navoq::taskqueue
