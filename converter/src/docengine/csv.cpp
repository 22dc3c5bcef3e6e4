// CSV files: one table, the first record as its header.
#include <string>

#include "converter/src/docengine/encoding.h"
#include "converter/src/docengine/readers.h"
#include "internal/core/text.h"

namespace navoq::converter::docengine {
namespace {

// The field separator: the most frequent of comma, semicolon and tab outside quotes on the first
// line; comma when none appears.
char DetectSeparator(std::string_view s) {
  size_t counts[3] = {0, 0, 0};
  bool quoted = false;
  for (char c : s) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    if (c == ',') ++counts[0];
    if (c == ';') ++counts[1];
    if (c == '\t') ++counts[2];
  }
  if (counts[2] > counts[0] && counts[2] >= counts[1]) return '\t';
  if (counts[1] > counts[0]) return ';';
  return ',';
}

}  // namespace

Result<Document> ReadCsv(std::string_view data) {
  std::string text;
  if (data.starts_with("\xEF\xBB\xBF")) {
    text = data.substr(3);
  } else if (data.starts_with("\xFF\xFE")) {
    text = DecodeToUtf8(data.substr(2), "UTF-16LE");
  } else if (data.starts_with("\xFE\xFF")) {
    text = DecodeToUtf8(data.substr(2), "UTF-16BE");
  } else if (core::ValidUTF8(data)) {
    text = data;
  } else {
    // Spreadsheet programs write CSV in the ANSI code page of their locale.
    text = DecodeToUtf8(data, DetectCharset(data));
  }
  Document doc;
  char sep = DetectSeparator(text);
  Block table;
  table.kind = BlockKind::kTable;
  std::vector<Inlines> row;
  std::string field;
  bool quoted = false, any = false;
  size_t cells = 0;
  auto end_field = [&] {
    Inlines cell;
    InlineBuilder(cell).Text(field, Style{});
    row.push_back(std::move(cell));
    field.clear();
    ++cells;
  };
  auto end_row = [&] {
    end_field();
    bool empty = row.size() == 1 && row[0].empty();
    if (!empty) table.rows.push_back(std::move(row));
    row.clear();
    any = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else if (c == '\r' || c == '\n') {
        // A line break inside a quoted field is a break inside the cell.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        field += '\n';
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"' && field.empty()) {
      quoted = true;
      any = true;
    } else if (c == sep) {
      end_field();
      any = true;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_row();
    } else {
      field += c;
      any = true;
    }
    if (cells > kMaxTableCells) return Error(FailureKind::kResourceLimit, "csv too large");
  }
  if (any || !field.empty()) end_row();
  // Cells with line breaks keep them as breaks inside the cell.
  for (auto& r : table.rows) {
    for (auto& cell : r) {
      if (cell.empty() || cell[0].text.find('\n') == std::string::npos) continue;
      Inlines split;
      InlineBuilder b(split);
      for (const std::string& part : core::Split(cell[0].text, "\n")) {
        if (!split.empty()) b.LineBreak();
        b.Text(part, Style{});
      }
      cell = std::move(split);
    }
  }
  if (!table.rows.empty()) doc.blocks.push_back(std::move(table));
  return doc;
}

}  // namespace navoq::converter::docengine
