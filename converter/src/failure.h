// The converter's failure value and the one-line JSON result it prints.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "converter/src/failure_kind.h"

namespace navoq::converter {

struct Failure {
  FailureKind kind = FailureKind::kMalformed;

  // "needsOcr", "unsupported", ...
  std::string_view Code() const { return FailureCode(kind); }
  // The failure object without the trailing line feed, e.g. {"code":"io","ok":false}.
  std::string Json() const;

  friend bool operator==(const Failure&, const Failure&) = default;
};

inline Failure Fail(FailureKind kind) { return Failure{kind}; }

// Engine identifiers of a success object.
inline constexpr std::string_view kEngineDocument = "document";
inline constexpr std::string_view kEngineSpreadsheet = "spreadsheet";

struct Converted {
  std::string engine;
  std::string markdown;
};

// What one conversion gives: the success object or a failure.
using Outcome = std::expected<Converted, Failure>;

// Appends `s` as a JSON string: quotation mark, backslash and control characters escaped (short
// forms for \b \f \n \r \t), everything else copied byte for byte.
void AppendJsonString(std::string& out, std::string_view s);

// The compact result object (keys in byte order) followed by one line feed.
std::string ResultLine(const Outcome& outcome);

}  // namespace navoq::converter
