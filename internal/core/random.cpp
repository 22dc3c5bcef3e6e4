/*
 * Fills buffers from the kernel's getrandom, ending the process when it fails, and builds random
 * strings, hex text and version-4 UUIDs on top of that.
 */
#include "internal/core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/core/log.h"

namespace navoq::core {

void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      LogError("安全随机数来源失败", {{"err", ErrnoError("getrandom", "", errno)}});
      std::abort();
    }
    // getrandom may return fewer bytes than asked, so the loop advances past what was filled and
    // asks again for the rest.
    p += r;
    n -= static_cast<size_t>(r);
  }
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RandomBytes(s.data(), n);
  return s;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string NewUUIDv4() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, as version-4 UUIDs require.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace navoq::core
