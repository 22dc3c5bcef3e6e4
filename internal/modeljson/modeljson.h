// One JSON object out of a language model's reply.
//
// Models asked for a JSON object often wrap it in a Markdown code fence or make small syntax
// faults. Object() gives the text of one valid object when that can be done safely and says
// whether it had to repair the text. A reply that was cut off (open brackets or strings, a "..."
// placeholder) is refused rather than repaired into a shorter object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace navoq::modeljson {

struct ObjectText {
  std::string text;
  // True when `text` is not the reply itself: a fence was removed or the JSON was repaired.
  bool repaired = false;
};

// The reply is the JSON literal null.
inline constexpr core::ErrorId kErrIncompleteObject{"模型结果须为完整 JSON 对象"};

// Detail of a parse error that is a syntax error: the byte offset after which the fault was found.
struct SyntaxError {
  std::size_t offset = 0;
};

// Returns:
//   - the reply unchanged, repaired=false, when it parses as one JSON object (surrounding white
//     space allowed);
//   - the repaired text, repaired=true, when the reply trimmed, and taken out of a "```json\n" or
//     "```\n" fence closed by "```", begins with "{", ends with "}", is at most 1 MiB, has all its
//     brackets and strings closed and no "..." placeholder, and repairs into an object (see
//     Repair in repair.h). A fenced object that needs no repair is reported as repaired too;
//   - kErrIncompleteObject for the literal null;
//   - otherwise the error of the first, plain parse: a syntax error (with SyntaxError attached) or
//     a type error when the reply is valid JSON of another type (an array, a string, ...).
[[nodiscard]] core::Result<ObjectText> Object(std::string_view reply);

// The byte offset of a syntax error returned by Object, 0 for any other error.
std::size_t SyntaxErrorOffset(const core::Error& err);

}  // namespace navoq::modeljson
