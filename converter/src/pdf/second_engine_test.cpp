/*
 * Tests for SecondPdfToText: small PDFs are built with the test builders, converted, and checked
 * for the markdown of each page, for failure when decoded content grows too large, and for the
 * listing of pages that need OCR. Deflate prepares compressed content streams. PageText expects a
 * successful conversion with exactly one page and returns that page's markdown.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "converter/src/pdf/pdf.h"
#include "converter/src/pdf/test_pdf.h"

namespace navoq::converter::pdf {
namespace {

using testing::HelveticaResources;
using testing::OnePage;
using testing::PdfBuilder;
using testing::Stream;

// compressBound gives the largest possible output size, and compress2 at level 9 rewrites `size`
// to the real length. A failure is only a non-fatal expectation, and the buffer is still returned.
std::string Deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 9),
            Z_OK);
  out.resize(size);
  return out;
}

std::string PageText(const std::string& pdf) {
  SecondOutcome o = SecondPdfToText(pdf);
  EXPECT_TRUE(o.ok) << o.message;
  // A wrong page count comes back as text such as "<pages: 2>", so it shows up in the same string
  // comparison as wrong text.
  if (o.pages.size() != 1) return "<pages: " + std::to_string(o.pages.size()) + ">";
  return o.pages[0].markdown;
}

TEST(SecondEngine, Text) {
  const std::string cjk_font =
      "<< /Font << /F1 << /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding "
      "/UniGB-UCS2-H /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont "
      "/STSong-Light /DW 1000 >>] >> >> >>";
  const std::string differences =
      "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /X /Encoding << /Differences "
      "[65 /uni4E2D /B /fi] >> >> >> >>";
  struct T {
    std::string name;
    std::string pdf;
    std::string want;
  };
  // The TJ cases differ in the displacement between strings: -600 thousandths of text space is
  // expected to read as a blank and 20 is not. A 60-unit drop between lines, against a leading of
  // 14, is expected to become a paragraph break.
  const std::vector<T> table = {
      {"tj", OnePage("BT /F1 12 Tf 72 700 Td (Hello world) Tj ET", HelveticaResources()),
       "Hello world"},
      {"lines",
       OnePage("BT /F1 12 Tf 14 TL 72 700 Td (one) Tj T* (two) Tj ET", HelveticaResources()),
       "one\ntwo"},
      {"far_lines_are_paragraphs",
       OnePage("BT /F1 12 Tf 72 700 Td (one) Tj 0 -60 Td (two) Tj ET", HelveticaResources()),
       "one\n\ntwo"},
      {"tj_array_gap_is_a_blank",
       OnePage("BT /F1 12 Tf 72 700 Td [(Hello) -600 (world)] TJ ET", HelveticaResources()),
       "Hello world"},
      {"tj_array_kerning_is_no_blank",
       OnePage("BT /F1 12 Tf 72 700 Td [(Hel) 20 (lo)] TJ ET", HelveticaResources()), "Hello"},
      {"ucs2_cjk", OnePage("BT /F1 12 Tf 72 700 Td <4E2D6587> Tj ET", cjk_font), "中文"},
      {"differences", OnePage("BT /F1 12 Tf 72 700 Td (ABC) Tj ET", differences), "中Bﬁ"},
      {"escaped_string", OnePage("BT /F1 12 Tf 72 700 Td (a\\(b\\)) Tj ET", HelveticaResources()),
       "a(b)"},
      {"no_text", OnePage("0 0 100 100 re f", HelveticaResources()), ""},
      {"unknown_font_shows_nothing",
       OnePage("BT /F9 12 Tf 72 700 Td (x) Tj ET", HelveticaResources()), ""},
      {"operand_garbage", OnePage("BT 1 2 3 Tf Td ] (x) Tj ET", HelveticaResources()), ""},
      // The bytes of an inline image are no operators, whatever they hold.
      {"inline_image",
       OnePage("BT /F1 12 Tf 72 700 Td (before) Tj ET BI /W 2 /H 1 /BPC 8 /CS /G ID \x28\x28 EI "
               "BT /F1 12 Tf 72 680 Td (after) Tj ET",
               HelveticaResources()),
       "before\nafter"},
  };
  for (const T& t : table) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(PageText(t.pdf), t.want);
  }
}

// The page has no Resources, so F1 must come from the Pages node. Code 0102 falls in the range
// starting at 0041 and gives "A". Code 0304 takes the first array element, the surrogate pair D83D
// DE00, which gives U+1F600. The content stream is Flate-compressed.
TEST(SecondEngine, ToUnicodeRangesAndInheritedResources) {
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  b.Add(
      "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 "
      "0 R >> >> >>");
  b.Add("<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
  b.Add(Stream(Deflate("BT /F1 12 Tf 72 700 Td <0102 0304> Tj ET"), "/Filter /FlateDecode"));
  b.Add("<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 6 0 R >>");
  b.Add(
      Stream("begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange "
             "1 beginbfrange <0102> <0103> <0041> endbfrange "
             "1 beginbfrange <0304> <0305> [<D83DDE00> <0042>] endbfrange endcmap"));
  EXPECT_EQ(PageText(b.Build("/Root 1 0 R")), "A\U0001F600");
}

TEST(SecondEngine, FormXObjectsAreRead) {
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  b.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
  b.Add(
      "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /XObject << /X1 5 0 R >> >> >>");
  // The form is drawn twice, once 100 units lower inside q/Q. The expectation treats that distance
  // as a paragraph break.
  b.Add(Stream("q 1 0 0 1 0 -100 cm /X1 Do Q /X1 Do"));
  // The form draws itself too: the cycle is cut, the text appears once per outer use.
  b.Add(Stream(
      "BT /F1 12 Tf 72 700 Td (inside) Tj ET /X1 Do",
      "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + HelveticaResources()));
  EXPECT_EQ(PageText(b.Build("/Root 1 0 R")), "inside\n\ninside");
}

TEST(SecondEngine, ContentOverTheBudgetFails) {
  // 40 MiB of blanks deflate to a few kilobytes; decoding stops at the content budget.
  std::string bomb = Deflate(std::string(40u << 20, ' '));
  std::string pdf = OnePage("", HelveticaResources(), "/Contents 4 0 R");
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  b.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
  b.Add("<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
  b.Add(Stream(bomb, "/Filter /FlateDecode"));
  // The content stream decodes to far more than the budget, so the conversion is expected to fail
  // with no page listed.
  SecondOutcome o = SecondPdfToText(b.Build("/Root 1 0 R"));
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.pages.empty());
}

// The first page has no Contents.
TEST(SecondEngine, EveryPageIsListed) {
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  b.Add("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] /Resources " +
        HelveticaResources() + " >>");
  b.Add("<< /Type /Page /Parent 2 0 R >>");
  b.Add("<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>");
  b.Add(Stream("BT /F1 12 Tf 72 700 Td (second) Tj ET"));
  SecondOutcome o = SecondPdfToText(b.Build("/Root 1 0 R"));
  ASSERT_TRUE(o.ok);
  ASSERT_EQ(o.pages.size(), 2u);
  // A page with no content is marked for OCR, and its index 0 appears in ocr_pages.
  EXPECT_TRUE(o.pages[0].needs_ocr);
  // Page indexes are zero-based, in the order of the Kids array.
  EXPECT_EQ(o.pages[1].index, 1);
  EXPECT_EQ(o.pages[1].markdown, "second");
  EXPECT_EQ(o.ocr_pages, std::vector<int>{0});
}

}  // namespace
}  // namespace navoq::converter::pdf
