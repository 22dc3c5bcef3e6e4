// Conversion of legacy code pages and symbol fonts to Unicode (RTF byte text, CSV files that
// are not UTF-8, symbol characters of Word documents).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace navoq::converter::docengine {

// Decodes `bytes` from the named charset (an ICU converter name) into UTF-8; unmappable bytes
// become U+FFFD. An unknown charset decodes as windows-1252.
std::string DecodeToUtf8(std::string_view bytes, const std::string& charset);

// The charset of text that is not UTF-8, for the legacy charsets that spreadsheet programs
// export: ICU's detector when it is confident (long texts), otherwise the candidate among
// windows-1252, GB18030, Big5 and Shift_JIS that decodes the bytes without error and whose
// characters fall most into each charset's frequent rows (short texts, where the detector
// guesses); windows-1252 when none gains.
std::string DetectCharset(std::string_view bytes);

// The charset name of a Windows code page number ("windows-936" for 936).
std::string CodePageCharset(int codepage);

// The Unicode character that a symbol font draws for `code` (the font's own byte, or that byte
// in the private-use range F020-F0FF where Word stores it): the Symbol font's Greek letters and
// mathematical signs, and the common bullets, boxes and check marks of the Wingdings font.
// `font` is matched without regard to case. 0 when the font or the code is not known.
char32_t SymbolFontChar(std::string_view font, std::uint32_t code);

}  // namespace navoq::converter::docengine
