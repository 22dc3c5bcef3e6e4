/*
 * Serves a stored byte source over HTTP. ServeFile opens a path and maps open failures to 404, 403
 * or 500. ServeOpenFile builds a Content from the descriptor, with its size, modification time, a
 * default ETag and a pread-based reader. ServeContent does the rest: it checks the preconditions
 * against the response's ETag and the modification time, fills in Content-Type from the extension
 * or by sniffing, and answers a usable Range with 206, otherwise sending everything with 200.
 * Headers are set on the writer before WriteHeader, and HEAD gets them without a body.
 */
#include "internal/httpx/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/core/random.h"
#include "internal/core/text.h"

namespace navoq::httpx {

namespace {

// The inclusive end is start + length - 1, so start 15 and length 5 in a 20-byte file formats as
// "bytes 15-19/20".
struct byteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string contentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// Shared body for the 403, 404, 416 and 500 answers, always followed by a newline, so "404 page
// not found" goes out as "404 page not found\n".
void plainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// Only ASCII digits are accepted after trimming, so signs and inner spaces fail. At most 18 digits
// keeps the value below 10^18, under the int64_t limit, so the loop cannot overflow, and a
// 19-digit value is rejected rather than clamped.
std::optional<int64_t> parseNonNegative(std::string_view s) {
  s = core::TrimSpace(s);
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Parses a "bytes=" header. Empty optional: syntax error. Ranges that start past the end are
// dropped; `no_overlap` tells that some were.
std::optional<std::vector<byteRange>> parseRange(std::string_view header, int64_t size,
                                                 bool& no_overlap) {
  no_overlap = false;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  std::vector<byteRange> out;
  // Empty elements, as in "bytes=0-1,,5-6", are skipped. If every element is empty, the result is
  // an empty vector with no_overlap false, which the caller treats as no range at all.
  for (const std::string& part : core::Split(header.substr(kPrefix.size()), ",")) {
    std::string_view ra = core::TrimSpace(part);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = core::TrimSpace(ra.substr(0, dash));
    std::string_view last = core::TrimSpace(ra.substr(dash + 1));
    byteRange r;
    if (first.empty()) {
      // "-N": the last N bytes.
      if (last.empty() || last.front() == '-') return std::nullopt;
      auto n = parseNonNegative(last);
      if (!n) return std::nullopt;
      // "-0" selects no bytes, so it counts as a range that fails to overlap rather than as a
      // syntax error.
      if (*n == 0) {
        no_overlap = true;
        continue;
      }
      // A suffix longer than the content covers all of it: "-100" on 20 bytes gives start 0,
      // length 20.
      if (*n > size) *n = size;
      r.start = size - *n;
      r.length = size - r.start;
    } else {
      auto s = parseNonNegative(first);
      if (!s) return std::nullopt;
      // A start at or past the end, such as "20-" on 20 bytes, is dropped and only marks
      // no_overlap.
      if (*s >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *s;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto e = parseNonNegative(last);
        // A reversed range such as "5-2" is a syntax error. An end past the content is clamped, so
        // "18-100" on 20 bytes becomes bytes 18..19, length 2.
        if (!e || *s > *e) return std::nullopt;
        if (*e >= size) *e = size - 1;
        r.length = *e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  return out;
}

// Splits an ETag list ("a", W/"b", *) into its entries.
std::vector<std::string_view> etagList(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    list = core::TrimSpace(list);
    while (!list.empty() && list.front() == ',') list = core::TrimSpace(list.substr(1));
    if (list.empty()) break;
    if (list.front() == '*') {
      out.push_back("*");
      list.remove_prefix(1);
      continue;
    }
    size_t start = 0;
    if (list.starts_with("W/")) start = 2;
    // Parsing stops at the first entry that is neither * nor a quoted tag, keeping what came
    // before: `"a", junk, "b"` yields only `"a"`.
    if (list.size() <= start || list[start] != '"') break;
    size_t end = list.find('"', start + 1);
    if (end == std::string_view::npos) break;
    // The entry keeps its W/ prefix and both quotes, the same form as the response ETag.
    out.push_back(list.substr(0, end + 1));
    list.remove_prefix(end + 1);
  }
  return out;
}

std::string_view opaque(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}
// Any weak tag on either side fails, so W/"x" never strongly matches "x", nor even itself.
bool strongMatch(std::string_view a, std::string_view b) {
  return !a.starts_with("W/") && !b.starts_with("W/") && a == b;
}
// The W/ prefix is ignored, so W/"x" matches "x".
bool weakMatch(std::string_view a, std::string_view b) { return opaque(a) == opaque(b); }

// kNone means the header is absent or unusable, and the next condition is consulted instead.
enum class cond { kNone, kTrue, kFalse };

// Uses strong comparison. With no ETag on the response, only * can satisfy it; any other list
// gives kFalse.
cond checkIfMatch(const Request& req, std::string_view etag) {
  auto im = req.Header().Find("If-Match");
  if (!im) return cond::kNone;
  for (std::string_view t : etagList(*im)) {
    if (t == "*" || (!etag.empty() && strongMatch(t, etag))) return cond::kTrue;
  }
  return cond::kFalse;
}

// Uses weak comparison and is inverted: a matching entry or * makes the condition kFalse.
cond checkIfNoneMatch(const Request& req, std::string_view etag) {
  auto inm = req.Header().Find("If-None-Match");
  if (!inm) return cond::kNone;
  for (std::string_view t : etagList(*inm)) {
    if (t == "*" || (!etag.empty() && weakMatch(t, etag))) return cond::kFalse;
  }
  return cond::kTrue;
}

// For both date headers, kTrue means the content is not newer than the given date. For example,
// mtime T with a header one second earlier gives T <= T-1, which is false, so kFalse. Without a
// positive mtime, or with an unparsable date, the header is ignored.
cond checkDate(std::string_view header, const std::optional<core::Time>& mod) {
  if (header.empty() || !mod || mod->UnixSeconds() <= 0) return cond::kNone;
  auto t = ParseHTTPDate(header);
  if (!t) return cond::kNone;
  // Compare at the one-second resolution of HTTP dates.
  return mod->UnixSeconds() <= *t ? cond::kTrue : cond::kFalse;
}

// The entity headers are removed so a 304 describes no body. Last-Modified goes only when an ETag
// is there to identify the version.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Looks at no more than the first 512 bytes: known binary signatures first, then an HTML prefix,
// then a text-or-binary decision.
std::string sniff(const Content& c) {
  char buf[512];
  size_t n = 0;
  if (c.read_at && c.size > 0) {
    auto r = c.read_at(0, buf, std::min<size_t>(sizeof buf, static_cast<size_t>(c.size)));
    if (r) n = *r;
  }
  std::string_view s(buf, n);
  if (s.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (s.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) return "image/gif";
  if (s.starts_with("%PDF-")) return "application/pdf";
  std::string_view t = core::TrimSpace(s);
  // Exactly 14 characters are lowered, the length of "<!doctype html", which makes the prefix
  // check case-insensitive.
  std::string lower = core::ToLowerASCII(t.substr(0, std::min<size_t>(t.size(), 14)));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) {
    return "text/html; charset=utf-8";
  }
  // Any control byte other than newline, carriage return, tab, form feed and 0x1b, or DEL, marks
  // the content as binary before UTF-8 is checked.
  for (unsigned char ch : s) {
    if ((ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t' && ch != '\f' && ch != 0x1b) ||
        ch == 0x7f) {
      return "application/octet-stream";
    }
  }
  // A cut in the middle of a multi-byte sequence at the end of the sample is still text.
  std::string_view body = s;
  // At most three trailing bytes are dropped, the most a cut UTF-8 sequence can leave. Invalid
  // bytes earlier in the sample still make it binary.
  for (int k = 0; k < 3 && !core::ValidUTF8(body) && !body.empty(); ++k) body.remove_suffix(1);
  return core::ValidUTF8(body) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

// Copies [start, start+length) of the content to the writer.
bool copyRange(ResponseWriter& w, const Content& c, int64_t start, int64_t length) {
  // Reads in 64 KiB chunks and advances by what read_at actually returned. A zero or failed read
  // before `length` is covered, or a failed write, returns false; bytes already written stay sent.
  std::vector<char> buf(64 * 1024);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto n = c.read_at(start, buf.data(), want);
    if (!n || *n == 0) return false;
    if (!w.Write(std::string_view(buf.data(), *n))) return false;
    start += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  return true;
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  // Only the last path component counts, so "dir.d/file" has no extension. The extension keeps its
  // dot and is lowered, so "a.HTML" matches ".html".
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = core::ToLowerASCII(name.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

// Always formats in UTC through gmtime_r, in the layout of the first form ParseHTTPDate accepts.
std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> ParseHTTPDate(std::string_view s) {
  std::string text(core::TrimSpace(s));
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                 "%a %b %e %H:%M:%S %Y"};
  // A form counts only if it consumes the whole trimmed text. Fields are read as UTC through
  // timegm, and the two-digit %y year maps to 1969–2068.
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

void ServeContent(Request& req, ResponseWriter& w, const Content& content) {
  Headers& h = w.Header();
  // Set before the conditions, so a 304 keeps it unless an ETag is present. Times at or before the
  // epoch count as unknown.
  if (content.mod_time && content.mod_time->UnixSeconds() > 0) {
    h.Set("Last-Modified", FormatHTTPDate(content.mod_time->UnixSeconds()));
  }
  // The ETag set by the caller or by ServeOpenFile; an empty one lets only * match.
  std::string etag(h.Get("ETag"));
  bool get_or_head = req.Method() == "GET" || req.Method() == "HEAD";

  // Preconditions, in the order of the HTTP semantics.
  cond c = checkIfMatch(req, etag);
  // If-Unmodified-Since is used only when If-Match is absent. A false result from either ends the
  // request with a bare 412.
  if (c == cond::kNone) c = checkDate(req.Header().Get("If-Unmodified-Since"), content.mod_time);
  if (c == cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  // A matching If-None-Match means the client's copy is current: GET and HEAD get 304, and other
  // methods get 412.
  cond none = checkIfNoneMatch(req, etag);
  if (none == cond::kFalse) {
    if (get_or_head) {
      writeNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return;
  }
  // If-Modified-Since is ignored whenever If-None-Match is present, even if it did not match, and
  // for methods other than GET and HEAD.
  if (none == cond::kNone && get_or_head &&
      checkDate(req.Header().Get("If-Modified-Since"), content.mod_time) == cond::kTrue) {
    writeNotModified(w);
    return;
  }

  // A caller's Content-Type wins. The type chosen here is also written into every multipart part
  // head.
  std::string ctype(h.Get("Content-Type"));
  if (ctype.empty()) {
    ctype = ContentTypeByExtension(content.name);
    if (ctype.empty()) ctype = sniff(content);
    h.Set("Content-Type", ctype);
  }

  std::string_view range_header = req.Header().Get("Range");
  if (!range_header.empty()) {
    // If-Range: serve the ranges only while the representation is unchanged.
    if (auto ir = req.Header().Find("If-Range")) {
      std::string_view v = core::TrimSpace(*ir);
      bool same = false;
      // A quote or W/ marks an entity tag, which must match strongly, so a weak tag never
      // qualifies. Anything else is a date that must equal the mtime to the second. On a mismatch
      // the Range is dropped and a 200 follows.
      if (!v.empty() && (v.front() == '"' || v.starts_with("W/"))) {
        same = !etag.empty() && strongMatch(v, etag);
      } else {
        auto t = ParseHTTPDate(v);
        same = t && content.mod_time && content.mod_time->UnixSeconds() == *t;
      }
      if (!same) range_header = {};
    }
  }

  h.Set("Accept-Ranges", "bytes");
  int64_t size = content.size;
  // Ranges apply only to GET and HEAD; other methods fall through to the full response.
  if (!range_header.empty() && get_or_head) {
    bool no_overlap = false;
    auto ranges = parseRange(range_header, size, no_overlap);
    if (!ranges || (ranges->empty() && no_overlap)) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      plainError(w, 416, ranges ? "invalid range: failed to overlap" : "invalid range");
      return;
    }
    int64_t sum = 0;
    for (const byteRange& r : *ranges) sum += r.length;
    // Lengths that add up to more than the content fall back to the whole content: "0-15,5-19" on
    // 20 bytes sums to 16 + 15 = 31.
    if (!ranges->empty() && sum <= size) {
      bool head = req.Method() == "HEAD";
      if (ranges->size() == 1) {
        const byteRange& r = ranges->front();
        h.Set("Content-Range", r.contentRange(size));
        h.Set("Content-Length", std::to_string(r.length));
        w.WriteHeader(206);
        if (!head) copyRange(w, content, r.start, r.length);
        return;
      }
      // Content-Length must be known before the body, so every part head and the tail are built
      // first and summed with the range lengths. Each head after the first starts with CRLF, which
      // closes the previous part's data.
      std::string boundary = core::HexEncode(core::RandomBytes(30));
      std::vector<std::string> part_heads;
      int64_t total = 0;
      for (size_t i = 0; i < ranges->size(); ++i) {
        const byteRange& r = (*ranges)[i];
        part_heads.push_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                         i == 0 ? "" : "\r\n", boundary, r.contentRange(size),
                                         ctype));
        total += static_cast<int64_t>(part_heads.back().size()) + r.length;
      }
      std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
      total += static_cast<int64_t>(tail.size());
      h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      h.Set("Content-Length", std::to_string(total));
      w.WriteHeader(206);
      // HEAD stops here, with Content-Length still giving the multipart size.
      if (head) return;
      for (size_t i = 0; i < ranges->size(); ++i) {
        if (!w.Write(part_heads[i])) return;
        if (!copyRange(w, content, (*ranges)[i].start, (*ranges)[i].length)) return;
      }
      w.Write(tail);
      return;
    }
  }

  // Reached with no Range, a dropped If-Range, an empty range list, oversized ranges or a non-GET
  // method.
  h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (req.Method() != "HEAD") copyRange(w, content, 0, size);
}

void ServeOpenFile(Request& req, ResponseWriter& w, int fd, std::string_view name) {
  struct stat st {};
  // Here a failed stat or a non-regular file gives 500; ServeFile checks this itself first and
  // answers 404 instead.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    plainError(w, 500, "500 Internal Server Error");
    return;
  }
  Content c;
  c.name = std::string(name);
  c.size = st.st_size;
  // Kept to the microsecond, while the date conditions compare whole seconds through UnixSeconds.
  c.mod_time = core::Time::FromUnixMicros(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 +
                                          st.st_mtim.tv_nsec / 1000);
  if (!w.Header().Has("ETag")) {
    // The default tag is `"<mtime micros hex>-<size hex>"`, so a change to either value changes
    // it.
    w.Header().Set("ETag", fmt::format("\"{:x}-{:x}\"", c.mod_time->unix_micros, c.size));
  }
  // Captures fd by value and reads at explicit offsets with pread, independent of the file
  // position, retrying on EINTR. fd must stay open until ServeContent returns.
  c.read_at = [fd](int64_t offset, char* buf, size_t n) -> core::Result<size_t> {
    while (true) {
      ssize_t got = pread(fd, buf, n, offset);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return core::Fail(core::ErrnoError("read", "", errno));
    }
  };
  ServeContent(req, w, c);
}

void ServeFile(Request& req, ResponseWriter& w, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT and ENOTDIR both mean not found; permission errors give 403 and anything else 500.
    if (errno == ENOENT || errno == ENOTDIR) {
      plainError(w, 404, "404 page not found");
    } else if (errno == EACCES || errno == EPERM) {
      plainError(w, 403, "403 Forbidden");
    } else {
      plainError(w, 500, "500 Internal Server Error");
    }
    return;
  }
  struct stat st {};
  // Opening a directory read-only can succeed, so the type is checked here and a directory gets
  // 404, after closing fd.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    plainError(w, 404, "404 page not found");
    return;
  }
  // ServeOpenFile leaves fd open, so it is closed here once the response is written.
  ServeOpenFile(req, w, fd, path);
  close(fd);
}

}  // namespace navoq::httpx
