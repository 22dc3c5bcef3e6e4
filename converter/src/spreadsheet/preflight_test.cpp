/*
 * Tests PreflightSpreadsheet end to end on packages built in memory with the helpers from
 * test_packages.h, and tests ResolveTarget and RelationshipsPartOf directly. Each table starts
 * from one valid package and changes or drops a single part with Replace or Without, so each row
 * isolates one rule. RunCases runs every row under one format string and compares the failure kind
 * with the row's expectation. An empty expectation means the package must pass.
 */
#include "converter/src/spreadsheet/preflight.h"

#include <gtest/gtest.h>

#include <optional>

#include "converter/src/spreadsheet/test_packages.h"

namespace navoq::spreadsheet {
namespace {

using converter::FailureKind;
using namespace testing;  // NOLINT
namespace xb = xlsb_compat::testing;

using converter::container::KindOf;

// Overwrites the bytes of every part with this name, or appends a new part when none matched, so
// one helper can both swap and add a part. Because `parts` is taken by value, a shared base such
// as `base` below stays unchanged across the rows that derive from it.
std::vector<Part> Replace(std::vector<Part> parts, const std::string& name,
                          const std::string& bytes) {
  bool found = false;
  for (auto& p : parts) {
    if (p.name == name) {
      p.bytes = bytes;
      found = true;
    }
  }
  if (!found) parts.push_back({name, bytes});
  return parts;
}
// Drops every part with this name from a copy, which is how the missingPart rows are built.
std::vector<Part> Without(std::vector<Part> parts, const std::string& name) {
  std::erase_if(parts, [&](const Part& p) { return p.name == name; });
  return parts;
}

// One table row: `want` empty means the package must pass, otherwise it is the failure kind the
// preflight must report.
struct Case {
  const char* name;
  std::string data;
  std::optional<FailureKind> want;
};

// The format and case name are streamed into the failure message so that a failing row can be
// identified inside a large table.
void RunCases(const std::string& format, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(PreflightSpreadsheet(c.data, format)), c.want) << format << ": " << c.name;
  }
}

// Builds a one-sheet workbook named Sheet1; `attrs` goes with the sheet entry, which the state=
// rows below use to mark a sheet visible or hidden.
std::string Xlsx(const std::string& sheet_data, const std::string& attrs = {}) {
  return MakeZip(XlsxParts({{"Sheet1", sheet_data, attrs}}));
}

// Checks the early exits of the preflight before any package parsing happens.
TEST(PreflightTest, Gate) {
  const std::string cfb =
      converter::container::testing::BuildCompoundFile({{"EncryptionInfo", "x"}}).bytes;
  // A compound file does not begin with "PK", so it passes even under xlsx and even though it
  // holds an EncryptionInfo stream.
  EXPECT_TRUE(PreflightSpreadsheet(cfb, "xlsx"));
  EXPECT_TRUE(PreflightSpreadsheet("PK", "docx"));  // not a spreadsheet format
  // A single "P" is shorter than the two-byte "PK" prefix, so it counts as non-zip data and
  // passes.
  EXPECT_TRUE(PreflightSpreadsheet("P", "xlsx"));
  // A zip signature followed by bytes that are not a valid archive is malformed rather than
  // passed.
  EXPECT_EQ(KindOf(PreflightSpreadsheet("PK\x03\x04garbage", "xlsx")), FailureKind::kMalformed);
}

