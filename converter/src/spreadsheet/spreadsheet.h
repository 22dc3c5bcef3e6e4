// Workbook conversion to Markdown: one "## <sheet name>" heading per sheet followed by the
// sheet's cells as a Markdown table, bounded so that a large or hostile workbook fails with
// resourceLimit instead of producing unbounded text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "converter/src/container/failure.h"
#include "converter/src/container/limits.h"
#include "converter/src/spreadsheet/preflight.h"
#include "converter/src/spreadsheet/workbook.h"

namespace navoq::spreadsheet {

using converter::container::kMaxMarkdownBytes;
using converter::container::kMaxSheets;
inline constexpr std::uint64_t kMaxTableCells = 100'000;
inline constexpr std::size_t kMaxCellTextBytes = 131'072;

// Converts a workbook of format "xls" or "xlsb" (anything else is unsupported: xlsx, xlsm and
// ods go to the general document engine after PreflightSpreadsheet). For xls the compound file
// is repaired and preflighted first, for xlsb the OLE preflight runs and the package is rebuilt
// by the XLSB rewrite. A workbook without sheets gives empty Markdown.
[[nodiscard]] Result<std::string> ConvertWorkbook(std::string_view data, std::string_view format);

// The Markdown of an open workbook (sheet count, range and size limits apply).
[[nodiscard]] Result<std::string> RenderWorkbook(const Workbook& workbook);

// The Markdown text buffer: no append may take it beyond 2 MiB.
class MarkdownBuffer {
 public:
  [[nodiscard]] Status Append(std::string_view bytes);
  const std::string& Text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// Appends `text` escaped for a table cell: blanks, tabs and line breaks become entities or
// "<br>", & < > are entities, and Markdown punctuation (# * [ ] \ _ ` | ~) gets a backslash.
// resourceLimit for a text over 128 KiB or when the buffer would pass 2 MiB.
[[nodiscard]] Status AppendEscaped(MarkdownBuffer& out, std::string_view text);

// Appends one sheet's table, adding its cells to `*cell_count`.
[[nodiscard]] Status RenderTable(MarkdownBuffer& out, const SheetCells& sheet,
                                 std::uint64_t* cell_count);

// The shortest decimal text that reads back as `v`, without an exponent (3.0 -> "3").
std::string FormatDouble(double v);

}  // namespace navoq::spreadsheet
