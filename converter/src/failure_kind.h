// The converter's seven failure kinds: one vocabulary for the pipeline, every engine and every
// container reader below them. Plain C++17 so that the PDF module, which keeps to that standard,
// uses the same enum.
#pragma once

#include <cstdint>
#include <string_view>

namespace navoq::converter {

// The number is internal (the PDF module's C entry point returns it plus one); only the code
// string is printed.
enum class FailureKind : std::uint8_t {
  kNeedsOcr = 0,
  kUnsupported = 1,
  kMalformed = 2,
  kEncrypted = 3,
  kResourceLimit = 4,
  kMissingPart = 5,
  kIo = 6,
};

// "needsOcr", "unsupported", "malformed", "encrypted", "resourceLimit", "missingPart" or "io".
constexpr std::string_view FailureCode(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNeedsOcr:
      return "needsOcr";
    case FailureKind::kUnsupported:
      return "unsupported";
    case FailureKind::kMalformed:
      return "malformed";
    case FailureKind::kEncrypted:
      return "encrypted";
    case FailureKind::kResourceLimit:
      return "resourceLimit";
    case FailureKind::kMissingPart:
      return "missingPart";
    case FailureKind::kIo:
      return "io";
  }
  return "malformed";
}

}  // namespace navoq::converter
