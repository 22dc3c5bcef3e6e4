// XLSB workbook reader over a package rebuilt by the XLSB rewrite: sheet list from
// "xl/workbook.bin", shared strings from "xl/sharedStrings.bin", cells from the worksheet
// parts (classic cell records only; the rewrite has given every cell its column).
#include <cstring>
#include <optional>

#include "converter/src/container/zip_package.h"
#include "converter/src/spreadsheet/preflight.h"
#include "converter/src/spreadsheet/workbook.h"
#include "converter/src/xlsb_compat/xlsb_records.h"
#include "internal/core/error.h"

namespace navoq::spreadsheet {
namespace {

using converter::container::Malformed;
using xlsb_compat::LoadU32;
using xlsb_compat::ReadRecord;
using xlsb_compat::ReadWideString;
using xlsb_compat::WideStringEnd;

// Joins two 32-bit loads into one 64-bit pattern, with the word at `at` as the low half and the
// word at `at + 4` as the high half, then copies the bits into a double. The caller must already
// have checked that eight bytes are present from `at`.
double LoadF64(std::string_view d, std::size_t at) {
  const std::uint64_t v = static_cast<std::uint64_t>(LoadU32(d, at)) |
                          (static_cast<std::uint64_t>(LoadU32(d, at + 4)) << 32);
  double out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

// The open package, sheet names with their parts, and the shared strings.
class XlsbWorkbook : public Workbook {
 public:
  const std::vector<std::string>& SheetNames() const override { return names_; }
  Result<SheetCells> ReadSheet(std::size_t index) const override;

  // OpenXlsbWorkbook fills this before any sheet is read, and ReadSheet dereferences it without a
  // check.
  std::optional<converter::container::ZipPackage> archive_;
  // names_ and parts_ are appended in pairs, so index i names the sheet whose worksheet part is
  // parts_[i], which is the index ReadSheet takes.
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  // Holds the shared strings in record order, and a shared-string cell's index points into this
  // list. It stays empty when the package has no shared-strings part.
  std::vector<std::string> sst_;
};

// Walks the worksheet records in order, keeping the current row from the last row header. Each
// cell's column comes from the first four payload bytes and its value from offset 8. The first
// unsupported or short record fails the whole sheet instead of returning partial cells.
Result<SheetCells> XlsbWorkbook::ReadSheet(std::size_t index) const {
  if (!archive_->Has(parts_[index])) return converter::container::MissingPart("worksheet absent");
  auto part = TRY(archive_->Read(parts_[index]));
  SheetCells cells;
  // Cells seen before any row header land in row 0.
  std::uint32_t row = 0;
  std::size_t pos = 0;
  while (true) {
    // ReadRecord advances pos and yields an empty value at the end of the part, which ends the
    // loop.
    auto rec = TRY(ReadRecord(part, &pos));
    if (!rec) break;
    const std::uint32_t type = (rec)->type;
    const std::string_view p = (rec)->payload;
    if (type == 0) {
      if (p.size() < 4) return Malformed("short row header");
      row = LoadU32(p, 0);
      continue;
    }
    // These types are refused rather than skipped, so a sheet holding any of them yields no cells
    // at all.
    if (type >= 12 && type <= 18) return converter::container::Unsupported("short cell record");
    if (type == 62) return converter::container::Unsupported("rich-text cell");
    // Any other record type outside 1 to 11 carries no cell value and is passed over.
    if (type < 1 || type > 11) continue;
    if (p.size() < 8) return Malformed("short cell record");
    const std::uint32_t col = LoadU32(p, 0);
    // need(n) asks for n value bytes after the 8-byte prefix; an RK cell, for instance, needs a
    // payload of at least 12 bytes.
    auto need = [&](std::size_t n) { return p.size() >= 8 + n; };
    switch (type) {
      // This type adds no cell, so its position stays empty.
      case 1:
        break;
      case 2:
        if (!need(4)) return Malformed("short RK cell");
        cells.Add(row, col, RkCellValue(LoadU32(p, 8)));
        break;
      case 3:
      case 11:
        if (!need(1)) return Malformed("short error cell");
        cells.Add(row, col, CellValue::Error(ErrorCodeText(static_cast<std::uint8_t>(p[8]))));
        break;
      case 4:
      case 10:
        if (!need(1)) return Malformed("short boolean cell");
        cells.Add(row, col, CellValue::Boolean(p[8] != 0));
        break;
      case 5:
      case 9:
        if (!need(8)) return Malformed("short number cell");
        cells.Add(row, col, CellValue::Float(LoadF64(p, 8)));
        break;
      case 6:
      case 8: {
        // The string runs from offset 8 to wherever its own encoding ends, and a bad string fails
        // the sheet through TRY.
        auto s = TRY(ReadWideString(p.substr(8)));
        cells.Add(row, col, CellValue::Text(std::move(s)));
        break;
      }
      case 7: {
        if (!need(4)) return Malformed("short shared-string cell");
        const std::uint32_t i = LoadU32(p, 8);
        // The index is checked against sst_, so without a shared-strings part every such cell
        // fails here.
        if (i >= sst_.size()) return Malformed("shared-string index out of range");
        cells.Add(row, col, CellValue::Text(sst_[i]));
        break;
      }
    }
  }
  return cells;
}

}  // namespace

// Opens the package and keeps it in the workbook. Then it collects sheet entries from the workbook
// records, resolving each one through the workbook relationships, and finally loads the optional
// shared strings.
Result<std::unique_ptr<Workbook>> OpenXlsbWorkbook(std::string_view data) {
  auto archive = TRY(converter::container::ZipPackage::Open(data));
  auto wb = std::make_unique<XlsbWorkbook>();
  wb->archive_.emplace(std::move(archive));
  auto rels = TRY(ReadRelationships(*wb->archive_, "xl/_rels/workbook.bin.rels"));
  auto book = TRY(wb->archive_->Read("xl/workbook.bin"));
  std::size_t pos = 0;
  while (true) {
    auto rec = TRY(ReadRecord(book, &pos));
    if (!rec) break;
    if ((rec)->type != 156) continue;
    const std::string_view p = (rec)->payload;
    // The entry holds two wide strings from offset 8: the relationship id, then the sheet name,
    // which starts where the id ends.
    auto id_end = TRY(WideStringEnd(p, 8));
    auto id = ReadWideString(p.substr(8));
    auto name = ReadWideString(p.substr(id_end));
    if (!id || !name) return Malformed("bad sheet entry");
    auto rel = rels.find(*id);
    if (rel == rels.end()) return converter::container::MissingPart("sheet relationship absent");
    // The target is resolved against the workbook part's path, giving the part name that ReadSheet
    // later opens.
    auto target = TRY(ResolveTarget("xl/workbook.bin", rel->second));
    wb->names_.push_back(std::move(*name));
    wb->parts_.push_back(std::move(target));
  }
  if (wb->archive_->Has("xl/sharedStrings.bin")) {
    auto sst = TRY(wb->archive_->Read("xl/sharedStrings.bin"));
    // pos is reused from the workbook loop, so it must restart at the beginning of this part.
    pos = 0;
    while (true) {
      auto rec = TRY(ReadRecord(sst, &pos));
      if (!rec) break;
      if ((rec)->type != 19) continue;
      // The payload needs the one leading byte that is skipped below, plus at least four more,
      // before the string is read.
      if ((rec)->payload.size() < 5) return Malformed("short shared string");
      auto s = TRY(ReadWideString((rec)->payload.substr(1)));
      wb->sst_.push_back(std::move(s));
    }
  }
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace navoq::spreadsheet
