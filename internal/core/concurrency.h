// Small concurrency helpers: a wait group, a blocking queue and a bounded parallel map.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/core/context.h"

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
  // True when the count reached zero within `timeout`.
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
// and returns empty once the queue is empty.
template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity = 0) : capacity_(capacity) {}

  // False when the queue is closed or the context ended while waiting for room.
  bool Push(T value, const Context& ctx = Context::Background()) {
    std::unique_lock lock(mu_);
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait(lock,
             [&] { return closed_ || ctx.Done() || capacity_ == 0 || q_.size() < capacity_; });
    if (closed_ || ctx.Done()) return false;
    q_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for a value; empty when the queue is closed and drained, or the context ended.
  std::optional<T> Pop(const Context& ctx = Context::Background()) {
    std::unique_lock lock(mu_);
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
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
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t capacity_;
  bool closed_ = false;
};

// Calls fn(i) for i in [0, n) on at most `limit` threads and waits for all of them. Results are
// written by fn itself (for example into a vector slot per index).
inline void ParallelFor(size_t n, size_t limit, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (limit == 0) limit = 1;
  size_t workers = std::min(n, limit);
  if (workers == 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::mutex mu;
  size_t next = 0;
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (true) {
        size_t i;
        {
          std::lock_guard lock(mu);
          if (next >= n) return;
          i = next++;
        }
        fn(i);
      }
    });
  }
}

// Maps `items` through fn on at most `limit` threads, keeping the order.
template <typename In, typename Fn>
auto ParallelMap(const std::vector<In>& items, size_t limit, Fn fn)
    -> std::vector<decltype(fn(items[0]))> {
  std::vector<std::optional<decltype(fn(items[0]))>> slots(items.size());
  ParallelFor(items.size(), limit, [&](size_t i) { slots[i].emplace(fn(items[i])); });
  std::vector<decltype(fn(items[0]))> out;
  out.reserve(items.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace navoq::core
