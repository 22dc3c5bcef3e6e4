/*
 * Keeps each sheet's used range and the cells that rendering will need, and decodes the RK numbers
 * and error codes that the XLS and XLSB readers share. Readers call SheetCells::Add for every
 * value. Add drops blanks, widens the range through Touch, and frees all kept cells once the range
 * from A1 passes kMaxKeptRange.
 */
#include "converter/src/spreadsheet/workbook.h"

#include <algorithm>
#include <cstring>

namespace navoq::spreadsheet {

void SheetCells::Touch(std::uint64_t row, std::uint64_t col) {
  // The first non-blank cell sets all four bounds, and later cells only widen them.
  if (empty_) {
    first_row_ = last_row_ = row;
    first_col_ = last_col_ = col;
    empty_ = false;
    return;
  }
  first_row_ = std::min(first_row_, row);
  first_col_ = std::min(first_col_, col);
  last_row_ = std::max(last_row_, row);
  last_col_ = std::max(last_col_, col);
}

void SheetCells::Add(std::uint64_t row, std::uint64_t col, CellValue value) {
  if (value.IsBlank()) return;
  Touch(row, col);
  // A range of more than 100,000 cells is refused when the sheet is rendered; the cells would
  // only cost memory until then.
  if ((last_row_ + 1) * (last_col_ + 1) > kMaxKeptRange) {
    // Swapping with an empty vector also releases the capacity.
    if (!cells_.empty()) std::vector<Cell>().swap(cells_);
    return;
  }
  // The window check keeps the narrowing casts below the window bounds.
  if (row < kKeepRows && col < kKeepCols) {
    cells_.push_back(
        Cell{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col), std::move(value)});
  }
}

CellValue RkCellValue(std::uint32_t rk) {
  const bool scaled = (rk & 1) != 0;
  // For example, (1234 << 2) | 3 gives 12.34, and (-7 << 2) | 2 gives the integer -7 through the
  // arithmetic shift.
  if (rk & 2) {
    const std::int64_t i = static_cast<std::int32_t>(rk) >> 2;
    return scaled ? CellValue::Float(static_cast<double>(i) / 100.0) : CellValue::Integer(i);
  }
  // The upper 30 bits are the high bits of a double.
  const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return CellValue::Float(scaled ? d / 100.0 : d);
}

std::string ErrorCodeText(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    case 0x2B:
      return "#DATA!";
    // Any code not listed also gives "#N/A".
    default:
      return "#N/A";
  }
}

}  // namespace navoq::spreadsheet
