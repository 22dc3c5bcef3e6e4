// Excel XML workbooks (xlsx, xlsm): each worksheet as a level-two heading and a table of its
// stored cell values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include "converter/src/docengine/readers.h"

#include "internal/core/error.h"
#include "internal/core/text.h"

namespace navoq::converter::docengine {
namespace {

// "BC12" -> column 54 (0-based 54) and row 11 (0-based); false when it is no cell reference.
bool ParseRef(std::string_view ref, long& col, long& row) {
  size_t i = 0;
  col = 0;
  // Letters form a base-26 number with no zero digit: "BC" gives 2 * 26 + 3 = 55, which becomes 54
  // after the decrement below.
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])) != 0) {
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // Checked on every letter so that a long run of letters is rejected before col can overflow.
    if (col > 16384) return false;
    ++i;
  }
  // Fails when there are no letters ("12") or no digits after them ("AB").
  if (i == 0 || i == ref.size()) return false;
  row = 0;
  for (; i < ref.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(ref[i])) == 0) return false;
    row = row * 10 + (ref[i] - '0');
    // Checked on every digit so that a long digit run stops before row can overflow.
    if (row > 1048576) return false;
  }
  // "A0" is refused because rows count from 1.
  if (row == 0) return false;
  --col;
  --row;
  return true;
}

// Built-in format ids in the two listed ranges count as dates whatever their code; any other id
// counts only if its custom code has a date or time letter.
bool IsDateFormat(int id, const std::string& code) {
  if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47)) return true;
  if (code.empty()) return false;
  // Ignore quoted text and bracketed parts ([Red], [$-409]) before looking for date letters.
  bool quoted = false, bracket = false;
  // Quote state is toggled before anything else, so a bracket inside quoted text does not start a
  // bracketed part.
  for (char c : code) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '[') bracket = true;
    if (c == ']') bracket = false;
    if (bracket) continue;
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "m" covers both months and minutes; "yyyy-mm-dd" and "h:mm" are dates, while "0.00" and
    // "#,##0" have no such letter and stay numbers.
    if (l == 'y' || l == 'd' || l == 'h' || l == 's' || l == 'm') return true;
  }
  return false;
}

// An Excel serial date (1900 system) as "YYYY-MM-DD", with " HH:MM:SS" when it has a time.
std::string SerialDate(double serial, bool date1904) {
  // An empty result tells CellText to fall back to the plain number text.
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466) return {};
  long days = static_cast<long>(std::floor(serial));
  double frac = serial - static_cast<double>(days);
  // The fraction is rounded to whole seconds; a fraction of 0.999999 rounds to 86400, which the
  // carry below turns into midnight of the next day.
  long secs = std::lround(frac * 86400.0);
  if (secs >= 86400) {
    secs -= 86400;
    ++days;
  }
  // Day 60 is the 1900-02-29 that never was; serials after it are one day ahead.
  long unix_days = date1904 ? days - 24107 : (days >= 60 ? days - 25569 : days - 25568);
  // From here the day count is turned into a civil date using years that begin in March and eras
  // of 146097 days, which is 400 Gregorian years, so the leap day falls at the end of each counted
  // year.
  long z = unix_days + 719468;
  // Shifts negative values so the integer division rounds down rather than toward zero.
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1;
  long m = mp < 10 ? mp + 3 : mp - 9;
  // January and February are the last months of a March-based year, so they belong to the
  // following calendar year.
  if (m <= 2) ++y;
  // A whole-number serial prints only the date; a fraction of 0.5 gives secs 43200 and the suffix
  // " 12:00:00".
  if (secs == 0) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60,
                     secs % 60);
}

// A stored number as Excel shows it in the general format: at most 15 significant digits.
std::string NumberText(std::string_view v) {
  std::string s(v);
  char* end = nullptr;
  double x = std::strtod(s.c_str(), &end);
  // Text that is not wholly one number, or that parses to infinity or NaN, is returned as stored.
  if (end == s.c_str() || *end != '\0' || !std::isfinite(x)) return s;
  char buf[64];
  // "%.15g" rounds to 15 significant digits, so a stored "0.30000000000000004" prints as "0.3".
  std::snprintf(buf, sizeof buf, "%.15g", x);
  return buf;
}

// Reads the workbook part, then every relationship (loading shared strings and styles), and only
// then the sheets, because CellText depends on strings_, date_styles_ and date1904_ being filled.
// Each sheet adds a heading and then a table to out_, in the order the workbook lists them.
class XlsxReader {
 public:
  explicit XlsxReader(const Package& pkg) : pkg_(pkg) {}

