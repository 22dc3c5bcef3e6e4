#include "internal/httpx/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace navoq::httpx {

WorkerPool::WorkerPool(size_t keep_idle, std::chrono::steady_clock::duration idle_expiry)
    : keep_idle_(keep_idle), idle_expiry_(idle_expiry) {}

WorkerPool::~WorkerPool() {
  std::list<std::unique_ptr<Worker>> all;
  std::vector<std::unique_ptr<Worker>> dead;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) {
      w->exit = true;
      w->cv.notify_one();
    }
    idle_.clear();
  }
  // Threads still running a task see `stopping_` when they finish it.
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
    if (w->thread.joinable()) w->thread.join();
  }
}

void WorkerPool::reapLocked(std::vector<std::thread>& out) {
  for (auto& w : dead_) out.push_back(std::move(w->thread));
  dead_.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mu_);
    reapLocked(finished);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      w->has_task = true;
      w->cv.notify_one();
    } else {
      auto w = std::make_unique<Worker>();
      Worker* raw = w.get();
      raw->task = std::move(task);
      raw->has_task = true;
      all_.push_back(std::move(w));
      raw->thread = std::thread([this, raw] { loop(raw); });
    }
  }
  for (auto& t : finished) t.join();
}

void WorkerPool::loop(Worker* w) {
  std::unique_lock lock(mu_);
  while (true) {
    if (w->has_task) {
      std::function<void()> task = std::move(w->task);
      w->task = nullptr;
      w->has_task = false;
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "worker task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "worker task failed\n");
      }
      task = nullptr;
      lock.lock();
    }
    if (stopping_ || w->exit) return;
    idle_.push_back(w);
    bool woke = w->cv.wait_for(lock, idle_expiry_, [w] { return w->has_task || w->exit; });
    if (woke) continue;
    // Idle for a whole spell: leave when enough others stay.
    if (all_.size() > keep_idle_) {
      idle_.erase(std::remove(idle_.begin(), idle_.end(), w), idle_.end());
      auto it = std::find_if(all_.begin(), all_.end(), [w](const auto& p) { return p.get() == w; });
      dead_.push_back(std::move(*it));
      all_.erase(it);
      return;
    }
    idle_.erase(std::remove(idle_.begin(), idle_.end(), w), idle_.end());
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

}  // namespace navoq::httpx
