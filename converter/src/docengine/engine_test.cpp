/*
 * Runs the engine end to end on small inputs and checks the Markdown that Render gives or the
 * failure kind that Parse returns. Inputs are built from fixture helpers (MakeDocx, MakeZip,
 * MakeOdf, MakeXlsx, MakePptx, MakeEpub, BuildCompoundFile) or written as literal bytes. Md joins
 * parse and render for the success cases. P and R build WordprocessingML paragraphs and runs for
 * the DOCX tests. Each test builds its own input and shares no state with the others.
 */
#include "converter/src/docengine/engine.h"

#include <gtest/gtest.h>

#include "converter/src/container/compound_file_builder.h"
#include "converter/src/test_fixtures.h"

namespace navoq::converter::docengine {
namespace {

using testing::Entry;

// On a parse failure this records a non-fatal failure that carries the engine's message, then
// returns an empty string. The caller's EXPECT_EQ then fails on the text instead of dereferencing
// a missing value.
std::string Md(std::string_view data, DocKind kind) {
  auto doc = Parse(data, kind);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  return doc ? Render(*doc) : std::string();
}

// Prefix of the relationship Type values; the part types (hyperlink, styles, numbering, footnotes)
// are appended to it in the DOCX test.
const std::string kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The w:pPr element is written only when `ppr` is non-empty, so P(R("x")) is just "<w:p>" plus the
// run plus "</w:p>".
std::string P(const std::string& inner, const std::string& ppr = {}) {
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + inner + "</w:p>";
}
// xml:space="preserve" keeps leading and trailing spaces of texts such as " and " or " not bold",
// which the expected lines rely on between runs.
std::string R(const std::string& text, const std::string& rpr = {}) {
  return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") +
         "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

// One document covers many rules. A heading named "heading 1" gives "#". A style with no heading
// name but basedOn a style with outlineLvl 1 gives "##", the zero-based level plus one. Run bold
// comes from w:b, from a character style, and is switched off by w:b w:val="0".
TEST(DocxTest, HeadingsListsTablesLinksNotesAndCjk) {
  std::string styles =
      "<?xml version=\"1.0\"?><w:styles "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"H2Custom\"><w:name w:val=\"My "
      "Heading\"/><w:basedOn w:val=\"Outline2\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Outline2\"><w:name "
      "w:val=\"Outline\"/><w:pPr><w:outlineLvl w:val=\"1\"/></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Bulleted\"><w:name "
      "w:val=\"Bulleted\"/><w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr></w:pPr></w:style>"
      "<w:style w:type=\"character\" w:styleId=\"Strong\"><w:name "
      "w:val=\"Strong\"/><w:rPr><w:b/></w:rPr></w:style>"
      "</w:styles>";
  // numId 1 maps to abstractNum 0: level 0 is a bullet list and level 1 a decimal list, so ilvl 1
  // items render as "  1." under a "-" item.
  std::string numbering =
      "<?xml version=\"1.0\"?><w:numbering "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt "
      "w:val=\"bullet\"/></w:lvl>"
      "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>";
  // The separator note with id -1 must not appear in the output. The note's text starts with a
  // space that the expected "[^1]: 脚注内容" line does not keep.
  std::string notes =
      "<?xml version=\"1.0\"?><w:footnotes "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:footnote w:type=\"separator\" "
      "w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>"
      "<w:footnote w:id=\"1\"><w:p><w:r><w:footnoteRef/></w:r>" +
      R(" 脚注内容") + "</w:p></w:footnote></w:footnotes>";
  // The "Bulleted" paragraph gets its numbering only through its style's numPr. The replace(0, 5,
  // ...) swaps the leading "<w:p>" for "<w:p>" plus a deleted run, so "gone" comes before the kept
  // text and must be dropped.
  std::string body =
      P(R("第一章 概述"), "<w:pStyle w:val=\"Heading1\"/>") +
      P(R("Second level"), "<w:pStyle w:val=\"H2Custom\"/>") +
      P(R("普通段落，") + R("加粗", "<w:b/>") + R("、") + R("斜体", "<w:i/>") + R(" and ") +
        R("strong style", "<w:rStyle w:val=\"Strong\"/>") + R(" not bold", "<w:b w:val=\"0\"/>")) +
      P(R("item one"), "<w:pStyle w:val=\"Bulleted\"/>") +
      P(R("nested number"), "<w:numPr><w:ilvl w:val=\"1\"/><w:numId w:val=\"1\"/></w:numPr>") +
      P(R("nested number two"), "<w:numPr><w:ilvl w:val=\"1\"/><w:numId w:val=\"1\"/></w:numPr>") +
      P(R("item two"), "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>") +
      P("<w:hyperlink r:id=\"rIdLink\">" + R("链接") + "</w:hyperlink>" + R(" with note") +
        "<w:r><w:footnoteReference w:id=\"1\"/></w:r>") +
      P("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> HYPERLINK "
        "\"https://f.example/x\" </w:instrText></w:r>"
        "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
        R("field link") + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>" + R(" after")) +
      "<w:tbl><w:tr><w:tc>" + P(R("名称")) + "</w:tc><w:tc>" + P(R("值|竖线")) +
      "</w:tc></w:tr>"
      "<w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr>" +
      P(R("合并")) + P(R("第二行")) + "</w:tc></w:tr></w:tbl>" +
      P(R("deleted?")).replace(0, 5, "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del>") +
      P(R("*literal* # not a heading")) + "<w:sectPr/>";
  // The styles, numbering and footnote parts are passed as extra package parts and named again as
  // relationships with the matching types. The hyperlink target contains a space, which the
  // expected output shows as %20.
  std::string docx = testing::MakeDocx(
      body,
      {{"word/styles.xml", styles},
       {"word/numbering.xml", numbering},
       {"word/footnotes.xml", notes}},
      "<Relationship Id=\"rIdLink\" Type=\"" + kRelNs +
          "/hyperlink\" Target=\"https://example.com/a b\" TargetMode=\"External\"/>"
          "<Relationship Id=\"rIdS\" Type=\"" +
          kRelNs +
          "/styles\" Target=\"styles.xml\"/>"
          "<Relationship Id=\"rIdN\" Type=\"" +
          kRelNs +
          "/numbering\" Target=\"numbering.xml\"/>"
          "<Relationship Id=\"rIdF\" Type=\"" +
          kRelNs + "/footnotes\" Target=\"footnotes.xml\"/>");
  // The gridSpan cell renders as one filled cell plus an empty one, and its two paragraphs are
  // joined with <br>. The pipe in "值|竖线" is escaped. Asterisks are escaped, but "#" is not,
  // because it is not at the line start. The field hyperlink takes its URL from instrText.
  EXPECT_EQ(Md(docx, DocKind::kWordXml),
            "# 第一章 概述\n\n"
            "## Second level\n\n"
            "普通段落，**加粗**、*斜体* and **strong style** not bold\n\n"
            "- item one\n"
            "  1. nested number\n"
            "  2. nested number two\n"
            "- item two\n\n"
            "[链接](https://example.com/a%20b) with note[^1]\n\n"
            "[field link](https://f.example/x) after\n\n"
            "| 名称 | 值\\|竖线 |\n"
            "| --- | --- |\n"
            "| 合并<br>第二行 |  |\n\n"
            "deleted?\n\n"
            "\\*literal\\* # not a heading\n\n"
            "[^1]: 脚注内容\n");
}

// Each malformed or unusual package must fail with one specific FailureKind, not merely fail.
TEST(DocxTest, PackageFaults) {
  struct Case {
    const char* name;
    std::string data;
    FailureKind want;
  };
  // "damaged compound file" is only the eight-byte compound signature followed by zeros. It is
  // routed to the compound-file path, which cannot open it, and it holds no EncryptedPackage name,
  // so the result is kMalformed. "not a zip" reaches Package::Open instead.
  std::vector<Case> cases = {
      {"no main part",
       testing::MakeZip(
           {{"_rels/.rels",
             "<Relationships "
             "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>"}}),
       FailureKind::kMissingPart},
      {"broken xml", testing::MakeZip({{"word/document.xml", "<w:document"}}),
       FailureKind::kMalformed},
      {"wrong root", testing::MakeZip({{"word/document.xml", "<other/>"}}),
       FailureKind::kMalformed},
      {"not a zip", "hello world", FailureKind::kMalformed},
      {"encrypted office file",
       converter::container::testing::BuildCompoundFile({{"EncryptedPackage", "y"}}).bytes,
       FailureKind::kEncrypted},
      {"other compound file",
       converter::container::testing::BuildCompoundFile({{"Other", "x"}}).bytes,
       FailureKind::kUnsupported},
      {"damaged compound file",
       std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(100, '\0'),
       FailureKind::kMalformed},
      {"deep nesting",
       testing::MakeDocx(std::string(2000, '\0')
                             .replace(0, 2000,
                                      [] {
                                        // The whole 2000-byte placeholder is replaced by 1100
                                        // unclosed "<w:sdt>" openings. The expected kind is
                                        // kResourceLimit, not kMalformed, so the nesting bound
                                        // must fire before the missing end tags are noticed.
                                        std::string s;
                                        for (int i = 0; i < 1100; ++i) s += "<w:sdt>";
                                        return s;
                                      }())),
       FailureKind::kResourceLimit},
  };
  // c.name is streamed into each assertion so that a failing case can be identified.
  for (const Case& c : cases) {
    auto doc = Parse(c.data, DocKind::kWordXml);
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error().kind, c.want) << c.name;
  }
}

// The paragraphs of a text box are emitted after the paragraph that holds the box. "Inside the
// box" appears once, so only one of its two copies is read. A box written only as VML ("Legacy
// box") is still read.
TEST(DocxTest, TextBoxesFollowTheirParagraphAndSymbolsMapToUnicode) {
  // Word writes a text box twice: as DrawingML and, for older readers, as VML.
  auto box = [](const std::string& text) {
    // The same text goes into mc:Choice and into mc:Fallback; a reader that took both branches
    // would print it twice.
    return "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor><a:graphic>"
           "<a:graphicData><wps:wsp><wps:txbx><w:txbxContent>" +
           P(R(text)) +
           "</w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor>"
           "</w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape><v:textbox><w:txbxContent>" +
           P(R(text)) +
           "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent>"
           "</w:r>";
  };
  // The prefixes are declared on the first w:p, so they cover only that element. The second
  // paragraph declares v: again on its own w:pict.
  std::string body =
      "<w:p xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
      "xmlns:v=\"urn:schemas-microsoft-com:vml\">" +
      R("Before the box") + box("Inside the box") + "</w:p>" +
      P("<w:r><w:pict xmlns:v=\"urn:schemas-microsoft-com:vml\"><v:shape><v:textbox>"
        "<w:txbxContent>" +
        P(R("Legacy box")) + "</w:txbxContent></v:textbox></v:shape></w:pict></w:r>") +
      P(R("p ") + "<w:r><w:sym w:font=\"Symbol\" w:char=\"F0DA\"/></w:r>" + R(" q ") +
        "<w:r><w:sym w:font=\"Symbol\" w:char=\"61\"/><w:sym w:font=\"Wingdings\" "
        "w:char=\"F0FC\"/><w:sym w:font=\"Unknown\" w:char=\"F041\"/><w:sym w:font=\"Arial\" "
        "w:char=\"2192\"/></w:r>") +
      P(R("After"));
  // Symbol F0DA (private-use form) gives ∨ and Symbol 61 (the font's own byte) gives α. Wingdings
  // F0FC gives ✔. The unknown font's F041 gives nothing, and Arial's 2192 is kept as →.
  EXPECT_EQ(Md(testing::MakeDocx(body), DocKind::kWordXml),
            "Before the box\n\nInside the box\n\nLegacy box\n\np ∨ q α✔→\n\nAfter\n");
}

// Text outside a frame stays in its paragraph ("Intro tail"). Frame and custom-shape text becomes
// the following paragraphs. The nested image frame adds nothing, and inside a table cell the boxed
// text joins the cell with <br>.
TEST(OdfTest, FramesInParagraphsFollowThem) {
  std::string body =
      "<office:text><text:p>Intro<draw:frame draw:name=\"f1\"><draw:text-box><text:p>Caption "
      "text<draw:frame><draw:image/></draw:frame></text:p></draw:text-box></draw:frame> "
      "tail</text:p><text:p><text:span><draw:custom-shape><text:p>Shape "
      "text</text:p></draw:custom-shape></text:span></text:p><text:p>End</text:p>"
      "<table:table><table:table-row><table:table-cell><text:p>cell<draw:frame><draw:text-box>"
      "<text:p>boxed</text:p></draw:text-box></draw:frame></text:p></table:table-cell>"
      "</table:table-row></table:table></office:text>";
  EXPECT_EQ(Md(testing::MakeOdf("application/vnd.oasis.opendocument.text", body),
               DocKind::kOpenDocumentText),
            "Intro tail\n\nCaption text\n\nShape text\n\nEnd\n\n| cell<br>boxed |\n| --- |\n");
}

// The title placeholder becomes "##". Body-placeholder paragraphs are bullets, lvl 1 nests them,
// and buNone makes a plain paragraph. A slide without a title is headed "Slide 2". A
// non-placeholder shape's text is not bulleted, and a graphicFrame table takes its first row as
// the header.
TEST(PptxTest, SlidesInListOrderWithTitlesBulletsAndTables) {
  auto title = [](const std::string& t) {
    return "<p:sp><p:nvSpPr><p:cNvPr id=\"1\" name=\"t\"/><p:cNvSpPr/><p:nvPr><p:ph "
           "type=\"title\"/></p:nvPr></p:nvSpPr>"
           "<p:txBody><a:p><a:r><a:t>" +
           t + "</a:t></a:r></a:p></p:txBody></p:sp>";
  };
  std::string body =
      "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"b\"/><p:cNvSpPr/><p:nvPr><p:ph "
      "idx=\"1\"/></p:nvPr></p:nvSpPr><p:txBody>"
      "<a:p><a:r><a:rPr b=\"1\"/><a:t>要点一</a:t></a:r></a:p>"
      "<a:p><a:pPr lvl=\"1\"/><a:r><a:t>细节</a:t></a:r></a:p>"
      "<a:p><a:pPr><a:buNone/></a:pPr><a:r><a:t>plain line</a:t></a:r></a:p></p:txBody></p:sp>";
  std::string box =
      "<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"x\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:txBody>"
      "<a:p><a:r><a:rPr i=\"1\"/><a:t>free text</a:t></a:r></a:p></p:txBody></p:sp>";
  std::string table =
      "<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr><a:tc><a:txBody><a:p><a:r><a:t>A</"
      "a:t></a:r></a:p></a:txBody></a:tc>"
      "<a:tc><a:txBody><a:p><a:r><a:t>B</a:t></a:r></a:p></a:txBody></a:tc></a:tr>"
      "<a:tr><a:tc><a:txBody><a:p><a:r><a:t>1</a:t></a:r></a:p></a:txBody></a:tc>"
      "<a:tc><a:txBody><a:p><a:r><a:t>2</a:t></a:r></a:p></a:txBody></a:tc></a:tr></a:tbl></"
      "a:graphicData></a:graphic></p:graphicFrame>";
  // Each string is one slide's shapes, in slide order; the first slide has the title, the second
  // has the box and the table.
  std::string pptx = testing::MakePptx({title("开场") + body, box + table});
  EXPECT_EQ(Md(pptx, DocKind::kPowerPointXml),
            "## 开场\n\n"
            "- **要点一**\n"
            "  - 细节\n\n"
            "plain line\n\n"
            "## Slide 2\n\n"
            "*free text*\n\n"
            "| A | B |\n| --- | --- |\n| 1 | 2 |\n");
}

// The shared string at index 1 has two runs, joined as "富文本". B1 is absent, so row 1 gets an empty
// middle cell. B2 is boolean 1 and shows as TRUE. C3 shows the cached formula value 7.
TEST(XlsxTest, SheetsAsHeadingsAndTables) {
  std::string sst =
      "<si><t>名称</t></si><si><r><t>富</t></r><r><t>文本</t></r></si><si><t>a|b</t></si>";
  // cellXfs index 1 uses the custom date format 164 and index 2 the built-in format 14. Both make
  // the cell a date, written as ISO dates rather than in the format's own pattern.
  std::string styles =
      "<numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy/mm/dd\"/></numFmts>"
      "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"14\"/></cellXfs>";
  // Serial 45292 with s="1" renders as 2024-01-01. Serial 60.5 with s="2" renders as "1900-02-28
  // 12:00:00", the half day giving the time. B4 has no style, so 0.1 stays a number.
  std::string sheet1 =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>3.5</v></c><c r=\"B2\" t=\"b\"><v>1</v></c><c r=\"C2\" "
      "t=\"s\"><v>2</v></c></row>"
      "<row r=\"3\"><c r=\"A3\" s=\"1\"><v>45292</v></c><c r=\"B3\" "
      "t=\"inlineStr\"><is><t>内联</t></is></c>"
      "<c r=\"C3\" t=\"str\"><f>A2*2</f><v>7</v></c></row>"
      "<row r=\"4\"><c r=\"A4\" s=\"2\"><v>60.5</v></c><c r=\"B4\"><v>0.1</v></c></row>";
  // Sheets are given as name and body pairs in order. The empty sheet still gets its "## Empty"
  // heading but no table.
  std::string xlsx = testing::MakeXlsx({{"数据", sheet1}, {"Empty", ""}}, sst, styles);
  EXPECT_EQ(Md(xlsx, DocKind::kExcelXml),
            "## 数据\n\n"
            "| 名称 |  | 富文本 |\n"
            "| --- | --- | --- |\n"
            "| 3.5 | TRUE | a\\|b |\n"
            "| 2024-01-01 | 内联 | 7 |\n"
            "| 1900-02-28 12:00:00 | 0.1 |  |\n\n"
            "## Empty\n");
}

// Only two cells exist, but A1 to XFD1048576 spans 16384 × 1048576 positions. The bound is hit by
// the declared extent, not by the number of cells present.
TEST(XlsxTest, HugeDeclaredRangeIsAResourceLimit) {
  std::string sheet =
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"1048576\"><c "
      "r=\"XFD1048576\"><v>2</v></c></row>";
  auto doc = Parse(testing::MakeXlsx({{"S", sheet}}), DocKind::kExcelXml);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().kind, FailureKind::kResourceLimit);
}

// P9 has default outline level 3 and so becomes "###". List style L1 bullets level 1 and numbers
// level 2. The three spaces after "Some" and the two from text:s each come out as one space in the
// expected line.
TEST(OdfTest, TextHeadingsListsTablesNotesLinks) {
  std::string styles =
      "<style:style style:name=\"B\" style:family=\"text\"><style:text-properties "
      "fo:font-weight=\"bold\"/></style:style>"
      "<style:style style:name=\"I\" style:family=\"text\"><style:text-properties "
      "fo:font-style=\"italic\"/></style:style>"
      "<style:style style:name=\"P9\" style:family=\"paragraph\" "
      "style:default-outline-level=\"3\"/>"
      "<text:list-style style:name=\"L1\"><text:list-level-style-bullet text:level=\"1\"/>"
      "<text:list-level-style-number text:level=\"2\" style:num-format=\"1\"/></text:list-style>";
  // The note-citation "1" is not rendered in place; the note becomes [^1] with its body at the
  // end. columns-repeated 2 writes 乙 twice, and row 2's single cell is padded with empty cells to
  // width three.
  std::string body =
      "<office:text><text:h text:outline-level=\"1\">标题</text:h>"
      "<text:p text:style-name=\"P9\">Styled heading</text:p>"
      "<text:p>Some   <text:span text:style-name=\"B\">bold</text:span> and <text:span "
      "text:style-name=\"I\">italic</text:span>"
      "<text:s text:c=\"2\"/>text<text:note "
      "text:note-class=\"footnote\"><text:note-citation>1</text:note-citation>"
      "<text:note-body><text:p>注释</text:p></text:note-body></text:note>, <text:a "
      "xlink:href=\"https://odf.example/\">链接</text:a></text:p>"
      "<text:list text:style-name=\"L1\"><text:list-item><text:p>one</text:p>"
      "<text:list><text:list-item><text:p>sub "
      "a</text:p></text:list-item><text:list-item><text:p>sub "
      "b</text:p></text:list-item></text:list>"
      "</text:list-item><text:list-item><text:p>two</text:p></text:list-item></text:list>"
      "<table:table "
      "table:name=\"T\"><table:table-row><table:table-cell><text:p>甲</text:p></table:table-cell>"
      "<table:table-cell "
      "table:number-columns-repeated=\"2\"><text:p>乙</text:p></table:table-cell></table:table-row>"
      "<table:table-row><table:table-cell><text:p>1</text:p><text:p>2</text:p></table:table-cell></"
      "table:table-row></table:table>"
      "</office:text>";
  // The styles argument is placed in the fixture's styles, where the text and paragraph styles and
  // the list style are looked up.
  std::string odt = testing::MakeOdf("application/vnd.oasis.opendocument.text", body, styles);
  EXPECT_EQ(Md(odt, DocKind::kOpenDocumentText),
            "# 标题\n\n"
            "### Styled heading\n\n"
            "Some **bold** and *italic* text[^1], [链接](https://odf.example/)\n\n"
            "- one\n"
            "  1. sub a\n"
            "  2. sub b\n"
            "- two\n\n"
            "| 甲 | 乙 | 乙 |\n| --- | --- | --- |\n| 1<br>2 |  |  |\n\n"
            "[^1]: 注释\n");
}

// Covers ODP titles, outline lists and untitled slides, ODS repeats, and two cell-bound cases.
TEST(OdfTest, PresentationAndSpreadsheet) {
  std::string odp_body =
      "<office:presentation><draw:page draw:name=\"p1\">"
      "<draw:frame "
      "presentation:class=\"title\"><draw:text-box><text:p>幻灯片标题</text:p></draw:text-box></"
      "draw:frame>"
      "<draw:frame "
      "presentation:class=\"outline\"><draw:text-box><text:list><text:list-item><text:p>点</"
      "text:p></text:list-item></text:list></draw:text-box></draw:frame>"
      "</draw:page><draw:page draw:name=\"p2\"><draw:frame><draw:text-box><text:p>body "
      "only</text:p></draw:text-box></draw:frame></draw:page>"
      "</office:presentation>";
  EXPECT_EQ(Md(testing::MakeOdf("application/vnd.oasis.opendocument.presentation", odp_body),
               DocKind::kOpenDocumentPresentation),
            "## 幻灯片标题\n\n- 点\n\n## Slide 2\n\nbody only\n");
  // The 16000 trailing empty columns do not widen the table past two columns. The row repeated
  // twice prints "5" twice. The 1048000 empty rows of 1024 empty cells are dropped without
  // reaching the resource limit.
  std::string ods_body =
      "<office:spreadsheet><table:table table:name=\"表1\">"
      "<table:table-row><table:table-cell><text:p>h1</text:p></"
      "table:table-cell><table:table-cell><text:p>h2</text:p></table:table-cell>"
      "<table:table-cell table:number-columns-repeated=\"16000\"/></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell "
      "office:value-type=\"float\"><text:p>5</text:p></table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell "
      "table:number-columns-repeated=\"1024\"/></table:table-row>"
      "</table:table></office:spreadsheet>";
  EXPECT_EQ(Md(testing::MakeOdf("application/vnd.oasis.opendocument.spreadsheet", ods_body),
               DocKind::kOpenDocumentSpreadsheet),
            "## 表1\n\n| h1 | h2 |\n| --- | --- |\n| 5 |  |\n| 5 |  |\n");
  // One million repeated rows of 100 filled cells is 100,000,000 cells, far past the bound.
  std::string bomb =
      "<office:spreadsheet><table:table table:name=\"x\"><table:table-row "
      "table:number-rows-repeated=\"1000000\">"
      "<table:table-cell "
      "table:number-columns-repeated=\"100\"><text:p>x</text:p></table:table-cell></"
      "table:table-row>"
      "</table:table></office:spreadsheet>";
  auto doc = Parse(testing::MakeOdf("application/vnd.oasis.opendocument.spreadsheet", bomb),
                   DocKind::kOpenDocumentSpreadsheet);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().kind, FailureKind::kResourceLimit);

