// Test support: small XLSX, ODS and XLS workbooks built from XML strings and BIFF records.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "converter/src/container/compound_file_builder.h"
#include "converter/src/xlsb_compat/package_builder.h"

namespace navoq::spreadsheet::testing {

using xlsb_compat::testing::MakeZip;
using xlsb_compat::testing::Part;

// OOXML namespaces for the transitional and the strict variant; XlsxParts and WorksheetXml pick
// one pair by `strict`.
inline const std::string kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline const std::string kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline const std::string kPkgRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
inline const std::string kStrictMainNs = "http://purl.oclc.org/ooxml/spreadsheetml/main";
inline const std::string kStrictRelNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";

// One worksheet for XlsxParts. `name` and `attrs` are inserted into the workbook XML as they are,
// so they must already be valid XML.
struct XlsxSheet {
  XlsxSheet(std::string n, std::string d, std::string a = {})
      : name(std::move(n)), sheet_data(std::move(d)), attrs(std::move(a)) {}
  std::string name;
  std::string
      sheet_data;     // the inside of <sheetData>, or a whole worksheet when it starts with "<?"
  std::string attrs;  // extra attributes of the <sheet> element, e.g. state="hidden"
};

// A worksheet part around `inner` (placed inside <worksheet>).
inline std::string WorksheetXml(const std::string& inner, bool strict = false) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
         (strict ? kStrictMainNs : kMainNs) + "\" xmlns:r=\"" + (strict ? kStrictRelNs : kRelNs) +
         "\">" + inner + "</worksheet>";
}

// Builds a minimal XLSX package. The content types part comes first, then the package rels, the
// workbook and its rels, one part per sheet, and the shared strings when `shared` is not empty.
// Sheet i (counting from 0) gets sheetId and rId i+1 and the part xl/worksheets/sheet<i+1>.xml.
inline std::vector<Part> XlsxParts(const std::vector<XlsxSheet>& sheets,
                                   const std::string& shared = {}, bool strict = false) {
  const std::string main = strict ? kStrictMainNs : kMainNs;
  const std::string rel = strict ? kStrictRelNs : kRelNs;
  std::string wb =
      "<?xml version=\"1.0\"?><workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel + "\"><sheets>";
  std::string rels = "<Relationships xmlns=\"" + kPkgRelNs + "\">";
  std::vector<Part> parts;
  parts.push_back(
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"});
  // The package-level relationship points at the workbook part. Its Id "rId1" lives in a different
  // rels part from the sheet ids.
  parts.push_back({"_rels/.rels",
                   "<Relationships xmlns=\"" + kPkgRelNs + "\"><Relationship Id=\"rId1\" Type=\"" +
                       rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\" " +
          sheets[i].attrs + "/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel +
            "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    const std::string& d = sheets[i].sheet_data;
    parts.push_back(
        {"xl/worksheets/sheet" + n + ".xml",
         d.starts_with("<?") ? d : WorksheetXml("<sheetData>" + d + "</sheetData>", strict)});
  }
  // `shared` is the inside of <sst>, so an empty string adds neither the part nor its
  // relationship.
  if (!shared.empty()) {
    rels += "<Relationship Id=\"rIdS\" Type=\"" + rel +
            "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    parts.push_back({"xl/sharedStrings.xml", "<sst xmlns=\"" + main + "\">" + shared + "</sst>"});
  }
  wb += "</sheets></workbook>";
  rels += "</Relationships>";
  // The workbook and its rels are inserted last because their XML is complete only after the loop.
  // They go to positions 2 and 3, behind the content types and package rels.
  parts.insert(parts.begin() + 2, Part{"xl/workbook.xml", wb});
  parts.insert(parts.begin() + 3, Part{"xl/_rels/workbook.xml.rels", rels});
  return parts;
}

inline const std::string kOdsNs =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"";

// An ODS package whose spreadsheet body is `tables` (table:table elements).
inline std::vector<Part> OdsParts(const std::string& tables, const std::string& manifest = {}) {
  // The mimetype part comes first in the package and content.xml wraps `tables` in the spreadsheet
  // body. The manifest is added only when given.
  std::vector<Part> parts = {
      {"mimetype", "application/vnd.oasis.opendocument.spreadsheet", true},
      {"content.xml", "<?xml version=\"1.0\"?><office:document-content " + kOdsNs +
                          "><office:body><office:spreadsheet>" + tables +
                          "</office:spreadsheet></office:body></office:document-content>"},
  };
  if (!manifest.empty()) parts.push_back({"META-INF/manifest.xml", manifest});
  return parts;
}

// --- BIFF8 -------------------------------------------------------------------------------------

using converter::container::testing::BiffRecord;
using converter::container::testing::Le;