  Result<Document> Read() {
    auto main_part = TRY(pkg_.MainPart("xl/workbook.xml"));
    const std::string& main = main_part;
    auto wb = pkg_.ReadXml(main);
    if (!wb) return std::unexpected(wb.error());
    if (!wb->Is(wb->Root(), Ns::kS, "workbook")) return Error(FailureKind::kMalformed, "workbook");
    NodeId pr = wb->Child(wb->Root(), Ns::kS, "workbookPr");
    // A workbook without the attribute is read as "0", so serials use the 1900 system.
    date1904_ = OnOff(wb->AttrOr(pr, Ns::kNone, "date1904", "0"));
    auto rels = pkg_.Relationships(main);
    if (!rels) return std::unexpected(rels.error());
    std::unordered_map<std::string, std::string> targets;
    for (const Relationship& r : *rels) {
      // External targets are not recorded, so a sheet that points at one fails below as a missing
      // relationship.
      if (r.external) continue;
      targets[r.id] = r.target;
      if (r.type == "sharedStrings") {
        TRY(ReadSharedStrings(r.target));
      }
      if (r.type == "styles") {
        TRY(ReadStyles(r.target));
      }
    }
    NodeId sheets = wb->Child(wb->Root(), Ns::kS, "sheets");
    for (NodeId s : wb->Children(sheets)) {
      if (!wb->Is(s, Ns::kS, "sheet")) continue;
      // One sheet without a known relationship fails the whole workbook, not just that sheet.
      auto it = targets.find(std::string(wb->AttrOr(s, Ns::kR, "id")));
      if (it == targets.end()) return Error(FailureKind::kMissingPart, "sheet relationship");
      // The heading is added before ReadSheet runs, so a sheet with no non-blank cells still
      // leaves its heading with no table after it.
      Block heading;
      heading.kind = BlockKind::kHeading;
      heading.level = 2;
      InlineBuilder(heading.inlines).Text(wb->AttrOr(s, Ns::kNone, "name"), Style{});
      out_.blocks.push_back(std::move(heading));
      TRY(ReadSheet(it->second));
    }
    // out_ is moved out, so a reader is meant for a single Read.
    return std::move(out_);
  }

 private:
  Result<bool> ReadSharedStrings(const std::string& part) {
    // A missing part is not an error; strings_ stays empty and every shared-string cell then reads
    // as empty text.
    if (!pkg_.Has(part)) return true;
    auto d = pkg_.ReadXml(part);
    if (!d) return std::unexpected(d.error());
    for (NodeId si : d->Children(d->Root())) {
      // Every si element is added, even an empty one, so an element's position matches the index
      // that cells use.
      if (!d->Is(si, Ns::kS, "si")) continue;
      std::string text;
      for (NodeId c : d->Children(si)) {
        if (d->Is(c, Ns::kS, "t")) text += d->InnerText(c);
        // Rich text runs are joined in order; children other than t and r add nothing.
        if (d->Is(c, Ns::kS, "r")) text += d->InnerText(d->Child(c, Ns::kS, "t"));
      }
      strings_.push_back(std::move(text));
    }
    return true;
  }

  // Custom format codes are gathered by id first; then each xf in cellXfs adds one flag, so the
  // flag for a cell's style index is at that same position.
  Result<bool> ReadStyles(const std::string& part) {
    if (!pkg_.Has(part)) return true;
    auto d = pkg_.ReadXml(part);
    if (!d) return std::unexpected(d.error());
    std::unordered_map<int, std::string> formats;
    for (NodeId f : d->Children(d->Child(d->Root(), Ns::kS, "numFmts"))) {
      if (!d->Is(f, Ns::kS, "numFmt")) continue;
      // A numFmtId that is not a number reads as 0.
      formats[std::atoi(std::string(d->AttrOr(f, Ns::kNone, "numFmtId")).c_str())] =
          d->AttrOr(f, Ns::kNone, "formatCode");
    }
    for (NodeId xf : d->Children(d->Child(d->Root(), Ns::kS, "cellXfs"))) {
      if (!d->Is(xf, Ns::kS, "xf")) continue;
      // An xf without numFmtId uses 0, which is neither a built-in date id nor given a custom
      // code.
      int id = std::atoi(std::string(d->AttrOr(xf, Ns::kNone, "numFmtId", "0")).c_str());
      auto it = formats.find(id);
      date_styles_.push_back(IsDateFormat(id, it == formats.end() ? std::string() : it->second));
    }
    return true;
  }

