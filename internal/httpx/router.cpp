/*
 * Keeps a tree of path segments in which each node has exact-text children, at most one named
 * parameter child and named wildcard routes, each keyed by method. Serve matches the decoded path
 * against the tree, copies the captured parameters into the Request and runs global middleware,
 * then route middleware, then the handler through a chain of Next objects. When nothing matches,
 * it tries the same path with the trailing slash toggled and redirects, and otherwise falls to the
 * no-route handler. Registration conflicts abort the process. newRouter wires the standard
 * middleware, health routes, the /api group and the fallback in a fixed order.
 */
#include "internal/httpx/router.h"

#include <execinfo.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/random.h"
#include "internal/core/text.h"
#include "internal/core/time.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/serve_file.h"
#include "internal/httpx/static.h"

namespace navoq::httpx {

// The pattern is kept for Request::Route and for conflict messages.
struct Router::Entry {
  std::string pattern;
  std::vector<Middleware> middleware;
  Handler handler;
};

// statics holds children by exact segment text, using std::less<> so lookups take a string_view. A
// node has one parameter child under one name. wildcard_routes are handlers that take the rest of
// the path from this node, and routes are handlers for paths that end here, both keyed by method.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::string wildcard_name;
  std::map<std::string, Entry, std::less<>> wildcard_routes;
  std::map<std::string, Entry, std::less<>> routes;
};

