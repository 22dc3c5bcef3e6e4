// The process clock: every deadline, timer, lease and back-off reads time through it, so a test
// can replace it with a manual clock and move time forward itself instead of waiting.
//
//   core::ManualClock clock;                    // installed until it goes out of scope
//   auto [ctx, cancel] = core::WithTimeout(parent, 600s);
//   clock.Advance(600s);                        // ctx ends now, without waiting ten minutes
//   core::Time::Now();                          // also moved on by 600 s
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace navoq::core {

using Clock = std::chrono::steady_clock;

// Monotonic time of the process clock. Use it (never Clock::now()) for anything a deadline or a
// period is computed from.
Clock::time_point Now();

// Microseconds since the Unix epoch, UTC, of the process clock (what Time::Now() returns).
int64_t NowUnixMicros();

// A clock that stands still until Advance moves it. Constructing one installs it as the process
// clock, starting at the real monotonic and wall time of that moment; destroying it puts the real
// clock back. One at a time: a second one while another is installed aborts (tests of one program
// run one after another).
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves time on; deadlines that are now due fire (their done-callbacks run on the callback
  // threads, so they may still be running when Advance returns).
  void Advance(Clock::duration d);

  // The number of context deadlines still waiting to fire, process-wide.
  static size_t PendingTimers();
  // Waits in real time, at most `limit`, until at least `n` deadlines are waiting: a test calls it
  // to know that the code under test has armed its timer (entered its Sleep, its wait with a
  // time-out) before it advances the clock. False when `limit` passed first.
  static bool AwaitTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
};

namespace detail {
// Called by the context timers: wakes their thread when the manual clock moves or is installed.
void SetClockObserver(void (*on_change)());
bool ManualClockInstalled();
}  // namespace detail

}  // namespace navoq::core
