/*
 * Stateless helpers for the knowledge-base code. They hash text or files to lowercase hex with
 * OpenSSL, or with a 32-bit multiply-xor hash over code points. They also turn JSON values into
 * plain strings, lowercase text by code point, build page keys and cut markdown down to a short
 * plain-text summary. normalizePageKey uses pageKeyText and falls back to sha256Hex. Every other
 * function stands alone, and nothing here keeps state between calls.
 */
#include "internal/kb/helpers.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include "internal/core/regex.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::kb {
namespace {

// Writes two lowercase hex digits per byte, high nibble first, so the byte 0xA3 becomes "a3" and
// the output is always twice `len` long.
std::string hexOf(const unsigned char* out, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 0x0f]);
  }
  return hex;
}

std::string digestHex(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // This is a one-shot digest. `len` receives the digest size, 32 bytes for SHA-256 and 16 for
  // MD5, so the hex strings are 64 and 32 characters.
  EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  return hexOf(out, len);
}

// Shortest round-trip digits in positional notation.
std::string formatFixed(double v) {
  // The longest shortest-round-trip fixed form of a double is about 326 characters: the smallest
  // subnormal prints as "0.", 323 zeros, then "5". 400 bytes covers it. Any conversion error gives
  // an empty string.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, p);
}

bool keepsInPageKey(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 0x4E00 && c <= 0x9FA5) ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string sha256Hex(std::string_view text) { return digestHex(EVP_sha256(), text); }
// Hashes at most `max_bytes` bytes read from the descriptor's current position, in 64 KiB chunks.
// It stops early at end of file and retries reads interrupted by EINTR; any other read error
// fails. A longer file is hashed only up to its first `max_bytes` bytes. When `max_bytes` is 0 or
// less, the result is the digest of empty input.
core::Result<std::string> sha256FileHex(int fd, int64_t max_bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return core::Fail(core::Error("sha256: cannot start the digest"));
  }
  std::vector<char> buf(1 << 16);
  int64_t left = max_bytes;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoError("read", "", errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    left -= n;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return hexOf(out, len);
}

// Reads `unix_micros` as microseconds since the epoch on the system clock, so the output carries
// microsecond precision at most.
std::string localTime(core::Time t) {
  return core::FormatLocalRFC3339Nano(
      std::chrono::system_clock::time_point(std::chrono::microseconds(t.unix_micros)));
}

std::string md5Hex(std::string_view text) { return digestHex(EVP_md5(), text); }

// Works on decoded code points, not bytes: each one is xored in and then multiplied. The result is
// always exactly 8 hex digits, zero padded.
std::string fnvHash8(std::string_view text) {
  uint32_t h = 2166136261u;
  while (!text.empty()) {
    auto [c, n] = core::DecodeRune(text);
    text.remove_prefix(n);
    h ^= static_cast<uint32_t>(c);
    h *= 16777619u;
  }
  return fmt::format("{:08x}", h);
}

std::string iso(core::Time t) { return httpx::FormatISO(t); }

core::Json isoPtr(const std::optional<core::Time>& t) {
  if (!t) return nullptr;
  return iso(*t);
}

// An absent value and an all-whitespace value both give an empty string.
std::string derefStr(const std::optional<std::string>& s) {
  return s ? std::string(core::TrimSpace(*s)) : std::string();
}

std::string trimSpace(std::string_view s) { return std::string(core::TrimSpace(s)); }

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [c, n] = core::DecodeRune(s);
    s.remove_prefix(n);
    core::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

// Turns a scalar JSON value into text. Null, arrays and objects give an empty string.
std::string toStr(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case core::Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case core::Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case core::Json::value_t::number_float: {
      double f = v.get<double>();
      if (!std::isfinite(f)) return {};
      // An integral float prints without a fraction, so 3.0 gives "3". The 9.2e18 bound keeps the
      // cast inside int64 range, whose maximum is about 9.22e18. Larger or fractional values go
      // through formatFixed. NaN and infinities give an empty string earlier.
      if (f == std::trunc(f) && std::fabs(f) < 9.2e18) {
        return std::to_string(static_cast<int64_t>(f));
      }
      return formatFixed(f);
    }
    case core::Json::value_t::string:
      return v.get<std::string>();
    default:
      return {};
  }
}

