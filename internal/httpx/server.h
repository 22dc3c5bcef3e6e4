// The HTTP/1.1 server. A connection with work to do is served by one worker thread (WorkerPool)
// from its first request byte to the end of its answer: the thread reads and parses the request,
// runs the handler as blocking code and writes the answer itself, then waits a moment on the
// socket for the next request of the keep-alive connection. Idle connections go back to a few
// I/O threads that only accept, watch for the next request and enforce the idle time-outs. So a
// request pays no hand-off between threads, and a long stream or a slow handler holds only its
// own connection's thread.
//
//   auto srv = httpx::Server::Listen(host, port, router->AsHandler(), opts);
//   if (!srv) return srv.error();                     // "监听 127.0.0.1:8080 失败: ..."
//   (*srv)->Start();
//   core::Plainf("Navoq 已启动：http://{}", (*srv)->Address());
//   ... wait for the shutdown signal or (*srv)->ServeDone() ...
//   if (auto st = (*srv)->Shutdown(graceful_ctx); !st) return Wrap("HTTP 服务优雅关闭超时",
//   st.error());
//
// Request bodies are read lazily, when the handler reads them: a declared Content-Length can be
// refused before any body byte is read, a chunked body is cut as soon as it passes the request's
// limit, and "Expect: 100-continue" is answered when the handler first reads the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpx/request.h"

namespace navoq::httpx {

// The serve loop's final error after Shutdown or Close.
inline constexpr core::ErrorId kErrServerClosed{"http: Server closed"};

struct ServerOptions {
  // Time to read a request's header; 0 uses read_timeout.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  // Time to read a whole request (header and body) from its first byte; 0 means none.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Time from the end of the request header to the end of the answer; 0 means none.
  std::chrono::milliseconds write_timeout{0};
  // Time a keep-alive connection waits for the next request; 0 uses read_timeout.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Largest request header.
  size_t max_header_bytes = 1 << 20;
  // I/O threads (accepting and watching idle connections); 0 picks 1 or 2 by processors.
  int io_threads = 0;
  // Cap of the threads that serve connections, and of the connections waiting for one; past both
  // a new request is answered 503.
  size_t max_workers = 4096;
  size_t max_queued = 4096;
  // When set, and the server listens on a loopback address, a request whose Host is not that
  // address, "localhost" or "[::1]" with the listening port is refused with 421: a web page whose
  // name an attacker points at 127.0.0.1 must not reach the API (DNS rebinding).
  bool loopback_host_check = false;
  // Makes the worker threads (tests simulate a system that refuses new threads); unset uses
  // std::thread.
  std::function<std::thread(std::function<void()>)> spawn_worker;
};

// Raises the soft limit of open files to the hard limit, so that many concurrent uploads and
// idle connections cannot exhaust descriptors at the default 1,024. Returns the new soft limit.
// Failure: "提高打开文件数上限失败: <cause>".
[[nodiscard]] core::Result<uint64_t> RaiseOpenFileLimit();

class Server {
 public:
  // Listens on TCP at "host:port", or "[host]:port" when the host contains a colon. Port "0"
  // picks a free port. Failure: "监听 <host>:<port> 失败: <cause>".
  [[nodiscard]] static core::Result<std::unique_ptr<Server>> Listen(const std::string& host,
                                                                    const std::string& port,
                                                                    Handler handler,
                                                                    ServerOptions opts = {});
  // Force-closes what is left and joins the server's threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:8080" or "[::1]:8080".
  std::string Address() const;
  int Port() const;

  // Starts serving in the background. Call once.
  void Start();
  // Ends when the serve loop ends (after Shutdown or Close, or by itself on an accept error).
  const core::Context& ServeDone() const;
  // The serve loop's final error once it ended (kErrServerClosed after Shutdown or Close), empty
  // while it runs.
  std::optional<core::Error> ServeError() const;

  // Graceful shutdown: stops accepting, closes idle keep-alive connections and waits for running
  // requests to finish. When `ctx` ends first, closes every remaining connection (cancelling the
  // requests' contexts) and returns ctx's error.
  [[nodiscard]] core::Status Shutdown(const core::Context& ctx);
  // Closes the listener and every connection at once.
  void Close();

  // Connections open now, and threads of the worker pool (for tests and diagnostics).
  size_t OpenConnections() const;
  size_t WorkerThreads() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace navoq::httpx
