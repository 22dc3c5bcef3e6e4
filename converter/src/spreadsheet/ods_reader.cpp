// OpenDocument spreadsheet reader: the tables of "content.xml", with repeated rows and cells
// expanded only where they hold a value, so formatted blank rows far down a sheet cost nothing.
#include <locale.h>
#include <charconv>
#include <cstdlib>

#include <algorithm>
#include <optional>

#include "converter/src/spreadsheet/preflight.h"
#include "converter/src/spreadsheet/workbook.h"
#include "converter/src/spreadsheet/zip_archive.h"

namespace navoq::spreadsheet {
namespace {

using failure_code::Malformed;

// The repeat count of a row or cell; at least 1.
Result<std::uint64_t> Repeat(const Node& n, std::string_view attr) {
  // With no attribute there is one instance. The value must be an unsigned decimal filling the
  // whole attribute and above zero: "4" gives 4, while "0", "-1" or "4x" are malformed.
  const std::string* v = n.Attr(kTableNs, attr);
  if (v == nullptr) return 1;
  std::uint64_t r = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), r);
  if (ec != std::errc() || p != v->data() + v->size() || r == 0)
    return Malformed("bad repeat count");
  return r;
}

// Text of a paragraph in document order: spans and links are entered, text:s is blanks,
// text:tab a tab, text:line-break a line feed; annotations are left out.
void ParagraphText(const Node& n, std::string* out) {
  // text_at[i] is the offset in n.text where child i sits, so text and children interleave: text
  // "ab" with a child at offset 1 emits "a", the child, then "b" at the end.
  std::size_t done = 0;
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    out->append(n.text, done, n.text_at[i] - done);
    done = n.text_at[i];
    const Node& c = *n.children[i];
    if (c.ns == kTextNs && c.local == "s") {
      // text:c is read leniently: an unparsable or zero count falls back to one blank, and
      // from_chars takes a leading number, so "3x" gives three; the run is capped at 131'073.
      std::uint64_t count = 1;
      if (const std::string* v = c.Attr(kTextNs, "c")) {
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), count);
        if (ec != std::errc() || count == 0) count = 1;
      }
      out->append(static_cast<std::size_t>(std::min<std::uint64_t>(count, 131'073)), ' ');
    } else if (c.ns == kTextNs && c.local == "tab") {
      *out += '\t';
    } else if (c.ns == kTextNs && c.local == "line-break") {
      *out += '\n';
    } else if (c.ns == kOfficeNs && c.local == "annotation") {
      // The annotation's own text is dropped with it.
      continue;
    } else {
      // Any other element, spans and links included, is entered so its text stays in place.
      ParagraphText(c, out);
    }
  }
  out->append(n.text, done, std::string::npos);
}

// Joins every text:p and text:h child with line feeds: paragraphs "a" and "b" give "a\nb". With no
// paragraph it gives nullopt, which callers turn into a blank CellValue. An empty paragraph gives
// empty text instead.
std::optional<std::string> CellText(const Node& cell) {
  std::optional<std::string> out;
  for (const auto& c : cell.children) {
    if (!c->Is(kTextNs, "p") && !c->Is(kTextNs, "h")) continue;
    if (out) {
      *out += '\n';
    } else {
      out.emplace();
    }
    ParagraphText(*c, &*out);
  }
  return out;
}

Result<CellValue> OdsCellValue(const Node& cell) {
  // Built once; strtod_l in the C locale reads '.' as the decimal point whatever the process
  // locale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string* vt = cell.Attr(kOfficeNs, "value-type");
  // Without value-type the cell is its paragraph text, or blank if it has none.
  if (vt == nullptr) {
    auto text = CellText(cell);
    return text ? CellValue::Text(std::move(*text)) : CellValue{};
  }
  if (*vt == "float" || *vt == "percentage" || *vt == "currency") {
    const std::string* v = cell.Attr(kOfficeNs, "value");
    if (v == nullptr) {
      auto text = CellText(cell);
      return text ? CellValue::Text(std::move(*text)) : CellValue{};
    }
    // Unicode blanks are trimmed, then the rest must be consumed whole: " 2.5 " gives 2.5, while
    // "2,5" and "" are malformed.
    const std::string t(TrimUnicodeSpace(*v));
    char* end = nullptr;
    const double d = strtod_l(t.c_str(), &end, c_locale);
    if (t.empty() || end != t.c_str() + t.size()) return Malformed("bad office:value");
    return CellValue::Float(d);
  }
  // Date, time, boolean and string cells take their typed attribute. When it is missing, or the
  // type is unknown, control falls through to the paragraph text below.
  if (*vt == "date") {
    if (const std::string* v = cell.Attr(kOfficeNs, "date-value"))
      return CellValue::DateTimeIso(*v);
  } else if (*vt == "time") {
    if (const std::string* v = cell.Attr(kOfficeNs, "time-value"))
      return CellValue::DurationIso(*v);
  } else if (*vt == "boolean") {
    if (const std::string* v = cell.Attr(kOfficeNs, "boolean-value")) {
      // Only "true" and "1" are true; any other text is false.
      return CellValue::Boolean(*v == "true" || *v == "1");
    }
  } else if (*vt == "string") {
    if (const std::string* v = cell.Attr(kOfficeNs, "string-value")) return CellValue::Text(*v);
  }
  auto text = CellText(cell);
  return text ? CellValue::Text(std::move(*text)) : CellValue{};
}

