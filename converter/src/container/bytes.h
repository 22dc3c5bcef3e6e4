// Little-endian loads and stores shared by the converter's binary format readers (compound
// files, BIFF records, XLSB records) and the repairs that patch them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace navoq::converter::container {

inline std::uint16_t LoadU16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                    (static_cast<unsigned char>(d[at + 1]) << 8));
}
inline std::uint32_t LoadU32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(LoadU16(d, at)) |
         (static_cast<std::uint32_t>(LoadU16(d, at + 2)) << 16);
}
inline std::uint64_t LoadU64(std::string_view d, std::size_t at) {
  return static_cast<std::uint64_t>(LoadU32(d, at)) |
         (static_cast<std::uint64_t>(LoadU32(d, at + 4)) << 32);
}

// Writes the low `width` bytes of `v` at `at`, least significant first; the bytes must exist.
inline void StoreLe(std::string& d, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) d[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace navoq::converter::container
