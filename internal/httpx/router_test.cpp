/*
 * Runs the router that newRouter builds behind a real server on a loopback port and checks what
 * clients get back. The fixture makes a temporary static directory, captures every log line
 * through a sink, and starts the server with a small test route table on the "/api" group. Most
 * tests send requests with Do or with a raw Client and check status, body, headers and log lines.
 * A test may call start() again to rebuild the server with other options. The last two tests call
 * Router::Handle directly, with no server, to check which registrations end the program and which
 * are accepted.
 */
#include "internal/httpx/router.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/core/log.h"
#include "internal/core/random.h"
#include "internal/core/time.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/server.h"
#include "internal/testing/http_server.h"

namespace navoq::httpx {
namespace {

using Client = navoq::testing::HttpClient;
using navoq::testing::Do;

// mkdtemp fills in the XXXXXX of the writable buffer in place; TMPDIR is used only when it is set
// and non-empty, otherwise "/tmp".
std::string makeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/httpx-router-XXXXXX";
  char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

// Parent directories are created first so nested paths such as "assets/.hidden/x.js" can be
// written; the temporary stream is flushed and closed at the end of the statement.
void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

struct EchoInput {
  core::Json value;
};
// Takes the whole parsed value, not selected fields, so "/api/echo" sends back any JSON it
// accepts, arrays included ("[1]" in the exception test).
void from_json(const core::Json& j, EchoInput& in) { in.value = j; }

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each file backs one static case: index.html is the fallback page, assets/app.js gets the
    // long cache, and the hidden entries and robots.txt test which names are served.
    dir_ = makeTempDir();
    writeFile(dir_ + "/index.html", "<html>app</html>");
    writeFile(dir_ + "/assets/app.js", "console.log(1)");
    writeFile(dir_ + "/assets/.hidden/x.js", "secret");
    writeFile(dir_ + "/.env", "SECRET=1");
    writeFile(dir_ + "/robots.txt", "User-agent: *");
    // A link inside the directory that leads out of it is not followed.
    writeFile(dir_ + "-outside.txt", "outside");
    // The target sits beside the directory (dir_ + "-outside.txt"), so this link inside "assets"
    // points out of the static root.
    std::filesystem::create_symlink(dir_ + "-outside.txt", dir_ + "/assets/out.js");
    // Server threads write log lines while the test reads them, so every access to logs_ takes
    // log_mu_.
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      logs_.emplace_back(line);
    });
    start(/*ready=*/true);
  }
  void TearDown() override {
    // The server goes first because its handler, made by AsHandler, holds a raw pointer to the
    // router.
    server_.reset();
    router_.reset();
    core::SetLogSink({});
    std::filesystem::remove_all(dir_);
    std::filesystem::remove(dir_ + "-outside.txt");
  }

  void start(bool ready) {
    // The old server is stopped before router_ is replaced, because its handler still points at
    // the old router.
    server_.reset();
    RouterOptions opts;
    opts.static_dir = dir_;
    // Small limits (1 KiB JSON, 64 KiB upload) let the tests go over them with short bodies.
    opts.json_body_bytes = 1024;
    opts.upload_body_bytes = 64 * 1024;
    opts.body_limit_routes.unlimited_put_prefixes = {"/api/upload/local/", "/api/upload/object/"};
    opts.body_limit_routes.large_post_paths = {"/api/kb/article/create", "/api/kb/article/update"};
    if (ready) {
      // Reads the atomic db_down_, which a test sets while server threads may call this check;
      // with ready false the check stays unset and "/readyz" answers 503.
      opts.readiness = [this](const core::Context&) -> core::Status {
        if (db_down_) return core::Fail("connection refused");
        return core::Ok();
      };
    }
    // Acts as the access-token check: the header value "deny" answers 401 and ends the chain
    // because next() is not called.
    opts.api_middleware.push_back([](Request& req, ResponseWriter& w, const Next& next) {
      if (req.Header().Get("X-Test-Token") == "deny") return ErrorJSON(req, w, 401, "访问令牌无效");
      next();
    });
    opts.register_api = [](Group& api) {
      api.POST("/echo", [](Request& req, ResponseWriter& w) {
        EchoInput in;
        if (auto st = ReadJSON(req, in); !st) return HandleError(req, w, st.error());
        OK(req, w, in.value);
      });
      api.POST("/kb/article/create", [](Request& req, ResponseWriter& w) {
        auto body = req.ReadAllBody();
        if (!body) return HandleError(req, w, body.error());
        OK(req, w, core::Json{{"bytes", body->size()}});
      });
      api.PUT("/upload/object/*objectKey", [](Request& req, ResponseWriter& w) {
        auto body = req.ReadAllBody();
        if (!body) return HandleError(req, w, body.error());
        OK(req, w,
           core::Json{{"key", std::string(req.Param("objectKey"))}, {"bytes", body->size()}});
      });
      api.GET("/auth/me", [](Request& req, ResponseWriter& w) {
        OK(req, w, core::Json{{"me", 1}});
      });
      // The kb sub-group's middleware sets X-Group, so a test can see that group middleware ran
      // before the route's handler.
      Group kb = api.Sub("/kb", {[](Request& req, ResponseWriter& w, const Next& next) {
                           w.Header().Set("X-Group", "kb");
                           (void)req;
                           next();
                         }});
      kb.GET("/article/source/file/:articleId", [](Request& req, ResponseWriter& w) {
        OK(req, w, core::Json{{"id", std::string(req.Param("articleId"))}, {"route", req.Route()}});
      });
      // Registered after ":articleId" at the same position, yet the static segment still wins when
      // matching.
      kb.GET("/article/source/file/latest", [](Request& req, ResponseWriter& w) {
        OK(req, w, core::Json{{"static", true}});
      });
      // The thrown exception goes past the handler, so the Recovery middleware has to answer it.
      api.POST("/boom",
               [](Request&, ResponseWriter&) -> void { throw std::runtime_error("boom"); });
      api.POST("/fail", [](Request& req, ResponseWriter& w) {
        // A plain core::Error answers 500 with the generic message; the NewHttpError below keeps
        // its own status 409 and message.
        HandleError(req, w, core::Error("disk on fire"));
      });
      api.POST("/user-error", [](Request& req, ResponseWriter& w) {
        HandleError(req, w, NewHttpError(409, "名称已存在"));
      });
    };
    router_ = newRouter(std::move(opts));
    // Port "0" lets the system choose a free port, which is then read back with Port().
    auto srv = Server::Listen("127.0.0.1", "0", router_->AsHandler());
    ASSERT_TRUE(srv) << srv.error().Text();
    server_ = std::move(*srv);
    server_->Start();
    port_ = server_->Port();
  }

  // Returns copies of the matching lines, so the caller can use them after the lock is released.
  std::vector<std::string> logsWith(std::string_view part) {
    std::lock_guard lock(log_mu_);
    std::vector<std::string> out;
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void clearLogs() {
    std::lock_guard lock(log_mu_);
    logs_.clear();
  }

  std::string dir_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<bool> db_down_{false};
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

// Error bodies must carry exactly code, msg, path and timestamp.
void expectErrorBody(const navoq::testing::HttpResponse& r, int status, const std::string& msg,
                     const std::string& path) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // Parsing without exceptions yields a discarded value for bad input, so the is_object check
  // fails instead of the test throwing.
  core::Json body = core::Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body.size(), 4u) << r.body;
  EXPECT_EQ(body["code"], status);
  EXPECT_EQ(body["msg"], msg);
  EXPECT_EQ(body["path"], path);
  auto ts = body["timestamp"].get<std::string>();
  // 24 characters fits a UTC time with milliseconds in the form YYYY-MM-DDTHH:MM:SS.mmmZ.
  EXPECT_EQ(ts.size(), 24u) << ts;
  EXPECT_EQ(ts.back(), 'Z');
  // Keys in alphabetical order.
  EXPECT_LT(r.body.find("\"code\""), r.body.find("\"msg\""));
  EXPECT_LT(r.body.find("\"path\""), r.body.find("\"timestamp\""));
}

