// The bounds that more than one part of the converter enforces, each defined once here. Plain
// C++17 so that the PDF module shares them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace navoq::converter::container {

// Input file size, for the pipeline and for every reader that may be handed the file directly.
inline constexpr std::size_t kMaxInputBytes = 104'857'600;
// Entries of one ZIP archive.
inline constexpr std::size_t kMaxZipEntries = 10'000;
// Unpacked bytes of all entries of one ZIP archive together, and so of any one part.
inline constexpr std::size_t kMaxUnpackedBytes = 67'108'864;
// Read chunk while unpacking.
inline constexpr std::size_t kZipReadChunk = 16'384;
// The Markdown text of one conversion.
inline constexpr std::size_t kMaxMarkdownBytes = 2'097'152;
// Sheets of one workbook.
inline constexpr std::size_t kMaxSheets = 100;
// The window of a sheet that a Markdown table can show: rows and columns from A1. A non-blank
// cell outside it fails the conversion.
inline constexpr std::uint32_t kMaxSheetRows = 10'000;
inline constexpr std::uint32_t kMaxSheetColumns = 256;

}  // namespace navoq::converter::container
