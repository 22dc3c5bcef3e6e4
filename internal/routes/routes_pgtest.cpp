/*
 * Drives the router from Build through a loopback server against a real database. It checks guard
 * order, 404 and redirect handling, the health endpoints, an empty access token, the AI routes and
 * an internal group. SetUp and TearDown both reset the local user, so it exists only after a test
 * calls auth::EnsureLocalUser. config returns a production configuration whose access token
 * defaults to "tok". errorMsg reads an error body and checks that its "code" equals the HTTP
 * status.
 */
#include "internal/routes/routes.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/auth/token.h"
#include "internal/auth/user.h"
#include "internal/core/json.h"
#include "internal/httpx/httpx.h"
#include "internal/testing/http_server.h"
#include "internal/testing/postgres.h"

namespace navoq::routes {
namespace {

using navoq::testing::HttpResponse;
using navoq::testing::LoopbackServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string errorMsg(const HttpResponse& res) {
  // Error bodies carry a "code" equal to the HTTP status and a "msg". A missing msg yields "".
  core::Json j = core::ParseJSON(res.body);
  EXPECT_EQ(j.value("code", 0), res.status) << res.body;
  return j.value("msg", "");
}

class RoutesTest : public navoq::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The reset before and after each test keeps one test's local user from leaking into the next.
    auth::ResetLocalUserForTesting();
  }
  void TearDown() override {
    auth::ResetLocalUserForTesting();
    PgTest::TearDown();
  }
  static std::shared_ptr<config::Config> config(std::string access = "tok") {
    auto cfg = std::make_shared<config::Config>();
    cfg->Environment = "production";
    cfg->AccessToken = std::move(access);
    return cfg;
  }
};

// The order of the guards: the access token first, then the local user.
TEST_F(RoutesTest, GuardsRunInOrder) {
  LoopbackServer srv(Build({.config = config(), .readiness = nullptr}));
  const Headers tok = {{"X-Navoq-Access", "tok"}};

  // Without the access header the request stops at the access-token guard with 401.
  auto res = srv.Get("/api/auth/me");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(errorMsg(res), "访问令牌无效");

  res = srv.Get("/api/auth/me", tok);
  // With the token but no local user yet, the user guard answers 503.
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(errorMsg(res), "本机用户尚未就绪");

  ASSERT_TRUE(auth::EnsureLocalUser(ctx(), db::Pool()));
  res = srv.Get("/api/auth/me", tok);
  EXPECT_EQ(res.status, 200);
  // The id is returned as text, and nicknameConfirmed is false until a profile update.
  EXPECT_EQ(res.body, R"({"avatar":null,"id":"1","nickname":"我","nicknameConfirmed":false})");

  res = srv.Post("/api/auth/profile/update", R"({"nickname":"阿明"})", tok);
  EXPECT_EQ(res.status, 200);
  // After the update the nickname changes and nicknameConfirmed becomes true.
  EXPECT_EQ(res.body, R"({"avatar":null,"id":"1","nickname":"阿明","nicknameConfirmed":true})");
  // Security headers and the request id come from the global chain.
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  // The request id is expected to be 32 characters long.
  EXPECT_EQ(res.headers.Get("X-Request-ID").size(), 32u);
}

TEST_F(RoutesTest, PathsWithoutRoutes) {
  ASSERT_TRUE(auth::EnsureLocalUser(ctx(), db::Pool()));
  LoopbackServer srv(Build({.config = config(), .readiness = nullptr}));
  // Areas without handlers are absent, not stubbed: the router's 404, without a token check.
  for (std::string path : {"/api/kb/no/such/route", "/api/internal/cloud/configure", "/api/nothing",
                           "/api", "/api/auth/me/x"}) {
    SCOPED_TRACE(path);
    // No token header is sent, yet the answer is 404, so unmatched paths are answered before the
    // access-token check.
    auto res = srv.Post(path, "{}");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(errorMsg(res), "接口不存在");
  }
  // Another method of a registered path falls through to the same 404.
  auto res = srv.Post("/api/auth/me", "{}", {{"X-Navoq-Access", "tok"}});
  // POST on the GET-only /auth/me path gets the same 404 as an unknown path.
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorMsg(res), "接口不存在");
  // A trailing slash is redirected to the route.
  res = srv.Get("/api/auth/me/", {{"X-Navoq-Access", "tok"}});
  // The redirect drops the trailing slash.
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.headers.Get("Location"), "/api/auth/me");
}

