// The failure value shared by the converter's workbook modules (compound files, spreadsheet
// packages, the XLSB rewrite): one of the converter's seven failure kinds plus a message for
// diagnostics. The kind numbers match the converter's own failure kinds, so the pipeline turns
// one into the other with a cast; only the code string ever leaves the program.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace navoq::failure_code {

enum class Kind : std::uint8_t {
  kNeedsOcr = 0,
  kUnsupported = 1,
  kMalformed = 2,
  kEncrypted = 3,
  kResourceLimit = 4,
  kMissingPart = 5,
  kIo = 6,
};

// The code string of the result line: "needsOcr", "unsupported", "malformed", "encrypted",
// "resourceLimit", "missingPart" or "io".
constexpr std::string_view Code(Kind kind) {
  switch (kind) {
    case Kind::kNeedsOcr:
      return "needsOcr";
    case Kind::kUnsupported:
      return "unsupported";
    case Kind::kMalformed:
      return "malformed";
    case Kind::kEncrypted:
      return "encrypted";
    case Kind::kResourceLimit:
      return "resourceLimit";
    case Kind::kMissingPart:
      return "missingPart";
    case Kind::kIo:
      return "io";
  }
  return "malformed";
}

struct Failure {
  Kind kind = Kind::kMalformed;
  std::string message;  // what was wrong; never printed in the result line

  std::string_view code() const { return Code(kind); }
};

template <class T>
using Result = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

inline std::unexpected<Failure> Fail(Kind kind, std::string message = {}) {
  return std::unexpected(Failure{kind, std::move(message)});
}
inline std::unexpected<Failure> Malformed(std::string message = {}) {
  return Fail(Kind::kMalformed, std::move(message));
}
inline std::unexpected<Failure> Unsupported(std::string message = {}) {
  return Fail(Kind::kUnsupported, std::move(message));
}
inline std::unexpected<Failure> Encrypted(std::string message = {}) {
  return Fail(Kind::kEncrypted, std::move(message));
}
inline std::unexpected<Failure> ResourceLimit(std::string message = {}) {
  return Fail(Kind::kResourceLimit, std::move(message));
}
inline std::unexpected<Failure> MissingPart(std::string message = {}) {
  return Fail(Kind::kMissingPart, std::move(message));
}

}  // namespace navoq::failure_code