  // Forty sheets that each stay below the cell bound are together far above it.
  std::string sheets = "<office:spreadsheet>";
  // Each sheet is 5000 × 200 = 1,000,000 filled cells and forty make 40,000,000, so the bound must
  // be counted across sheets, not reset per table.
  for (int i = 0; i < 40; ++i) {
    sheets += "<table:table table:name=\"s" + std::to_string(i) +
              "\"><table:table-row table:number-rows-repeated=\"5000\"><table:table-cell "
              "table:number-columns-repeated=\"200\"><text:p>x</text:p></table:table-cell>"
              "</table:table-row></table:table>";
  }
  sheets += "</office:spreadsheet>";
  doc = Parse(testing::MakeOdf("application/vnd.oasis.opendocument.spreadsheet", sheets),
              DocKind::kOpenDocumentSpreadsheet);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().kind, FailureKind::kResourceLimit);
}

// content.xml is binary, yet the expected kind is kEncrypted and not kMalformed. The manifest's
// encryption-data entry must therefore be checked before the content is parsed.
TEST(OdfTest, EncryptedPackage) {
  std::string pkg = testing::MakeZip(
      {{"mimetype", "application/vnd.oasis.opendocument.text", false, true},
       {"content.xml", "\x01\x02binary"},
       {"META-INF/manifest.xml",
        "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
        "<manifest:file-entry "
        "manifest:full-path=\"content.xml\"><manifest:encryption-data/></manifest:file-entry></"
        "manifest:manifest>"}});
  auto doc = Parse(pkg, DocKind::kOpenDocumentText);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().kind, FailureKind::kEncrypted);
}

