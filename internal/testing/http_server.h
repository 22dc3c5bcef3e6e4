// Serving the code under test over real HTTP on 127.0.0.1, and answering handlers without a
// connection.
//
//   LoopbackServer srv(routes::Build(opts));           // a free port, stopped with the object
//   auto me = srv.Get("/api/auth/me", {{"Authorization", "Bearer t"}});
//
//   RecordingWriter w;                                  // a handler's answer, kept in memory
//   auto req = MakeRequest("POST", "/api/x", R"({"a":1})");
//   HandleSomething(*req, w);
//   EXPECT_EQ(w.status, 200);
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpx/request.h"
#include "internal/httpx/router.h"
#include "internal/httpx/server.h"
#include "internal/testing/http_client.h"

namespace navoq::testing {

// An httpx::Server over a router on 127.0.0.1 with a free port, started at once and shut down
// (5 seconds of grace) when the object goes. A failure to listen is a test failure.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httpx::Router> router, httpx::ServerOptions opts = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const;
  size_t OpenConnections() const;
  httpx::Router& router() { return *router_; }

  HttpResponse Do(const HttpRequest& r) const { return testing::Do(Port(), r); }
  HttpResponse Get(std::string path,
                   std::vector<std::pair<std::string, std::string>> headers = {}) const;
  // A POST with "Content-Type: application/json" added.
  HttpResponse Post(std::string path, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) const;

 private:
  std::unique_ptr<httpx::Router> router_;
  std::unique_ptr<httpx::Server> server_;
};

// An in-memory ResponseWriter for handlers and helpers that need no connection: the status of
// the first WriteHeader (200 once something is written), the headers and the body as written.
class RecordingWriter : public httpx::ResponseWriter {
 public:
  httpx::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view d) override;
  bool Flush() override {
    ++flushes;
    return true;
  }
  int Status() const override { return status ? status : 200; }
  bool Written() const override { return status != 0; }
  int64_t Size() const override { return size; }
  bool HeaderSent() const override { return false; }
  bool Broken() const override { return false; }
  void CloseAfter() override { close_after = true; }
  bool Reset() override;

  httpx::Headers headers;
  int status = 0;
  std::string body;
  int64_t size = -1;  // -1 until something is written
  int flushes = 0;
  bool close_after = false;
};

// A request as the server would hand it to a handler, with `body` as its body.
std::unique_ptr<httpx::Request> MakeRequest(std::string method, std::string target,
                                            std::string body = {});

}  // namespace navoq::testing
