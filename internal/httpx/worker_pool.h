// The threads that run request handlers.
//
// The pool grows on demand: a task that finds no idle thread gets a new one, so a long stream
// never holds up a short request. Finished threads wait for the next task (the most recently idle
// one is reused first) and end after a spell of idleness once more than `keep_idle` exist.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace navoq::httpx {

class WorkerPool {
 public:
  explicit WorkerPool(size_t keep_idle = 16,
                      std::chrono::steady_clock::duration idle_expiry = std::chrono::seconds(60));
  // Lets running tasks finish, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Threads alive now (running or idle).
  size_t Threads();
  size_t Idle();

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

  const size_t keep_idle_;
  const std::chrono::steady_clock::duration idle_expiry_;
  std::mutex mu_;
  std::vector<Worker*> idle_;
  std::list<std::unique_ptr<Worker>> all_;
  std::vector<std::unique_ptr<Worker>> dead_;
  bool stopping_ = false;
};

}  // namespace navoq::httpx