// Chapters follow the spine order. The &#160; stays as a no-break space. An external link is kept,
// but a link into another chapter ("ch2.xhtml#x") becomes plain text. A li holding a p stays in
// the same list, and pre keeps its spaces inside a fence.
TEST(EpubTest, SpineOrderAndXhtml) {
  std::string ch1 =
      "<h1>第一章</h1><p>正文 <b>粗</b> <em>斜</em>&#160;<a href=\"https://e.example/\">外链</a> "
      "<a href=\"ch2.xhtml#x\">内链</a></p>"
      "<ul><li>a<ul><li>a1</li></ul></li><li><p>b</p></li></ul>"
      "<ol><li>first</li><li>second</li></ol>";
  std::string ch2 =
      "<h2>Table</h2><table><thead><tr><th>k</th><th>v</th></tr></thead><tbody><tr><td>1</"
      "td><td>一</td></tr></tbody></table>"
      "<pre>code  line\n  indented</pre><blockquote><p>quoted</p></blockquote><div>loose "
      "<code>x_y</code></div>";
  // The underscore in <code>x_y</code> is not escaped, because it sits inside backticks.
  std::string epub = testing::MakeEpub({ch1, ch2});
  EXPECT_EQ(Md(epub, DocKind::kEpub),
            "# 第一章\n\n"
            "正文 **粗** *斜*\xC2\xA0[外链](https://e.example/) 内链\n\n"
            "- a\n"
            "  - a1\n"
            "- b\n\n"
            "1. first\n"
            "2. second\n\n"
            "## Table\n\n"
            "| k | v |\n| --- | --- |\n| 1 | 一 |\n\n"
            "```\ncode  line\n  indented\n```\n\n"
            "> quoted\n\n"
            "loose `x_y`\n");
}