// Covers the path from the package relationships to the workbook, then through its relationships
// to each sheet part.
TEST(PreflightTest, XlsxWorkbookAndSheets) {
  const std::string ok_row = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>";
  // Builds a workbook of two sheets with the given names, each holding one valid row, for the
  // duplicate-name rows.
  auto two = [&](const std::string& n1, const std::string& n2) {
    return MakeZip(XlsxParts({{n1, ok_row}, {n2, ok_row}}));
  };
  auto base = XlsxParts({{"Sheet1", ok_row}});
  // The workbook start tag with both the main and relationship namespaces, so replacements only
  // vary what follows it.
  const std::string wb_head = "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs + "\">";
  // A single relationship of chartsheet type in place of a worksheet; the table expects it to be
  // refused as unsupported.
  const std::string chart_rels =
      "<Relationships xmlns=\"" + kPkgRelNs + "\"><Relationship Id=\"rId1\" Type=\"" + kRelNs +
      "/chartsheet\" Target=\"chartsheets/sheet1.xml\"/></Relationships>";
  // A single worksheet relationship with a chosen target and optional extra attribute such as
  // TargetMode, used to probe ResolveTarget through the full package.
  auto rels_with_target = [&](const std::string& target, const std::string& mode = {}) {
    return "<Relationships xmlns=\"" + kPkgRelNs + "\"><Relationship Id=\"rId1\" Type=\"" + kRelNs +
           "/worksheet\" Target=\"" + target + "\" " + mode + "/></Relationships>";
  };
  // Two sheets point to one part, once relatively and once absolutely; both resolve to
  // xl/worksheets/sheet1.xml, so the table expects malformed.
  auto shared_part = XlsxParts({{"A", ok_row}, {"B", ok_row}});
  for (auto& p : shared_part) {
    if (p.name == "xl/_rels/workbook.xml.rels") {
      p.bytes = "<Relationships xmlns=\"" + kPkgRelNs + "\"><Relationship Id=\"rId1\" Type=\"" +
                kRelNs +
                "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
                kRelNs + "/worksheet\" Target=\"/xl/worksheets/sheet1.xml\"/></Relationships>";
    }
  }
  // The sheet state is compared case-sensitively, so "Hidden" passes while "hidden" and
  // "veryHidden" fail. Sheet names are compared exactly, so "Data" and "data" pass together. An
  // empty sheets element passes while a missing one is malformed. An r:id without a matching
  // relationship is missingPart.
  RunCases(
      "xlsx",
      {
          {"plain", MakeZip(base), std::nullopt},
          {"strict twin", MakeZip(XlsxParts({{"Sheet1", ok_row}}, {}, true)), std::nullopt},
          {"visible", Xlsx(ok_row, "state=\"visible\""), std::nullopt},
          {"hidden", Xlsx(ok_row, "state=\"hidden\""), FailureKind::kUnsupported},
          {"very hidden", Xlsx(ok_row, "state=\"veryHidden\""), FailureKind::kUnsupported},
          {"Hidden in other case", Xlsx(ok_row, "state=\"Hidden\""), std::nullopt},
          {"names differing in case", two("Data", "data"), std::nullopt},
          {"same name twice", two("Data", "Data"), FailureKind::kMalformed},
          {"two sheets sharing a part", MakeZip(shared_part), FailureKind::kMalformed},
          {"no sheets element", MakeZip(Replace(base, "xl/workbook.xml", wb_head + "</workbook>")),
           FailureKind::kMalformed},
          {"empty sheets element",
           MakeZip(Replace(base, "xl/workbook.xml", wb_head + "<sheets/></workbook>")),
           std::nullopt},
          {"child of sheets not a sheet",
           MakeZip(Replace(base, "xl/workbook.xml", wb_head + "<sheets><x/></sheets></workbook>")),
           FailureKind::kMalformed},
          {"sheet without name",
           MakeZip(Replace(base, "xl/workbook.xml",
                           wb_head + "<sheets><sheet r:id=\"rId1\"/></sheets></workbook>")),
           FailureKind::kMalformed},
          {"sheet without r:id",
           MakeZip(
               Replace(base, "xl/workbook.xml",
                       wb_head + "<sheets><sheet name=\"a\" id=\"rId1\"/></sheets></workbook>")),
           FailureKind::kMalformed},
          {"r:id not in relationships",
           MakeZip(
               Replace(base, "xl/workbook.xml",
                       wb_head + "<sheets><sheet name=\"a\" r:id=\"rId7\"/></sheets></workbook>")),
           FailureKind::kMissingPart},
          {"workbook root not workbook",
           MakeZip(Replace(base, "xl/workbook.xml", "<book xmlns=\"" + kMainNs + "\"/>")),
           FailureKind::kMalformed},
          {"workbook in no namespace", MakeZip(Replace(base, "xl/workbook.xml", "<workbook/>")),
           FailureKind::kMalformed},
          {"chart sheet", MakeZip(Replace(base, "xl/_rels/workbook.xml.rels", chart_rels)),
           FailureKind::kUnsupported},
          {"external sheet",
           MakeZip(Replace(base, "xl/_rels/workbook.xml.rels",
                           rels_with_target("worksheets/sheet1.xml", "TargetMode=\"External\""))),
           FailureKind::kUnsupported},
          {"absolute target",
           MakeZip(Replace(base, "xl/_rels/workbook.xml.rels",
                           rels_with_target("/xl/worksheets/sheet1.xml"))),
           std::nullopt},
          {"target climbing out",
           MakeZip(
               Replace(base, "xl/_rels/workbook.xml.rels", rels_with_target("../../sheet1.xml"))),
           FailureKind::kMalformed},
          {"target with a query",
           MakeZip(
               Replace(base, "xl/_rels/workbook.xml.rels", rels_with_target("worksheets/s.xml?x"))),
           FailureKind::kUnsupported},
          {"target of only dots",
           MakeZip(Replace(base, "xl/_rels/workbook.xml.rels", rels_with_target("/."))),
           FailureKind::kMalformed},
          {"sheet part absent", MakeZip(Without(base, "xl/worksheets/sheet1.xml")),
           FailureKind::kMissingPart},
          {"sheet root not worksheet",
           MakeZip(Replace(base, "xl/worksheets/sheet1.xml",
                           "<chartsheet xmlns=\"" + kMainNs + "\"/>")),
           FailureKind::kMalformed},
          {"no package relationships", MakeZip(Without(base, "_rels/.rels")),
           FailureKind::kMissingPart},
          {"no officeDocument relationship",
           MakeZip(Replace(base, "_rels/.rels", "<Relationships xmlns=\"" + kPkgRelNs + "\"/>")),
           FailureKind::kMissingPart},
          {"no workbook relationships", MakeZip(Without(base, "xl/_rels/workbook.xml.rels")),
           FailureKind::kMissingPart},
          {"relationships with a wrong root",
           MakeZip(Replace(base, "xl/_rels/workbook.xml.rels", "<Relationships/>")),
           FailureKind::kMalformed},
          {"relationship child of another kind",
           MakeZip(Replace(base, "xl/_rels/workbook.xml.rels",
                           "<Relationships xmlns=\"" + kPkgRelNs + "\"><Other/></Relationships>")),
           FailureKind::kMalformed},
          {"relationship without Target",
           MakeZip(Replace(base, "xl/_rels/workbook.xml.rels",
                           "<Relationships xmlns=\"" + kPkgRelNs +
                               "\"><Relationship Id=\"rId1\" Type=\"t\"/></Relationships>")),
           FailureKind::kMalformed},
          {"repeated Id",
           MakeZip(Replace(base, "xl/_rels/workbook.xml.rels",
                           "<Relationships xmlns=\"" + kPkgRelNs +
                               "\"><Relationship Id=\"a\" Type=\"t\" Target=\"x\"/>"
                               "<Relationship Id=\"a\" Type=\"t\" Target=\"y\"/></Relationships>")),
           FailureKind::kMalformed},
          {"xlsm takes the same road", MakeZip(base), std::nullopt},
      });
  // The row named for xlsm in the table above still runs under "xlsx", so the xlsm format string
  // itself is checked here.
  EXPECT_TRUE(PreflightSpreadsheet(MakeZip(base), "xlsm"));
}

