// Width folding, apart from the other text helpers because it needs the Unicode library: programs
// that use only the plain helpers do not load it.
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "internal/core/text.h"

namespace navoq::core {

std::string FoldWidth(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const icu::Normalizer2* nfkc = nullptr;
  while (!s.empty()) {
    auto [c, len] = DecodeRune(s);
    if (c >= 0xFF01 && c <= 0xFF5E) {
      AppendRune(out, c - 0xFF01 + 0x21);
    } else if (c == 0x3000) {
      out += ' ';
    } else if (c >= 0xFF61 && c <= 0xFFEE) {
      // Half-width Katakana, Hangul and symbols: their compatibility decomposition is the
      // standard-width form.
      if (nfkc == nullptr) {
        UErrorCode st = U_ZERO_ERROR;
        nfkc = icu::Normalizer2::getNFKCInstance(st);
        if (U_FAILURE(st)) nfkc = nullptr;
      }
      if (nfkc != nullptr) {
        UErrorCode st = U_ZERO_ERROR;
        icu::UnicodeString u = nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(c)), st);
        std::string t;
        u.toUTF8String(t);
        out += U_SUCCESS(st) ? t : std::string(s.substr(0, len));
      } else {
        out.append(s.substr(0, len));
      }
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace navoq::core