// XHTML without a DOCTYPE still resolves the named entities &nbsp; and &mdash;. A ZIP with only a
// mimetype entry has no rootfile and gives kMissingPart.
TEST(EpubTest, HtmlEntitiesWithoutDoctypeAndMissingRootfile) {
  std::string epub = testing::MakeEpub({"<p>a&nbsp;b&mdash;c &amp; d</p>"});
  // The expected bytes are split into adjacent literals because a C++ hex escape is greedy:
  // "\xA0b" would read as one escape.
  EXPECT_EQ(Md(epub, DocKind::kEpub),
            "a\xC2\xA0"
            "b\xE2\x80\x94"
            "c & d\n");
  auto doc = Parse(testing::MakeZip({{"mimetype", "application/epub+zip"}}), DocKind::kEpub);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().kind, FailureKind::kMissingPart);
}

TEST(RtfTest, FormattingHeadingsListsTablesFieldsNotesAndCodePages) {
  // The {\*\generator} destination is skipped. \s1 maps through the stylesheet name to "#", and
  // \outlinelevel1 gives "##". The listtext groups are not printed; ls1 at ilvl0 renders as a
  // bullet and ls2 at ilvl1 as a nested numbered item.
  std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}{\\f1\\fcharset134 SimSun;}}"
      "{\\stylesheet{\\s0 Normal;}{\\s1 heading 1;}}"
      "{\\*\\generator Test;}"
      "\\pard\\s1 Title Here\\par"
      "\\pard Plain {\\b bold} and {\\i italic}\\b0  text \\u20013?\\u25991? {\\f1 "
      "\\'d6\\'d0\\'ce\\'c4}\\par"
      "\\pard\\outlinelevel1 Second\\par"
      "\\pard{\\listtext\\'95\\tab}\\ls1\\ilvl0 bullet\\par"
      "\\pard{\\listtext 1.\\tab}\\ls2\\ilvl1 numbered\\par"
      "\\pard{\\field{\\*\\fldinst{HYPERLINK \"https://rtf.example/\"}}{\\fldrslt{link}}} after"
      "{\\super\\chftn}{\\footnote\\pard\\plain\\chftn  note text}\\par"
      "\\trowd\\cellx1000\\cellx2000\\pard\\intbl A\\cell B\\cell\\row"
      "\\trowd\\cellx1000\\cellx2000\\pard\\intbl 1\\cell 2\\cell\\row"
      "\\pard after table\\par}";
  EXPECT_EQ(Md(rtf, DocKind::kRtf),
            "# Title Here\n\n"
            "Plain **bold** and *italic* text 中文 中文\n\n"
            "## Second\n\n"
            "- bullet\n"
            "  1. numbered\n\n"
            "[link](https://rtf.example/) after[^1]\n\n"
            "| A | B |\n| --- | --- |\n| 1 | 2 |\n\n"
            "after table\n\n"
            "[^1]: note text\n");
  // Input without the RTF opening gives kMalformed rather than plain text.
  auto bad = Parse("not rtf", DocKind::kRtf);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, FailureKind::kMalformed);
}

