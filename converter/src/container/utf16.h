// The one UTF-16 decoder of the converter, for every reader of UTF-16 text: compound-file entry
// names, BIFF and XLSB strings, binary Word and PowerPoint text, RTF escapes, PDF strings and
// CMaps. Plain C++17 and header-only, so that the PDF module shares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/text.h"

namespace navoq::converter::container {

constexpr bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr bool IsSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDFFF; }
// The supplementary character of a surrogate pair.
constexpr char32_t CombineSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// One character decoded at a position of a UTF-16 sequence.
struct Utf16Char {
  char32_t rune = 0;        // the character; the lone surrogate itself when !well_formed
  std::size_t units = 1;    // code units taken: 2 for a surrogate pair, else 1
  bool well_formed = true;  // false for a lone surrogate
};

// The character at unit `i` of `n` units, `unit(k)` giving unit k: a high surrogate followed by
// a low one is their pair; any other surrogate stands alone (not well formed).
template <class UnitAt>
constexpr Utf16Char DecodeUtf16At(const UnitAt& unit, std::size_t n, std::size_t i) {
  const char32_t u = unit(i);
  if (IsHighSurrogate(u) && i + 1 < n) {
    const char32_t lo = unit(i + 1);
    if (IsLowSurrogate(lo)) return {CombineSurrogates(u, lo), 2, true};
  }
  return {u, 1, !IsSurrogate(u)};
}

// The code unit `k` of UTF-16 text stored as little-endian or big-endian bytes.
inline char32_t Utf16LeUnit(std::string_view bytes, std::size_t k) {
  return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * k]) |
                               (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
}
inline char32_t Utf16BeUnit(std::string_view bytes, std::size_t k) {
  return static_cast<char32_t>((static_cast<unsigned char>(bytes[2 * k]) << 8) |
                               static_cast<unsigned char>(bytes[2 * k + 1]));
}

// Calls `f(Utf16Char)` for each character of `n` units in order.
template <class UnitAt, class F>
constexpr void ForEachUtf16(const UnitAt& unit, std::size_t n, const F& f) {
  for (std::size_t i = 0; i < n;) {
    const Utf16Char c = DecodeUtf16At(unit, n, i);
    f(c);
    i += c.units;
  }
}

// UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
inline std::string Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  ForEachUtf16([&](std::size_t k) { return static_cast<char32_t>(units[k]); }, units.size(),
               [&](Utf16Char c) { core::AppendRune(out, c.rune); });
  return out;
}
// UTF-16LE bytes as UTF-8; a lone surrogate becomes U+FFFD and an odd last byte is dropped.
inline std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  ForEachUtf16([&](std::size_t k) { return Utf16LeUnit(bytes, k); }, bytes.size() / 2,
               [&](Utf16Char c) { core::AppendRune(out, c.rune); });
  return out;
}
// UTF-16BE bytes as code points; a lone surrogate is kept as it is and an odd last byte is
// dropped.
inline std::u32string Utf16BeToUtf32(std::string_view bytes) {
  std::u32string out;
  ForEachUtf16([&](std::size_t k) { return Utf16BeUnit(bytes, k); }, bytes.size() / 2,
               [&](Utf16Char c) { out += c.rune; });
  return out;
}

}  // namespace navoq::converter::container
