// The process shell of navoq-server: start-up in a fixed order under one deadline, serving until a
// shutdown request, then the tear-down of what start-up built, in reverse order.
//
//   int main() {
//     BlockShutdownSignals();      // before any thread exists
//     if (auto st = run(); !st) { core::LogPlain(st.error().Text()); return 1; }
//     return 0;
//   }
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::server {

// One deadline for every start-up step.
inline constexpr std::chrono::seconds kStartupTimeout{180};

// Blocks SIGINT and SIGTERM in the calling thread. Called first in main, before any thread is
// started, so that every thread inherits the mask: the signals are then only ever taken by the
// signal watch of shutdownContext, and one that arrives before the watch runs stays pending
// instead of killing the process.
void BlockShutdownSignals();

// A stack of named clean-up steps, pushed as start-up proceeds and run in reverse order on every
// way out of run. Each step runs once.
class TeardownList {
 public:
  TeardownList() = default;
  TeardownList(const TeardownList&) = delete;
  TeardownList& operator=(const TeardownList&) = delete;
  ~TeardownList() { Run(); }

  void Push(std::string name, std::function<void()> step);
  // Runs every pushed step, the last pushed first, and empties the list.
  void Run();
  // Names of the steps still pending, in the order they were pushed.
  std::vector<std::string> Names() const;

 private:
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};

// A context cancelled by the first SIGINT or SIGTERM and, when cfg.ShutdownOnStdinEOF is set, by
// the end of standard input (or a read error on it). The returned function cancels the context
// and stops the watch threads, joining them; it may be called more than once. The signals must
// already be blocked (BlockShutdownSignals).
std::pair<core::Context, core::CancelFunc> shutdownContext(const config::Config& cfg);

// Starts the server, serves until a shutdown request and shuts down. The error of the step that
// failed is returned after the tear-down list has run.
[[nodiscard]] core::Status run();

}  // namespace navoq::server