// Each case shows one path to the common error body: an empty body counts as bad JSON, 2000 spaces
// go over the 1024-byte limit before parsing, the reported path drops the query, a POST-only route
// gives 404 to GET, and a denied token on an unknown path still gives 404.
TEST_F(RouterTest, ErrorAnswersCarryTheCommonBody) {
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string msg, path;
  } cases[] = {
      {"POST", "/api/echo", "{bad", {}, 400, "请求体必须是合法 JSON", "/api/echo"},
      {"POST", "/api/echo", "", {}, 400, "请求体必须是合法 JSON", "/api/echo"},
      {"POST", "/api/echo?x=1", std::string(2000, ' '), {}, 413, "请求体超过允许大小", "/api/echo"},
      {"GET", "/api/nothing", "", {}, 404, "接口不存在", "/api/nothing"},
      {"GET", "/api", "", {}, 404, "接口不存在", "/api"},
      {"GET", "/api/echo", "", {}, 404, "接口不存在", "/api/echo"},  // POST-only route
      {"POST", "/api/nothing", "{}", {{"X-Test-Token", "deny"}}, 404, "接口不存在", "/api/nothing"},
      {"POST", "/api/echo", "{}", {{"X-Test-Token", "deny"}}, 401, "访问令牌无效", "/api/echo"},
      {"POST", "/api/fail", "{}", {}, 500, "系统异常，请稍后重试", "/api/fail"},
      {"POST", "/api/user-error", "{}", {}, 409, "名称已存在", "/api/user-error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Do(port_, c.method, c.target, c.body, c.headers);
    ASSERT_TRUE(r);
    expectErrorBody(*r, c.status, c.msg, c.path);
  }
}

