// navoq-server: the local HTTP back end. Takes no arguments; see app.h for the start-up order.
#include "cmd/server/app.h"
#include "internal/core/log.h"

int main() {
  // Before anything can start a thread.
  navoq::server::BlockShutdownSignals();
  if (auto st = navoq::server::run(); !st) {
    navoq::core::LogPlain(st.error().Text());
    return 1;
  }
  return 0;
}
