// The conversion pipeline: input checks, the ZIP guard, dispatch to a conversion path (paths.h)
// and the Markdown size limit.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "converter/src/container/limits.h"
#include "converter/src/docengine/engine.h"
#include "converter/src/failure.h"

namespace navoq::converter {

using container::kMaxInputBytes;
using container::kMaxMarkdownBytes;
using container::kMaxUnpackedBytes;
using container::kMaxZipEntries;
using container::kZipReadChunk;

// True for the formats the converter accepts (lower-case names).
bool SupportedFormat(std::string_view format);

// Converts the file at `path` (raw bytes, absolute) read as `format` (lower-cased).
Outcome ConvertFile(const std::string& path, std::string_view format);

// Converts bytes already in memory.
Outcome ConvertBytes(std::string_view data, std::string_view format);

// Appends `bytes` unless the buffer would then exceed the Markdown limit; then appends nothing
// and gives resourceLimit.
[[nodiscard]] std::expected<void, Failure> BoundedAppend(std::string& buffer,
                                                         std::string_view bytes);

}  // namespace navoq::converter
