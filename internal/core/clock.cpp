/*
 * Keeps the process clock. Now and NowUnixMicros read the real steady and system clocks unless a
 * ManualClock has published the one shared ManualState through g_manual; then they return that
 * state's stored times under its mutex. A ManualClock fills the state with the real times and
 * installs it, and Advance moves both readings together. After install, advance and removal the
 * registered observer is called, so a waiting timer thread checks again.
 */
#include "internal/core/clock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace navoq::core {
namespace {

struct ManualState {
  std::mutex mu;
  Clock::time_point steady;
  int64_t wall_micros = 0;
};

// One state, reused by every manual clock in turn, so nothing is freed while a reader may hold it.
ManualState g_state;
std::atomic<ManualState*> g_manual{nullptr};
std::atomic<void (*)()> g_observer{nullptr};

int64_t realWallMicros() {
  auto now = std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
}

void notifyObserver() {
  if (auto fn = g_observer.load()) fn();
}

}  // namespace

Clock::time_point Now() {
  ManualState* m = g_manual.load(std::memory_order_acquire);
  if (m == nullptr) return Clock::now();
  std::lock_guard lock(m->mu);
  return m->steady;
}

int64_t NowUnixMicros() {
  ManualState* m = g_manual.load(std::memory_order_acquire);
  if (m == nullptr) return realWallMicros();
  std::lock_guard lock(m->mu);
  return m->wall_micros;
}

ManualClock::ManualClock() {
  ManualState* m = &g_state;
  {
    std::lock_guard lock(m->mu);
    m->steady = Clock::now();
    m->wall_micros = realWallMicros();
  }
  // The state is filled before the compare-exchange publishes it, so a reader that finds the
  // pointer sees this clock's start times.
  ManualState* expected = nullptr;
  if (!g_manual.compare_exchange_strong(expected, m)) {
    std::fputs("ManualClock: another manual clock is installed\n", stderr);
    std::abort();
  }
  notifyObserver();
}

ManualClock::~ManualClock() {
  g_manual.store(nullptr, std::memory_order_release);
  notifyObserver();
}

void ManualClock::Advance(Clock::duration d) {
  ManualState* m = g_manual.load(std::memory_order_acquire);
  if (m == nullptr) return;
  {
    std::lock_guard lock(m->mu);
    m->steady += d;
    // The wall reading moves by whole microseconds, truncated: advancing 1500 ns adds 1500 ns to
    // steady but only 1 to wall_micros.
    m->wall_micros += std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  }
  notifyObserver();
}

bool ManualClock::AwaitTimers(size_t n, std::chrono::milliseconds limit) {
  // Real time on purpose: under the manual clock Now() stands still, so a limit measured with it
  // would never pass.
  auto until = Clock::now() + limit;
  while (PendingTimers() < n) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace detail {

void SetClockObserver(void (*on_change)()) { g_observer.store(on_change); }

bool ManualClockInstalled() { return g_manual.load(std::memory_order_acquire) != nullptr; }

}  // namespace detail

}  // namespace navoq::core
