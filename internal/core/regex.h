// Regular expressions: RE2 everywhere (linear time, no back-references).
#pragma once

#include <re2/re2.h>

namespace navoq::core {

using Regex = re2::RE2;

// A pattern compiled once, for the constant patterns of a package:
//   static const Regex& kName = StaticRegex("^[a-z][a-z0-9_-]{0,47}$");
// Aborts on an invalid pattern (a programming error).
const Regex& StaticRegex(const char* pattern);

}  // namespace navoq::core
