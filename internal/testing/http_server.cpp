/*
 * Runs a router behind an httpx::Server on a system-chosen loopback port for as long as the object
 * lives. It also builds requests and records answers for handlers that are called without a
 * socket. Get and Post go through testing::Do with Port(), so each call opens a new connection.
 */
#include "internal/testing/http_server.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/core/context.h"

namespace navoq::testing {

LoopbackServer::LoopbackServer(std::unique_ptr<httpx::Router> router, httpx::ServerOptions opts)
    : router_(std::move(router)) {
  // Port "0" lets the system choose a free port. If listening fails, server_ stays null, and Port
  // and OpenConnections then return 0.
  auto srv = httpx::Server::Listen("127.0.0.1", "0", router_->AsHandler(), opts);
  if (!srv) {
    ADD_FAILURE() << srv.error().Text();
    return;
  }
  server_ = std::move(*srv);
  server_->Start();
}

LoopbackServer::~LoopbackServer() {
  if (!server_) return;
  // Shutdown waits at most 5 seconds and its result is ignored; cancel releases the timeout
  // context.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  (void)server_->Shutdown(ctx);
  cancel();
}

int LoopbackServer::Port() const { return server_ ? server_->Port() : 0; }

size_t LoopbackServer::OpenConnections() const { return server_ ? server_->OpenConnections() : 0; }

HttpResponse LoopbackServer::Get(std::string path,
                                 std::vector<std::pair<std::string, std::string>> headers) const {
  return Do({"GET", std::move(path), "", std::move(headers), nullptr});
}

HttpResponse LoopbackServer::Post(std::string path, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers) const {
  headers.emplace_back("Content-Type", "application/json");
  return Do({"POST", std::move(path), std::move(body), std::move(headers), nullptr});
}

bool RecordingWriter::Write(std::string_view d) {
  // A Write without an earlier WriteHeader implies 200. Size goes from -1 to the total length
  // written: "abc" then "de" gives 3, then 5.
  if (status == 0) status = 200;
  body.append(d);
  size = (size < 0 ? 0 : size) + static_cast<int64_t>(d.size());
  return true;
}

bool RecordingWriter::Reset() {
  status = 0;
  body.clear();
  // Headers and flushes are kept; only the status, body and size return to their unwritten state.
  size = -1;
  return true;
}

std::unique_ptr<httpx::Request> MakeRequest(std::string method, std::string target,
                                            std::string body) {
  httpx::Request::Init init;
  init.method = std::move(method);
  init.target = std::move(target);
  // An empty body is marked as no body, with content_length 0.
  init.has_body = !body.empty();
  init.content_length = static_cast<int64_t>(body.size());
  init.body = httpx::StringBody(std::move(body));
  return std::move(*httpx::Request::Make(std::move(init)));
}

}  // namespace navoq::testing
