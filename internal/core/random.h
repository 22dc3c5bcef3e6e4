// Secure random values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace navoq::core {

// Fills `out` with `n` bytes from the system's secure random source; aborts when it is broken.
void RandomBytes(void* out, size_t n);
std::string RandomBytes(size_t n);
// A random version-4 UUID in its 36-character lower-case text form.
std::string NewUUIDv4();
std::string HexEncode(std::string_view bytes);

}  // namespace navoq::core
