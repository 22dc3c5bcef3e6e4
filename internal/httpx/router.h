// The request router: route groups with their middleware, ":param" and "*wildcard" segments, a
// global middleware chain and a fallback for requests that match no route.
//
//   auto router = httpx::newRouter(opts);            // global middleware, health, "/api", static
//   httpx::Group api = router->NewGroup("/api", {RequireAccessToken(token)});
//   api.GET("/kb/article/source/file/:articleId", ServeArticleSourceFile);
//   api.PUT("/upload/object/*objectKey", UploadObject);   // objectKey = "/uploads/1/x.png"
//
// Matching prefers a static segment over a parameter over a wildcard. A path that matches a
// route of its method only after adding or removing a trailing slash is redirected (301 for GET,
// 307 otherwise). A route of another method does not count: the request goes to the fallback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpx/request.h"
#include "internal/httpx/static.h"

namespace navoq::httpx {

class Next;
// A middleware runs code around the rest of the chain: call next() to continue; not calling it
// (or calling ErrorJSON / req.Abort()) stops the chain.
using Middleware = std::function<void(Request&, ResponseWriter&, const Next&)>;

class Router;

// Continues the chain of one request. Cheap to pass; valid during the middleware call only.
class Next {
 public:
  void operator()() const;

 private:
  friend class Router;
  Next(const std::vector<Middleware>* global, const std::vector<Middleware>* route,
       const Handler* handler, Request* req, ResponseWriter* w, size_t i)
      : global_(global), route_(route), handler_(handler), req_(req), w_(w), i_(i) {}
  const std::vector<Middleware>* global_;
  const std::vector<Middleware>* route_;
  const Handler* handler_;
  Request* req_;
  ResponseWriter* w_;
  size_t i_;
};

// A path prefix and the middleware that runs before the routes registered through it. Copies
// refer to the same router; middleware added later applies to routes registered later only.
class Group {
 public:
  Group Sub(std::string_view prefix, std::vector<Middleware> middleware = {}) const;
  void Use(Middleware m) { middleware_.push_back(std::move(m)); }

  void Handle(std::string_view method, std::string_view path, Handler h,
              std::vector<Middleware> route_middleware = {}) const;
  void GET(std::string_view path, Handler h, std::vector<Middleware> m = {}) const {
    Handle("GET", path, std::move(h), std::move(m));
  }
  void HEAD(std::string_view path, Handler h, std::vector<Middleware> m = {}) const {
    Handle("HEAD", path, std::move(h), std::move(m));
  }
  void POST(std::string_view path, Handler h, std::vector<Middleware> m = {}) const {
    Handle("POST", path, std::move(h), std::move(m));
  }
  void PUT(std::string_view path, Handler h, std::vector<Middleware> m = {}) const {
    Handle("PUT", path, std::move(h), std::move(m));
  }

  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  Group(Router* r, std::string prefix, std::vector<Middleware> m)
      : router_(r), prefix_(std::move(prefix)), middleware_(std::move(m)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware, run for every request (routes, redirects and the fallback) in the order
  // added. Add it before serving.
  void Use(Middleware m);
  httpx::Group Root() { return httpx::Group(this, "", {}); }
  httpx::Group NewGroup(std::string_view prefix, std::vector<Middleware> middleware = {}) {
    return Root().Sub(prefix, std::move(middleware));
  }
  // Registers a route. A route table that cannot be served as written ends the program at start
  // with the error line "路由注册冲突" (method, path, reason): the same method and pattern twice,
  // parameters of different names at one position (":id" and ":kbId"), wildcards of different
  // names at one position, or a wildcard that is not the last segment.
  void Handle(std::string_view method, std::string_view path, Handler h,
              std::vector<Middleware> middleware = {});
  // The handler for requests that match no route (after the global middleware).
  void NoRoute(Handler h) { no_route_ = std::move(h); }

  // Dispatches one request; this is the handler the server runs.
  void Serve(Request& req, ResponseWriter& w) const;
  Handler AsHandler() const {
    return [this](Request& req, ResponseWriter& w) { Serve(req, w); };
  }

  // "METHOD pattern" of every registered route, in registration order.
  const std::vector<std::string>& Routes() const { return routes_; }

 private:
  friend class Next;
  struct Node;
  struct Entry;
  const Entry* find(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params) const;
  void run(const std::vector<Middleware>& route_mw, const Handler& h, Request& req,
           ResponseWriter& w) const;

  std::vector<Middleware> global_;
  std::unique_ptr<Node> root_;
  Handler no_route_;
  std::vector<std::string> routes_;
};

// Global middleware, in the order newRouter installs them.
// Request id: a valid "X-Request-ID" (8-128 of A-Za-z0-9._:-, blanks trimmed) is kept, else a new
// 32-digit hexadecimal id; stored under "navoq.request-id" and sent back in "X-Request-ID".
Middleware RequestID();
// X-Content-Type-Options, X-Frame-Options, Referrer-Policy and Permissions-Policy.
Middleware SecurityHeaders();
// Info line "HTTP 请求完成" per request (not for successful health checks).
Middleware AccessLogger();
// The routes whose body limit differs from the JSON limit; the route tables name them.
struct BodyLimitRoutes {
  // PUT requests below these path prefixes pass unlimited (uploads streamed to storage).
  std::vector<std::string> unlimited_put_prefixes;
  // POST requests to exactly these paths take the larger of the JSON and the upload limit.
  std::vector<std::string> large_post_paths;
};
// Applies the JSON or upload body limit of the request (413 "请求体超过允许大小").
Middleware RequestBodyLimit(int64_t json_limit, int64_t upload_limit, BodyLimitRoutes routes = {});
// Warn/error lines for requests that recorded an error or answered 5xx.
Middleware ErrorLogger();
// Turns an exception escaping the chain into 500 with no body; the server lives on.
Middleware Recovery();

struct RouterOptions {
  std::string static_dir;
  int64_t json_body_bytes = 4 << 20;
  int64_t upload_body_bytes = 128 << 20;
  BodyLimitRoutes body_limit_routes;
  // Pings the database for "/readyz"; unset means not ready (the pool does not exist yet).
  std::function<core::Status(const core::Context&)> readiness;
  // Middleware of the "/api" group (the access-token check).
  std::vector<Middleware> api_middleware;
  // Registers the route tables on the "/api" group.
  std::function<void(httpx::Group& api)> register_api;
  // Fallback handler; unset uses StaticHandler(static_dir).
  Handler fallback;
};

// Builds the router: global middleware (request id, security headers, access log, body limits,
// error log, recovery), GET "/healthz" and "/readyz", the "/api" group and the fallback.
std::unique_ptr<Router> newRouter(RouterOptions opts);

}  // namespace navoq::httpx