// State kept across nested row containers: row is the sheet row of the next table:row, counting
// every repeat.
struct TableWalk {
  SheetCells cells;
  std::uint64_t row = 0;
};

Status WalkRows(const Node& container, TableWalk* w) {
  for (const auto& child : container.children) {
    const Node& n = *child;
    if (n.ns != kTableNs) continue;
    // Header rows and row groups are walked with the same counter, so their rows keep their true
    // position.
    if (n.local == "table-header-rows" || n.local == "table-row-group" || n.local == "table-rows") {
      if (auto st = WalkRows(n, w); !st) return st;
      continue;
    }
    if (n.local != "table-row") continue;
    auto rows = Repeat(n, "number-rows-repeated");
    if (!rows) return std::unexpected(rows.error());
    // The cells of one instance of the row.
    std::vector<std::pair<std::uint64_t, CellValue>> row_cells;
    // A run of cells reaching past kKeepCols keeps only (first column, count) for the part beyond;
    // only its last column is touched, giving the extent without storing cells.
    std::vector<std::pair<std::uint64_t, std::uint64_t>>
        far;  // (first col, count) beyond the window
    std::uint64_t col = 0;
    for (const auto& c : n.children) {
      if (!c->Is(kTableNs, "table-cell") && !c->Is(kTableNs, "covered-table-cell")) continue;
      auto cols = Repeat(*c, "number-columns-repeated");
      if (!cols) return std::unexpected(cols.error());
      auto value = OdsCellValue(*c);
      if (!value) return std::unexpected(value.error());
      // Blank cells only advance the column. A value repeated 3 times at column 0 adds columns 0,
      // 1 and 2 while they stay below kKeepCols.
      if (!value->IsBlank()) {
        std::uint64_t k = 0;
        for (; k < *cols && col + k < SheetCells::kKeepCols; ++k)
          row_cells.push_back({col + k, *value});
        if (k < *cols) far.push_back({col + k, *cols - k});
      }
      col += *cols;
    }
    // A row with nothing to keep costs one addition however often it repeats.
    if (!row_cells.empty() || !far.empty()) {
      for (std::uint64_t r = 0; r < *rows; ++r) {
        const std::uint64_t at = w->row + r;
        // Past kKeepRows the remaining repeats add only extent, so the last repeated row is
        // touched once and the loop stops.
        if (at >= SheetCells::kKeepRows) {
          // Only the extent matters from here on.
          for (const auto& [c, v] : row_cells) w->cells.Touch(w->row + *rows - 1, c);
          for (const auto& [c, count] : far) w->cells.Touch(w->row + *rows - 1, c + count - 1);
          break;
        }
        for (const auto& [c, v] : row_cells) w->cells.Add(at, c, v);
        for (const auto& [c, count] : far) w->cells.Touch(at, c + count - 1);
      }
    }
    // Empty rows still advance the counter, keeping later rows at their true index.
    w->row += *rows;
  }
  return {};
}

// content_ owns the parsed tree and tables_ points into it, so both must live together; names_ and
// tables_ share indices. ReadSheet walks the table anew on each call and needs an index below
// SheetNames().size().
class OdsWorkbook : public Workbook {
 public:
  const std::vector<std::string>& SheetNames() const override { return names_; }
  Result<SheetCells> ReadSheet(std::size_t index) const override {
    TableWalk w;
    if (auto st = WalkRows(*tables_[index], &w); !st) return std::unexpected(st.error());
    return std::move(w.cells);
  }

  std::unique_ptr<Node> content_;
  std::vector<const Node*> tables_;
  std::vector<std::string> names_;
};

}  // namespace

// Opens the archive, parses content.xml and takes, in order, each table:table directly under
// office:body/office:spreadsheet as a sheet. A missing body or spreadsheet is missingPart; archive
// and parse failures pass through.
Result<std::unique_ptr<Workbook>> OpenOdsWorkbook(std::string_view data) {
  auto archive = ZipArchive::Open(data);
  if (!archive) return std::unexpected(archive.error());
  auto content = ReadPartTree(*archive, "content.xml");
  if (!content) return std::unexpected(content.error());
  auto wb = std::make_unique<OdsWorkbook>();
  wb->content_ = std::move(*content);
  const Node* body = wb->content_->Child(kOfficeNs, "body");
  const Node* sheet = body ? body->Child(kOfficeNs, "spreadsheet") : nullptr;
  if (sheet == nullptr) return failure_code::MissingPart("no spreadsheet body");
  for (const auto& t : sheet->children) {
    if (!t->Is(kTableNs, "table")) continue;
    const std::string* name = t->Attr(kTableNs, "name");
    // An unnamed table is named by its position: a third table without a name becomes "Sheet3".
    wb->names_.push_back(name ? *name : "Sheet" + std::to_string(wb->names_.size() + 1));
    wb->tables_.push_back(t.get());
  }
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace navoq::spreadsheet
