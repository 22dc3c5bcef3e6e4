// Test support: ZIP packages written with libzip from named parts, and XLSB records and wide
// strings built byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "converter/src/container/zip_builder.h"
#include "converter/src/xlsb_compat/xlsb_records.h"

namespace navoq::xlsb_compat::testing {

using converter::container::testing::MakeZip;
using converter::container::testing::Part;
using converter::container::testing::UnpackedPart;
using converter::container::testing::Unzip;

// Writes a 32-bit value low byte first: U32(0x01020304) gives the bytes 04 03 02 01.
inline std::string U32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Copies the double's bit pattern through memcpy and writes it low byte first.
inline std::string F64(double d) {
  std::uint64_t v;
  static_assert(sizeof v == sizeof d);
  std::memcpy(&v, &d, sizeof v);
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A record is the header from AppendRecordHeader, built from the type and the payload length,
// followed by the payload.
inline std::string Rec(std::uint32_t type, const std::string& payload = {}) {
  std::string out;
  AppendRecordHeader(out, type, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

// A wide string from UTF-8 text (count of UTF-16 units, then the units).
inline std::string Wide(const std::string& utf8) {
  // The lead byte gives the count of continuation bytes, 0 to 3, and each continuation byte adds 6
  // bits to the code point.
  std::u16string units;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    int n;
    if (c < 0x80) {
      cp = c;
      n = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 2;
    } else {
      cp = c & 0x07;
      n = 3;
    }
    for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n) + 1;
    // Code points above the Basic Multilingual Plane become a surrogate pair: U+1F600 gives D83D
    // and then DE00.
    if (cp >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
  }
  // The count is of UTF-16 units, not bytes: "é" encodes as 01 00 00 00 E9 00.
  std::string out = U32(static_cast<std::uint32_t>(units.size()));
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

inline const std::string kStyle = std::string(4, '\0');  // style index 0, no flags

// Record builders for worksheet parts.
inline std::string RowHdr(std::uint32_t row) {
  // Row, 9 zero bytes, then a span count of 0 at byte 13: the 17-byte payload that
  // RewriteWorksheet requires when no spans follow.
  return Rec(0, U32(row) + std::string(9, '\0') + U32(0));
}
inline std::string CellRk(std::uint32_t col, std::uint32_t rk) {
  // Classic cells carry column, style and value, so a CellRk payload is 12 bytes.
  return Rec(2, U32(col) + kStyle + U32(rk));
}
inline std::string CellReal(std::uint32_t col, double v) {
  return Rec(5, U32(col) + kStyle + F64(v));
}
inline std::string CellBool(std::uint32_t col, bool v) {
  return Rec(4, U32(col) + kStyle + std::string(1, v ? 1 : 0));
}
inline std::string CellError(std::uint32_t col, unsigned char e) {
  return Rec(3, U32(col) + kStyle + std::string(1, static_cast<char>(e)));
}
inline std::string CellSt(std::uint32_t col, const std::string& s) {
  return Rec(6, U32(col) + kStyle + Wide(s));
}
inline std::string CellIsst(std::uint32_t col, std::uint32_t i) {
  return Rec(7, U32(col) + kStyle + U32(i));
}
inline std::string CellBlank(std::uint32_t col) { return Rec(1, U32(col) + kStyle); }
// Two flag bytes and two zero lengths make the 10-byte tail that CheckFormulaTail accepts with
// nothing after it.
inline std::string FormulaTail() { return std::string(2, '\0') + U32(0) + U32(0); }
inline std::string FmlaNum(std::uint32_t col, double v) {
  // A numeric formula payload is 26 bytes: 16 for column, style and value, plus the tail.
  return Rec(9, U32(col) + kStyle + F64(v) + FormulaTail());
}
inline std::string FmlaString(std::uint32_t col, const std::string& s) {
  return Rec(8, U32(col) + kStyle + Wide(s) + FormulaTail());
}
inline std::string FmlaBool(std::uint32_t col, bool v) {
  return Rec(10, U32(col) + kStyle + std::string(1, v ? 1 : 0) + FormulaTail());
}
inline std::string FmlaError(std::uint32_t col, unsigned char e) {
  return Rec(11, U32(col) + kStyle + std::string(1, static_cast<char>(e)) + FormulaTail());
}
// Short forms omit the column; RewriteWorksheet gives each one the column after the previous cell
// in its row.
inline std::string ShortRk(std::uint32_t rk) { return Rec(13, kStyle + U32(rk)); }
inline std::string ShortBlank() { return Rec(12, kStyle); }
inline std::string ShortSt(const std::string& s) { return Rec(17, kStyle + Wide(s)); }

// RK of a small integer.
inline std::uint32_t RkInt(std::int32_t v) { return (static_cast<std::uint32_t>(v) << 2) | 2; }

// A whole worksheet part around `rows` (already encoded rows and cells).
inline std::string Sheet(const std::string& rows, std::uint32_t last_row = 0,
                         std::uint32_t last_col = 0) {
  // Emits records in the order RewriteWorksheet requires: begin sheet, a 16-byte dimension from
  // row 0 and column 0 to last_row and last_col, begin sheet data, the rows, end sheet data and
  // end sheet.
  return Rec(129) + Rec(148, U32(0) + U32(last_row) + U32(0) + U32(last_col)) + Rec(145) + rows +
         Rec(146) + Rec(130);
}

inline std::string BundleSh(const std::string& rid, const std::string& name,
                            std::uint32_t visibility = 0, std::uint32_t tab = 0) {
  // Writes visibility and tab index, then the relationship Id and the sheet name as wide strings,
  // the layout CollectWorksheetParts reads.
  return Rec(156, U32(visibility) + U32(tab) + Wide(rid) + Wide(name));
}

inline std::string Workbook(const std::string& sheets) {
  // Emits begin book, begin sheet list, the sheet entries, end sheet list and end book.
  return Rec(131) + Rec(143) + sheets + Rec(144) + Rec(132);
}

inline std::string SharedStrings(const std::vector<std::string>& items) {
  // The begin record carries the item count twice, and CountSharedStrings compares the second copy
  // with the number of items; each item is a zero flag byte and a wide string.
  std::string out = Rec(159, U32(static_cast<std::uint32_t>(items.size())) +
                                 U32(static_cast<std::uint32_t>(items.size())));
  for (const auto& s : items) out += Rec(19, std::string(1, '\0') + Wide(s));
  return out + Rec(160);
}

inline const std::string kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";

// Writes one Relationship per pair, all of the same type; extra is raw XML inserted just before
// the closing tag.
inline std::string Rels(const std::vector<std::pair<std::string, std::string>>& id_target,
                        const std::string& type = kWorksheetType, const std::string& extra = {}) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& [id, target] : id_target) {
    out += "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
  }
  return out + extra + "</Relationships>";
}

// A small complete XLSB package: sheets named in order, each given its worksheet part bytes.
inline std::vector<Part> XlsbParts(const std::vector<std::pair<std::string, std::string>>& sheets,
                                   const std::vector<std::string>& shared = {}) {
  // Sheet i gets Id rId(i+1), target worksheets/sheet(i+1).bin relative to xl/, and tab index i+1.
  std::vector<std::pair<std::string, std::string>> rels;
  std::string bundle;
  std::vector<Part> sheet_parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    const std::string target = "worksheets/sheet" + std::to_string(i + 1) + ".bin";
    rels.push_back({id, target});
    bundle += BundleSh(id, sheets[i].first, 0, static_cast<std::uint32_t>(i + 1));
    sheet_parts.push_back({"xl/" + target, sheets[i].second});
  }
  // The content-types part, the workbook and its relationships come first, then the sheets in
  // order, then shared strings only when items are given.
  std::vector<Part> parts = {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {"xl/workbook.bin", Workbook(bundle)},
      {"xl/_rels/workbook.bin.rels", Rels(rels)},
  };
  for (auto& p : sheet_parts) parts.push_back(std::move(p));
  if (!shared.empty()) parts.push_back({"xl/sharedStrings.bin", SharedStrings(shared)});
  return parts;
}

}  // namespace navoq::xlsb_compat::testing
