// Test support shared by the auth, routes and upload tests: a real httpx server on 127.0.0.1 with
// a free port, and a libcurl client that sends exactly the path it is given.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/core/text.h"
#include "internal/httpx/request.h"
#include "internal/httpx/router.h"
#include "internal/httpx/server.h"

namespace navoq::auth::testing {

// status stays 0 when the transfer itself fails.
struct HttpResponse {
  int status = 0;
  httpx::Headers headers;
  std::string body;
};

// Built field by field by Get and Post, in declaration order.
struct HttpRequest {
  std::string method = "GET";
  std::string path;  // sent as is: no "." or ".." removal
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is pulled from it (chunked unless a Content-Length header is given).
  std::function<size_t(char* buf, size_t n)> source;
  // A transport failure (the client broke the request off on purpose) is not a test failure.
  bool allow_transport_error = false;
};

// A server over `router` on 127.0.0.1, stopped when the object goes.
class LoopbackServer {
 public:
  // Binding to port "0" lets the system pick a free port. If listening fails, a test failure is
  // recorded and server_ stays null, so Port returns 0.
  explicit LoopbackServer(std::unique_ptr<httpx::Router> router, httpx::ServerOptions opts = {})
      : router_(std::move(router)) {
    auto srv = httpx::Server::Listen("127.0.0.1", "0", router_->AsHandler(), opts);
    if (!srv) {
      ADD_FAILURE() << srv.error().Text();
      return;
    }
    server_ = std::move(*srv);
    server_->Start();
  }
  // Shutdown gets a 5-second deadline; its result is ignored.
  ~LoopbackServer() {
    if (!server_) return;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    (void)server_->Shutdown(ctx);
    cancel();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return server_ ? server_->Port() : 0; }
  size_t OpenConnections() const { return server_ ? server_->OpenConnections() : 0; }
  httpx::Router& router() { return *router_; }

  // One blocking libcurl transfer per call, with a fresh handle each time. Headers, body and
  // status are collected into the result.
  HttpResponse Do(const HttpRequest& r) const {
    HttpResponse out;
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(Port()) + r.path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Stops libcurl from normalising "." and ".." so that the path is sent as given.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    // Stops libcurl from using signals, which it needs when it runs on threads other than the main
    // one.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // An empty proxy setting keeps libcurl from using any proxy set in the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (r.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    struct Upload {
      const HttpRequest* req;
      size_t off = 0;
    } up{&r};
    // POST and PUT always upload, so an empty body still goes out with a length of 0.
    if (r.source || !r.body.empty() || r.method == "POST" || r.method == "PUT") {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      // A known size becomes Content-Length. With a source the size is unknown, so the body is
      // sent chunked unless the caller gives its own Content-Length header.
      if (!r.source) curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, (curl_off_t)r.body.size());
      curl_easy_setopt(c, CURLOPT_READDATA, &up);
      curl_easy_setopt(
          c, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
            auto* u = static_cast<Upload*>(p);
            if (u->req->source) return u->req->source(buf, size * n);
            // Copies what is left of the body. Returning 0 once the offset reaches the end
            // finishes the upload.
            size_t k = std::min(size * n, u->req->body.size() - u->off);
            std::memcpy(buf, u->req->body.data() + u->off, k);
            u->off += k;
            return k;
          });
    }
    curl_slist* hs = nullptr;
    // An empty "Expect:" header stops libcurl from sending Expect: 100-continue, so the body goes
    // out without waiting.
    hs = curl_slist_append(hs, "Expect:");
    for (const auto& [k, v] : r.headers) hs = curl_slist_append(hs, (k + ": " + v).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* s) -> size_t {
          static_cast<std::string*>(s)->append(p, size * n);
          return size * n;
        });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(
        c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* h) -> size_t {
          std::string_view line(p, size * n);
          auto* headers = static_cast<httpx::Headers*>(h);
          // Every status line starts a fresh header set, so only the headers of the final answer
          // are kept.
          if (line.starts_with("HTTP/")) {
            *headers = httpx::Headers();  // a new answer (after 100 Continue)
          } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
            headers->Add(core::TrimSpace(line.substr(0, colon)),
                         core::TrimSpace(line.substr(colon + 1)));
          }
          return size * n;
        });
    CURLcode rc = curl_easy_perform(c);
    // On a failed transfer the status stays 0. Tests that break the request off on purpose set
    // allow_transport_error.
    if (rc != CURLE_OK) {
      if (!r.allow_transport_error)
        ADD_FAILURE() << r.method << " " << r.path << ": " << curl_easy_strerror(rc);
    } else {
      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      out.status = static_cast<int>(code);
    }
    curl_slist_free_all(hs);
    curl_easy_cleanup(c);
    return out;
  }

  HttpResponse Get(std::string path,
                   std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return Do({"GET", std::move(path), "", std::move(headers), nullptr});
  }
  HttpResponse Post(std::string path, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) const {
    // Post always adds a JSON Content-Type header after the caller's own headers.
    headers.emplace_back("Content-Type", "application/json");
    return Do({"POST", std::move(path), std::move(body), std::move(headers), nullptr});
  }

 private:
  std::unique_ptr<httpx::Router> router_;
  std::unique_ptr<httpx::Server> server_;
};

}  // namespace navoq::auth::testing
