// Small concurrency helpers: a wait group, a blocking queue, a task group that owns background
// tasks, and a bounded parallel for and map that carry errors and exceptions back to the caller.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::core {

// Counts running work; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // True when the count reached zero within `timeout` (real time: this waits for threads).
  bool WaitFor(Clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A FIFO queue with an optional capacity. Close wakes every waiter; Pop then drains what is left
// and returns empty once the queue is empty. A context that has ended, or ends while a call
// waits, makes the call return at once; values already queued stay queued.
template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity = 0) : capacity_(capacity) {}

  // False when the queue is closed or the context has ended (before or while waiting for room);
  // the value is then dropped.
  [[nodiscard]] bool Push(T value, const Context& ctx = Context::Background()) {
    // Registered before the lock is taken and released after it is let go: the callback takes
    // the lock, and releasing a registration waits for a running callback.
    DoneRegistration reg = wakeOnDone(ctx);
    std::unique_lock lock(mu_);
    cv_.wait(lock,
             [&] { return closed_ || ctx.Done() || capacity_ == 0 || q_.size() < capacity_; });
    if (closed_ || ctx.Done()) return false;
    q_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for a value; empty when the queue is closed and drained, or the context has ended.
  std::optional<T> Pop(const Context& ctx = Context::Background()) {
    DoneRegistration reg = wakeOnDone(ctx);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || !q_.empty(); });
    if (q_.empty() || ctx.Done()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  DoneRegistration wakeOnDone(const Context& ctx) {
    return ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t capacity_;
  bool closed_ = false;
};

// Owns background tasks, each on a thread of its own. The tasks share the group's context, a
// child of the parent: the first task that fails (returns an error or throws) cancels it, so its
// siblings can stop early. Wait joins every task and hands back the first failure; the destructor
// cancels the group and joins what still runs, so no task outlives the group. Declare the group
// after everything its tasks use.
//
//   core::TaskGroup group(ctx, /*limit=*/4);
//   for (auto& page : pages) group.Go([&](const core::Context& c) { return convert(c, page); });
//   TRY(group.Wait());
class TaskGroup {
 public:
  // `limit` caps the tasks running at once (0: no cap); Go waits for a free slot.
  explicit TaskGroup(const Context& parent = Context::Background(), size_t limit = 0)
      : limit_(limit) {
    std::tie(ctx_, cancel_) = WithCancel(parent);
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    cancel_();
    joinAll();
  }

  // The context the tasks get.
  const Context& context() const { return ctx_; }

  // Starts `fn` with the group's context. With a limit, first waits until fewer than `limit`
  // tasks run (a task is started even when the group has been cancelled meanwhile: it sees the
  // ended context).
  void Go(std::function<Status(const Context&)> fn) {
    std::list<Task> finished;
    std::list<Task>::iterator it;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return limit_ == 0 || running_ < limit_; });
      ++running_;
      finished.splice(finished.end(), finished_);
      tasks_.emplace_back();
      it = std::prev(tasks_.end());
      // The thread is made under the lock so that it cannot finish before `it->thread` is set.
      it->thread = std::thread([this, it, fn = std::move(fn)] { run(it, fn); });
    }
    for (Task& t : finished) t.thread.join();
  }

  // Joins every task started so far. Returns the first error; rethrows the first exception a
  // task threw when that came first.
  [[nodiscard]] Status Wait() {
    joinAll();
    std::lock_guard lock(mu_);
    if (exception_) {
      std::exception_ptr e = exception_;
      exception_ = nullptr;
      std::rethrow_exception(e);
    }
    if (error_) return Fail(*error_);
    return Ok();
  }

  // Cancels the group's context (the tasks keep running until they notice).
  void Cancel() { cancel_(); }

 private:
  struct Task {
    std::thread thread;
  };

  void run(std::list<Task>::iterator it, const std::function<Status(const Context&)>& fn) {
    std::optional<Error> err;
    std::exception_ptr exc;
    try {
      Status st = fn(ctx_);
      if (!st) err = std::move(st.error());
    } catch (...) {
      exc = std::current_exception();
    }
    bool failed_first = false;
    {
      std::lock_guard lock(mu_);
      if ((err || exc) && !error_ && !exception_) {
        failed_first = true;
        if (exc) {
          exception_ = exc;
        } else {
          error_ = std::move(err);
        }
      }
      --running_;
      finished_.splice(finished_.end(), tasks_, it);
      cv_.notify_all();
    }
    if (failed_first) cancel_();
  }

  void joinAll() {
    std::list<Task> all;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return running_ == 0; });
      all.splice(all.end(), finished_);
    }
    for (Task& t : all) t.thread.join();
  }

  Context ctx_;
  CancelFunc cancel_;
  size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::list<Task> tasks_;     // running
  std::list<Task> finished_;  // returned, not joined yet
  std::optional<Error> error_;
  std::exception_ptr exception_;
};

// Calls fn(ctx, i) for i in [0, n) on at most `limit` threads (0 counts as 1; 1 runs on the
// calling thread) and waits for all of them. Once an index fails, or `ctx` ends, no further index
// is started. Returns the first error, rethrows the first exception, or returns the context's
// error when it ended before every index ran. Results are written by fn itself (for example into
// a slot per index).
[[nodiscard]] inline Status ParallelFor(const Context& ctx, size_t n, size_t limit,
                                        const std::function<Status(const Context&, size_t)>& fn) {
  if (n == 0) return Ok();
  if (limit == 0) limit = 1;
  size_t workers = std::min(n, limit);
  if (workers == 1) {
    for (size_t i = 0; i < n; ++i) {
      if (auto e = ctx.Err()) return Fail(*e);
      TRY(fn(ctx, i));
    }
    return Ok();
  }
  std::mutex mu;
  size_t next = 0;
  // Set by the first failing index, so no worker claims another one while the group's own
  // cancellation is still on its way.
  bool failed = false;
  {
    TaskGroup group(ctx);
    for (size_t w = 0; w < workers; ++w) {
      group.Go([&](const Context& c) -> Status {
        while (true) {
          size_t i;
          {
            std::lock_guard lock(mu);
            if (failed || next >= n || c.Done() || ctx.Done()) return Ok();
            i = next++;
          }
          Status st = fn(c, i);
          if (!st) {
            std::lock_guard lock(mu);
            failed = true;
            return st;
          }
        }
      });
    }
    TRY(group.Wait());
  }
  // A context that ended while the indices ran is reported even when the last ones got through.
  if (auto e = ctx.Err()) return Fail(*e);
  return Ok();
}

// Maps `items` through fn(ctx, item) → Result<R> on at most `limit` threads, keeping the order;
// fails as ParallelFor does.
template <typename In, typename Fn>
auto ParallelMap(const Context& ctx, const std::vector<In>& items, size_t limit, Fn fn) -> Result<
    std::vector<typename std::invoke_result_t<Fn&, const Context&, const In&>::value_type>> {
  using R = typename std::invoke_result_t<Fn&, const Context&, const In&>::value_type;
  std::vector<std::optional<R>> slots(items.size());
  TRY(ParallelFor(ctx, items.size(), limit, [&](const Context& c, size_t i) -> Status {
    slots[i].emplace(TRY(fn(c, items[i])));
    return Ok();
  }));
  std::vector<R> out;
  out.reserve(items.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace navoq::core
