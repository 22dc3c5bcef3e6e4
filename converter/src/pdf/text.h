// Small Unicode helpers of the PDF path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "converter/src/container/utf16.h"

namespace navoq::converter::pdf {

// Appends the UTF-8 form of `cp`; surrogates and values above U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);

// Decodes one code point at `pos` and advances it; an invalid sequence reads as U+FFFD, one
// byte at a time.
char32_t NextCodePoint(std::string_view s, size_t& pos);

// UTF-16 as UTF-8, by the converter's one decoder; a lone surrogate becomes U+FFFD.
using container::Utf16ToUtf8;

// The Unicode White_Space property.
bool IsUnicodeSpace(char32_t cp);

// Trims White_Space from both ends.
std::string_view TrimUnicodeSpace(std::string_view s);

// Han, kana, hangul, CJK punctuation and full-width forms: text written without blanks
// between words.
bool IsCjk(char32_t cp);

// How much of a text can be read: characters that are not white space, and how many of those
// map to nothing readable (U+FFFD, control characters, private-use characters).
struct TextQuality {
  size_t visible = 0;
  size_t unreadable = 0;

  bool empty() const { return visible == 0; }
  // More than half of the visible characters are unreadable.
  bool garbled() const { return visible > 0 && unreadable * 2 > visible; }
};
TextQuality MeasureText(std::string_view text);

}  // namespace navoq::converter::pdf
