// The failure value of the converter's readers (compound files, ZIP packages, XML parts, the
// workbook modules): one of the converter's failure kinds plus a message for diagnostics. Only
// the kind's code string ever leaves the program.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "converter/src/failure_kind.h"

namespace navoq::converter::container {

struct Failure {
  FailureKind kind = FailureKind::kMalformed;
  std::string message;  // what was wrong; never printed in the result line

  std::string_view code() const { return FailureCode(kind); }
};

template <class T>
using Result = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

// The failure kind of a result, or nullopt for a success (what tests compare).
template <class T>
std::optional<FailureKind> KindOf(const std::expected<T, Failure>& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

inline std::unexpected<Failure> Fail(FailureKind kind, std::string message = {}) {
  return std::unexpected(Failure{kind, std::move(message)});
}
inline std::unexpected<Failure> Malformed(std::string message = {}) {
  return Fail(FailureKind::kMalformed, std::move(message));
}
inline std::unexpected<Failure> Unsupported(std::string message = {}) {
  return Fail(FailureKind::kUnsupported, std::move(message));
}
inline std::unexpected<Failure> Encrypted(std::string message = {}) {
  return Fail(FailureKind::kEncrypted, std::move(message));
}
inline std::unexpected<Failure> ResourceLimit(std::string message = {}) {
  return Fail(FailureKind::kResourceLimit, std::move(message));
}
inline std::unexpected<Failure> MissingPart(std::string message = {}) {
  return Fail(FailureKind::kMissingPart, std::move(message));
}

}  // namespace navoq::converter::container