TEST_F(RoutesTest, HealthAndReadiness) {
  // db_up is atomic because the readiness callback reads it while the test thread writes it.
  std::atomic<bool> db_up = true;
  LoopbackServer srv(
      Build({.config = config(), .readiness = [&](const core::Context& c) -> core::Status {
               if (!db_up) return core::Fail("down");
               return db::Ping(c);
             }}));
  // /healthz answers without consulting readiness.
  auto res = srv.Get("/healthz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"ok"})");
  res = srv.Get("/readyz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"ready"})");
  db_up = false;
  // Readiness now fails, so /readyz answers 503.
  res = srv.Get("/readyz");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(errorMsg(res), "服务尚未就绪");
}

TEST_F(RoutesTest, NoAccessTokenConfigured) {
  ASSERT_TRUE(auth::EnsureLocalUser(ctx(), db::Pool()));
  // With an empty access token, /api requests pass without the header.
  LoopbackServer srv(Build({.config = config(""), .readiness = nullptr}));
  auto res = srv.Get("/api/auth/me");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(core::ParseJSON(res.body).value("id", ""), "1");
}

// The model-configuration routes: POST only, behind the access token and the local user.
TEST_F(RoutesTest, AIRoutesNeedTheLocalUser) {
  LoopbackServer srv(Build({.config = config(), .readiness = nullptr}));
  const Headers tok = {{"X-Navoq-Access", "tok"}};
  const std::vector<std::string> paths = {
      "/api/ai/credential/list",   "/api/ai/credential/create", "/api/ai/credential/update",
      "/api/ai/credential/delete", "/api/ai/provider/catalog",  "/api/ai/provider/list",
      "/api/ai/provider/create",   "/api/ai/provider/update",   "/api/ai/provider/delete"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // Each path is checked three ways: no token gives 401, the token without a user gives 503, and
    // GET gives 404 because only POST is registered.
    EXPECT_EQ(srv.Post(path, "{}").status, 401);
    auto res = srv.Post(path, "{}", tok);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(errorMsg(res), "本机用户尚未就绪");
    EXPECT_EQ(srv.Get(path, tok).status, 404);
  }
  ASSERT_TRUE(auth::EnsureLocalUser(ctx(), db::Pool()));
  // An empty body is accepted by the list endpoints.
  auto res = srv.Post("/api/ai/provider/catalog", "", tok);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(core::ParseJSON(res.body)["items"].size(), 30u);
  res = srv.Post("/api/ai/provider/list", "", tok);
  EXPECT_EQ(res.status, 200);
  // A fresh database has no providers, so the list is empty.
  EXPECT_EQ(res.body, R"({"items":[]})");
}

// The internal groups of the cloud and publishing areas: the access token, then the local user,
// then the internal token.
TEST_F(RoutesTest, InternalGroup) {
  // Builds a router holding only the access-token middleware and one internal route, whose handler
  // echoes the current user's id.
  auto make = [](std::string access, std::string internal) {
    httpx::RouterOptions ro;
    ro.api_middleware = {auth::RequireAccessToken(std::move(access))};
    ro.register_api = [internal](httpx::Group& api) {
      internalGroup(api, "/internal/cloud", internal)
          .POST("/configure", [](httpx::Request& req, httpx::ResponseWriter& w) {
            httpx::OK(req, w, core::Json{{"user", auth::CurrentUser(req)->ID}});
          });
    };
    return httpx::newRouter(std::move(ro));
  };
  const std::string path = "/api/internal/cloud/configure";
  {
    LoopbackServer srv(make("tok", "in"));
    auto res = srv.Post(path, "{}", {{"X-Navoq-Access", "tok"}, {"X-Navoq-Internal", "in"}});
    EXPECT_EQ(res.status, 503) << "the user check runs before the internal token";
    EXPECT_EQ(errorMsg(res), "本机用户尚未就绪");
    ASSERT_TRUE(auth::EnsureLocalUser(ctx(), db::Pool()));
    res = srv.Post(path, "{}", {{"X-Navoq-Access", "tok"}});
    // A request with the access token and the user but without the internal token gets 403.
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(errorMsg(res), "无权访问");
    res = srv.Post(path, "{}", {{"X-Navoq-Internal", "in"}});
    // Without the access token the request stops at 401, before the internal check.
    EXPECT_EQ(res.status, 401);
    res = srv.Post(path, "{}", {{"X-Navoq-Access", "tok"}, {"X-Navoq-Internal", "in"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"user":1})");
  }
  {
    // Both tokens are empty: the access check lets requests through, while the empty internal
    // token refuses each one, even one sending an empty internal header.
    LoopbackServer srv(make("", ""));
    for (const Headers& h :
         {Headers{}, Headers{{"X-Navoq-Internal", "in"}}, Headers{{"X-Navoq-Internal", ""}}}) {
      auto res = srv.Post(path, "{}", h);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(errorMsg(res), "无权访问");
    }
  }
}

}  // namespace
}  // namespace navoq::routes