TEST_F(RouterTest, SuccessAnswersAndParams) {
  auto r = Do(port_, "POST", "/api/echo", R"({"b":1,"a":"<x>"} tail)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"a":"\u003cx\u003e","b":1})");

  r = Do(port_, "GET", "/api/kb/article/source/file/42");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"id":"42","route":"/api/kb/article/source/file/:articleId"})");
  EXPECT_EQ(r->headers.Get("X-Group"), "kb");
  // A static segment wins over the parameter.
  r = Do(port_, "GET", "/api/kb/article/source/file/latest");
  EXPECT_EQ(r->body, R"({"static":true})");

  // The wildcard value keeps its leading slash and is percent-decoded: "a%20b" becomes "a b".
  r = Do(port_, "PUT", "/api/upload/object/uploads/1/a%20b.png", "xyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"bytes":3,"key":"/uploads/1/a b.png"})");

  r = Do(port_, "GET", "/healthz");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"status":"ok"})");
}

TEST_F(RouterTest, TrailingSlashRedirects) {
  // GET keeps the query in Location and gets 301; the POST below gets 307, so the client resends
  // the body.
  auto r = Do(port_, "GET", "/api/auth/me/?a=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->headers.Get("Location"), "/api/auth/me?a=1");
  r = Do(port_, "POST", "/api/echo/", "{}");
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->headers.Get("Location"), "/api/echo");
  // Only the route's own method redirects.
  r = Do(port_, "POST", "/api/auth/me/", "{}");
  // No route of POST matches, so the 404 body reports the path as sent, trailing slash included.
  expectErrorBody(*r, 404, "接口不存在", "/api/auth/me/");
}