// Quoted fields keep commas, "" becomes one quote, and a quoted newline becomes <br>. Semicolon
// and tab separators are detected. A UTF-8 BOM is stripped, and ragged rows are padded to the
// widest row, three here.
TEST(CsvTest, TablesSeparatorsQuotesAndEncodings) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  // The short GB18030, Big5 and Shift_JIS lines are too short for the charset detector and rely on
  // the candidate scoring. The latin-1 and windows-1252 lines decode as windows-1252, which gives
  // the curly quotes and €.
  std::vector<Case> cases = {
      {"plain", "a,b\n1,2\n", "| a | b |\n| --- | --- |\n| 1 | 2 |\n"},
      {"quotes and breaks", "\"x,y\",\"say \"\"hi\"\"\"\r\n\"two\nlines\",z\r\n",
       "| x,y | say \"hi\" |\n| --- | --- |\n| two<br>lines | z |\n"},
      {"semicolon", "名;值\n甲;1\n", "| 名 | 值 |\n| --- | --- |\n| 甲 | 1 |\n"},
      {"tab", "a\tb\n", "| a | b |\n| --- | --- |\n"},
      {"bom and ragged", "\xEF\xBB\xBFh\n1,2,3\n",
       "| h |  |  |\n| --- | --- | --- |\n| 1 | 2 | 3 |\n"},
      {"gb18030", "\xd6\xd0,\xce\xc4\n", "| 中 | 文 |\n| --- | --- |\n"},
      {"gb18030 words", "\xd6\xd0\xce\xc4,\xb2\xe2\xca\xd4\n", "| 中文 | 测试 |\n| --- | --- |\n"},
      {"big5", "\xa4\xa4\xa4\xe5,\xb4\xfa\xb8\xd5\n", "| 中文 | 測試 |\n| --- | --- |\n"},
      {"shift_jis", "\x93\xfa\x96\x7b\x8c\xea,\x83\x65\x83\x58\x83\x67\n",
       "| 日本語 | テスト |\n| --- | --- |\n"},
      {"latin-1", "C\xe9r\xe9monie,F\xeate\n", "| Cérémonie | Fête |\n| --- | --- |\n"},
      {"windows-1252", "\x93quoted\x94,\x80 10\n", "| “quoted” | € 10 |\n| --- | --- |\n"},
      {"utf16",
       std::string("\xFF\xFE"
                   "a\0,\0b\0",
                   8),
       "| a | b |\n| --- | --- |\n"},
      {"pipes escaped", "a|b,*c*\n", "| a\\|b | \\*c\\* |\n| --- | --- |\n"},
      {"empty", "", ""},
  };
  // The empty input renders as an empty string, not as an empty table.
  for (const Case& c : cases) EXPECT_EQ(Md(c.data, DocKind::kCsv), c.want) << c.name;

  // A longer export, where the charset detector itself is sure.
  std::string latin, want;
  // Forty repeated lines make a text long enough for the detector's confident path. Only the first
  // row gets the header separator.
  for (int i = 0; i < 40; ++i) {
    latin += "C\xe9r\xe9monie d'ouverture,\xc9t\xe9 \xe0 Gen\xe8ve\n";
    want += i == 0 ? "| Cérémonie d'ouverture | Été à Genève |\n| --- | --- |\n"
                   : "| Cérémonie d'ouverture | Été à Genève |\n";
  }
  EXPECT_EQ(Md(latin, DocKind::kCsv), want);
}

