// The threads that serve connections and run request handlers.
//
// The pool grows on demand up to `max_threads`: a task that finds no idle thread gets a new one,
// so a long stream never holds up a short request. Past the cap (or when the system refuses a new
// thread) tasks wait in a queue of at most `max_queue`; Submit refuses a task when that is full.
// Finished threads take queued tasks first, then wait for the next one (the most recently idle
// is reused first) and end after a spell of idleness once more than `keep_idle` exist.
// Tasks must not throw: the server's serve loop is the one place that catches what its handlers
// let escape.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace navoq::httpx {

struct WorkerPoolOptions {
  size_t max_threads = 4096;
  size_t max_queue = 4096;
  size_t keep_idle = 16;
  std::chrono::steady_clock::duration idle_expiry = std::chrono::seconds(60);
  // Makes the threads; replaced by tests to simulate a system that refuses new threads. Throws
  // std::system_error when the thread cannot be created (as std::thread does).
  std::function<std::thread(std::function<void()>)> spawn;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions opts = {});
  // Lets running and queued tasks finish, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle or new thread, or queues it. False (and `task` dropped unrun) when the
  // queue is full, or when no thread exists and none can be made.
  [[nodiscard]] bool Submit(std::function<void()> task);
  // Threads alive now (running or idle), idle ones, and tasks waiting in the queue.
  size_t Threads();
  size_t Idle();
  size_t Queued();
  // True when no thread is idle and at least half of the cap is in use: callers that would hold a
  // thread only to save a little time (a connection waiting for its next request) let go instead.
  bool Crowded();

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    std::function<void()> task;
    bool has_task = false;
    bool exit = false;
  };
  void loop(Worker* w);
  void reapLocked(std::vector<std::thread>& out);
  void countLocked();

  const WorkerPoolOptions opts_;
  std::mutex mu_;
  std::vector<Worker*> idle_;
  std::list<std::unique_ptr<Worker>> all_;
  std::vector<std::unique_ptr<Worker>> dead_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::atomic<size_t> thread_count_{0}, idle_count_{0}, queued_count_{0};
};

}  // namespace navoq::httpx