  std::string CellText(const XmlDoc& d, NodeId c) {
    std::string_view type = d.AttrOr(c, Ns::kNone, "t", "n");
    NodeId v = d.Child(c, Ns::kS, "v");
    // Inline strings are handled before the v check because their text is in an is element, not in
    // v.
    if (type == "inlineStr") {
      NodeId is = d.Child(c, Ns::kS, "is");
      std::string text;
      for (NodeId x : d.Children(is)) {
        if (d.Is(x, Ns::kS, "t")) text += d.InnerText(x);
        if (d.Is(x, Ns::kS, "r")) text += d.InnerText(d.Child(x, Ns::kS, "t"));
      }
      return text;
    }
    // A cell with no value gives empty text, which ReadSheet then skips.
    if (v == kNoNode) return {};
    std::string raw = d.InnerText(v);
    if (type == "s") {
      long idx = std::strtol(raw.c_str(), nullptr, 10);
      // A negative index or one past the table gives empty text instead of failing the sheet.
      if (idx < 0 || static_cast<size_t>(idx) >= strings_.size()) return {};
      return strings_[static_cast<size_t>(idx)];
    }
    if (type == "b") return raw == "1" ? "TRUE" : "FALSE";
    // Formula strings, error values and stored date text are passed on exactly as written.
    if (type == "str" || type == "e" || type == "d") return raw;
    // A missing s attribute means style 0; a negative value becomes a huge size_t and simply fails
    // the bounds check below.
    size_t style =
        static_cast<size_t>(std::atoi(std::string(d.AttrOr(c, Ns::kNone, "s", "0")).c_str()));
    if (style < date_styles_.size() && date_styles_[style]) {
      // A serial outside SerialDate's range comes back empty and falls through to the plain
      // number.
      std::string date = SerialDate(std::strtod(raw.c_str(), nullptr), date1904_);
      if (!date.empty()) return date;
    }
    return NumberText(raw);
  }

  // Gathers every non-blank cell into ordered maps while tracking the column range, then fills one
  // table covering only the rows and columns between the first and last non-blank cell.
  Result<bool> ReadSheet(const std::string& part) {
    auto d = pkg_.ReadXml(part);
    if (!d) return std::unexpected(d.error());
    NodeId data = d->Child(d->Root(), Ns::kS, "sheetData");
    std::map<long, std::map<long, std::string>> cells;
    long min_col = 16384, max_col = -1;
    long next_row = 0;
    for (NodeId r : d->Children(data)) {
      if (!d->Is(r, Ns::kS, "row")) continue;
      // A row with no r attribute follows the previous row; the first one is row 0.
      long row = next_row;
      // An r of "0" or text that is not a number both give -1 and fail the bounds check.
      if (auto rr = d->Attr(r, Ns::kNone, "r")) row = std::atol(std::string(*rr).c_str()) - 1;
      if (row < 0 || row >= 1048576) return Error(FailureKind::kMalformed, "row index");
      next_row = row + 1;
      long next_col = 0;
      for (NodeId c : d->Children(r)) {
        if (!d->Is(c, Ns::kS, "c")) continue;
        // A cell with no reference takes the next column of its row; one with a reference goes
        // where that reference says, even into another row.
        long col = next_col, crow = row;
        if (auto ref = d->Attr(c, Ns::kNone, "r")) {
          if (!ParseRef(*ref, col, crow)) return Error(FailureKind::kMalformed, "cell reference");
        }
        next_col = col + 1;
        std::string text = CellText(*d, c);
        // Whitespace-only cells are dropped, so they do not widen the table.
        if (core::TrimSpace(text).empty()) continue;
        // A second cell at the same position replaces the first.
        cells[crow][col] = std::move(text);
        min_col = std::min(min_col, col);
        max_col = std::max(max_col, col);
      }
    }
    if (cells.empty()) return true;
    // The outer map is ordered, so begin and rbegin give the first and last rows; cells at B3 and
    // D5 give rows 2 to 4 and columns 1 to 3, a 3 by 3 table.
    long first_row = cells.begin()->first, last_row = cells.rbegin()->first;
    size_t width = static_cast<size_t>(max_col - min_col + 1);
    size_t height = static_cast<size_t>(last_row - first_row + 1);
    if (width * height > kMaxTableCells)
      return Error(FailureKind::kResourceLimit, "sheet too large");
    Block t;
    t.kind = BlockKind::kTable;
    // Positions with no stored cell stay as empty inline lists.
    t.rows.resize(height, std::vector<Inlines>(width));
    for (auto& [row, cols] : cells) {
      for (auto& [col, text] : cols) {
        InlineBuilder(
            t.rows[static_cast<size_t>(row - first_row)][static_cast<size_t>(col - min_col)])
            .Text(text, Style{});
      }
    }
    out_.blocks.push_back(std::move(t));
    return true;
  }

  // Only a reference is held, so the package must outlive the reader.
  const Package& pkg_;
  Document out_;
  std::vector<std::string> strings_;
  std::vector<bool> date_styles_;
  bool date1904_ = false;
};

}  // namespace

// Each call uses a new reader, so shared strings and styles never leak from one workbook into
// another.
Result<Document> ReadXlsx(const Package& pkg) { return XlsxReader(pkg).Read(); }

}  // namespace navoq::converter::docengine