TEST_F(RouterTest, BodyLimits) {
  // Declared length over the limit: refused before the body is read (none is sent here).
  {
    Client c(port_);
    // 999999 is over the 1024 JSON limit, and no body follows, so the answer must come from the
    // header alone; the test also expects Connection: close.
    c.Send("POST /api/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 999999\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    expectErrorBody(*r, 413, "请求体超过允许大小", "/api/echo");
    EXPECT_EQ(r->headers.Get("Connection"), "close");
  }
  // Chunked body that grows past the limit.
  {
    Client c(port_);
    std::string chunk(600, 'a');
    std::string req = "POST /api/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Four chunks of 600 bytes, each with its size in hex ("258"), add up to 2400 bytes; the
    // second chunk already brings the total to 1200, past 1024.
    for (int i = 0; i < 4; ++i) req += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    req += "0\r\n\r\n";
    c.Send(req);
    auto r = c.Read();
    ASSERT_TRUE(r);
    expectErrorBody(*r, 413, "请求体超过允许大小", "/api/echo");
  }
  // A chunked body within the limit decodes.
  {
    Client c(port_);
    // The chunks "{\"a\"" (4 bytes) and ":1}" (3 bytes) join into {"a":1}, which the echo sends
    // back.
    c.Send(
        "POST /api/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"a":1})");
  }
  // The article routes take the larger limit; multipart takes the upload limit.
  std::string big(10 * 1024, 'x');
  auto r = Do(port_, "POST", "/api/kb/article/create", big);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"bytes":10240})");
  r = Do(port_, "POST", "/api/echo", big, {{"Content-Type", "multipart/form-data; boundary=x"}});
  EXPECT_EQ(r->status, 400);  // passes the limit, then is not JSON
  // 70 * 1024 = 71680 bytes is over even the upload limit.
  r = Do(port_, "POST", "/api/kb/article/create", std::string(70 * 1024, 'x'));
  expectErrorBody(*r, 413, "请求体超过允许大小", "/api/kb/article/create");
  // Uploads by PUT have no limit.
  r = Do(port_, "PUT", "/api/upload/object/uploads/1/big.bin", std::string(200 * 1024, 'y'));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"bytes":204800,"key":"/uploads/1/big.bin"})");
}

TEST_F(RouterTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Client c(port_);
  // The client sends only the head and waits for the interim 100 before sending the 7-byte body.
  c.Send("POST /api/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.Send(R"({"a":1})");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"a":1})");
  // Over the limit: answered at once, no 100 Continue.
  Client c2(port_);
  // 5000 is over the 1024 limit, so the first head read is the 413, not a 100.
  c2.Send(
      "POST /api/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
  auto r2 = c2.ReadHead();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 413);
}

