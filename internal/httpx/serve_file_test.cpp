/*
 * Runs ServeFile behind a live loopback server and checks the responses it sends. Each
 * ServeFileTest gets a fresh temporary directory holding a 20-byte text file with a pinned
 * modification time. That fixes Last-Modified, the ETag and every date comparison. /missing and
 * /dir reach the not-found paths, and any other path serves the file. The remaining tests call
 * ContentTypeByExtension and the date helpers directly.
 */
#include "internal/httpx/serve_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/httpx/server.h"
#include "internal/testing/http_server.h"

namespace navoq::httpx {
namespace {

using navoq::testing::Do;

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR is used only when set and non-empty; mkdtemp fills in the XXXXXX suffix in place.
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/httpx-file-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/doc.txt";
    std::ofstream(path_, std::ios::binary) << "0123456789abcdefghij";  // 20 bytes
    // A fixed modification time so the date conditions are predictable.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    // utimensat takes access and modification time as a pair; only the modification time matters
    // to ServeFile.
    utimensat(AT_FDCWD, path_.c_str(), times, 0);
    // Port "0" lets the system pick a free port, which is read back after Start.
    auto srv = Server::Listen("127.0.0.1", "0", [this](Request& req, ResponseWriter& w) {
      if (req.Path() == "/missing") return ServeFile(req, w, dir_ + "/nope.txt");
      if (req.Path() == "/dir") return ServeFile(req, w, dir_);
      ServeFile(req, w, path_);
    });
    ASSERT_TRUE(srv);
    server_ = std::move(*srv);
    server_->Start();
    port_ = server_->Port();
  }
  void TearDown() override {
    // The server is destroyed first, then the directory and its file.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // An unconditional GET. The tag comes from the pinned mtime and size, so it stays the same for
  // the whole test.
  std::string etag() {
    auto r = Do(port_, "GET", "/f");
    return std::string(r->headers.Get("ETag"));
  }

  std::string dir_, path_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServeFileTest, WholeFileAndHead) {
  auto r = Do(port_, "GET", "/f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789abcdefghij");
  EXPECT_EQ(r->headers.Get("Content-Length"), "20");
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r->headers.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r->headers.Get("ETag").empty());

  r = Do(port_, "HEAD", "/f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Length"), "20");
  EXPECT_EQ(r->body, "");

  r = Do(port_, "GET", "/missing");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  r = Do(port_, "GET", "/dir");
  EXPECT_EQ(r->status, 404);
}

TEST_F(ServeFileTest, ByteRanges) {
  // "-3" on 20 bytes starts at 17. "18-100" is clamped to 18-19. "20-" starts at the end and fails
  // to overlap. "items=0-1" lacks the bytes= prefix, so it is a syntax error.
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-9", 206, "0123456789", "bytes 0-9/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=-100", 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=5-2", 416, "invalid range\n", "bytes */20"},
      {"items=0-1", 416, "invalid range\n", "bytes */20"},
      {"bytes=0-4,15-", 206, "", ""},                        // multipart, checked below
      {"bytes=0-15,5-19", 200, "0123456789abcdefghij", ""},  // more than the file: whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = Do(port_, "GET", "/f", "", {{"Range", c.range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.range == "bytes=0-4,15-") {
      std::string_view ct = r->headers.Get("Content-Type");
      ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
      std::string boundary(ct.substr(ct.find('=') + 1));
      // Rebuilt around the boundary read from Content-Type: no CRLF before the first delimiter,
      // one before each later delimiter, and a closing delimiter ending in "--". Content-Length
      // must equal the full size.
      std::string want = "--" + boundary +
                         "\r\nContent-Range: bytes 0-4/20\r\nContent-Type: text/plain; "
                         "charset=utf-8\r\n\r\n01234\r\n--" +
                         boundary +
                         "\r\nContent-Range: bytes 15-19/20\r\nContent-Type: text/plain; "
                         "charset=utf-8\r\n\r\nfghij\r\n--" +
                         boundary + "--\r\n";
      EXPECT_EQ(r->body, want);
      EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(want.size()));
      continue;
    }
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers.Get("Content-Range"), c.content_range);
    // Only a 206 has a Content-Length equal to the range length.
    if (c.status == 206) {
      EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(ServeFileTest, ConditionalRequests) {
  std::string tag = etag();
  ASSERT_FALSE(tag.empty());
  // W/ plus the tag still matches because If-None-Match compares weakly. A later If-Modified-Since
  // gives 304, and one second before the mtime gives 200. An unparsable date is ignored, and an
  // earlier If-Unmodified-Since gives 412.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"If-None-Match", tag}}, 304},
      {{{"If-None-Match", "W/" + tag}}, 304},
      {{{"If-None-Match", "\"other\", " + tag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 304},
      {{{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      // If-None-Match decides alone when both are present.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}},
       200},
      {{{"If-Match", "\"other\""}}, 412},
      {{{"If-Match", tag}}, 200},
      {{{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412},
      // If-Range with a stale validator ignores the range.
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"stale\""}}, 200},
      {{{"Range", "bytes=0-1"}, {"If-Range", tag}}, 206},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 206},
  };
  for (const Case& c : cases) {
    // The trace names only the first header of each case.
    SCOPED_TRACE(c.headers[0].first + ": " + c.headers[0].second);
    auto r = Do(port_, "GET", "/f", "", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // A 304 carries no body, Content-Type or Last-Modified, but keeps the same ETag.
    if (c.status == 304) {
      EXPECT_EQ(r->body, "");
      EXPECT_FALSE(r->headers.Has("Content-Type"));
      EXPECT_FALSE(r->headers.Has("Last-Modified"));  // the ETag stands for it
      EXPECT_EQ(r->headers.Get("ETag"), tag);
    }
  }
}

TEST(ContentTypes, ByExtension) {
  // Matching is case-insensitive and looks only at the last path component, so "dir.d/file" has no
  // extension.
  std::pair<std::string, std::string> cases[] = {
      {"a.HTML", "text/html; charset=utf-8"},
      {"x/y.png", "image/png"},
      {"a.JPEG", "image/jpeg"},
      {"f.pdf", "application/pdf"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"noext", ""},
      {"a.unknownext", ""},
      {"dir.d/file", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ContentTypeByExtension(name), want) << name;
}

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  // The same instant written in the RFC 1123, RFC 850 and asctime forms must parse to the same
  // value, and free text fails.
  EXPECT_EQ(FormatHTTPDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT"), 1700000000);
  EXPECT_EQ(ParseHTTPDate("Tuesday, 14-Nov-23 22:13:20 GMT"), 1700000000);
  EXPECT_EQ(ParseHTTPDate("Tue Nov 14 22:13:20 2023"), 1700000000);
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

}  // namespace
}  // namespace navoq::httpx