namespace {

// Drops one leading "/" and keeps empty segments: "/" gives {""}, "/a/" gives {"a",""} and "/a//b"
// gives {"a","","b"}, so a trailing slash is its own empty segment.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Exactly one "/" is kept at the join: ("/api","/kb"), ("/api/","/kb") and ("/api","kb") all give
// "/api/kb", and ("","x") gives "/x". An empty b returns a unchanged.
std::string joinPaths(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (!out.empty() && out.back() == '/' && b.front() == '/') out.pop_back();
  if ((out.empty() || out.back() != '/') && b.front() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Accepts 8 to 128 characters drawn from letters, digits and ". _ : -". RequestID replaces any
// other incoming id with a fresh one.
bool validRequestID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

// i_ walks the global list first, then the route list, then the handler. With 2 global and 1 route
// middleware, i_ 0 and 1 are global, 2 is route[0] and 3 is the handler. A middleware that never
// calls next, or any Abort, ends the chain there.
void Next::operator()() const {
  if (req_->Aborted()) return;
  size_t g = global_->size();
  if (i_ < g) {
    (*global_)[i_](*req_, *w_, Next(global_, route_, handler_, req_, w_, i_ + 1));
  } else if (i_ - g < route_->size()) {
    (*route_)[i_ - g](*req_, *w_, Next(global_, route_, handler_, req_, w_, i_ + 1));
  } else if (*handler_) {
    (*handler_)(*req_, *w_);
  }
}

// The sub-group runs its parent's middleware before its own, under the joined prefix.
Group Group::Sub(std::string_view prefix, std::vector<Middleware> middleware) const {
  std::vector<Middleware> all = middleware_;
  for (auto& m : middleware) all.push_back(std::move(m));
  return httpx::Group(router_, joinPaths(prefix_, prefix), std::move(all));
}

// Group middleware comes before the route's own middleware. Both are stored as route middleware,
// which runs after all global middleware.
void Group::Handle(std::string_view method, std::string_view path, Handler h,
                   std::vector<Middleware> route_middleware) const {
  std::vector<Middleware> all = middleware_;
  for (auto& m : route_middleware) all.push_back(std::move(m));
  router_->Handle(method, joinPaths(prefix_, path), std::move(h), std::move(all));
}

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

// Global middleware runs for every request, including redirects and unmatched paths, in the order
// of Use calls.
void Router::Use(Middleware m) { global_.push_back(std::move(m)); }

namespace {

// A route table that cannot be served as written is a fault of the program: it ends at start,
// before listening, with the reason.
[[noreturn]] void routeConflict(std::string_view method, std::string_view path,
                                std::string_view reason) {
  core::LogError("路由注册冲突",
                 {{"method", method}, {"path", path}, {"reason", std::string(reason)}});
  std::abort();
}

}  // namespace

// Walks or creates one node per segment, then files the entry under the method at the final node
// or at its wildcard table.
void Router::Handle(std::string_view method, std::string_view path, Handler h,
                    std::vector<Middleware> middleware) {
  Node* n = root_.get();
  std::vector<std::string_view> segs = splitPath(path);
  Entry entry{std::string(path), std::move(middleware), std::move(h)};
  auto add = [&](std::map<std::string, Entry, std::less<>>& table) {
    // try_emplace leaves an existing entry untouched, so a second registration of the same method
    // and path aborts rather than replacing the first.
    auto [it, added] = table.try_emplace(std::string(method), std::move(entry));
    if (!added) {
      routeConflict(method, path,
                    fmt::format("{} 已注册为 {} {}", path, method, it->second.pattern));
    }
    routes_.push_back(fmt::format("{} {}", method, path));
  };
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s.front() == '*') {
      // A wildcard takes the rest of the path; it must be the last segment.
      if (i + 1 != segs.size()) routeConflict(method, path, fmt::format("{} 不是最后一段", s));
      const std::string_view name = s.substr(1);
      // Several methods may share one wildcard only under the same name.
      if (!n->wildcard_routes.empty() && n->wildcard_name != name) {
        routeConflict(method, path, fmt::format("{} 与已注册的 *{} 同在一处", s, n->wildcard_name));
      }
      n->wildcard_name = std::string(name);
      add(n->wildcard_routes);
      return;
    }
    if (!s.empty() && s.front() == ':') {
      const std::string_view name = s.substr(1);
      // The first parameter registered at a node fixes its name; a different name at the same
      // place aborts.
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = std::string(name);
      } else if (n->param_name != name) {
        routeConflict(method, path, fmt::format("{} 与已注册的 :{} 同在一处", s, n->param_name));
      }
      n = n->param.get();
      continue;
    }
    // An empty segment from a trailing slash becomes a static child named "", so "/a" and "/a/"
    // are different routes.
    auto it = n->statics.find(s);
    if (it == n->statics.end()) {
      it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
    }
    n = it->second.get();
  }
  add(n->routes);
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Tries the exact child, then the parameter child, then the wildcard, backtracking when a branch
// finds no route for the method. "/a/new" therefore prefers a static "new" over ":id", yet still
// reaches ":id/edit" for "/a/new/edit" when the static branch has no "edit".
template <typename NodeT, typename EntryT>
const EntryT* matchNode(const NodeT* n, const std::vector<std::string_view>& segs, size_t i,
                        std::string_view method, Params* params) {
  if (i == segs.size()) {
    auto it = n->routes.find(method);
    return it == n->routes.end() ? nullptr : &it->second;
  }
  std::string_view s = segs[i];
  if (auto it = n->statics.find(s); it != n->statics.end()) {
    if (auto* e = matchNode<NodeT, EntryT>(it->second.get(), segs, i + 1, method, params)) {
      return e;
    }
  }
  // A parameter never captures an empty segment. After a failed branch, params is cut back to its
  // mark so the branch leaves nothing behind.
  if (n->param && !s.empty()) {
    size_t mark = params->size();
    params->emplace_back(n->param_name, std::string(s));
    if (auto* e = matchNode<NodeT, EntryT>(n->param.get(), segs, i + 1, method, params)) {
      return e;
    }
    params->resize(mark);
  }
  if (!n->wildcard_routes.empty()) {
    auto it = n->wildcard_routes.find(method);
    if (it != n->wildcard_routes.end()) {
      std::string rest;
      for (size_t k = i; k < segs.size(); ++k) {
        rest.push_back('/');
        rest.append(segs[k]);
      }
      params->emplace_back(n->wildcard_name, std::move(rest));
      return &it->second;
    }
  }
  return nullptr;
}

}  // namespace

const Router::Entry* Router::find(std::string_view method, std::string_view path,
                                  Params* params) const {
  // Matching uses the decoded path, so an encoded "%2F" acts as a segment separator here.
  return matchNode<Node, Entry>(root_.get(), splitPath(path), 0, method, params);
}

void Router::run(const std::vector<Middleware>& route_mw, const Handler& h, Request& req,
                 ResponseWriter& w) const {
  Next(&global_, &route_mw, &h, &req, &w, 0)();
}