// A BOF record with version 0x0600, which OpenXlsWorkbook requires, then `kind` and 12 zero bytes.
// BiffWorkbook uses kind 0x0005 for the globals and 0x0010 for each sheet.
inline std::string BiffBof(std::uint16_t kind) {
  return BiffRecord(0x0809, Le(0x0600, 2) + Le(kind, 2) + std::string(12, '\0'));
}
// An EOF record with an empty body.
inline std::string BiffEof() { return BiffRecord(0x000A); }
// The double's bit pattern as 8 little-endian bytes, which F64 in the reader turns back into the
// same value.
inline std::string BiffF64(double d) {
  std::uint64_t v;
  std::memcpy(&v, &d, sizeof v);
  return Le(v, 8);
}
// The common cell prefix: row, column, then a fixed 15 in the third u16. The reader takes row and
// column from offsets 0 and 2 and each value from offset 6 onward.
inline std::string Cell3(std::uint16_t row, std::uint16_t col) {
  return Le(row, 2) + Le(col, 2) + Le(15, 2);
}
inline std::string BiffNumber(std::uint16_t r, std::uint16_t c, double v) {
  return BiffRecord(0x0203, Cell3(r, c) + BiffF64(v));
}
inline std::string BiffRk(std::uint16_t r, std::uint16_t c, std::uint32_t rk) {
  return BiffRecord(0x027E, Cell3(r, c) + Le(rk, 4));
}
// The value byte, then the flag byte that the reader uses to choose between error and boolean.
inline std::string BiffBoolErr(std::uint16_t r, std::uint16_t c, std::uint8_t v, bool error) {
  return BiffRecord(
      0x0205, Cell3(r, c) + std::string(1, static_cast<char>(v)) + std::string(1, error ? 1 : 0));
}
inline std::string BiffLabelSst(std::uint16_t r, std::uint16_t c, std::uint32_t i) {
  return BiffRecord(0x00FD, Cell3(r, c) + Le(i, 4));
}
inline std::string BiffBlank(std::uint16_t r, std::uint16_t c) {
  return BiffRecord(0x0201, Cell3(r, c));
}
// A formula with a cached number, or (when `special` is set) a string/bool/error result.
// `type` 0x0406 is the BIFF4 record type that some BIFF8 writers still use.
inline std::string BiffFormula(std::uint16_t r, std::uint16_t c, const std::string& result8,
                               std::uint16_t type = 0x0006) {
  // After the 8-byte result come a zero u16, four zero bytes, a u16 expression length of 3 and
  // that 3-byte expression. The body is then 25 bytes, which passes the reader's 20-byte minimum.
  return BiffRecord(type, Cell3(r, c) + result8 + Le(0, 2) + Le(0, 4) + Le(3, 2) +
                              std::string("\x1E\x01\x00", 3));
}
inline std::string SpecialResult(std::uint8_t type, std::uint8_t value) {
  // Byte 0 is the result type and byte 2 the value, and bytes 6 and 7 are 0xFFFF. Placed at body
  // offset 6, these land at offsets 6, 8 and 12, which is where ReadSheet reads them.
  return std::string(1, static_cast<char>(type)) + std::string(1, '\0') +
         std::string(1, static_cast<char>(value)) + std::string(3, '\0') +
         std::string("\xFF\xFF", 2);
}
// XLUnicodeString with compressed (Latin-1) or UTF-16 characters.
inline std::string BiffString16(const std::u16string& s) {
  // cch, then option byte 1 so that every character is two bytes.
  std::string out = Le(s.size(), 2) + std::string(1, '\x01');
  for (char16_t u : s) out += Le(u, 2);
  return out;
}
// Option byte 0, so each byte of `latin1` is one character.
inline std::string BiffString8(const std::string& latin1) {
  return Le(latin1.size(), 2) + std::string(1, '\0') + latin1;
}

// One sheet for BiffWorkbook; `visibility` is written into its BOUNDSHEET record.
struct BiffSheet {
  std::u16string name;
  std::string cells;  // records between the sheet's BOF and EOF
  std::uint8_t visibility = 0;
};

// A BIFF8 workbook stream: globals (with `globals_extra`, e.g. an SST) and the sheets.
inline std::string BiffWorkbook(const std::vector<BiffSheet>& sheets,
                                const std::string& globals_extra = {}) {
  // The BOUNDSHEET body: the absolute offset of the sheet's BOF, the visibility, a zero byte, the
  // name length in one byte, then option 1 and the UTF-16 name. The record's size does not depend
  // on `off`, so it can be measured with 0.
  auto boundsheet = [](std::uint32_t off, const BiffSheet& s) {
    std::string body = Le(off, 4) + std::string(1, static_cast<char>(s.visibility)) +
                       std::string(1, '\0') + std::string(1, static_cast<char>(s.name.size())) +
                       std::string(1, '\x01');
    for (char16_t u : s.name) body += Le(u, 2);
    return BiffRecord(0x0085, body);
  };
  // The globals size is summed first because every sheet offset must point past the whole globals
  // substream. Sheet k's BOF then sits at that size plus the BOF, cells and EOF of each earlier
  // sheet.
  std::size_t globals = BiffBof(0x0005).size() + globals_extra.size() + BiffEof().size();
  for (const auto& s : sheets) globals += boundsheet(0, s).size();
  std::string out = BiffBof(0x0005);
  std::size_t off = globals;
  for (const auto& s : sheets) {
    out += boundsheet(static_cast<std::uint32_t>(off), s);
    off += BiffBof(0x0010).size() + s.cells.size() + BiffEof().size();
  }
  // Sheet order in the stream matches the BOUNDSHEET order, so the offsets written above line up
  // with the substreams appended below.
  out += globals_extra + BiffEof();
  for (const auto& s : sheets) out += BiffBof(0x0010) + s.cells + BiffEof();
  return out;
}

// Wraps the stream in a compound file with a single "Workbook" stream, the form that
// OpenXlsWorkbook reads.
inline std::string XlsFile(const std::string& workbook_stream) {
  return converter::container::testing::BuildCompoundFile({{"Workbook", workbook_stream}}).bytes;
}

}  // namespace navoq::spreadsheet::testing
