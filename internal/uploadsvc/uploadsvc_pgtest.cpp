/*
 * Tests the upload service at two levels. Table tests call resolveLocalObjectKey and
 * ContentTypeForKey directly, and UploadTest drives the full router through a LoopbackServer, with
 * a database, a temporary store and a sibling "outside" directory holding a secret file. SetUp
 * points storage at the store and TearDown clears it again. Tests that need a user call ready()
 * first; keys under uploads/1 then succeed, so that user has ID 1. Refusal checks compare the
 * directory trees before and after.
 */
#include "internal/uploadsvc/uploadsvc.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/auth/user.h"
#include "internal/core/json.h"
#include "internal/core/regex.h"
#include "internal/httpx/httpx.h"
#include "internal/routes/routes.h"
#include "internal/storage/storage.h"
#include "internal/testing/http_server.h"
#include "internal/testing/postgres.h"
#include "internal/testing/temp_dir.h"

namespace navoq::uploadsvc {
namespace {

using navoq::testing::HttpRequest;
using navoq::testing::HttpResponse;
using navoq::testing::LoopbackServer;

TEST(KeyRulesTest, Table) {
  struct Case {
    std::string raw;
    std::string key;  // empty: refused with `msg`
    std::string msg;
  };
  // deep(n) yields exactly n segments, "uploads" plus n-1 "/d" pieces. So deep(32) passes and
  // deep(33) is one too many.
  auto deep = [](int segments) {
    std::string key = "uploads";
    for (int i = 1; i < segments; ++i) key += "/d";
    return key;
  };
  // The leading slash, blanks and "s4key:" are stripped before the rules apply. "uploads/1/" is 10
  // bytes, so 1014 more x's make 1024 bytes and pass, while 1015 more are refused.
  const Case cases[] = {
      {"/uploads/1/a.png", "uploads/1/a.png", ""},
      {"uploads/1/a.png", "uploads/1/a.png", ""},
      {"/ s4key:uploads/1/a.png ", "uploads/1/a.png", ""},
      {"/s4key: uploads/1/a.png", "uploads/1/a.png", ""},
      {"/uploads/1/a b.png", "uploads/1/a b.png", ""},
      {"/uploads/1/..x", "uploads/1/..x", ""},
      {"/", "", "对象键不能为空"},
      {"", "", "对象键不能为空"},
      {"/  ", "", "对象键不能为空"},
      {"/s4key:", "", "对象键不能为空"},
      {"//uploads/1/a", "", "对象键不合法"},
      {"/s4key:/uploads/1/a", "", "对象键不合法"},
      {"/uploads/1/", "", "对象键不合法"},
      {"/uploads//1/a", "", "对象键不合法"},
      {"/uploads/./a", "", "对象键不合法"},
      {"/uploads/1/../2/a", "", "对象键不合法"},
      {"/../etc/passwd", "", "对象键不合法"},
      {"/uploads/1/..", "", "对象键不合法"},
      {"/uploads/1/.navoq-upload-12", "", "对象键不合法"},
      {"/uploads/1/.import-12", "", "对象键不合法"},
      {"/uploads/.import-1/a.png", "", "对象键不合法"},
      {"/uploads/1/" + std::string(1014, 'x'), "uploads/1/" + std::string(1014, 'x'), ""},
      {"/uploads/1/" + std::string(1015, 'x'), "", "对象键不合法"},
      {"/" + deep(32), deep(32), ""},
      {"/" + deep(33), "", "对象键不合法"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto key = resolveLocalObjectKey(c.raw);
    if (c.key.empty()) {
      ASSERT_FALSE(key);
      const auto* he = core::As<httpx::HttpError>(key.error());
      ASSERT_TRUE(he);
      EXPECT_EQ(he->Status, 400);
      EXPECT_EQ(he->Message, c.msg);
    } else {
      ASSERT_TRUE(key) << key.error().Text();
      EXPECT_EQ(*key, c.key);
    }
  }
}

TEST(ContentTypeTest, Table) {
  // Matching ignores case and the "s4key:" prefix. A dot that appears only in a directory, a
  // compound ".png.gz", and types outside the table such as SVG and HTML all fall back to
  // octet-stream.
  const std::pair<std::string, std::string> cases[] = {
      {"uploads/1/x.PNG", "image/png"},
      {"uploads/1/x.gif", "image/gif"},
      {"uploads/1/x.jpeg", "image/jpeg"},
      {"s4key:uploads/1/x.JpG", "image/jpeg"},
      {"uploads/1/x.m4v", "video/mp4"},
      {"uploads/1/x.mov", "video/quicktime"},
      {"uploads/1/x.mp4", "video/mp4"},
      {"uploads/1/x.ogv", "video/ogg"},
      {"uploads/1/x.pdf", "application/pdf"},
      {"uploads/1/x.webm", "video/webm"},
      {"uploads/1/x.webp", "image/webp"},
      {"uploads/1/x.svg", "application/octet-stream"},
      {"uploads/1/x.html", "application/octet-stream"},
      {"uploads/1/noext", "application/octet-stream"},
      {"uploads/1.png/noext", "application/octet-stream"},
      {"uploads/1/x.png.gz", "application/octet-stream"},
      {"uploads/1/.png", "image/png"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(ContentTypeForKey(key), type) << key;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

bool exists(const std::string& path) {
  struct stat st {};
  // Uses lstat, so a symlink counts as existing even when its target is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Every entry below `dir`, as paths relative to it.
std::set<std::string> listTree(const std::string& dir, const std::string& rel = "") {
  std::set<std::string> out;
  DIR* d = ::opendir((dir + rel).c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Paths begin with "/", e.g. "/uploads/1", and stay relative to the top directory through the
    // recursion.
    std::string child = rel + "/" + name;
    out.insert(child);
    // Only real directories are descended into. The symlink into "outside" is listed as one entry,
    // and its target is not walked.
    if (e->d_type == DT_DIR) {
      auto sub = listTree(dir, child);
      out.insert(sub.begin(), sub.end());
    }
  }
  ::closedir(d);
  return out;
}

std::string errorMsg(const HttpResponse& res) {
  core::Json j = core::ParseJSON(res.body);
  // Every error body repeats its HTTP status as "code"; this checks the two agree before "msg" is
  // returned.
  EXPECT_EQ(j.value("code", 0), res.status) << res.body;
  return j.value("msg", "");
}

class UploadTest : public navoq::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // Resetting the user keeps one made by an earlier test from leaking in, so tests without
    // ready() see no user.
    auth::ResetLocalUserForTesting();
    ::mkdir(store_.c_str(), 0700);
    ::mkdir(outside_.c_str(), 0700);
    // The secret sits outside the store, so escape attempts can be caught by its bytes appearing
    // in a response or by its directory changing.
    writeFile(outside_ + "/secret.txt", "TOP-SECRET-BYTES");
    storage::Configure(store_);
  }
  void TearDown() override {
    storage::Configure("");
    auth::ResetLocalUserForTesting();
    PgTest::TearDown();
  }

  // The server's router with small body limits, so a limit that applied to uploads would show.
  std::unique_ptr<httpx::Router> router(std::string access_token = "") {
    auto cfg = std::make_shared<config::Config>();
    cfg->Environment = "production";
    cfg->AccessToken = std::move(access_token);
    // An 80-character filename exceeds the 64-byte JSON limit and gets 413. Every upload body here
    // is far above 16 bytes, so an upload that obeyed this limit would fail.
    cfg->RequestLimits.JSONBodyBytes = 64;
    cfg->RequestLimits.UploadBytes = 16;
    return routes::Build({.config = cfg, .readiness = nullptr});
  }
  void ready() { ASSERT_TRUE(auth::EnsureLocalUser(ctx(), db::Pool())); }
  HttpResponse put(const LoopbackServer& srv, std::string path, std::string body) {
    return srv.Do({"PUT", std::move(path), std::move(body), {}, nullptr});
  }

  // tmp_ must stay declared before store_ and outside_: members initialise in declaration order,
  // and both paths are built from it.
  navoq::testing::TempDir tmp_{"uploadsvc"};
  std::string store_ = tmp_.Join("store");
  std::string outside_ = tmp_.Join("outside");
};

TEST_F(UploadTest, UploadThenServe) {
  ready();
  LoopbackServer srv(router());
  std::string data;
  // 1000 bytes cycling through 'a' to 'z', enough for range checks and well above the upload
  // limit.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));

  auto up = put(srv, "/api/upload/object/uploads/1/x.PNG", data);
  EXPECT_EQ(up.status, 204);
  EXPECT_EQ(up.body, "");
  // The stored file keeps the key's case; only the content-type lookup lowercases the extension.
  EXPECT_EQ(readFile(store_ + "/uploads/1/x.PNG"), data);

  auto get = srv.Get("/api/upload/local/uploads/1/x.PNG");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, data);
  EXPECT_EQ(get.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(get.headers.Get("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(get.headers.Get("Content-Length"), "1000");
  std::string last_modified(get.headers.Get("Last-Modified"));
  EXPECT_FALSE(last_modified.empty());

  auto head = srv.Do({"HEAD", "/api/upload/local/uploads/1/x.PNG", "", {}, nullptr});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), "1000");
  EXPECT_EQ(head.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(head.headers.Get("Cache-Control"), "private, max-age=3600");

  // bytes=0-9 is inclusive and returns 10 bytes. bytes=-5 returns offsets 995 to 999. A start of
  // 5000 lies past the 1000-byte object and answers 416.
  auto range = srv.Get("/api/upload/local/uploads/1/x.PNG", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, data.substr(0, 10));
  EXPECT_EQ(range.headers.Get("Content-Range"), "bytes 0-9/1000");

  auto suffix = srv.Get("/api/upload/local/uploads/1/x.PNG", {{"Range", "bytes=-5"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, data.substr(995));

  // Two ranges come back as a multipart body, each part carrying the object's type and its own
  // Content-Range.
  auto multi = srv.Get("/api/upload/local/uploads/1/x.PNG", {{"Range", "bytes=0-1,10-11"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.headers.Get("Content-Type").starts_with("multipart/byteranges"));
  EXPECT_NE(multi.body.find("Content-Type: image/png"), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 10-11/1000"), std::string::npos);

  auto bad_range = srv.Get("/api/upload/local/uploads/1/x.PNG", {{"Range", "bytes=5000-"}});
  EXPECT_EQ(bad_range.status, 416);
  EXPECT_EQ(bad_range.headers.Get("Content-Range"), "bytes */1000");

  // Sending back the Last-Modified just received must give 304, while an older date must give the
  // full 200.
  auto not_modified =
      srv.Get("/api/upload/local/uploads/1/x.PNG", {{"If-Modified-Since", last_modified}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  auto modified = srv.Get("/api/upload/local/uploads/1/x.PNG",
                          {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}});
  EXPECT_EQ(modified.status, 200);

  // The local PUT path does the same and replaces the object.
  auto again = put(srv, "/api/upload/local/uploads/1/x.PNG", "new");
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(srv.Get("/api/upload/local/uploads/1/x.PNG").body, "new");

  // The "s4key:" prefix in the path is not part of the stored key.
  EXPECT_EQ(put(srv, "/api/upload/object/s4key:uploads/1/s.svg", "<svg/>").status, 204);
  EXPECT_EQ(readFile(store_ + "/uploads/1/s.svg"), "<svg/>");
  auto svg = srv.Get("/api/upload/local/s4key:uploads/1/s.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.headers.Get("Content-Type"), "application/octet-stream");

  // An empty body makes an empty object.
  EXPECT_EQ(put(srv, "/api/upload/object/uploads/1/empty.bin", "").status, 204);
  EXPECT_TRUE(exists(store_ + "/uploads/1/empty.bin"));
  EXPECT_EQ(srv.Get("/api/upload/local/uploads/1/empty.bin").body, "");
}

TEST_F(UploadTest, RefusedKeysTouchNothing) {
  ready();
  LoopbackServer srv(router());
  ::mkdir((store_ + "/uploads").c_str(), 0700);
  ::mkdir((store_ + "/uploads/1").c_str(), 0700);
  // The link sits inside the user's own directory and points at "outside". Reads and writes
  // through it must fail without touching the target.
  ASSERT_EQ(::symlink(outside_.c_str(), (store_ + "/uploads/1/link").c_str()), 0);
  auto before_store = listTree(store_);
  auto before_outside = listTree(outside_);

  struct Case {
    std::string method, path;
    int status;
    std::string msg;
  };
  // uploads/10 gets 403 because the prefix check includes the slash. Percent-encoded dots and
  // slashes still meet the key rules and get 400. The link cases answer 500. uploads/9 gets 404
  // because serving is not limited to the owner.
  const Case cases[] = {
      {"PUT", "/api/upload/object/uploads/2/x.png", 403, "不能上传到其他用户的目录"},
      {"PUT", "/api/upload/object/x.png", 403, "不能上传到其他用户的目录"},
      {"PUT", "/api/upload/object/uploads/10/x.png", 403, "不能上传到其他用户的目录"},
      {"PUT", "/api/upload/object/uploads/1/../2/x.png", 400, "对象键不合法"},
      {"PUT", "/api/upload/object/uploads/1/", 400, "对象键不合法"},
      {"PUT", "/api/upload/object/uploads/1/../../../outside/evil.png", 400, "对象键不合法"},
      {"PUT", "/api/upload/local/uploads/1/%2e%2e/%2e%2e/%2e%2e/outside/evil.png", 400,
       "对象键不合法"},
      {"PUT", "/api/upload/object/uploads/1/..%2F..%2F..%2Foutside%2Fevil.png", 400,
       "对象键不合法"},
      {"PUT", "/api/upload/object//uploads/1/x.png", 400, "对象键不合法"},
      {"PUT", "/api/upload/object/uploads/1/link/evil.png", 500, "文件接收或保存失败，请重试上传"},
      {"GET", "/api/upload/local/uploads/1/../../../outside/secret.txt", 400, "对象键不合法"},
      {"GET", "/api/upload/local/uploads/1/link/secret.txt", 500, "系统异常，请稍后重试"},
      {"GET", "/api/upload/local/uploads/1/missing.png", 404, "文件不存在"},
      {"GET", "/api/upload/local/uploads/1/.navoq-upload-5", 400, "对象键不合法"},
      {"PUT", "/api/upload/object/uploads/1/.import-5", 400, "对象键不合法"},
      {"GET", "/api/upload/local/uploads/9/missing.png", 404, "文件不存在"},
      {"GET", "/api/upload/local/uploads/1", 500, "系统异常，请稍后重试"},
      {"HEAD", "/api/upload/local/uploads/1/missing.png", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Each PUT sends a body, so any write that got through would leave a file behind.
    auto res = srv.Do({c.method, c.path, c.method == "PUT" ? "evil" : "", {}, nullptr});
    EXPECT_EQ(res.status, c.status);
    // A HEAD answer has no body, so only its status is checked.
    if (c.method != "HEAD") {
      EXPECT_EQ(errorMsg(res), c.msg);
    }
    // No answer may contain the secret's bytes, whatever its status.
    EXPECT_EQ(res.body.find("TOP-SECRET"), std::string::npos);
  }
  // Identical trees mean no refused request left a file, a directory or a temporary file behind.
  EXPECT_EQ(listTree(store_), before_store);
  EXPECT_EQ(listTree(outside_), before_outside);
  EXPECT_EQ(readFile(outside_ + "/secret.txt"), "TOP-SECRET-BYTES");
}

TEST_F(UploadTest, Presign) {
  ready();
  LoopbackServer srv(router());
  // Blanks are trimmed and the extension is lower-cased, so "报告.PDF" gives a key ending in ".pdf".
  // The regex requires a version-4 UUID between the user directory and the extension.
  auto res = srv.Post("/api/upload/presign-put", R"({"filename":" 报告.PDF "})");
  ASSERT_EQ(res.status, 200) << res.body;
  core::Json j = core::ParseJSON(res.body);
  std::string key = j.value("objectKey", "");
  EXPECT_TRUE(RE2::FullMatch(
      key, R"(uploads/1/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.pdf)"))
      << key;
  // The PUT address is the upload route plus the key, and the answer holds exactly these two
  // fields.
  EXPECT_EQ(j.value("presignedUrl", ""), "/api/upload/object/" + key);
  EXPECT_EQ(j.size(), 2u);
  // The address answers the upload.
  EXPECT_EQ(put(srv, j.value("presignedUrl", ""), "%PDF-1.4").status, 204);
  EXPECT_EQ(readFile(store_ + "/" + key), "%PDF-1.4");

  // The prefix is dropped, and the space in the key is percent-encoded in the serving path.
  res = srv.Post("/api/upload/presign-get", R"({"objectKey":"s4key:uploads/1/a b.png"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"url":"/api/upload/local/uploads/1/a%20b.png"})");

  struct Case {
    std::string path, body;
    int status;
    std::string msg;
  };
  // A number for filename is reported like malformed JSON. The 80 x's exceed the 64-byte JSON
  // limit and get 413. presign-get of "x" succeeds because neither existence nor the user
  // directory is checked.
  const Case cases[] = {
      {"/api/upload/presign-put", R"({"filename":"  "})", 400, "filename 不能为空"},
      {"/api/upload/presign-put", R"({})", 400, "filename 不能为空"},
      {"/api/upload/presign-put", R"({"filename":null})", 400, "filename 不能为空"},
      {"/api/upload/presign-put", R"({"filename":3})", 400, "请求体必须是合法 JSON"},
      {"/api/upload/presign-put", "", 400, "请求体必须是合法 JSON"},
      {"/api/upload/presign-put", R"({"filename":")" + std::string(80, 'x') + R"("})", 413,
       "请求体超过允许大小"},
      {"/api/upload/presign-get", R"({"objectKey":" "})", 400, "objectKey 不能为空"},
      {"/api/upload/presign-get", R"({"objectKey":"s4key:"})", 400, "对象键不能为空"},
      {"/api/upload/presign-get", R"({"objectKey":"uploads/../x"})", 400, "对象键不合法"},
      {"/api/upload/presign-get", R"({"objectKey":"x"})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 30));
    auto r = srv.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(errorMsg(r), c.msg);
    }
  }
}

TEST_F(UploadTest, ServingNeedsNoUserButUploadsDo) {
  ::mkdir((store_ + "/uploads").c_str(), 0700);
  ::mkdir((store_ + "/uploads/1").c_str(), 0700);
  writeFile(store_ + "/uploads/1/a.png", "png");
  LoopbackServer srv(router());
  auto get = srv.Get("/api/upload/local/uploads/1/a.png");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "png");
  EXPECT_EQ(srv.Do({"HEAD", "/api/upload/local/uploads/1/a.png", "", {}, nullptr}).status, 200);
  // Without ready() there is no current user, so each upload and presign route answers 503. The
  // body is valid for both presign routes, so decoding is not what refuses.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/upload/local/uploads/1/a.png"},
           {"PUT", "/api/upload/object/uploads/1/a.png"},
           {"POST", "/api/upload/presign-put"},
           {"POST", "/api/upload/presign-get"}}) {
    SCOPED_TRACE(method + " " + path);
    auto res = srv.Do({method, path, R"({"filename":"a.png","objectKey":"a"})", {}, nullptr});
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(errorMsg(res), "本机用户尚未就绪");
  }
  EXPECT_EQ(readFile(store_ + "/uploads/1/a.png"), "png");
}

TEST_F(UploadTest, ServingStillNeedsTheAccessToken) {
  ::mkdir((store_ + "/uploads").c_str(), 0700);
  ::mkdir((store_ + "/uploads/1").c_str(), 0700);
  writeFile(store_ + "/uploads/1/a.png", "png");
  // With an access token configured, serving still needs the token even though it needs no user:
  // without the cookie the answer is 401, with it the file.
  LoopbackServer srv(router("tok"));
  auto res = srv.Get("/api/upload/local/uploads/1/a.png");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(errorMsg(res), "访问令牌无效");
  res = srv.Get("/api/upload/local/uploads/1/a.png", {{"Cookie", "navoq_access=tok"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "png");
}

// Neither the upload limit nor the server's read time-out cuts an upload: the body (chunked, no
// declared length) is larger than every configured limit and arrives over several read
// time-outs.
TEST_F(UploadTest, SlowLargeUploadIsNotCut) {
  ready();
  httpx::ServerOptions opts;
  // Each chunk waits 150 ms, so eight chunks take about 1.2 s, three times the 400 ms read
  // time-out. The body is 8 × 64 KiB = 524288 bytes.
  opts.read_timeout = std::chrono::milliseconds(400);
  opts.read_header_timeout = std::chrono::milliseconds(400);
  LoopbackServer srv(router(), opts);
  const std::string chunk(64 << 10, 'z');
  int calls = 0;
  size_t total = 0;
  HttpRequest req{"PUT", "/api/upload/object/uploads/1/big.bin", "", {}, nullptr};
  req.source = [&]() -> std::optional<std::string> {
    // On the ninth call calls is 8 before the increment, so an empty string is returned. By then
    // total holds all eight chunks.
    if (calls++ == 8) return std::string();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    total += chunk.size();
    return chunk;
  };
  auto res = srv.Do(req);
  EXPECT_EQ(res.status, 204) << res.body;
  struct stat st {};
  ASSERT_EQ(::stat((store_ + "/uploads/1/big.bin").c_str(), &st), 0);
  // The stored size must equal every byte sent, so nothing was cut off.
  EXPECT_EQ(static_cast<size_t>(st.st_size), total);
  EXPECT_GT(total, 16u);
}

// An upload the client breaks off leaves the previous object and no temporary file.
TEST_F(UploadTest, InterruptedUploadKeepsThePreviousObject) {
  ready();
  LoopbackServer srv(router());
  ASSERT_EQ(put(srv, "/api/upload/object/uploads/1/keep.txt", "old").status, 204);
  auto before = listTree(store_);
  int calls = 0;
  HttpRequest req{
      "PUT", "/api/upload/object/uploads/1/keep.txt", "", {{"Content-Length", "100000"}}, nullptr};
  req.source = [&]() -> std::optional<std::string> {
    if (++calls > 2) return std::nullopt;
    return std::string(1000, 'n');
  };
  req.allow_transport_error = true;
  srv.Do(req);
  // The server notices the broken body on its own thread; wait until it has cleaned up.
  for (int i = 0; i < 1000 && srv.OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After up to 1000 waits of 20 ms, a connection still open fails here instead of hanging the
  // test.
  EXPECT_EQ(srv.OpenConnections(), 0u);
  // The tree is unchanged from after the first upload, so the aborted write left no temporary
  // file, and the old bytes survive.
  EXPECT_EQ(listTree(store_), before);
  EXPECT_EQ(readFile(store_ + "/uploads/1/keep.txt"), "old");
}

}  // namespace
}  // namespace navoq::uploadsvc