void Router::Serve(Request& req, ResponseWriter& w) const {
  static const std::vector<Middleware> kNone;
  Params params;
  if (const Entry* e = find(req.Method(), req.Path(), &params)) {
    for (auto& [k, v] : params) req.SetParam(std::move(k), std::move(v));
    req.SetRoute(e->pattern);
    run(e->middleware, e->handler, req, w);
    return;
  }
  // Trailing-slash redirect to the route of the same method.
  const std::string& path = req.Path();
  // "/" is never redirected; any other path tries its twin with the trailing slash toggled.
  if (path != "/") {
    std::string alt = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    Params ignored;
    if (find(req.Method(), alt, &ignored) != nullptr) {
      // The Location is built from the raw path so its percent escapes survive, and any query is
      // carried along.
      std::string raw = req.RawPath();
      std::string location =
          !raw.empty() && raw.back() == '/' ? raw.substr(0, raw.size() - 1) : raw + "/";
      if (!req.RawQuery().empty()) location += "?" + req.RawQuery();
      // GET gets 301. Other methods, HEAD included, get 307, which tells the client to repeat the
      // method and body.
      int status = req.Method() == "GET" ? 301 : 307;
      Handler redirect = [location, status](Request& r, ResponseWriter& rw) {
        rw.Header().Set("Location", location);
        if (r.Method() == "GET" || r.Method() == "HEAD") {
          rw.Header().Set("Content-Type", "text/html; charset=utf-8");
          rw.WriteHeader(status);
          rw.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", location,
                               status == 301 ? "Moved Permanently" : "Temporary Redirect"));
        } else {
          rw.WriteHeader(status);
        }
      };
      // Redirects and not-found answers still pass through all global middleware, with no route
      // middleware.
      run(kNone, redirect, req, w);
      return;
    }
  }
  static const Handler kNotFound = [](Request&, ResponseWriter& rw) {
    rw.Header().Set("Content-Type", "text/plain");
    rw.WriteHeader(404);
    rw.Write("404 page not found");
  };
  run(kNone, no_route_ ? no_route_ : kNotFound, req, w);
}

namespace {

// 16 random bytes give 32 hex characters, within validRequestID's range.
std::string newRequestID() {
  auto bytes = core::SecureRandomBytes(16);
  if (bytes) return core::HexEncode(*bytes);
  // Without a random source the id is the current local time, still unique enough to find a
  // request's lines in the log.
  return core::HexEncode(core::FormatLocalRFC3339Nano(std::chrono::system_clock::now()));
}

}  // namespace

Middleware RequestID() {
  return [](Request& req, ResponseWriter& w, const Next& next) {
    // Blanks around the incoming id are trimmed before it is checked.
    std::string id(core::TrimSpace(req.Header().Get("X-Request-ID")));
    if (!validRequestID(id)) id = newRequestID();
    // The id is stored in the context for loggers and handlers and echoed in the response header.
    req.SetContext(core::WithValue(req.Context(), kRequestIDKey, id));
    w.Header().Set("X-Request-ID", id);
    next();
  };
}

// Set before next, so a handler can still override any of these headers with Set.
Middleware SecurityHeaders() {
  return [](Request&, ResponseWriter& w, const Next& next) {
    Headers& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "SAMEORIGIN");
    h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
    next();
  };
}

// Logs after the whole chain, using the final status. Health probe paths are logged only with a
// status of 400 or more. responseBytes is -1 when nothing was written.
Middleware AccessLogger() {
  return [](Request& req, ResponseWriter& w, const Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    int status = w.Status();
    if ((req.Path() == "/healthz" || req.Path() == "/readyz") && status < 400) return;
    core::LogInfo("HTTP 请求完成", {{"requestId", RequestIDValue(req)},
                                    {"method", req.Method()},
                                    {"path", req.Path()},
                                    {"status", status},
                                    {"durationMs", static_cast<long long>(millisSince(start))},
                                    {"responseBytes", static_cast<long long>(w.Size())},
                                    {"clientIp", req.ClientIP()}});
  };
}

Middleware RequestBodyLimit(int64_t json_limit, int64_t upload_limit, BodyLimitRoutes routes) {
  return [json_limit, upload_limit, routes = std::move(routes)](Request& req, ResponseWriter& w,
                                                                const Next& next) {
    const std::string& m = req.Method();
    // GET, HEAD and body-less requests get no limit at all.
    if (m == "GET" || m == "HEAD" || !req.HasBody()) return next();
    const std::string& path = req.Path();
    if (m == "PUT" &&
        std::any_of(routes.unlimited_put_prefixes.begin(), routes.unlimited_put_prefixes.end(),
                    [&](const std::string& p) { return path.starts_with(p); })) {
      return next();
    }
    int64_t base = json_limit;
    if (m == "POST" && std::find(routes.large_post_paths.begin(), routes.large_post_paths.end(),
                                 path) != routes.large_post_paths.end()) {
      // Listed POST paths get the larger of the two limits.
      base = std::max(json_limit, upload_limit);
    }
    std::string ctype = core::ToLowerASCII(req.Header().Get("Content-Type"));
    // Any multipart body uses upload_limit, even on a listed path whose base is larger.
    int64_t limit = ctype.starts_with("multipart/form-data") ? upload_limit : base;
    // Only a declared length can be checked before reading; a chunked body reports -1 here and is
    // caught later by ReadBody through SetBodyLimit. Closing after the answer is needed because
    // the oversized body is left unread on the connection.
    if (req.ContentLength() > limit) {
      w.CloseAfter();
      ErrorJSON(req, w, 413, "请求体超过允许大小");
      return;
    }
    req.SetBodyLimit(limit);
    next();
  };
}

