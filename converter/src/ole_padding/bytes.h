// Little-endian loads and UTF-8 helpers shared by the converter's binary format readers
// (compound files, BIFF records, XLSB records).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace navoq::bytes {

// Reads two bytes low first, so 0x34 then 0x12 gives 0x1234; the caller must make sure at + 1 is
// inside d.
inline std::uint16_t LoadU16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                    (static_cast<unsigned char>(d[at + 1]) << 8));
}
// Built from two 16-bit loads, the one at at + 2 being the high half; needs four readable bytes.
inline std::uint32_t LoadU32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(LoadU16(d, at)) |
         (static_cast<std::uint32_t>(LoadU16(d, at + 2)) << 16);
}
// Two 32-bit loads, the low one first; needs eight readable bytes.
inline std::uint64_t LoadU64(std::string_view d, std::size_t at) {
  return static_cast<std::uint64_t>(LoadU32(d, at)) |
         (static_cast<std::uint64_t>(LoadU32(d, at + 4)) << 32);
}

// Appends one code point (at most U+10FFFF) as UTF-8.
inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Nothing here rejects values above U+10FFFF or surrogates; callers keep within the stated
    // range.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    char32_t cp;
    // The lead byte sets how many continuation bytes follow (n) and supplies the top bits of the
    // code point.
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Fails when the string ends before all n continuation bytes are present.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects any form longer than needed: C0 80 decodes to 0 with n == 1 and is refused.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // Skips the lead byte and its n continuation bytes.
    i += n + 1;
  }
  return true;
}

}  // namespace navoq::bytes
