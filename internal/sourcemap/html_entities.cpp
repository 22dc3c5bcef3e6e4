#include "internal/sourcemap/html_entities.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "internal/core/text.h"

namespace navoq::sourcemap::detail {
namespace {

struct NamedRef {
  std::string_view name;
  char32_t first;
  char32_t second;  // 0 when the reference stands for one code point
};

constexpr NamedRef kNamedRefs[] = {
#include "internal/sourcemap/html_entities.inc"
};

// The longest legacy name that HTML accepts without a semicolon ("frac34", "middot", ...).
constexpr size_t kLongestWithoutSemicolon = 6;

// What the HTML standard substitutes for the C1 controls written as numeric references: the
// characters Windows-1252 puts there.
constexpr std::array<char32_t, 32> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const NamedRef* lookup(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedRefs), std::end(kNamedRefs), name,
                             [](const NamedRef& r, std::string_view n) { return r.name < n; });
  if (it == std::end(kNamedRefs) || it->name != name) return nullptr;
  return &*it;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference at the start of `s` (which begins with '&') into `out`; returns the
// number of bytes used, or 0 when `s` does not start with a reference.
size_t decodeReference(std::string& out, std::string_view s) {
  size_t i = 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    size_t digits_start = i;
    uint32_t value = 0;
    for (; i < s.size(); ++i) {
      int d = hex ? hexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (d < 0) break;
      // Saturate: anything past U+10FFFF becomes U+FFFD below, however long the digits run.
      value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (i == digits_start) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    char32_t c = value;
    if (value >= 0x80 && value <= 0x9F) {
      c = kWindows1252[value - 0x80];
    } else if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      c = core::kRuneError;
    }
    core::AppendRune(out, c);
    return i;
  }
  while (i < s.size() && isAlnum(s[i])) ++i;
  std::string_view run = s.substr(1, i - 1);
  if (run.empty()) return 0;
  const NamedRef* ref = nullptr;
  size_t used = 0;
  if (i < s.size() && s[i] == ';') {
    ref = lookup(s.substr(1, i));
    used = i + 1;
  }
  // Legacy names may stand without a semicolon, also as a prefix of a longer word ("&notit").
  for (size_t j = std::min(run.size(), kLongestWithoutSemicolon); ref == nullptr && j >= 2; --j) {
    ref = lookup(run.substr(0, j));
    used = j + 1;
  }
  if (ref == nullptr) return 0;
  core::AppendRune(out, ref->first);
  if (ref->second != 0) core::AppendRune(out, ref->second);
  return used;
}

}  // namespace

void appendUnescapedHTML(std::string& out, std::string_view s) {
  while (!s.empty()) {
    size_t amp = s.find('&');
    if (amp == std::string_view::npos) {
      out.append(s);
      return;
    }
    out.append(s.substr(0, amp));
    s.remove_prefix(amp);
    size_t used = decodeReference(out, s);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    s.remove_prefix(used);
  }
}

std::string unescapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendUnescapedHTML(out, s);
  return out;
}

}  // namespace navoq::sourcemap::detail
