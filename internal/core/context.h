// Context: cancellation, deadline and request-scoped values for every operation.
//
// A Context is cheap to copy; copies share the same state. Cancelling a context cancels every
// context derived from it. Blocking calls register an OnDone callback to be interrupted (cancel a
// query, abort a transfer, kill a child) and unregister it by letting the registration go.
//
// Deadlines are read through the process clock (clock.h), which tests may replace with a manual
// clock.
//
// What a done-callback may do. It runs on one of the context package's callback threads, never
// on the thread that ended the context (the deadline timer, an HTTP I/O thread, a caller of the
// cancel function), and one slow callback does not hold up another: each waiting callback gets a
// thread of its own. It should still only wake something (set a flag, write to a pipe or eventfd,
// notify a condition variable, signal a child process) and leave the blocking work (a cancel
// request over the network, a join) to the waiting caller or to a thread of its own. It must not
// throw, and must not wait for a lock that is held while its own registration is being released
// (releasing waits for a running callback to return). Register before taking the lock the
// callback takes, and let the registration go after releasing it:
//
//   auto reg = ctx.OnDone([this] { std::lock_guard l(mu_); cv_.notify_all(); });
//   { std::unique_lock lock(mu_); cv_.wait(lock, [&] { return ready_ || ctx.Done(); }); }
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(180));
//   auto reg = ctx.OnDone([&] { PQcancel(...); });
//   if (auto err = ctx.Err()) return Fail(*err);
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/core/clock.h"
#include "internal/core/error.h"

namespace navoq::core {

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// A typed key for WithValue. Declare one constant per key; keys compare by address.
//   inline const ContextKey<std::string> kRequestIdKey{"navoq.request-id"};
template <typename T>
struct ContextKey {
  const char* name;
};

// Keeps an OnDone callback registered while it lives. Destroying it unregisters the callback: one
// that has not started yet is dropped, and one running at that moment on another thread is waited
// for, so the callback never outlives what it touches.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept { *this = std::move(o); }
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Release(); }

  // Unregisters now.
  void Release();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled and has no deadline or values.
  static Context Background();

  // Empty when the context is still running; otherwise the error with identity kErrCanceled or
  // kErrDeadlineExceeded.
  std::optional<Error> Err() const;
  bool Done() const;

  // The deadline in force (the earliest of this context and its ancestors), if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (zero when passed), or empty without a deadline.
  std::optional<Clock::duration> Remaining() const;
  // min(limit, time left), never negative.
  Clock::duration Bound(Clock::duration limit) const;

  // Calls `fn` once, on a callback thread, when the context ends (see the top of this file for
  // what `fn` may do). When the context has already ended, `fn` runs on the calling thread before
  // OnDone returns. A context that can never end keeps nothing.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes on the process clock; true when the context
  // ended.
  bool WaitFor(Clock::duration timeout) const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
  template <typename T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  friend Context withValueAny(const Context&, const void*, std::any);

  const std::any* FindValue(const void* key) const;

  std::shared_ptr<detail::CancelState> state_;  // null: never ends
  std::shared_ptr<const detail::ValueNode> values_;
};

using CancelFunc = std::function<void()>;

// A child that ends when `parent` ends or when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (with kErrDeadlineExceeded).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// Keeps the values of `parent`, drops its cancellation and deadline.
Context WithoutCancel(const Context& parent);

Context withValueAny(const Context& parent, const void* key, std::any value);
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return withValueAny(parent, &key, std::any(std::move(value)));
}

// Waits `d` on the process clock, returning early with the context's error when it ends first.
[[nodiscard]] Status Sleep(const Context& ctx, Clock::duration d);

}  // namespace navoq::core
