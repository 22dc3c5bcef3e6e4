/*
 * Runs submitted tasks on threads that are created on demand up to max_threads and retired after
 * an idle spell while more than keep_idle remain. Submit hands a task to an idle worker, else
 * starts a thread, else queues it. Workers drain the queue before parking. mu_ guards all lists:
 * all_ owns live workers, idle_ points at parked ones, and dead_ holds retired workers until a
 * later Submit or the destructor joins their threads. countLocked copies the sizes into atomics
 * that Crowded reads without the lock.
 */
#include "internal/httpx/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace navoq::httpx {

WorkerPool::WorkerPool(WorkerPoolOptions opts) : opts_(std::move(opts)) {}

// Parked workers are told to exit. Busy ones finish, drain the queue, then leave because stopping_
// is set.
WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) {
      w->exit = true;
      w->cv.notify_one();
    }
    idle_.clear();
  }
  // Threads still running a task drain the queue, then see `stopping_`.
  while (true) {
    std::unique_ptr<Worker> w;
    {
      std::lock_guard lock(mu_);
      if (!dead_.empty()) {
        w = std::move(dead_.back());
        dead_.pop_back();
      } else if (!all_.empty()) {
        w = std::move(all_.front());
        all_.pop_front();
      } else {
        break;
      }
    }
    // Joining happens outside mu_ because exiting threads still need the lock to leave loop.
    if (w->thread.joinable()) w->thread.join();
  }
}

// Only the threads move out, so the caller joins them after releasing mu_. Clearing dead_ frees
// the Worker objects.
void WorkerPool::reapLocked(std::vector<std::thread>& out) {
  for (auto& w : dead_) out.push_back(std::move(w->thread));
  dead_.clear();
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> finished;
  bool ok = true;
  {
    std::unique_lock lock(mu_);
    reapLocked(finished);
    if (!idle_.empty()) {
      // The most recently parked worker is reused first, which leaves older ones free to expire.
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      w->has_task = true;
      w->cv.notify_one();
    } else {
      bool started = false;
      if (all_.size() < opts_.max_threads) {
        auto w = std::make_unique<Worker>();
        Worker* raw = w.get();
        raw->task = std::move(task);
        raw->has_task = true;
        try {
          std::function<void()> body = [this, raw] { loop(raw); };
          raw->thread = opts_.spawn ? opts_.spawn(std::move(body)) : std::thread(std::move(body));
          all_.push_back(std::move(w));
          started = true;
        } catch (const std::system_error&) {
          // No thread to be had (process or memory limits): the task waits for a running one.
          task = std::move(raw->task);
        }
      }
      if (!started) {
        // With no threads, nothing would ever drain the queue, so the task is refused. It is also
        // refused when max_queue is reached, and with max_queue 0 nothing is ever queued.
        if (all_.empty() || queue_.size() >= opts_.max_queue) {
          ok = false;
        } else {
          queue_.push_back(std::move(task));
        }
      }
    }
    countLocked();
  }
  for (auto& t : finished) t.join();
  return ok;
}

void WorkerPool::loop(Worker* w) {
  std::unique_lock lock(mu_);
  while (true) {
    // Queued work is taken before parking, so the queue drains without any Submit.
    if (!w->has_task && !queue_.empty()) {
      w->task = std::move(queue_.front());
      queue_.pop_front();
      w->has_task = true;
      countLocked();
    }
    if (w->has_task) {
      std::function<void()> task = std::move(w->task);
      w->task = nullptr;
      w->has_task = false;
      // The lock is dropped so Submits and other workers proceed. Clearing the task at 499
      // destroys its captures before relocking.
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_ || w->exit) return;
    idle_.push_back(w);
    countLocked();
    // The predicate covers spurious wakeups. The wait returns false only on timeout with neither
    // flag set.
    bool woke = w->cv.wait_for(lock, opts_.idle_expiry, [w] { return w->has_task || w->exit; });
    if (woke) continue;
    // Removing itself stops Submit from handing it a task after it decides to leave.
    idle_.erase(std::remove(idle_.begin(), idle_.end(), w), idle_.end());
    // Idle for a whole spell: leave when enough others stay.
    if (all_.size() > opts_.keep_idle) {
      auto it = std::find_if(all_.begin(), all_.end(), [w](const auto& p) { return p.get() == w; });
      // A thread cannot join itself, so it hands its Worker to dead_ for a later join.
      dead_.push_back(std::move(*it));
      all_.erase(it);
      countLocked();
      return;
    }
  }
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return all_.size();
}

size_t WorkerPool::Idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t WorkerPool::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool WorkerPool::Crowded() {
  // Read without the lock: asked once per answer by every busy thread, and a stale view only
  // makes one connection wait or let go a little early.
  return idle_count_.load(std::memory_order_relaxed) == 0 &&
         (queued_count_.load(std::memory_order_relaxed) > 0 ||
          thread_count_.load(std::memory_order_relaxed) * 2 >= opts_.max_threads);
}

void WorkerPool::countLocked() {
  thread_count_.store(all_.size(), std::memory_order_relaxed);
  idle_count_.store(idle_.size(), std::memory_order_relaxed);
  queued_count_.store(queue_.size(), std::memory_order_relaxed);
}

}  // namespace navoq::httpx
