// Repair of almost-JSON text written by language models.
//
// This file and extract.h depend on nothing but the standard library, nlohmann::json and
// core/text.h, so that the libFuzzer build (clang, which cannot use libstdc++'s std::expected)
// can compile them on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace navoq::modeljson {

// Rewrites `text` into valid JSON, or gives nullopt when it cannot be read as one JSON value.
//
// Text that already is valid JSON comes back unchanged. Otherwise the value is rewritten in
// compact form, mending the faults models make:
//   - trailing commas before "}" or "]";
//   - comments: "//" to the end of the line and "/* ... */";
//   - strings quoted with ' or with curly quotes (‘…’, “…”), and escaped quotes inside them;
//   - object keys without quotes ({name: 1}, {名称: 1}, {1: "a"});
//   - missing commas between members or elements ({"a": 1 "b": 2}, [1 2]);
//   - raw control characters (line feeds, tabs) inside strings, invalid escapes such as "\x"
//     (kept as a literal backslash), lone surrogate escapes (written as U+FFFD) and invalid UTF-8
//     bytes (U+FFFD);
//   - the Python constants True, False and None;
//   - Unicode white space between tokens.
// Anything else (a missing colon, a bare word as a value, doubled commas, unbalanced brackets,
// an unterminated string or comment, text after the value, a number that overflows a double)
// gives nullopt. The output, when there is one, is always valid JSON.
//
// Runs in time linear in the input and without recursion, so deep nesting is safe.
std::optional<std::string> Repair(std::string_view text);

}  // namespace navoq::modeljson
