// The steps of reading one JSON object out of a model reply, free of core::Error so that the
// fuzz build can run them (see repair.h). Object() in modeljson.h is the interface callers use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace navoq::modeljson {

// Largest candidate, in bytes, that is handed to the repair.
inline constexpr std::size_t kMaxRepairBytes = 1 << 20;

// The outcome of a strict parse of a whole text as one JSON value.
struct JSONCheck {
  enum class Root { kInvalid, kObject, kNull, kArray, kString, kNumber, kBoolean };
  Root root = Root::kInvalid;
  // For kInvalid: the parser's message (bounded in length) and the byte offset after which the
  // fault was found, at most the text's length.
  std::string error;
  std::size_t offset = 0;
};

// Parses `text` strictly (one value, surrounding JSON white space only) without building a
// document; costs one pass and no recursion.
JSONCheck CheckJSON(std::string_view text);

// Whether `text` is complete: every quote is closed, every bracket matched, every block comment
// ended, and no "..." placeholder stands outside a string. Quotes are the straight ' and " and the
// curly ‘…’ and “…”; a backslash inside a quote skips the next character; "//" and "/* */"
// comments outside quotes are skipped.
bool completeContainers(std::string_view text);

struct Extraction {
  enum class Status {
    kPlain,     // the reply is one JSON object: text is the reply unchanged
    kRepaired,  // text is the repaired object
    kNull,      // the reply is the literal null
    kInvalid,   // error/offset/syntax describe the first parse's failure
  };
  Status status = Status::kInvalid;
  std::string text;
  std::string error;
  std::size_t offset = 0;
  // False when the reply was valid JSON of another type (an array, a string, ...).
  bool syntax = false;
};

// Reads one JSON object out of a model reply: the reply itself when it parses as an object;
// otherwise the reply trimmed and, when it is wrapped in a "```json\n" or "```\n" fence closed by
// "```", the text inside; that candidate is repaired when it is at most kMaxRepairBytes, begins
// with "{", ends with "}" and passes completeContainers, and the repair is kept when it parses as
// an object. Every refusal reports the first parse's failure.
Extraction ExtractObject(std::string_view reply);

}  // namespace navoq::modeljson
