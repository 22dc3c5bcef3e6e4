/*
 * Regression tests that build small packages with optional elements left out, parse them with an
 * explicit DocKind, and check either the rendered Markdown or the failure kind. Each absent
 * element must read as empty or fail cleanly. The helpers assemble the relationship and
 * presentation XML that the packages need. Each table case runs under SCOPED_TRACE, so a failure
 * names its case.
 */
#include <gtest/gtest.h>

#include "converter/src/docengine/engine.h"
#include "converter/src/test_fixtures.h"

namespace navoq::converter::docengine {
namespace {

using testing::Entry;

// Namespace of package relationship parts.
const std::string kRels = "http://schemas.openxmlformats.org/package/2006/relationships";
// Namespace of the relationship types, also bound to the r: prefix in document markup.
const std::string kDocRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Declares the p, a and r prefixes that the presentation markup in these tests uses.
const std::string kPNs =
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" +
    kDocRel + "\"";

// Wraps relationship elements in a relationships part; an empty inner gives a part with no
// relationships.
std::string Relationships(const std::string& inner) {
  return "<?xml version=\"1.0\"?><Relationships xmlns=\"" + kRels + "\">" + inner +
         "</Relationships>";
}

// A presentation part without a slide list: real files of empty presentations have none.
std::string PptxWithoutSlideList() {
  // The root relationship points to ppt/presentation.xml, whose only child is sldSz, and the
  // presentation's own relationships are empty, so the reader finds no slides and renders nothing.
  return testing::MakeZip(
      {{"_rels/.rels", Relationships("<Relationship Id=\"rId1\" Type=\"" + kDocRel +
                                     "/officeDocument\" Target=\"ppt/presentation.xml\"/>")},
       {"ppt/presentation.xml",
        "<p:presentation " + kPNs + "><p:sldSz cx=\"1\" cy=\"1\"/>" + "</p:presentation>"},
       {"ppt/_rels/presentation.xml.rels", Relationships("")}});
}

// Package parts in which an optional element is absent where a reader descends into it; each
// case once crashed the child by reading past the node array.
TEST(OptionalElementsTest, AbsentElementsReadAsEmpty) {
  // One input package, the reader it is parsed as, and the exact Markdown expected.
  struct Case {
    const char* name;
    std::string data;
    DocKind kind;
    std::string markdown;
  };
  // One numeric cell A1 holding 1.5, shared by the spreadsheet cases.
  const std::string sheet_a1 = "<row r=\"1\"><c r=\"A1\"><v>1.5</v></c></row>";
  // Built-in format 14 renders 1.5 as a date-time, the .5 day giving 12:00:00; with no cellXfs the
  // same cell stays 1.5. Inline and shared strings without text add nothing, and the one-column
  // result shows that the empty cells add no columns. In the slide case the shape without nvSpPr
  // gives plain "body", the cell without txBody an empty first column, the bare p:sp nothing, and
  // the missing title the heading "Slide 1". An odp page with no text still gets its slide
  // heading, and an ods table without rows its sheet heading.
  const std::vector<Case> cases = {
      {"styles without numFmts",
       testing::MakeXlsx({{"S", sheet_a1}}, "", "<cellXfs><xf numFmtId=\"14\"/></cellXfs>"),
       DocKind::kExcelXml, "## S\n\n| 1900-01-01 12:00:00 |\n| --- |\n"},
      {"styles without numFmts and cellXfs",
       testing::MakeXlsx({{"S", sheet_a1}}, "", "<fonts count=\"0\"/>"), DocKind::kExcelXml,
       "## S\n\n| 1.5 |\n| --- |\n"},
      {"inlineStr cell without is",
       testing::MakeXlsx({{"S",
                           "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"/><c r=\"B1\" "
                           "t=\"inlineStr\"><is><r><rPr/></r></is></c><c r=\"C1\"><v>2</v>"
                           "</c></row>"}}),
       DocKind::kExcelXml, "## S\n\n| 2 |\n| --- |\n"},
      {"shared string run without t",
       testing::MakeXlsx({{"S", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"}},
                         "<si><r><rPr/></r><r><t>x</t></r></si>"),
       DocKind::kExcelXml, "## S\n\n| x |\n| --- |\n"},
      {"worksheet without sheetData", testing::MakeXlsx({{"S", ""}}), DocKind::kExcelXml, "## S\n"},
      {"presentation without sldIdLst", PptxWithoutSlideList(), DocKind::kPowerPointXml, ""},
      {"table cell without txBody, shape without nvSpPr and run without t",
       testing::MakePptx({"<p:sp><p:txBody><a:p><a:r><a:rPr/></a:r><a:r><a:t>body</a:t></a:r>"
                          "</a:p></p:txBody></p:sp><p:graphicFrame><a:graphic><a:graphicData>"
                          "<a:tbl><a:tr><a:tc/><a:tc><a:txBody><a:p><a:r><a:t>B</a:t></a:r>"
                          "</a:p></a:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic>"
                          "</p:graphicFrame><p:sp/>"}),
       DocKind::kPowerPointXml, "## Slide 1\n\nbody\n\n|  | B |\n| --- | --- |\n"},
      {"docx paragraph and run properties without children",
       testing::MakeDocx(
           "<w:p><w:pPr/><w:r><w:rPr/><w:t>x</w:t></w:r></w:p><w:tbl><w:tr><w:tc>"
           "<w:tcPr/></w:tc></w:tr></w:tbl>",
           {{"word/styles.xml",
             "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/"
             "wordprocessingml/2006/main\"><w:style w:styleId=\"a\"/>"
             "</w:styles>"}},
           "<Relationship Id=\"rS\" Type=\"" + kDocRel + "/styles\" Target=\"styles.xml\"/>"),
       DocKind::kWordXml, "x\n\n|  |\n| --- |\n"},
      {"odt frame without text box",
       testing::MakeOdf("application/vnd.oasis.opendocument.text",
                        "<office:text><text:p>a<draw:frame/>"
                        "</text:p><draw:frame/></office:text>"),
       DocKind::kOpenDocumentText, "a\n"},
      {"odp page without frames or with empty frames",
       testing::MakeOdf("application/vnd.oasis.opendocument.presentation",
                        "<office:presentation><draw:page/><draw:page><draw:frame "
                        "presentation:class=\"title\"/></draw:page></office:presentation>"),
       DocKind::kOpenDocumentPresentation, "## Slide 1\n\n## Slide 2\n"},
      {"ods table without rows",
       testing::MakeOdf("application/vnd.oasis.opendocument.spreadsheet",
                        "<office:spreadsheet><table:table table:name=\"T\"/><table:table "
                        "table:name=\"U\"><table:table-row><table:table-cell/>"
                        "</table:table-row></table:table></office:spreadsheet>"),
       DocKind::kOpenDocumentSpreadsheet, "## T\n\n## U\n"},
  };
  // Each case must parse without error and render exactly the expected Markdown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.data, c.kind);
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    EXPECT_EQ(Render(*doc), c.markdown);
  }
}

// An EPUB whose package document lacks a spine must fail as malformed, and a bare encryption entry
// must fail as encrypted, rather than either reading past absent elements.
TEST(OptionalElementsTest, EpubWithoutSpineOrEncryptionMethod) {
  std::string container =
      "<?xml version=\"1.0\"?><container version=\"1.0\" "
      "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
      "full-path=\"c.opf\"/></rootfiles></container>";
  // The container names c.opf, whose manifest is empty and which has no spine.
  auto no_spine = Parse(testing::MakeZip({{"mimetype", "application/epub+zip", false, true},
                                          {"META-INF/container.xml", container},
                                          {"c.opf",
                                           "<package xmlns=\"http://www.idpf.org/2007/opf\">"
                                           "<manifest/></package>"}}),
                        DocKind::kEpub);
  // Parsing must fail rather than return an empty document.
  ASSERT_FALSE(no_spine.has_value());
  EXPECT_EQ(no_spine.error().kind, FailureKind::kMalformed);

  // An encryption entry without a method or a reference is taken as encrypted content.
  auto bare = Parse(testing::MakeZip({{"mimetype", "application/epub+zip", false, true},
                                      {"META-INF/container.xml", container},
                                      {"META-INF/encryption.xml",
                                       "<encryption xmlns=\"urn:oasis:names:tc:opendocument:"
                                       "xmlns:container\" xmlns:enc=\"http://www.w3.org/2001/04/"
                                       "xmlenc#\"><enc:EncryptedData/></encryption>"},
                                      {"c.opf",
                                       "<package xmlns=\"http://www.idpf.org/2007/opf\">"
                                       "<manifest/><spine/></package>"}}),
                    DocKind::kEpub);
  // This package does have a spine, so only the encryption entry can cause the failure.
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().kind, FailureKind::kEncrypted);
}

}  // namespace
}  // namespace navoq::converter::docengine
