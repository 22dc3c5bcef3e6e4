// Secure random values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace navoq::core {

// The system's secure random source could not be read.
inline constexpr ErrorId kErrRandomSource{"secure random source failed"};

// Fills `out` with `n` bytes from the system's secure random source; fails with kErrRandomSource
// (errno in the message) when the source cannot be read. Use it wherever a failure can be
// reported: keys, nonces, tokens, ids.
[[nodiscard]] Status ReadRandom(void* out, size_t n);
[[nodiscard]] Result<std::string> SecureRandomBytes(size_t n);

// Like ReadRandom, but ends the process when the source fails; only for values that nothing can
// go on without and that have no fallback.
void RandomBytes(void* out, size_t n);
std::string RandomBytes(size_t n);
// A random version-4 UUID in its 36-character lower-case text form (ends the process when the
// random source fails).
std::string NewUUIDv4();
std::string HexEncode(std::string_view bytes);

namespace detail {
// Test support: while set, ReadRandom fails as a broken source would.
void FailRandomSourceForTesting(bool fail);
}  // namespace detail

}  // namespace navoq::core
