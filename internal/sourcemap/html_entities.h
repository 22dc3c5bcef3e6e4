// Decoding of HTML character references, as an HTML parser decodes them in text: named
// references from the full HTML list (the legacy ones also without their semicolon, matched
// longest first), decimal and hexadecimal references with or without the semicolon, the
// Windows-1252 remapping of 0x80–0x9F, and U+FFFD for zero, surrogates and values past
// U+10FFFF. Anything that is not a reference stays as written.
//
// Used by the plain text of Markdown blocks and by the lenient reader of page layouts.
#pragma once

#include <string>
#include <string_view>

namespace navoq::sourcemap::detail {

// `s` with every character reference decoded: "a &amp; b&#x21;" gives "a & b!".
std::string unescapeHTML(std::string_view s);
// Appends the decoded form of `s` to `out`.
void appendUnescapedHTML(std::string& out, std::string_view s);

}  // namespace navoq::sourcemap::detail
