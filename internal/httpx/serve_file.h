// Serving files and other byte content with conditional requests and byte ranges.
//
// One routine for every route that serves stored bytes: the static web interface, uploaded
// objects and original files of articles. It sets Last-Modified and an ETag, answers
// If-Match / If-Unmodified-Since with 412, If-None-Match / If-Modified-Since with 304, serves a
// single "Range" as 206 with Content-Range and several as multipart/byteranges, and answers an
// unsatisfiable range with 416 and "Content-Range: bytes */<size>". HEAD gets the headers only.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/httpx/request.h"

namespace navoq::httpx {

// Content type of a file name's extension (case-insensitive), or empty when unknown.
// Text types carry "; charset=utf-8": ".html" → "text/html; charset=utf-8".
std::string ContentTypeByExtension(std::string_view name);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::time_t t);
// Reads the three HTTP date forms (RFC 1123, RFC 850, asctime).
std::optional<std::time_t> ParseHTTPDate(std::string_view s);

struct Content {
  // Name used for the content type when the response has no Content-Type yet.
  std::string name;
  int64_t size = 0;
  // Last modification; empty leaves Last-Modified out and ignores the date conditions.
  std::optional<core::Time> mod_time;
  // Reads up to `n` bytes at `offset`; 0 only at the end.
  std::function<core::Result<size_t>(int64_t offset, char* buf, size_t n)> read_at;
};

// Serves `content`. An ETag set on the response beforehand takes part in the conditions.
void ServeContent(Request& req, ResponseWriter& w, const Content& content);

// Serves an open regular file (the caller keeps and closes `fd`). Sets Last-Modified from its
// modification time and the ETag "<mtime>-<size>" (hexadecimal) unless one is set.
void ServeOpenFile(Request& req, ResponseWriter& w, int fd, std::string_view name);

// Opens and serves the regular file at `path`. A missing file answers the plain 404
// "404 page not found", a directory the same, an unreadable one 403, other failures 500.
void ServeFile(Request& req, ResponseWriter& w, const std::string& path);

}  // namespace navoq::httpx
