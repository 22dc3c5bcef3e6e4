// Every bound of the PDF path, in one place. The structural bounds are fixed by the converter's
// contract; the work bounds keep a small hostile file (forms drawn inside forms, a stream that
// inflates without end) from costing more than a few seconds and a few hundred megabytes.
#pragma once

#include <cstddef>

#include "converter/src/container/limits.h"

namespace navoq::converter::pdf {

// References followed when one value is resolved; one more is malformed.
inline constexpr int kMaxReferencesFollowed = 128;
// Levels of the page tree below the root node (the root is level 0); one more is malformed.
inline constexpr int kMaxPageTreeDepth = 128;
// Page-tree nodes visited in one document; one more is resourceLimit.
inline constexpr int kMaxPageTreeNodes = 10'000;

// The Markdown the pipeline accepts; more text than this cannot succeed.
inline constexpr std::size_t kMaxTextBytes = container::kMaxMarkdownBytes;

// Work of the general text engine on one page, each over the limit a resourceLimit failure:
// form XObjects entered (every use counts, so forms nested in forms are bounded by their
// product), characters drawn, content operators run, and font look-ups (each change of font
// searches every font seen on the page so far).
inline constexpr long kMaxFormsDrawn = 20'000;
// Every character kept adds at least one byte to the Markdown, so more than the Markdown may hold
// cannot succeed.
inline constexpr long kMaxCharsDrawn = static_cast<long>(kMaxTextBytes);
inline constexpr long kMaxOperators = 5'000'000;
inline constexpr long kMaxFontLookups = 50'000'000;

// The second text engine: decoded content of one page, forms included; one ToUnicode map's
// bytes and entries; nesting of forms; operands kept before an operator.
inline constexpr std::size_t kMaxContentBytes = 32u << 20;
inline constexpr std::size_t kMaxCMapBytes = 4u << 20;
inline constexpr std::size_t kMaxCMapEntries = 200'000;
inline constexpr int kMaxFormDepth = 8;
inline constexpr std::size_t kMaxOperands = 64;

}  // namespace navoq::converter::pdf
