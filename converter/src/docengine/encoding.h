// Conversion of legacy code pages to UTF-8 (RTF byte text, CSV files that are not UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace navoq::converter::docengine {

// Decodes `bytes` from the named charset (an ICU converter name) into UTF-8; unmappable bytes
// become U+FFFD. An unknown charset decodes as windows-1252.
std::string DecodeToUtf8(std::string_view bytes, const std::string& charset);

// The charset name of a Windows code page number ("windows-936" for 936).
std::string CodePageCharset(int codepage);

}  // namespace navoq::converter::docengine