// Only "1" and "true" hide a row, so "TRUE" passes. A formula's stored value is checked by its
// cell type: a number may carry surrounding spaces and may come before <f>; 1e999 overflows and is
// malformed, while 1e-999 underflows and passes. Shared and inline strings with a formula are
// unsupported, while a str result may be empty. Booleans reject 2, and error and date results must
// not be blank. An <f> in a foreign namespace is not treated as a formula.
TEST(PreflightTest, WorksheetContent) {
  // Wraps one cell A1 with the given attributes and inner XML in a one-sheet workbook.
  auto cell = [](const std::string& attrs, const std::string& inner) {
    return Xlsx("<row r=\"1\"><c r=\"A1\" " + attrs + ">" + inner + "</c></row>");
  };
  RunCases(
      "xlsx",
      {
          {"hidden row", Xlsx("<row r=\"1\" hidden=\"1\"/>"), FailureKind::kUnsupported},
          {"hidden row true", Xlsx("<row r=\"1\" hidden=\"true\"/>"), FailureKind::kUnsupported},
          {"row hidden 0", Xlsx("<row r=\"1\" hidden=\"0\"/>"), std::nullopt},
          {"row hidden TRUE", Xlsx("<row r=\"1\" hidden=\"TRUE\"/>"), std::nullopt},
          {"hidden column",
           MakeZip(XlsxParts(
               {{"S", WorksheetXml(
                          "<cols><col min=\"1\" max=\"1\" hidden=\"1\"/></cols><sheetData/>")}})),
           FailureKind::kUnsupported},
          {"formula without value", cell("", "<f>1+1</f>"), FailureKind::kUnsupported},
          {"formula number", cell("", "<f>1+1</f><v> 2 </v>"), std::nullopt},
          {"value before formula", cell("", "<v>2.5e3</v><f>x</f>"), std::nullopt},
          {"formula letters", cell("", "<f>x</f><v>abc</v>"), FailureKind::kMalformed},
          {"formula overflowing", cell("", "<f>x</f><v>1e999</v>"), FailureKind::kMalformed},
          {"formula tiny", cell("", "<f>x</f><v>1e-999</v>"), std::nullopt},
          {"formula shared string", cell("t=\"s\"", "<f>x</f><v>0</v>"), FailureKind::kUnsupported},
          {"formula inline string", cell("t=\"inlineStr\"", "<f>x</f><v>0</v>"),
           FailureKind::kUnsupported},
          {"formula str empty", cell("t=\"str\"", "<f>x</f><v/>"), std::nullopt},
          {"formula bool", cell("t=\"b\"", "<f>x</f><v>true</v>"), std::nullopt},
          {"formula bool 2", cell("t=\"b\"", "<f>x</f><v>2</v>"), FailureKind::kMalformed},
          {"formula error", cell("t=\"e\"", "<f>x</f><v>#DIV/0!</v>"), std::nullopt},
          {"formula error empty", cell("t=\"e\"", "<f>x</f><v> </v>"), FailureKind::kMalformed},
          {"formula date empty", cell("t=\"d\"", "<f>x</f><v></v>"), FailureKind::kMalformed},
          {"value without formula", cell("t=\"s\"", "<v>zzz</v>"), std::nullopt},
          {"formula in another namespace", cell("xmlns:o=\"urn:o\"", "<o:f>x</o:f>"), std::nullopt},
      });
}

