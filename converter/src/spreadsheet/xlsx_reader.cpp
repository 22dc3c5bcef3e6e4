// XLSX and XLSM workbook reader: workbook and sheets found through the package relationships,
// shared strings, and the cells of each worksheet (values as stored; formulas by their result).
#include <locale.h>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <algorithm>
#include <optional>

#include "converter/src/spreadsheet/preflight.h"
#include "converter/src/spreadsheet/workbook.h"
#include "converter/src/spreadsheet/zip_archive.h"

namespace navoq::spreadsheet {
namespace {

using failure_code::Malformed;

// Text of an element and its descendants in document order, leaving out phonetic runs.
void CollectText(const Node& n, std::string* out) {
  // done marks how much of n.text has been emitted, and text_at[i] splits the text so the part
  // before child i comes before that child's text. For example, text "ab" with one child at
  // text_at {1} gives "a", then the child's text, then "b".
  std::size_t done = 0;
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    out->append(n.text, done, n.text_at[i] - done);
    done = n.text_at[i];
    const Node& c = *n.children[i];
    // Skipped children have already moved done forward, so the text around them is neither lost
    // nor repeated.
    if (c.ns == kSpreadsheetNs && (c.local == "rPh" || c.local == "phoneticPr" || c.local == "rPr"))
      continue;
    CollectText(c, out);
  }
  out->append(n.text, done, std::string::npos);
}

// The text of a shared string or inline string: its "t" children and the "t" of its runs.
std::string StringItemText(const Node& si) {
  std::string out;
  for (const auto& c : si.children) {
    if (c->ns != kSpreadsheetNs) continue;
    if (c->local == "t") {
      CollectText(*c, &out);
    } else if (c->local == "r") {
      // Only the first "t" of each run is taken; run properties and other children are ignored.
      if (const Node* t = c->Child(kSpreadsheetNs, "t")) CollectText(*t, &out);
    }
  }
  return out;
}

// "B12" -> row 11, column 1; false when the reference is not a cell reference.
bool ParseRef(std::string_view ref, std::uint64_t* row, std::uint64_t* col) {
  // Letters count in bijective base 26, so "A" is 1, "Z" is 26 and "AA" is 27; "AA3" yields column
  // 26 and row 2. Only uppercase letters count, so "$B$2" and "b2" fail.
  std::size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
    c = c * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
    // This cap, and the row cap below, keep the arithmetic far from overflow.
    if (c > 1'000'000) return false;
    ++i;
  }
  // A reference needs at least one letter and at least one digit.
  if (i == 0 || i == ref.size()) return false;
  std::uint64_t r = 0;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (r > 100'000'000) return false;
  }
  // Row 0 does not exist in one-based references.
  if (r == 0) return false;
  *row = r - 1;
  *col = c - 1;
  return true;
}

// Whitespace-only text gives an empty value. Text without '.', 'e' or 'E' is tried as a 64-bit
// integer first. Anything that does not parse fully that way, such as "+5" or a value beyond the
// int64 range, falls through to strtod and becomes a float.
Result<CellValue> NumberValue(std::string_view s) {
  std::string_view t = TrimUnicodeSpace(s);
  if (t.empty()) return CellValue{};
  if (t.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t v;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && p == t.data() + t.size()) return CellValue::Integer(v);
  }
  // The locale is created once and reused. Parsing in the C locale keeps '.' as the decimal point
  // whatever locale the process has set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a NUL-terminated string, which the trimmed view is not.
  const std::string copy(t);
  char* end = nullptr;
  const double d = strtod_l(copy.c_str(), &end, c_locale);
  // Trailing characters after the number, as in "12abc", fail the whole sheet.
  if (end != copy.c_str() + copy.size()) return Malformed("bad number " + copy);
  return CellValue::Float(d);
}

// Relies on PackageWorkbook for the archive, sheet lists and shared strings that OpenXlsxWorkbook
// fills; only sheet reading is its own.
class XlsxWorkbook : public PackageWorkbook {
 public:
  Result<SheetCells> ReadSheet(std::size_t index) const override;
};

