/*
 * UTF-8 helpers built on DecodeRune, which reads one code point or reports one invalid byte, so
 * every scanner advances by at least one byte and resynchronizes after bad input. Counting,
 * validating, repairing, converting, truncating and trimming all walk strings this way, and
 * AppendRune encodes in the other direction. Path cleaning, splitting, joining and replacing work
 * on bytes.
 */
#include "internal/core/text.h"

namespace navoq::core {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t cp;
  char32_t min;
  // Lead bytes C0, C1 and F5 to FF fall to the else branch: C0 and C1 could only start overlong
  // two-byte forms, and leads past F4 would give values beyond U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  // Example: E4 B8 AD starts with 4, then becomes 0x138, then 0x4E2D. A lead byte without its
  // continuations consumes one byte, so callers resume at the next byte.
  for (size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms such as E0 80 80, which would decode to 0; surrogates are not valid
  // scalar values.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kRuneError, 1};
  return {cp, need};
}

void AppendRune(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kRuneError;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).second);
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = DecodeRune(s);
    // len tells a real encoded U+FFFD, which is three bytes, apart from an invalid byte.
    if (c == kRuneError && len == 1) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [c, len] = DecodeRune(s);
    if (c == kRuneError && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      // Valid sequences, including an encoded U+FFFD, are copied byte for byte.
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  return out;
}

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [c, len] = DecodeRune(s);
    out += c;
    s.remove_prefix(len);
  }
  return out;
}

std::string FromRunes(std::u32string_view r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) AppendRune(out, c);
  return out;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  // The loop stops at the end of s, so an n past the code point count returns all of s.
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += DecodeRune(s.substr(pos)).second;
  return s.substr(0, pos);
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = DecodeRune(s);
    if (!IsSpace(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back over one code point.
    size_t start = s.size() - 1;
    // Backs over at most three continuation bytes, to where the last code point may start.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [c, len] = DecodeRune(s.substr(start));
    // Example: for x followed by a lone 0x80, start reaches x, which decodes as one byte, so the
    // stray byte stays untrimmed.
    if (start + len != s.size()) {  // invalid tail byte: not space
      break;
    }
    if (!IsSpace(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so those bytes pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A '..' cancels the preceding name; at the root it is dropped, and in a relative path with
      // nothing to cancel it is kept, so a/../../b gives ../b.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A rooted path with no names left stays "/"; a relative one with none becomes ".".
  return out.empty() ? "." : out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single code points, each invalid byte its own part.
  if (sep.empty()) {
    while (!s.empty()) {
      size_t len = DecodeRune(s).second;
      out.emplace_back(s.substr(0, len));
      s.remove_prefix(len);
    }
    return out;
  }
  size_t pos = 0;
  while (true) {
    // n separators give n+1 parts, so empty input gives one empty string and adjacent separators
    // give an empty part.
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    // Searching resumes after each match, so matches never overlap: replacing aa in aaa gives to
    // followed by a.
    size_t next = s.find(from, pos);
    if (next == std::string_view::npos) break;
    out.append(s.substr(pos, next - pos));
    out.append(to);
    pos = next + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool IsCJK(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F);
}

}  // namespace navoq::core