// "abc" is under 8 characters, blanks inside an id make it invalid, outer blanks are trimmed, and
// 129 characters is over the maximum; each rejected or missing id is replaced by 32 lowercase
// hexadecimal digits.
TEST_F(RouterTest, RequestIDAndSecurityHeaders) {
  struct Case {
    std::optional<std::string> sent;
    std::optional<std::string> kept;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"abc", std::nullopt},
      {"abcd1234", "abcd1234"},
      {"  req-1.2_3:4  ", "req-1.2_3:4"},
      {"bad id with blanks", std::nullopt},
      {std::string(129, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.sent) h.emplace_back("X-Request-ID", *c.sent);
    auto r = Do(port_, "GET", "/healthz", "", h);
    ASSERT_TRUE(r);
    std::string got(r->headers.Get("X-Request-ID"));
    if (c.kept) {
      EXPECT_EQ(got, *c.kept);
    } else {
      EXPECT_EQ(got.size(), 32u) << got;
      EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(r->headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->headers.Get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(r->headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(r->headers.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  }

  // Without a random source the id is the hexadecimal form of the local time in RFC 3339.
  core::detail::FailRandomSourceForTesting(true);
  auto r = Do(port_, "GET", "/healthz");
  core::detail::FailRandomSourceForTesting(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::string hex(r->headers.Get("X-Request-ID"));
  ASSERT_EQ(hex.size() % 2, 0u) << hex;
  std::string text;
  // Decodes each pair of hexadecimal digits into one character to get back the time text.
  for (size_t i = 0; i < hex.size(); i += 2) {
    text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  EXPECT_TRUE(core::ParseRFC3339(text).has_value()) << text;
  EXPECT_GE(hex.size(), 8u);
  EXPECT_LE(hex.size(), 128u);
}

TEST_F(RouterTest, ReadinessAndItsLogging) {
  clearLogs();
  // Only the failed check is logged; the successful "/readyz" and "/healthz" requests leave no
  // access line.
  auto r = Do(port_, "GET", "/readyz");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"status":"ready"})");
  db_down_ = true;
  r = Do(port_, "GET", "/readyz");
  expectErrorBody(*r, 503, "服务尚未就绪", "/readyz");
  r = Do(port_, "GET", "/healthz");
  EXPECT_EQ(r->status, 200);
  auto lines = logsWith("HTTP 请求完成");
  ASSERT_EQ(lines.size(), 1u);  // only the failed readiness check
  EXPECT_NE(lines[0].find("path=/readyz status=503"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("clientIp=127.0.0.1"), std::string::npos) << lines[0];

  // Without a readiness check (no pool yet) the server is not ready.
  start(/*ready=*/false);
  r = Do(port_, "GET", "/readyz");
  EXPECT_EQ(r->status, 503);
}

TEST_F(RouterTest, AccessAndErrorLogLines) {
  clearLogs();
  // Distinct request ids let each access line be tied to its request in the order sent.
  auto r = Do(port_, "POST", "/api/user-error", "{}", {{"X-Request-ID", "trace-0001"}});
  r = Do(port_, "POST", "/api/fail", "{}", {{"X-Request-ID", "trace-0002"}});
  auto access = logsWith("msg=\"HTTP 请求完成\"");
  // Falls back to a looser match when the message is written without quotes.
  if (access.empty()) access = logsWith("HTTP 请求完成");
  ASSERT_EQ(access.size(), 2u);
  EXPECT_NE(access[0].find("requestId=trace-0001 method=POST path=/api/user-error status=409 "
                           "durationMs="),
            std::string::npos)
      << access[0];
  EXPECT_NE(access[0].find("responseBytes="), std::string::npos);
  auto warn = logsWith("HTTP 请求未完成");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("level=WARN"), std::string::npos);
  // The 409 gives one WARN line; the 500 below gives an error line that keeps the original text,
  // while the client only got the generic message.
  EXPECT_NE(warn[0].find("err=名称已存在"), std::string::npos) << warn[0];
  auto err = logsWith("HTTP 请求处理失败");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find("disk on fire"), std::string::npos) << err[0];
}

TEST_F(RouterTest, ExceptionAnswers500AndTheServerKeepsServing) {
  clearLogs();
  Client c(port_);
  c.SendRequest("POST", "/api/boom", "{}");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  // The id is still set on a 500 from an exception, because the request-id middleware runs before
  // Recovery in the chain.
  EXPECT_EQ(r->headers.Get("X-Request-ID").size(), 32u);
  // Same connection, then a fresh one, still served.
  c.SendRequest("GET", "/healthz");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = Do(port_, "POST", "/api/echo", "[1]");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(logsWith("HTTP 请求返回服务端错误").size(), 1u);
  // The recovery's report, stack included, goes through the logger, once.
  auto recovered = logsWith("HTTP 处理器异常");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_NE(recovered[0].find("stack="), std::string::npos);
}

// Unknown GET paths, dot-segment escapes, hidden files, the bare "/assets" directory and the link
// leading out of the root all get index.html with no-cache; files under "assets" get the long
// immutable cache; a POST that matches nothing gets the fallback's JSON 404 with no Cache-Control.
TEST_F(RouterTest, StaticInterfaceAndFallback) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, cache;
  } cases[] = {
      {"GET", "/", 200, "<html>app</html>", "no-cache"},
      {"GET", "/nothing", 200, "<html>app</html>", "no-cache"},
      {"GET", "/kb/123/article", 200, "<html>app</html>", "no-cache"},
      {"GET", "/assets/app.js", 200, "console.log(1)", "public, max-age=31536000, immutable"},
      {"GET", "/assets/../assets/./app.js", 200, "console.log(1)",
       "public, max-age=31536000, immutable"},
      {"GET", "/../../etc/passwd", 200, "<html>app</html>", "no-cache"},
      {"GET", "/.env", 200, "<html>app</html>", "no-cache"},
      {"GET", "/assets/.hidden/x.js", 200, "<html>app</html>", "no-cache"},
      {"GET", "/assets", 200, "<html>app</html>", "no-cache"},
      {"GET", "/robots.txt", 200, "User-agent: *", "no-cache"},
      {"GET", "/assets/out.js", 200, "<html>app</html>", "no-cache"},
      {"POST", "/nothing", 404, R"({"error":"not found"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Do(port_, c.method, c.target, c.method == "POST" ? "{}" : "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers.Get("Cache-Control"), c.cache);
  }
  auto r = Do(port_, "GET", "/assets/app.js");
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/javascript; charset=utf-8");

  // Without index.html the file server's plain 404 goes out.
  std::filesystem::remove(dir_ + "/index.html");
  r = Do(port_, "GET", "/nothing");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

// Registrations that the router would otherwise serve differently from what they say end the
// program at start with the reason.
TEST(RouterDeathTest, ConflictingRegistrationsEndTheProgram) {
  // The "threadsafe" style runs each death statement in a newly started child process instead of a
  // fork of the current one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Handler h = [](Request&, ResponseWriter&) {};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> routes;
    const char* reason;
  };
  const Case cases[] = {
      {"same route twice", {{"GET", "/api/kb/list"}, {"GET", "/api/kb/list"}}, "已注册为"},
      {"same parameter route twice", {{"POST", "/kb/:id"}, {"POST", "/kb/:id"}}, "已注册为"},
      {"parameter names differ", {{"GET", "/kb/:id"}, {"GET", "/kb/:kbId/tree"}}, "已注册的 :id"},
      {"parameter names differ across methods",
       {{"GET", "/a/:x"}, {"POST", "/a/:y"}},
       "已注册的 :x"},
      {"wildcard names differ", {{"GET", "/f/*key"}, {"PUT", "/f/*path"}}, "已注册的 .key"},
      {"same wildcard route twice", {{"PUT", "/f/*key"}, {"PUT", "/f/*key"}}, "已注册为"},
      {"wildcard not last", {{"GET", "/f/*key/x"}}, "不是最后一段"},
  };
  for (const Case& c : cases) {
    // Each case builds its own Router inside the child, so routes from earlier cases do not carry
    // over.
    EXPECT_DEATH(
        {
          Router r;
          for (const auto& [method, path] : c.routes) r.Handle(method, path, h);
        },
        std::string("路由注册冲突.*") + c.reason)
        << c.name;
  }
}

// The same parameter or wildcard name can be shared across methods and deeper paths, and a static
// segment can sit beside a parameter; all six registrations are accepted and listed.
TEST(RouterUnit, SharedParametersAndMethodsAreNoConflict) {
  Router r;
  const Handler h = [](Request&, ResponseWriter&) {};
  r.Handle("GET", "/kb/:id", h);
  r.Handle("POST", "/kb/:id", h);
  r.Handle("GET", "/kb/:id/tree", h);
  r.Handle("GET", "/kb/static", h);
  r.Handle("GET", "/f/*key", h);
  r.Handle("HEAD", "/f/*key", h);
  EXPECT_EQ(r.Routes().size(), 6u);
}

}  // namespace
}  // namespace navoq::httpx
