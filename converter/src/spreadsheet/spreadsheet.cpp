/*
 * Turns xls and xlsb workbooks into Markdown. ConvertWorkbook picks the path by format, runs the
 * OLE checks (plus padding repair for xls or a rebuild for xlsb), opens the workbook and hands it
 * to RenderWorkbook. That function writes each sheet as a heading followed by a pipe table from
 * RenderTable, whose cells pass through AppendEscaped. All output goes through one MarkdownBuffer
 * that refuses any append past its byte cap. The cell budget is shared by every sheet of a
 * workbook.
 */
#include "converter/src/spreadsheet/spreadsheet.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "converter/src/ole_padding/ole_padding.h"
#include "converter/src/xlsb_compat/xlsb_compat.h"
#include "internal/core/error.h"

namespace navoq::spreadsheet {
namespace {

using converter::container::ResourceLimit;

// Row and column indices are zero-based, so the highest allowed index is the count minus one.
constexpr std::uint64_t kMaxRowIndex = converter::container::kMaxSheetRows - 1;
constexpr std::uint64_t kMaxColIndex = converter::container::kMaxSheetColumns - 1;

// Date-times held as a number print like floats; the ISO forms and error values are already text.
std::string CellText(const CellValue& v) {
  switch (v.kind) {
    case CellValue::Kind::kEmpty:
      return {};
    case CellValue::Kind::kInteger:
      return std::to_string(v.integer);
    case CellValue::Kind::kFloat:
    case CellValue::Kind::kDateTime:
      return FormatDouble(v.number);
    case CellValue::Kind::kBoolean:
      return v.boolean ? "true" : "false";
    case CellValue::Kind::kText:
    case CellValue::Kind::kDateTimeIso:
    case CellValue::Kind::kDurationIso:
    case CellValue::Kind::kError:
      return v.text;
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

}  // namespace

std::string FormatDouble(double v) {
  // Infinities and NaN are written as "0", as is a to_chars failure below.
  if (!std::isfinite(v)) return "0";
  // The shortest round-trip digits come in scientific form (d.ddde±x); fixed notation would pick
  // the shortest text instead, which for large values is the exact binary expansion (1e23 is
  // written 99999999999999991611392). The digits are placed around the point by hand.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
  // exponent.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Negative zero keeps its sign here and yields "-0".
  if (digits == "0") return out + "0";
  // The value is 0.digits x 10^(exp + 1): the point sits after exp + 1 digits.
  const int point = exp + 1;
  // Traces: 0.00125 is "1.25e-03", giving digits 125 and point -2, so the result is "0.00125".
  // 1e23 is "1e+23", giving point 24, so "1" is followed by 23 zeros. 12.5 is "1.25e+01", giving
  // point 2, so the result is "12.5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

Status MarkdownBuffer::Append(std::string_view bytes) {
  // `room` is computed without subtracting past zero, so a buffer already at or above the cap has
  // no room. A piece that does not fit is refused whole, never cut.
  const std::size_t room = text_.size() >= kMaxMarkdownBytes ? 0 : kMaxMarkdownBytes - text_.size();
  if (bytes.size() > room) return ResourceLimit("Markdown text above 2 MiB");
  text_.append(bytes);
  return {};
}

Status AppendEscaped(MarkdownBuffer& out, std::string_view text) {
  if (text.size() > kMaxCellTextBytes) return ResourceLimit("cell text above 128 KiB");
  // Escaped pieces go through one scratch string so that the whole cell is checked against the
  // bound before anything of it is appended.
  std::string esc;
  esc.reserve(text.size());
  // Tabs and spaces become character references so that runs and edge spaces survive Markdown.
  // Line breaks become <br> to keep a cell on one table line. '|' and other Markdown marks are
  // backslash-escaped so they neither split cells nor format text.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\t':
        esc += "&#9;";
        break;
      case '\n':
        esc += "<br>";
        break;
      case '\r':
        esc += "<br>";
        // The '\n' of a CRLF pair is skipped so the pair gives one <br>, the same as a lone CR or
        // LF.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
      case ' ':
        esc += "&#32;";
        break;
      case '&':
        esc += "&amp;";
        break;
      case '<':
        esc += "&lt;";
        break;
      case '>':
        esc += "&gt;";
        break;
      case '#':
      case '*':
      case '[':
      case ']':
      case '\\':
      case '_':
      case '`':
      case '|':
      case '~':
        esc += '\\';
        esc += c;
        break;
      default:
        esc += c;
    }
  }
  return out.Append(esc);
}

// The table covers the full rectangle from A1 to the last row and column, so empty positions count
// toward `cell_count` too. The count accumulates across every sheet passed the same counter.
// Checking the row and column bounds first keeps rows * cols small enough not to overflow.
Status RenderTable(MarkdownBuffer& out, const SheetCells& sheet, std::uint64_t* cell_count) {
  // An empty sheet writes a placeholder line instead of a table and adds nothing to the count.
  if (sheet.Empty()) return out.Append("（空表）\n");
  if (sheet.LastRow() > kMaxRowIndex || sheet.LastCol() > kMaxColIndex) {
    return ResourceLimit("sheet range beyond 10,000 rows or 256 columns");
  }
  const std::uint64_t rows = sheet.LastRow() + 1, cols = sheet.LastCol() + 1;
  *cell_count += rows * cols;
  if (*cell_count > kMaxTableCells) return ResourceLimit("more than 100,000 cells");
  // The table starts at A1 whatever the range's start; later cells of one position win.
  std::vector<const CellValue*> grid(static_cast<std::size_t>(rows * cols), nullptr);
  for (const Cell& c : sheet.Cells())
    grid[static_cast<std::size_t>(c.row * cols + c.col)] = &c.value;
  for (std::uint64_t r = 0; r < rows; ++r) {
    TRY(out.Append("|"));
    for (std::uint64_t c = 0; c < cols; ++c) {
      TRY(out.Append(" "));
      if (const CellValue* v = grid[static_cast<std::size_t>(r * cols + c)]) {
        TRY(AppendEscaped(out, CellText(*v)));
      }
      TRY(out.Append(" |"));
    }
    TRY(out.Append("\n"));
    // The separator line after the first row makes row 0 the header, as pipe tables require.
    if (r == 0) {
      TRY(out.Append("|"));
      for (std::uint64_t c = 0; c < cols; ++c) {
        TRY(out.Append(" --- |"));
      }
      TRY(out.Append("\n"));
    }
  }
  return {};
}

// The sheet count is checked before any sheet is read. Each sheet is then read by index and
// rendered before the next one, with one cell budget for all of them.
Result<std::string> RenderWorkbook(const Workbook& workbook) {
  const auto& names = workbook.SheetNames();
  if (names.size() > kMaxSheets) return ResourceLimit("more than 100 sheets");
  MarkdownBuffer out;
  std::uint64_t cells = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto sheet = TRY(workbook.ReadSheet(i));
    TRY(out.Append("## "));
    TRY(AppendEscaped(out, names[i]));
    TRY(out.Append("\n\n"));
    TRY(RenderTable(out, sheet, &cells));
    TRY(out.Append("\n"));
  }
  return out.Take();
}

Result<std::string> ConvertWorkbook(std::string_view data, std::string_view format) {
  if (format == "xls") {
    // OlePadding yields repaired bytes only when it changed something; otherwise the original data
    // is used.
    auto repaired = TRY(ole_padding::OlePadding(data));
    // `repaired` lives until the end of this branch, so the view stays valid while the workbook is
    // opened and rendered.
    const std::string_view bytes = repaired.has_value() ? std::string_view(*repaired) : data;
    TRY(ole_padding::PreflightOle(bytes, format));
    auto wb = TRY(OpenXlsWorkbook(bytes));
    return RenderWorkbook(*wb);
  }
  if (format == "xlsb") {
    // The xlsb path runs the OLE preflight on the original bytes and rebuilds the package before
    // opening it.
    TRY(ole_padding::PreflightOle(data, format));
    auto rebuilt = TRY(xlsb_compat::RebuildXlsb(data));
    auto wb = TRY(OpenXlsbWorkbook(rebuilt));
    return RenderWorkbook(*wb);
  }
  // Any other format, xlsx and ods included, is refused here.
  return converter::container::Unsupported("not a workbook format");
}

}  // namespace navoq::spreadsheet
