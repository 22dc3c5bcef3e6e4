// The workbook model that the readers of XLS and XLSB produce and the table
// rendering consumes: sheet names in workbook order, and per sheet its non-blank cells and the
// used range they span.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "converter/src/container/failure.h"
#include "converter/src/container/limits.h"

namespace navoq::spreadsheet {

using converter::container::Result;
using converter::container::Status;

struct CellValue {
  enum class Kind {
    kEmpty,
    kInteger,
    kFloat,
    kText,
    kBoolean,
    kDateTime,     // a serial day number in `number`
    kDateTimeIso,  // ISO text in `text`
    kDurationIso,  // ISO text in `text`
    kError,        // the error code text in `text`, e.g. "#DIV/0!"
  };
  Kind kind = Kind::kEmpty;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::string text;

  static CellValue Integer(std::int64_t v) { return {Kind::kInteger, v, 0, false, {}}; }
  static CellValue Float(double v) { return {Kind::kFloat, 0, v, false, {}}; }
  static CellValue Text(std::string v) { return {Kind::kText, 0, 0, false, std::move(v)}; }
  static CellValue Boolean(bool v) { return {Kind::kBoolean, 0, 0, v, {}}; }
  static CellValue Error(std::string code) { return {Kind::kError, 0, 0, false, std::move(code)}; }
  static CellValue DateTimeIso(std::string v) {
    return {Kind::kDateTimeIso, 0, 0, false, std::move(v)};
  }
  static CellValue DurationIso(std::string v) {
    return {Kind::kDurationIso, 0, 0, false, std::move(v)};
  }

  // Empty cells and empty texts do not count towards the used range.
  bool IsBlank() const {
    return kind == Kind::kEmpty ||
           ((kind == Kind::kText || kind == Kind::kDateTimeIso || kind == Kind::kDurationIso) &&
            text.empty());
  }
};

struct Cell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  CellValue value;
};

// The cells of one sheet. Only cells inside the renderable window (10,000 rows by 256 columns)
// are kept; cells beyond it only widen the range, which the rendering then refuses.
class SheetCells {
 public:
  static constexpr std::uint64_t kKeepRows = converter::container::kMaxSheetRows;
  static constexpr std::uint64_t kKeepCols = converter::container::kMaxSheetColumns;
  static constexpr std::uint64_t kMaxKeptRange = 100'000;

  // Records a cell; blank values are ignored.
  void Add(std::uint64_t row, std::uint64_t col, CellValue value);
  // Widens the range for a non-blank cell that is not kept (repeated cells far away).
  void Touch(std::uint64_t row, std::uint64_t col);

  bool Empty() const { return empty_; }
  std::uint64_t LastRow() const { return last_row_; }
  std::uint64_t LastCol() const { return last_col_; }
  std::uint64_t FirstRow() const { return first_row_; }
  std::uint64_t FirstCol() const { return first_col_; }
  const std::vector<Cell>& Cells() const { return cells_; }

 private:
  std::vector<Cell> cells_;
  bool empty_ = true;
  std::uint64_t first_row_ = 0, first_col_ = 0, last_row_ = 0, last_col_ = 0;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual const std::vector<std::string>& SheetNames() const = 0;
  // Reads one sheet, by its index in SheetNames().
  [[nodiscard]] virtual Result<SheetCells> ReadSheet(std::size_t index) const = 0;
};

// Readers. Each keeps a view of `data`, which must outlive the workbook.
// XLS: the bytes of a compound file (already repaired); encrypted for a FILEPASS record,
// missingPart when a sheet's substream is absent, malformed otherwise.
[[nodiscard]] Result<std::unique_ptr<Workbook>> OpenXlsWorkbook(std::string_view data);
// XLSB: a package as the XLSB rewrite produces it (every cell record with its column).
[[nodiscard]] Result<std::unique_ptr<Workbook>> OpenXlsbWorkbook(std::string_view data);

// The value of an RK number (XLS and XLSB): an integer when it holds one unscaled, else a float.
CellValue RkCellValue(std::uint32_t rk);

// The spreadsheet text of an error code as XLS and XLSB store it (0x07 -> "#DIV/0!").
std::string ErrorCodeText(std::uint8_t code);

}  // namespace navoq::spreadsheet
