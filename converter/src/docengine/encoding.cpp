#include "converter/src/docengine/encoding.h"

#include <unicode/ucnv.h>

#include <vector>

#include "internal/core/text.h"

namespace navoq::converter::docengine {

std::string DecodeToUtf8(std::string_view bytes, const std::string& charset) {
  if (bytes.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  UConverter* from = ucnv_open(charset.c_str(), &err);
  if (U_FAILURE(err) || from == nullptr) {
    err = U_ZERO_ERROR;
    from = ucnv_open("windows-1252", &err);
    if (U_FAILURE(err) || from == nullptr) return std::string(bytes);
  }
  std::vector<UChar> wide(bytes.size() * 2 + 16);
  err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(from, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &err);
  ucnv_close(from);
  if (U_FAILURE(err)) return {};
  std::string out;
  out.reserve(static_cast<size_t>(n) * 3);
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = wide[static_cast<size_t>(i)];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      char32_t lo = wide[static_cast<size_t>(i) + 1];
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    core::AppendRune(out, c);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

std::string CodePageCharset(int codepage) {
  switch (codepage) {
    case 932:
      return "windows-31j";
    case 936:
      return "GBK";
    case 950:
      return "Big5";
    case 65001:
      return "UTF-8";
    case 10000:
      return "macintosh";
    default:
      return "windows-" + std::to_string(codepage);
  }
}

}  // namespace navoq::converter::docengine
