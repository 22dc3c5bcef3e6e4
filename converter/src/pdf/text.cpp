/*
 * UTF-8 helpers built on NextCodePoint, the one decoder that TrimUnicodeSpace and MeasureText
 * share. Each bad byte yields U+FFFD and moves on by exactly one byte, so every loop over a string
 * always advances.
 */
#include "converter/src/pdf/text.h"

#include "internal/core/text.h"

namespace navoq::converter::pdf {

void AppendUtf8(std::string& out, char32_t cp) { core::AppendRune(out, cp); }

char32_t NextCodePoint(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  // Sequence length comes from the lead byte: 0xC3 >> 5 is 6, so two bytes; a continuation byte or
  // 0xF8 and above gives 0.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  // Also catches a sequence cut short at the end of the string.
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // Rejects overlong forms: C0 80 decodes to 0, below the two-byte minimum 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

bool IsUnicodeSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!IsUnicodeSpace(NextCodePoint(s, next))) break;
    begin = next;
  }
  size_t end = begin;
  for (size_t pos = begin; pos < s.size();) {
    if (!IsUnicodeSpace(NextCodePoint(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

bool IsCjk(char32_t cp) {
  return (cp >= 0x2E80 && cp <= 0x9FFF) ||  // radicals, punctuation, kana, CJK unified
         (cp >= 0xAC00 && cp <= 0xD7AF) ||  // hangul syllables
         (cp >= 0xF900 && cp <= 0xFAFF) ||  // compatibility ideographs
         (cp >= 0xFE30 && cp <= 0xFE4F) ||  // compatibility forms
         (cp >= 0xFF00 && cp <= 0xFFEF) ||  // full-width and half-width forms
         (cp >= 0x20000 && cp <= 0x3FFFF);  // supplementary ideographs
}

TextQuality MeasureText(std::string_view text) {
  TextQuality q;
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = NextCodePoint(text, pos);
    if (IsUnicodeSpace(cp)) continue;
    ++q.visible;
    // Unreadable means U+FFFD, C0 controls, DEL and C1 controls, BMP private use, or planes 15 and
    // 16.
    if (cp == 0xFFFD || cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0xE000 && cp <= 0xF8FF) ||
        cp >= 0xF0000) {
      ++q.unreadable;
    }
  }
  return q;
}

}  // namespace navoq::converter::pdf