// Reads the "sheetData" rows in order and places each cell by its reference, or one position after
// the previous cell when it has none. A sheet without "sheetData" yields no cells.
Result<SheetCells> XlsxWorkbook::ReadSheet(std::size_t index) const {
  if (!archive_->Has(parts_[index])) return failure_code::MissingPart("worksheet absent");
  auto tree = ReadPartTree(*archive_, parts_[index]);
  if (!tree) return std::unexpected(tree.error());
  SheetCells cells;
  const Node* data = (*tree)->Child(kSpreadsheetNs, "sheetData");
  if (data == nullptr) return cells;
  std::uint64_t row = 0;
  bool first_row = true;
  for (const auto& r : data->children) {
    if (!r->Is(kSpreadsheetNs, "row")) continue;
    // Row numbers are one-based in the file. A row without "r" follows the previous row, and a
    // first row without "r" is row 0.
    if (const std::string* rn = r->Attr("", "r")) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(rn->data(), rn->data() + rn->size(), v);
      if (ec != std::errc() || p != rn->data() + rn->size() || v == 0)
        return Malformed("bad row number");
      row = v - 1;
    } else if (!first_row) {
      ++row;
    }
    first_row = false;
    // The column restarts at 0 in each row and is overwritten by ParseRef, so after "C5" an
    // unreferenced cell goes to column 3.
    std::uint64_t col = 0;
    bool first_cell = true;
    for (const auto& c : r->children) {
      if (!c->Is(kSpreadsheetNs, "c")) continue;
      // A cell reference may name a different row from its row element, and crow takes that row
      // for this cell only.
      std::uint64_t crow = row;
      if (const std::string* ref = c->Attr("", "r")) {
        if (!ParseRef(*ref, &crow, &col)) return Malformed("bad cell reference");
      } else if (!first_cell) {
        ++col;
      }
      first_cell = false;
      const std::string* t = c->Attr("", "t");
      // Cells without a "t" attribute are numbers.
      const std::string_view type = t ? std::string_view(*t) : "n";
      const Node* v = c->Child(kSpreadsheetNs, "v");
      CellValue value;
      if (type == "inlineStr") {
        if (const Node* is = c->Child(kSpreadsheetNs, "is"))
          value = CellValue::Text(StringItemText(*is));
      } else if (v != nullptr) {
        std::string vt;
        CollectText(*v, &vt);
        if (type == "s") {
          std::uint64_t i = 0;
          const std::string_view s = TrimUnicodeSpace(vt);
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
          if (ec != std::errc() || p != s.data() + s.size() || i >= sst_.size()) {
            return Malformed("bad shared-string index");
          }
          value = CellValue::Text(sst_[i]);
        } else if (type == "str") {
          value = CellValue::Text(std::move(vt));
        } else if (type == "b") {
          const std::string_view s = TrimUnicodeSpace(vt);
          // Any other boolean text, including "0" or "TRUE", reads as false.
          value = CellValue::Boolean(s == "1" || s == "true");
        } else if (type == "e") {
          value = CellValue::Error(std::string(TrimUnicodeSpace(vt)));
        } else if (type == "d") {
          value = CellValue::DateTimeIso(std::string(TrimUnicodeSpace(vt)));
        } else {
          // Unknown type codes also fall here and are parsed as numbers, so a non-numeric value
          // fails the sheet.
          auto n = NumberValue(vt);
          if (!n) return std::unexpected(n.error());
          value = std::move(*n);
        }
      }
      cells.Add(crow, col, std::move(value));
    }
  }
  return cells;
}

}  // namespace

// Follows the package relationships to the workbook part and lists its sheets, with their resolved
// parts, in document order. It then loads the shared strings named by the workbook relationships.
Result<std::unique_ptr<Workbook>> OpenXlsxWorkbook(std::string_view data) {
  auto archive = ZipArchive::Open(data);
  if (!archive) return std::unexpected(archive.error());
  auto wb = std::make_unique<XlsxWorkbook>();
  wb->archive_.emplace(std::move(*archive));
  const ZipArchive& za = *wb->archive_;
  auto pkg = ReadRelationships(za, "_rels/.rels");
  if (!pkg) return std::unexpected(pkg.error());
  const Relationship* office = FindRelationship(*pkg, kOfficeDocumentType);
  if (office == nullptr) return failure_code::MissingPart("no workbook relationship");
  // The office-document target is resolved from the package root, hence the empty base.
  auto wb_name = ResolveTarget("", *office);
  if (!wb_name) return std::unexpected(wb_name.error());
  auto book = ReadPartTree(za, *wb_name);
  if (!book) return std::unexpected(book.error());
  auto rels = ReadRelationships(za, RelationshipsPartOf(*wb_name));
  if (!rels) return std::unexpected(rels.error());
  if (const Node* sheets = (*book)->Child(kSpreadsheetNs, "sheets")) {
    for (const auto& s : sheets->children) {
      if (!s->Is(kSpreadsheetNs, "sheet")) continue;
      const std::string* name = s->Attr("", "name");
      const std::string* rid = s->Attr(kRelationshipsNs, "id");
      if (name == nullptr || rid == nullptr) return Malformed("sheet without name or id");
      auto rel = rels->find(*rid);
      if (rel == rels->end()) return failure_code::MissingPart("sheet relationship absent");
      auto part = ResolveTarget(*wb_name, rel->second);
      if (!part) return std::unexpected(part.error());
      wb->names_.push_back(*name);
      wb->parts_.push_back(std::move(*part));
    }
  }
  // Only the first shared-strings relationship the loop meets is loaded; the loop breaks after it.
  for (const auto& [id, rel] : *rels) {
    if (rel.type != kSharedStringsType) continue;
    auto part = ResolveTarget(*wb_name, rel);
    if (!part) return std::unexpected(part.error());
    auto sst = ReadPartTree(za, *part);
    if (!sst) return std::unexpected(sst.error());
    for (const auto& si : (*sst)->children) {
      // Each "si" becomes one entry, so an "s" cell's index counts "si" elements in order.
      if (si->Is(kSpreadsheetNs, "si")) wb->sst_.push_back(StringItemText(*si));
    }
    break;
  }
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace navoq::spreadsheet
