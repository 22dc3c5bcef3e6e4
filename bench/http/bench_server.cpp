// Serves "/healthz", a small JSON route and a one-second event stream through the full router
// (global middleware included), with the server options of navoq-server, until SIGINT or SIGTERM.
//   navoq_http_bench_server <port> [io-threads]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/router.h"
#include "internal/httpx/server.h"

using namespace navoq;

int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "18081";
  httpx::ServerOptions sopts;
  if (argc > 2) sopts.io_threads = std::atoi(argv[2]);
  sopts.loopback_host_check = true;
  if (auto limit = httpx::RaiseOpenFileLimit(); !limit) core::LogPlain(limit.error().Text());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httpx::RouterOptions ropts;
  ropts.readiness = [](const core::Context&) { return core::Ok(); };
  ropts.register_api = [](httpx::Group& api) {
    // The same bytes the reference server sends for /api/bench/json.
    api.GET("/bench/json", [](httpx::Request& req, httpx::ResponseWriter& w) {
      httpx::OK(req, w,
                core::Json{{"id", "1024"}, {"name", "知识库"}, {"tags", {"a", "b"}}, {"total", 3}});
    });
    // Ten events a tenth of a second apart: a stream that holds its connection for a second.
    api.GET("/bench/events", [](httpx::Request& req, httpx::ResponseWriter& w) {
      w.Header().Set("Content-Type", "text/event-stream");
      w.Header().Set("Cache-Control", "no-cache");
      for (int i = 0; i < 10; ++i) {
        if (i > 0 && req.Context().WaitFor(std::chrono::milliseconds(100))) return;
        w.Write(fmt::format("data: {}\n\n", i));
        if (!w.Flush()) return;
      }
    });
  };
  auto router = httpx::newRouter(std::move(ropts));
  auto srv = httpx::Server::Listen("127.0.0.1", port, router->AsHandler(), sopts);
  if (!srv) {
    core::LogPlain(srv.error().Text());
    return 1;
  }
  (*srv)->Start();
  core::Plainf("bench server on http://{}", (*srv)->Address());
  int sig = 0;
  sigwait(&set, &sig);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  auto st = (*srv)->Shutdown(ctx);
  cancel();
  return st ? 0 : 1;
}
