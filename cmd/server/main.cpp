// navoq-server: the local HTTP back end. Takes no arguments; see app.h for the start-up order.
#include <csignal>

#include "cmd/server/app.h"
#include "internal/core/log.h"

int main() {
  // A peer that goes away while we write (an HTTP client, a child's pipe) is an error of that
  // write, never the end of the process. Child processes get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything can start a thread.
  navoq::server::BlockShutdownSignals();
  if (auto st = navoq::server::run(); !st) {
    navoq::core::LogPlain(st.error().Text());
    return 1;
  }
  return 0;
}
