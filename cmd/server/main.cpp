// navoq-server: the local HTTP back end. Takes no arguments; see app.h for the start-up order.
#include <csignal>

#include "cmd/server/app.h"
#include "internal/core/log.h"
#include "internal/httpx/server.h"

int main() {
  // A peer that goes away while we write (an HTTP client, a child's pipe) is an error of that
  // write, never the end of the process. Child processes get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything can start a thread.
  navoq::server::BlockShutdownSignals();
  // Concurrent uploads and idle connections need more descriptors than the default 1,024.
  if (auto limit = navoq::httpx::RaiseOpenFileLimit(); !limit) {
    navoq::core::LogPlain(limit.error().Text());
  }
  if (auto st = navoq::server::run(); !st) {
    navoq::core::LogPlain(st.error().Text());
    return 1;
  }
  return 0;
}