// Package kinds given a compound file: EncryptionInfo, EncryptedPackage or both give kEncrypted. A
// plain compound file gives kUnsupported, and the plain file cut to 600 bytes, which cannot be
// opened and holds no EncryptedPackage name, gives kMalformed.
TEST(EngineTest, CompoundFilesOfPackageFormats) {
  using converter::container::testing::BuildCompoundFile;
  const std::string info = BuildCompoundFile({{"EncryptionInfo", "x"}}).bytes;
  const std::string package = BuildCompoundFile({{"EncryptedPackage", "y"}}).bytes;
  const std::string both =
      BuildCompoundFile({{"EncryptionInfo", "x"}, {"EncryptedPackage", "y"}}).bytes;
  const std::string plain = BuildCompoundFile({{"Workbook", "z"}}).bytes;
  std::string damaged = plain;
  damaged.resize(600);
  // kOpenDocumentText and kEpub are included because every kind outside the first switch in Parse
  // passes the same compound-signature check before Package::Open.
  for (DocKind kind : {DocKind::kWordXml, DocKind::kPowerPointXml, DocKind::kExcelXml,
                       DocKind::kOpenDocumentText, DocKind::kEpub}) {
    // Traces the kind as an integer so that a failure inside the nested loops names the kind.
    SCOPED_TRACE(static_cast<int>(kind));
    for (const std::string* d : {&info, &package, &both}) {
      auto doc = Parse(*d, kind);
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().kind, FailureKind::kEncrypted);
    }
    auto doc = Parse(plain, kind);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().kind, FailureKind::kUnsupported);
    doc = Parse(damaged, kind);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().kind, FailureKind::kMalformed);
  }
}

