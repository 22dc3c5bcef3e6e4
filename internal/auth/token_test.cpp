/*
 * Tests both token middlewares end to end. A fresh router and loopback server are built for each
 * table row, and requests are sent with chosen headers and cookies. Each row gives the expected
 * status, and for errors the body's code, msg and path. QueryUnescape is also checked on its own
 * for good, empty, multi-byte and broken input.
 */
#include "internal/auth/token.h"

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/httpx/httpx.h"
#include "internal/testing/http_server.h"

namespace navoq::auth {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "/api" behind the access token with one probe route, an internal group below it, and a probe
// outside "/api".
std::unique_ptr<httpx::Router> tokenRouter(const std::string& access, const std::string& internal) {
  // Each probe answers {"ok":true}, so a 200 body shows the request reached the handler.
  auto r = std::make_unique<httpx::Router>();
  auto ok = [](httpx::Request& req, httpx::ResponseWriter& w) {
    httpx::OK(req, w, core::Json{{"ok", true}});
  };
  httpx::Group api = r->NewGroup("/api", {RequireAccessToken(access)});
  api.GET("/probe", ok);
  // The internal group sits under "/api", so the access check runs first. A missing access token
  // therefore gives 401 even when the internal token is right.
  api.Sub("/internal/x", {RequireInternalToken(internal)}).GET("/probe", ok);
  r->Root().GET("/probe", ok);
  return r;
}

TEST(TokenTest, Guards) {
  struct Case {
    std::string name, access, internal, path;
    Headers headers;
    int status;
    std::string msg;  // expected "msg" of the error body
  };
  const std::string kInt = "/api/internal/x/probe";
  // The rows include a header that is a prefix of the token, a longer one, a wrong header that
  // beats a right cookie, and a cookie named like the internal token, which the internal check
  // ignores.
  const Case cases[] = {
      {"no token configured", "", "", "/api/probe", {}, 200, ""},
      {"no token configured, any header", "", "", "/api/probe", {{"X-Navoq-Access", "x"}}, 200, ""},
      {"missing", "s3cret", "", "/api/probe", {}, 401, "访问令牌无效"},
      {"wrong header",
       "s3cret",
       "",
       "/api/probe",
       {{"X-Navoq-Access", "s3creT"}},
       401,
       "访问令牌无效"},
      {"prefix of the token",
       "s3cret",
       "",
       "/api/probe",
       {{"X-Navoq-Access", "s3cre"}},
       401,
       "访问令牌无效"},
      {"right header", "s3cret", "", "/api/probe", {{"X-Navoq-Access", "s3cret"}}, 200, ""},
      {"right cookie",
       "s3cret",
       "",
       "/api/probe",
       {{"Cookie", "a=1; navoq_access=s3cret"}},
       200,
       ""},
      {"empty header, right cookie",
       "s3cret",
       "",
       "/api/probe",
       {{"X-Navoq-Access", ""}, {"Cookie", "navoq_access=s3cret"}},
       200,
       ""},
      {"wrong header beats right cookie",
       "s3cret",
       "",
       "/api/probe",
       {{"X-Navoq-Access", "nope"}, {"Cookie", "navoq_access=s3cret"}},
       401,
       "访问令牌无效"},
      {"cookie is query-decoded",
       "a+b c",
       "",
       "/api/probe",
       {{"Cookie", "navoq_access=a%2Bb+c"}},
       200,
       ""},
      {"undecodable cookie is empty",
       "a%zz",
       "",
       "/api/probe",
       {{"Cookie", "navoq_access=a%zz"}},
       401,
       "访问令牌无效"},
      {"other cookie only",
       "s3cret",
       "",
       "/api/probe",
       {{"Cookie", "navoq=s3cret"}},
       401,
       "访问令牌无效"},
      {"longer than the token",
       "s3cret",
       "",
       "/api/probe",
       {{"X-Navoq-Access", "s3cret2"}},
       401,
       "访问令牌无效"},
      {"outside /api needs no token", "s3cret", "", "/probe", {}, 200, ""},
      {"internal: none configured", "", "", kInt, {}, 403, "无权访问"},
      {"internal: none configured, header sent",
       "",
       "",
       kInt,
       {{"X-Navoq-Internal", "x"}},
       403,
       "无权访问"},
      {"internal: none configured, empty header",
       "",
       "",
       kInt,
       {{"X-Navoq-Internal", ""}},
       403,
       "无权访问"},
      {"internal: missing", "", "in", kInt, {}, 403, "无权访问"},
      {"internal: wrong", "", "in", kInt, {{"X-Navoq-Internal", "inn"}}, 403, "无权访问"},
      {"internal: right, no access token set",
       "",
       "in",
       kInt,
       {{"X-Navoq-Internal", "in"}},
       200,
       ""},
      {"internal: right but access token missing",
       "s3cret",
       "in",
       kInt,
       {{"X-Navoq-Internal", "in"}},
       401,
       "访问令牌无效"},
      {"internal: no cookie for the internal token",
       "",
       "in",
       kInt,
       {{"Cookie", "navoq_internal=in; navoq_access=in"}},
       403,
       "无权访问"},
      {"internal: both tokens",
       "s3cret",
       "in",
       kInt,
       {{"X-Navoq-Internal", "in"}, {"X-Navoq-Access", "s3cret"}},
       200,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tokens are fixed when the router is built, so every row needs its own server.
    navoq::testing::LoopbackServer srv(tokenRouter(c.access, c.internal));
    auto res = srv.Get(c.path, c.headers);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, R"({"ok":true})");
      continue;
    }
    // An error body carries code equal to the status, the message and the request path.
    core::Json body = core::ParseJSON(res.body);
    EXPECT_EQ(body.value("code", 0), c.status);
    EXPECT_EQ(body.value("msg", ""), c.msg);
    EXPECT_EQ(body.value("path", ""), c.path);
  }
}

TEST(TokenTest, QueryUnescape) {
  EXPECT_EQ(QueryUnescape("a+b%20c%2b%2F"), "a b c+/");
  EXPECT_EQ(QueryUnescape(""), "");
  EXPECT_EQ(QueryUnescape("%E4%BD%A0"), "你");
  // Each of these has a "%" without two hex digits after it.
  for (std::string_view bad : {"%", "%2", "abc%", "%g0", "%0g"}) {
    EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace navoq::auth
