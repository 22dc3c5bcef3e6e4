// The HTTP/1.1 server: sockets, parsing, keep-alive and time-outs on a few I/O threads; every
// request's handler runs as blocking code on a worker thread (WorkerPool).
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
#include <memory>
#include <optional>
#include <string>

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
  // I/O threads; 0 picks from the number of processors (1 to 4).
  int io_threads = 0;
};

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

  // Connections open now (for tests and diagnostics).
  size_t OpenConnections() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace navoq::httpx