// kPdf is refused from the kind alone, before the bytes are looked at.
TEST(EngineTest, PdfHasNoReaderHere) {
  auto doc = Parse("anything", DocKind::kPdf);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().kind, FailureKind::kUnsupported);
}

// Line-start markers (#, -, "1.") are escaped only at the start of a block. Underscores inside a
// word stay, as in snake_case, while _under_ is escaped. Brackets, "<", backticks and backslashes
// are escaped, but ">" is not.
TEST(RenderTest, EscapingAndLineStarts) {
  Document doc;
  auto para = [&](const std::string& text) {
    Block b;
    InlineBuilder(b.inlines).Text(text, Style{});
    doc.blocks.push_back(std::move(b));
  };
  para("# hash");
  para("- dash");
  para("1. one");
  para("snake_case and _under_ [x] <tag> `tick` back\\slash");
  Block b;
  Style bold;
  bold.bold = true;
  // Both builders append to the same b.inlines. The spaces around the bold text are moved outside
  // the markers: the leading one is dropped at block start and the trailing one stays before
  // "end".
  InlineBuilder(b.inlines).Text(" spaced ", bold);
  InlineBuilder(b.inlines).Text("end", Style{});
  doc.blocks.push_back(std::move(b));
  EXPECT_EQ(Render(doc),
            "\\# hash\n\n\\- dash\n\n1\\. one\n\n"
            "snake_case and \\_under\\_ \\[x\\] \\<tag> \\`tick\\` back\\\\slash\n\n"
            "**spaced** end\n");
}

}  // namespace
}  // namespace navoq::converter::docengine
