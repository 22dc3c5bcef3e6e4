/*
 * Converts legacy byte text to UTF-8 with ICU and chooses the charset to decode it with.
 * DetectCharset trusts ICU's detector only when it is confident and the bytes decode strictly
 * under its answer. Otherwise it scores GB18030, Big5 and Shift_JIS by how their double-byte rows
 * are used, falling back to windows-1252. DecodeToUtf8 also falls back to windows-1252 when ICU
 * cannot open the name it is given. CodePageCharset turns Windows code page numbers into converter
 * names, and SymbolFontChar serves the docx reader's w:sym handling.
 */
#include "converter/src/docengine/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <memory>
#include <vector>

#include "converter/src/container/utf16.h"
#include "internal/core/text.h"

namespace navoq::converter::docengine {

// Empty input returns empty without opening a converter. An unknown charset falls back to
// windows-1252, and if even that cannot open, the bytes are returned unchanged. Unmapped bytes get
// ICU's default substitution.
std::string DecodeToUtf8(std::string_view bytes, const std::string& charset) {
  if (bytes.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  UConverter* from = ucnv_open(charset.c_str(), &err);
  if (U_FAILURE(err) || from == nullptr) {
    err = U_ZERO_ERROR;
    from = ucnv_open("windows-1252", &err);
    if (U_FAILURE(err) || from == nullptr) return std::string(bytes);
  }
  // Sized at twice the input plus 16 UChars. If ICU needs more, it reports U_BUFFER_OVERFLOW_ERROR
  // and the function returns an empty string.
  std::vector<UChar> wide(bytes.size() * 2 + 16);
  err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(from, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &err);
  // Closed before the error check, so the converter is released on both paths.
  ucnv_close(from);
  if (U_FAILURE(err)) return {};
  // A lone surrogate becomes U+FFFD.
  return container::Utf16ToUtf8(std::u16string_view(wide.data(), static_cast<size_t>(n)));
}

namespace {

// Whether `bytes` decode under `charset` with no invalid or unmapped sequence.
bool DecodesStrictly(std::string_view bytes, const char* charset) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset, &err), &ucnv_close);
  if (U_FAILURE(err) || !conv) return false;
  // The STOP callback makes the first illegal or unmapped sequence a failing error code instead of
  // a substitution.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return false;
  std::vector<UChar> buf(4096);
  const char* src = bytes.data();
  const char* end = bytes.data() + bytes.size();
  // The output is discarded and the buffer reused. On overflow, conversion resumes where src
  // stopped. flush is true, so a truncated trailing sequence also fails.
  do {
    err = U_ZERO_ERROR;
    UChar* target = buf.data();
    ucnv_toUnicode(conv.get(), &target, buf.data() + buf.size(), &src, end, nullptr, true, &err);
  } while (err == U_BUFFER_OVERFLOW_ERROR);
  return U_SUCCESS(err);
}

// How much of the double-byte text falls in the rows that each charset fills with its frequent
// characters: GB2312's Hanzi levels, Big5's frequent Hanzi, Shift_JIS's kana and level-1 kanji.
// Pairs outside them (extension rows, rare characters) count against the charset.
double RowScore(std::string_view bytes, std::string_view charset) {
  // ASCII bytes are skipped one at a time, and a high byte with no byte after it ends the scan.
  // For GB18030, the pair B0 A1 adds 1 and A1 A1 adds 0.5. A trail in 0x30-0x39 subtracts 2 and
  // skips two more bytes.
  double score = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) continue;
    // These are single bytes, so they are scored before any trail byte is consumed.
    if (charset == "Shift_JIS" && lead >= 0xA1 && lead <= 0xDF) {
      score -= 1;  // a half-width katakana
      continue;
    }
    if (i + 1 >= bytes.size()) break;
    const auto trail = static_cast<unsigned char>(bytes[++i]);
    if (charset == "GB18030") {
      if (trail >= 0x30 && trail <= 0x39) {
        score -= 2;  // a four-byte sequence
        i += 2;
      } else if (lead >= 0xB0 && lead <= 0xF7 && trail >= 0xA1) {
        score += 1;
      } else if (lead >= 0xA1 && lead <= 0xA9 && trail >= 0xA1) {
        score += 0.5;
      } else {
        score -= 1;
      }
    } else if (charset == "Big5") {
      if (lead >= 0xA4 && lead <= 0xC6) {
        score += 1;
      } else if (lead >= 0xA1 && lead <= 0xA3) {
        score += 0.5;
      } else if (lead < 0xC9 || lead > 0xF9) {
        score -= 1;
      }
    } else if (lead >= 0x81 && lead <= 0x84) {
      score += 1;  // Shift_JIS symbols and kana
    } else if (lead >= 0x88 && lead <= 0x9F) {
      score += 1;
    } else if (lead < 0xE0 || lead > 0xEA) {
      score -= 1;
    }
  }
  return score;
}

}  // namespace