TEST(PreflightTest, XmlReading) {
  std::string deep = "<sheetData>";
  for (int i = 0; i < 126; ++i) deep += "<x>";
  for (int i = 0; i < 126; ++i) deep += "</x>";
  // One level more than `deep`, giving 129 levels, one past the limit.
  std::string too_deep = "<sheetData>";
  for (int i = 0; i < 127; ++i) too_deep += "<x>";
  for (int i = 0; i < 127; ++i) too_deep += "</x>";
  // A document type declaration is unsupported, and every other XML fault is malformed. This
  // includes two prefixes bound to the same namespace URI that make one attribute appear twice.
  // Character references, &amp; and CDATA are accepted.
  RunCases("xlsx",
           {
               // worksheet (1) + sheetData (2) + 126 = depth 128.
               {"128 deep", MakeZip(XlsxParts({{"S", WorksheetXml(deep + "</sheetData>")}})),
                std::nullopt},
               {"129 deep", MakeZip(XlsxParts({{"S", WorksheetXml(too_deep + "</sheetData>")}})),
                FailureKind::kResourceLimit},
               {"doctype",
                MakeZip(XlsxParts(
                    {{"S", "<?xml version=\"1.0\"?><!DOCTYPE worksheet><worksheet xmlns=\"" +
                               kMainNs + "\"/>"}})),
                FailureKind::kUnsupported},
               {"syntax error",
                MakeZip(XlsxParts({{"S", "<?xml version=\"1.0\"?><worksheet xmlns=\"" + kMainNs +
                                             "\"><a></b></worksheet>"}})),
                FailureKind::kMalformed},
               {"undeclared prefix",
                MakeZip(XlsxParts({{"S", "<?xml version=\"1.0\"?><worksheet xmlns=\"" + kMainNs +
                                             "\"><p:a/></worksheet>"}})),
                FailureKind::kMalformed},
               {"undefined entity",
                MakeZip(XlsxParts({{"S", "<?xml version=\"1.0\"?><worksheet xmlns=\"" + kMainNs +
                                             "\">&nbsp;</worksheet>"}})),
                FailureKind::kMalformed},
               {"duplicate attribute through prefixes",
                MakeZip(XlsxParts({{"S", "<?xml version=\"1.0\"?><worksheet xmlns=\"" + kMainNs +
                                             "\" xmlns:a=\"urn:x\" xmlns:b=\"urn:x\"><c a:v=\"1\" "
                                             "b:v=\"2\"/></worksheet>"}})),
                FailureKind::kMalformed},
               {"text after the root", MakeZip(XlsxParts({{"S", WorksheetXml("") + "tail"}})),
                FailureKind::kMalformed},
               {"second root", MakeZip(XlsxParts({{"S", WorksheetXml("") + "<worksheet/>"}})),
                FailureKind::kMalformed},
               {"unclosed",
                MakeZip(XlsxParts(
                    {{"S", "<?xml version=\"1.0\"?><worksheet xmlns=\"" + kMainNs + "\">"}})),
                FailureKind::kMalformed},
               {"empty part", MakeZip(XlsxParts({{"S", "<?"}})), FailureKind::kMalformed},
               {"invalid UTF-8 name",
                MakeZip(XlsxParts({{"S", "<?xml version=\"1.0\"?><worksheet xmlns=\"" + kMainNs +
                                             "\"><a\xFF/></worksheet>"}})),
                FailureKind::kMalformed},
               {"character references",
                MakeZip(XlsxParts(
                    {{"S", WorksheetXml("<sheetData>&#20013;&amp;<![CDATA[x]]></sheetData>")}})),
                std::nullopt},
           });
  // More than 1,000,000 elements.
  std::string many = "<sheetData>";
  // Each "<a/>" is 4 bytes, so the text is about 4,000,000 bytes. Reserving up front avoids
  // repeated reallocation while appending.
  many.reserve(5'000'100);
  // The part stays far below 64 MiB and only three levels deep, so the element count is the only
  // limit this can hit.
  for (int i = 0; i < 1'000'000; ++i) many += "<a/>";
  EXPECT_EQ(KindOf(PreflightSpreadsheet(
                MakeZip(XlsxParts({{"S", WorksheetXml(many + "</sheetData>")}})), "xlsx")),
            FailureKind::kResourceLimit);
}