// Anything that is not a JSON array gives an empty list. For example, ["a", 2, " ", null, true]
// becomes ["a", "2", "true"]: each element is converted by toStr and trimmed, and blank results
// are dropped.
std::vector<std::string> parseStringArray(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || core::TrimSpace(*text).empty()) return out;
  core::Json j = core::ParseJSON(*text);
  if (!j.is_array()) return out;
  for (const core::Json& e : j) {
    std::string s = trimSpace(toStr(e));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> marshalJSON(const core::Json& v) {
  if (v.is_discarded()) return std::nullopt;
  return core::WriteJSON(v);
}

// Absent text, blank text and JSON that is not an object all give nullopt.
std::optional<core::Json> parseJSONObject(const std::optional<std::string>& text) {
  if (!text || core::TrimSpace(*text).empty()) return std::nullopt;
  core::Json j = core::ParseJSON(*text);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Lowercases each code point and turns space, slash, backslash, '#', '?', '&' and '=' into '-'.
// Any code point outside the kept set is dropped, and a run of dashes collapses to one. A dropped
// character does not end a dash run: "A -!- B" traces to "a-b". "  Hello World/Foo?  " gives
// "hello-world-foo-", and the trailing dash is then stripped.
std::string pageKeyText(std::string_view key) {
  std::string out;
  bool last_dash = false;
  std::string_view s = core::TrimSpace(key);
  while (!s.empty()) {
    auto [c, n] = core::DecodeRune(s);
    s.remove_prefix(n);
    c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    switch (c) {
      case ' ':
      case '/':
      case '\\':
      case '#':
      case '?':
      case '&':
      case '=':
        c = '-';
        break;
      default:
        break;
    }
    if (!keepsInPageKey(c)) continue;
    if (c == '-') {
      if (last_dash) continue;
      last_dash = true;
    } else {
      last_dash = false;
    }
    core::AppendRune(out, c);
  }
  // Strips leading and trailing dashes. Empty input, or input made only of dashes, gives an empty
  // string.
  size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

// When nothing survives, as with "!!!", the key becomes "page-" plus the first 12 hex digits of
// the SHA-256 of the original untrimmed key. The same input therefore always maps to the same key.
std::string normalizePageKey(std::string_view key) {
  std::string out = pageKeyText(key);
  if (out.empty()) return "page-" + sha256Hex(key).substr(0, 12);
  return out;
}

// The order of the replacements matters. Fences go before inline code, so triple backticks are not
// read as inline code. Images go before links, because an image contains link syntax. A link is
// replaced by its parenthesised target, not its label. Marks become spaces before whitespace
// collapses. `n` counts code points; longer text is cut to `n`, trailing spaces and tabs are
// dropped, and "..." is appended.
std::string summarizePlainText(std::string_view markdown, size_t n) {
  static const core::Regex& kFence = core::StaticRegex("(?s)```.*?```");
  static const core::Regex& kInlineCode = core::StaticRegex("`([^`]+)`");
  static const core::Regex& kImage = core::StaticRegex(R"(!\[[^\]]*\]\([^)]*\))");
  static const core::Regex& kLink = core::StaticRegex(R"(\[[^\]]*]\(([^)]*)\))");
  static const core::Regex& kMarks = core::StaticRegex(R"([#>*_\-~|])");
  static const core::Regex& kSpace = core::StaticRegex(R"(\s+)");
  std::string text(markdown);
  core::Regex::GlobalReplace(&text, kFence, " ");
  core::Regex::GlobalReplace(&text, kInlineCode, "\\1");
  core::Regex::GlobalReplace(&text, kImage, " ");
  core::Regex::GlobalReplace(&text, kLink, "\\1");
  core::Regex::GlobalReplace(&text, kMarks, " ");
  core::Regex::GlobalReplace(&text, kSpace, " ");
  std::string_view trimmed = core::TrimSpace(text);
  if (core::RuneCount(trimmed) <= n) return std::string(trimmed);
  std::string cut(core::TruncateRunes(trimmed, n));
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t')) cut.pop_back();
  return cut + "...";
}

// Sorts in place and returns the same vector, so the call can be chained.
std::vector<std::string>& sortStrings(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  return list;
}

// A std::set iterates in ascending order, so the copy needs no sort.
std::vector<int64_t> setToSortedSlice(const std::set<int64_t>& ids) {
  return std::vector<int64_t>(ids.begin(), ids.end());
}

// Ids go out as JSON strings, and an absent id becomes JSON null, as with the root "parentId" in
// move responses.
core::Json nullableIDString(const std::optional<int64_t>& id) {
  if (!id) return nullptr;
  return std::to_string(*id);
}

}  // namespace navoq::kb