// A recorded error with a 4xx status is logged as a warning. A recorded error with any other
// status, including one below 400, is logged as an error. A 5xx without a recorded error is logged
// too, and anything else is not logged.
Middleware ErrorLogger() {
  return [](Request& req, ResponseWriter& w, const Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    int status = w.Status();
    long long ms = millisSince(start);
    std::string id = RequestIDValue(req);
    if (const auto& err = req.LastError()) {
      if (status >= 400 && status <= 499) {
        core::LogWarn("HTTP 请求未完成", {{"requestId", id},
                                          {"method", req.Method()},
                                          {"path", req.Path()},
                                          {"status", status},
                                          {"durationMs", ms},
                                          {"err", *err}});
      } else {
        core::LogError("HTTP 请求处理失败", {{"requestId", id},
                                             {"method", req.Method()},
                                             {"path", req.Path()},
                                             {"status", status},
                                             {"durationMs", ms},
                                             {"err", *err}});
      }
    } else if (status >= 500) {
      core::LogError("HTTP 请求返回服务端错误", {{"requestId", id},
                                                 {"method", req.Method()},
                                                 {"path", req.Path()},
                                                 {"status", status},
                                                 {"durationMs", ms}});
    }
  };
}

// Catches any exception thrown from the rest of the chain, logs it with a backtrace and stops the
// chain.
Middleware Recovery() {
  return [](Request& req, ResponseWriter& w, const Next& next) {
    std::string what;
    try {
      next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    // Through the one logger of the process, so that the report is a line like every other.
    void* frames[64];
    int n = backtrace(frames, 64);
    std::string stack;
    if (char** names = backtrace_symbols(frames, n)) {
      for (int i = 0; i < n; ++i) {
        if (i > 0) stack += " | ";
        stack += names[i];
      }
      std::free(names);
    }
    core::LogError(
        "HTTP 处理器异常",
        {{"method", req.Method()}, {"path", req.Path()}, {"err", what}, {"stack", stack}});
    req.Abort();
    // Nothing more can reach a broken connection, so it is left alone.
    if (w.Broken()) return;
    if (w.HeaderSent()) {
      // Part of the answer is out already; closing tells the client it is incomplete.
      w.CloseAfter();
      return;
    }
    // Reset drops any half-built answer so the client gets a bare 500 with an empty body.
    w.Reset();
    w.WriteHeader(500);
  };
}

// Order matters: RequestID comes first so that every later log line can carry the id. Recovery is
// last, so the loggers that wrap it see the 500 it writes.
std::unique_ptr<Router> newRouter(RouterOptions opts) {
  auto r = std::make_unique<Router>();
  r->Use(RequestID());
  r->Use(SecurityHeaders());
  r->Use(AccessLogger());
  r->Use(RequestBodyLimit(opts.json_body_bytes, opts.upload_body_bytes,
                          std::move(opts.body_limit_routes)));
  r->Use(ErrorLogger());
  r->Use(Recovery());

  // Health routes sit at the root, outside the /api group and its middleware.
  r->Handle("GET", "/healthz", [](Request& req, ResponseWriter& w) {
    OK(req, w, core::Json{{"status", "ok"}});
  });
  auto readiness = opts.readiness;
  r->Handle("GET", "/readyz", [readiness](Request& req, ResponseWriter& w) {
    // Without a readiness check, the service always answers 503.
    if (!readiness) {
      ErrorJSON(req, w, 503, "服务尚未就绪");
      return;
    }
    // The check gets at most 2 seconds, and its context is cancelled as soon as it returns.
    auto [ctx, cancel] = core::WithTimeout(req.Context(), std::chrono::seconds(2));
    core::Status st = readiness(ctx);
    cancel();
    if (!st) {
      ErrorJSON(req, w, 503, "服务尚未就绪");
      return;
    }
    OK(req, w, core::Json{{"status", "ready"}});
  });

  httpx::Group api = r->NewGroup("/api", std::move(opts.api_middleware));
  if (opts.register_api) opts.register_api(api);

  // Paths that no route matches, after the trailing-slash check, go to the given fallback or else
  // to the static file handler.
  r->NoRoute(opts.fallback ? std::move(opts.fallback) : StaticHandler(opts.static_dir));

  return r;
}

}  // namespace navoq::httpx