// A trace of "./a/../b.xml" from xl/workbook.xml: the base directory is xl, "." is dropped, "a" is
// pushed and then popped by "..", which leaves xl/b.xml. A leading "/" ignores the base and loses
// the slash. One ".." from xl reaches the root, giving x.xml; a second one would leave the
// package.
TEST(PreflightTest, ResolveTarget) {
  auto resolve = [](std::string base, std::string target) {
    return ResolveTarget(base, Relationship{"t", target, false});
  };
  EXPECT_EQ(resolve("xl/workbook.xml", "worksheets/sheet1.xml").value(),
            "xl/worksheets/sheet1.xml");
  EXPECT_EQ(resolve("xl/workbook.xml", "/xl/worksheets/sheet1.xml").value(),
            "xl/worksheets/sheet1.xml");
  EXPECT_EQ(resolve("xl/workbook.xml", "./a/../b.xml").value(), "xl/b.xml");
  EXPECT_EQ(resolve("", "xl/workbook.xml").value(), "xl/workbook.xml");
  EXPECT_EQ(resolve("xl/workbook.xml", "../x.xml").value(), "x.xml");
  EXPECT_EQ(resolve("xl/workbook.xml", "../../x.xml").error().kind, FailureKind::kMalformed);
  // A lone ".." leaves no part name at all, which is malformed rather than the root.
  EXPECT_EQ(resolve("xl/workbook.xml", "..").error().kind, FailureKind::kMalformed);
  for (const char* bad : {"a#b", "a%20", "http://x", "a?b", "a\\b"}) {
    EXPECT_EQ(resolve("xl/workbook.xml", bad).error().kind, FailureKind::kUnsupported) << bad;
  }
  // The external flag alone is enough to refuse the target, whatever the target text.
  EXPECT_EQ(ResolveTarget("", Relationship{"t", "a", true}).error().kind,
            FailureKind::kUnsupported);
  // The relationships part sits in a _rels folder beside the part, with ".rels" appended; a part
  // at the root gets _rels at the root.
  EXPECT_EQ(RelationshipsPartOf("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
  EXPECT_EQ(RelationshipsPartOf("workbook.xml"), "_rels/workbook.xml.rels");
}

// An ODS formula cell passes only with a stored result. A float may show it through an
// office:value attribute or through paragraph text. An empty string-value still counts as a
// result. A time cell that carries office:value is treated as having no result. A manifest entry
// with encryption-data makes the package encrypted.
TEST(PreflightTest, Ods) {
  auto table = [](const std::string& cell) {
    return "<table:table table:name=\"T\"><table:table-row>" + cell +
           "</table:table-row></table:table>";
  };
  // The content.xml entry carries encryption-data, which is what makes the package encrypted.
  const std::string manifest_enc =
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
      "<manifest:file-entry "
      "manifest:full-path=\"content.xml\"><manifest:encryption-data/></manifest:file-entry>"
      "</manifest:manifest>";
  // The manifest lists only the root entry without encryption data, so it must pass.
  const std::string manifest_ok =
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
      "<manifest:file-entry manifest:full-path=\"/\"/></manifest:manifest>";
  RunCases(
      "ods",
      {
          {"plain",
           MakeZip(OdsParts(
               table("<table:table-cell office:value-type=\"float\" office:value=\"1\"/>"))),
           std::nullopt},
          {"formula with value",
           MakeZip(OdsParts(table("<table:table-cell table:formula=\"of:=1\" "
                                  "office:value-type=\"float\" office:value=\"1\"/>"))),
           std::nullopt},
          {"formula with empty value",
           MakeZip(OdsParts(table("<table:table-cell table:formula=\"x\" "
                                  "office:value-type=\"string\" office:string-value=\"\"/>"))),
           std::nullopt},
          {"formula float without value but text",
           MakeZip(OdsParts(
               table("<table:table-cell table:formula=\"x\" "
                     "office:value-type=\"float\"><text:p>1</text:p></table:table-cell>"))),
           std::nullopt},
          {"formula float without value or text",
           MakeZip(OdsParts(
               table("<table:table-cell table:formula=\"x\" office:value-type=\"float\"/>"))),
           FailureKind::kUnsupported},
          {"formula without value type",
           MakeZip(OdsParts(table("<table:table-cell table:formula=\"x\"/>"))),
           FailureKind::kUnsupported},
          {"formula date",
           MakeZip(
               OdsParts(table("<table:table-cell table:formula=\"x\" office:value-type=\"date\" "
                              "office:date-value=\"2024-01-02\"/>"))),
           std::nullopt},
          {"formula time without value",
           MakeZip(OdsParts(table("<table:table-cell table:formula=\"x\" "
                                  "office:value-type=\"time\" office:value=\"1\"/>"))),
           FailureKind::kUnsupported},
          {"encrypted manifest", MakeZip(OdsParts(table(""), manifest_enc)),
           FailureKind::kEncrypted},
          {"plain manifest", MakeZip(OdsParts(table(""), manifest_ok)), std::nullopt},
          {"broken manifest", MakeZip(OdsParts(table(""), "<manifest")), FailureKind::kMalformed},
          {"no content", MakeZip(Without(OdsParts(table("")), "content.xml")),
           FailureKind::kMissingPart},
      });
}

// Runs the xlsb path on binary record streams built with the xlsb_compat test helpers.
TEST(PreflightTest, Xlsb) {
  // One row header followed by one RK cell; `base` is a one-sheet package with a sheet named A.
  const std::string sheet = xb::Sheet(xb::RowHdr(0) + xb::CellRk(0, 2));
  auto base = xb::XlsbParts({{"A", sheet}});
  RunCases(
      "xlsb",
      {
          {"plain", MakeZip(base), std::nullopt},
          {"formula error result",
           MakeZip(Replace(base, "xl/worksheets/sheet1.bin",
                           xb::Sheet(xb::RowHdr(0) + xb::FmlaError(0, 7)))),
           FailureKind::kUnsupported},
          {"short formula error",
           MakeZip(Replace(base, "xl/worksheets/sheet1.bin",
                           xb::Sheet(xb::RowHdr(0) + xb::Rec(11, "x")))),
           FailureKind::kMalformed},
          {"truncated sheet",
           MakeZip(Replace(base, "xl/worksheets/sheet1.bin", sheet.substr(0, sheet.size() - 1))),
           FailureKind::kMalformed},
          {"header with too many bytes",
           MakeZip(Replace(base, "xl/worksheets/sheet1.bin", "\x81\x81\x01")),
           FailureKind::kMalformed},
          {"no workbook relationships", MakeZip(Without(base, "xl/_rels/workbook.bin.rels")),
           FailureKind::kMissingPart},
          {"worksheet absent", MakeZip(Without(base, "xl/worksheets/sheet1.bin")),
           FailureKind::kMissingPart},
          {"hidden sheet",
           MakeZip(Replace(base, "xl/workbook.bin", xb::Workbook(xb::BundleSh("rId1", "A", 1)))),
           std::nullopt},
      });
}

}  // namespace
}  // namespace navoq::spreadsheet