// The detector's answer is used only at confidence 50 or more, and only if the bytes decode
// strictly under it. Otherwise each strictly decoding candidate is scored and the highest wins,
// with the earlier one keeping a tie. If the best score is 0 or below, or no candidate decodes,
// the result is windows-1252.
std::string DetectCharset(std::string_view bytes) {
  static constexpr const char* kCandidates[] = {"GB18030", "Big5", "Shift_JIS"};
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> det(ucsdet_open(&err), &ucsdet_close);
  if (U_SUCCESS(err) && det) {
    ucsdet_setText(det.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &err);
    const UCharsetMatch* best = U_SUCCESS(err) ? ucsdet_detect(det.get(), &err) : nullptr;
    if (U_SUCCESS(err) && best != nullptr && ucsdet_getConfidence(best, &err) >= 50) {
      std::string name = ucsdet_getName(best, &err);
      // Exports named Latin-1 are written in the Windows code page, which adds letters such as
      // the euro sign and curly quotes in 0x80-0x9F.
      if (name == "ISO-8859-1") name = "windows-1252";
      if (U_SUCCESS(err) && DecodesStrictly(bytes, name.c_str())) return name;
    }
  }
  const char* pick = nullptr;
  double best = 0;
  for (const char* c : kCandidates) {
    if (!DecodesStrictly(bytes, c)) continue;
    const double score = RowScore(bytes, c);
    if (pick == nullptr || score > best) {
      pick = c;
      best = score;
    }
  }
  // Latin letters outside ASCII stand alone between ASCII ones, which reads as rare or invalid
  // double-byte characters: no candidate gains.
  return pick != nullptr && best > 0 ? pick : "windows-1252";
}

// Only names that break the windows-N pattern are listed. Any other number, such as 1251, becomes
// windows-1251, and DecodeToUtf8 falls back from that if ICU has no such converter.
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

char32_t SymbolFontChar(std::string_view font, std::uint32_t code) {
  // Word stores the font's byte either as it is or moved into the private-use range.
  if (code >= 0xF000 && code <= 0xF0FF) code -= 0xF000;
  // After the shift, 0xF0B7 and 0xB7 reach the same entry. Anything outside 0x20-0xFF gives 0.
  if (code < 0x20 || code > 0xFF) return 0;
  // The Symbol font from 0x20 to 0xFF (0 where it draws nothing of Unicode).
  static constexpr char32_t kSymbol[224] = {
      0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B, 0x0028, 0x0029, 0x2217,
      0x002B, 0x002C, 0x2212, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035,
      0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x2245,
      0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399, 0x03D1, 0x039A,
      0x039B, 0x039C, 0x039D, 0x039F, 0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2,
      0x03A9, 0x039E, 0x03A8, 0x0396, 0x005B, 0x2234, 0x005D, 0x22A5, 0x005F, 0x203E, 0x03B1,
      0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3, 0x03B7, 0x03B9, 0x03D5, 0x03BA, 0x03BB,
      0x03BC, 0x03BD, 0x03BF, 0x03C0, 0x03B8, 0x03C1, 0x03C3, 0x03C4, 0x03C5, 0x03D6, 0x03C9,
      0x03BE, 0x03C8, 0x03B6, 0x007B, 0x007C, 0x007D, 0x223C, 0x0000, 0x0000, 0x0000, 0x0000,
      0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
      0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
      0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x20AC, 0x03D2, 0x2032, 0x2264,
      0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194, 0x2190, 0x2191, 0x2192,
      0x2193, 0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260,
      0x2261, 0x2248, 0x2026, 0x23D0, 0x23AF, 0x21B5, 0x2135, 0x2111, 0x211C, 0x2118, 0x2297,
      0x2295, 0x2205, 0x2229, 0x222A, 0x2283, 0x2287, 0x2284, 0x2282, 0x2286, 0x2208, 0x2209,
      0x2220, 0x2207, 0x00AE, 0x00A9, 0x2122, 0x220F, 0x221A, 0x22C5, 0x00AC, 0x2227, 0x2228,
      0x21D4, 0x21D0, 0x21D1, 0x21D2, 0x21D3, 0x25CA, 0x2329, 0x00AE, 0x00A9, 0x2122, 0x2211,
      0x239B, 0x239C, 0x239D, 0x23A1, 0x23A2, 0x23A3, 0x23A7, 0x23A8, 0x23A9, 0x23AA, 0x0000,
      0x232A, 0x222B, 0x2320, 0x23AE, 0x2321, 0x239E, 0x239F, 0x23A0, 0x23A4, 0x23A5, 0x23A6,
      0x23AB, 0x23AC, 0x23AD, 0x0000,
  };
  struct Pair {
    std::uint8_t code;
    char32_t rune;
  };
  static constexpr Pair kWingdings[] = {
      {0x4A, 0x263A}, {0x4C, 0x2639}, {0x6C, 0x25CF}, {0x6E, 0x25A0}, {0x6F, 0x25A1},
      {0x71, 0x2751}, {0x73, 0x2B27}, {0x74, 0x29EB}, {0x75, 0x25C6}, {0x76, 0x2756},
      {0x77, 0x2B25}, {0x9F, 0x2022}, {0xA7, 0x25AA}, {0xA8, 0x25FB}, {0xAB, 0x2605},
      {0xD8, 0x27A2}, {0xE8, 0x2794}, {0xF0, 0x21E8}, {0xFB, 0x2717}, {0xFC, 0x2714},
      {0xFD, 0x2612}, {0xFE, 0x2611},
  };
  const std::string name = core::ToLowerASCII(font);
  // Font names compare case-insensitively, and the table starts at 0x20, so code 0x41 reads
  // kSymbol[0x21]. Any other font returns 0, leaving SymbolChar to accept the code as plain
  // Unicode if it is outside the private-use area.
  if (name == "symbol") return kSymbol[code - 0x20];
  if (name == "wingdings") {
    // Wingdings maps only the listed codes, and any other code gives 0.
    for (const Pair& p : kWingdings) {
      if (p.code == code) return p.rune;
    }
  }
  return 0;
}

}  // namespace navoq::converter::docengine
