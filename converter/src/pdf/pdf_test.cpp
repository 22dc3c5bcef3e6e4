/*
 * Tests the PDF path end to end on files built in memory with PdfBuilder, where object 1 is the
 * catalog and object 2 the root /Pages node. The Cases table covers input faults, encryption,
 * page-tree shape and bounds, page boxes, chains of references, CJK fonts and the drawing bounds.
 * Further tables cover right-to-left lines and many spellings of a /Pages dictionary. PdfEngines
 * is replaced by CountingEngines to show which engine runs and how the general engine's failures
 * are translated, and AcceptSecondEngine is tested on hand-made outcomes.
 */
#include "converter/src/pdf/pdf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "converter/src/pdf/document.h"
#include "converter/src/pdf/test_pdf.h"

namespace navoq::converter::pdf {
namespace {

using testing::Encrypt;
using testing::HelveticaResources;
using testing::OnePage;
using testing::PdfBuilder;
using testing::Ref;
using testing::Stream;

// Selects /F1 at 12 points, moves to (72, 700) and shows one string; with HelveticaResources,
// every test that uses it expects "Hello world\n".
const char kHello[] = "BT /F1 12 Tf 72 700 Td (Hello world) Tj ET";

// Catalog and root /Pages node with `root_extra`; `fill` adds the rest below root number 2.
std::string Tree(std::string_view root_extra, const std::function<std::string(PdfBuilder&)>& fill) {
  // The root is reserved before `fill` runs so that it keeps number 2, which the catalog and the
  // pages' /Parent entries name. Its body is set afterwards because only `fill` knows the kids.
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  int root = b.Reserve();
  std::string kids = fill(b);
  b.Set(root, "<< /Type /Pages " + kids + " " + std::string(root_extra) + " >>");
  return b.Build("/Root 1 0 R");
}

// A page below `parent` holding `extra` entries and, when `text`, the greeting.
int AddPage(PdfBuilder& b, int parent, std::string_view extra, bool text = true) {
  // Without `text` the page has neither /Contents nor /Annots, so the conversion succeeds with
  // empty Markdown and no engine runs.
  std::string contents;
  if (text) contents = " /Contents " + Ref(b.Add(Stream(kHello)));
  return b.Add("<< /Type /Page /Parent " + Ref(parent) + " /Resources " + HelveticaResources() +
               contents + " " + std::string(extra) + " >>");
}

// A chain of /Pages nodes whose single page sits at `page_depth` (the root is depth 0).
std::string Chain(int page_depth) {
  // Chain(3) gives root 2, node 3 at depth 1 with kids [4], node 4 at depth 2 with kids [5], and
  // page 5 at depth 3. Chain(128) passes and Chain(129) is malformed, at the bound of 128 levels
  // below the root.
  return Tree("/Count 1 /MediaBox [0 0 612 792]", [&](PdfBuilder& b) {
    int parent = 2;
    std::string root_kids;
    for (int depth = 1; depth < page_depth; ++depth) {
      int node = b.Reserve();
      if (depth == 1) root_kids = "/Kids [" + Ref(node) + "]";
      b.Set(node, "<< /Type /Pages /Parent " + Ref(parent) + " /Count 1 /Kids [" + Ref(node + 1) +
                      "] >>");
      parent = node;
    }
    int page = AddPage(b, parent, "", false);
    if (page_depth == 1) root_kids = "/Kids [" + Ref(page) + "]";
    // Intermediate nodes point at the next number; the page's content stream is not a node.
    return root_kids;
  });
}

// One page plus `empty_nodes` empty /Pages nodes below the root.
std::string Wide(int empty_nodes) {
  // The node count includes the root, the page and every empty node. Wide(9'998) makes 10,000
  // nodes, the most allowed; Wide(9'999) makes one more, which is a resource limit rather than
  // malformed.
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  int root = b.Reserve();
  std::string kids = Ref(AddPage(b, root, "", false));
  for (int i = 0; i < empty_nodes; ++i) {
    kids += " " + Ref(b.Add("<< /Type /Pages /Parent 2 0 R /Kids [] /Count 0 >>"));
  }
  b.Set(root, "<< /Type /Pages /Kids [" + kids + "] /Count 1 /MediaBox [0 0 612 792] >>");
  return b.Build("/Root 1 0 R");
}

std::string WithBox(std::string_view box, std::string_view more_objects = "") {
  // The page has no content, so a valid box gives a success with empty Markdown. `more_objects`
  // becomes object 4, for boxes that refer to it.
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  b.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.Add("<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(box) + " >>");
  if (!more_objects.empty()) b.Add(std::string(more_objects));
  return b.Build("/Root 1 0 R");
}

// A page whose box is reached through `links` references: object 4 refers to 5, 5 to 6, ...;
// the last one holds the box. With `cycle` the last reference leads back to object 4.
std::string BoxChain(int links, bool cycle = false) {
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  b.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.Add("<< /Type /Page /Parent 2 0 R /MediaBox 4 0 R >>");
  // `links` is the number of references followed, counting the page's own /MediaBox 4 0 R.
  // BoxChain(128) passes, BoxChain(129) is malformed, and BoxChain(1, true) makes object 4 refer
  // to itself.
  for (int i = 1; i < links; ++i) b.Add(Ref(b.size() + 2));
  b.Add(cycle ? Ref(4) : "[0 0 612 792]");
  return b.Build("/Root 1 0 R");
}

// Forms drawn inside forms: the page draws form 1 `uses` times, form i draws form i+1 `uses`
// times, and the innermost one runs `inner` with Helvetica as /F1. The work multiplies with every
// level.
std::string NestedForms(int levels, int uses, std::string_view inner) {
  // With `levels` levels of `uses` draws each, the innermost content runs uses^levels times, and
  // forms are entered uses + uses^2 + ... + uses^levels times in all. For (2, 100) that is 10,100
  // entries and 10,000 runs.
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  b.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
  // The page is object 3. The forms take numbers `first` to `first + levels - 1`, and the page's
  // content stream comes after them.
  int page = b.Reserve();
  int first = b.size() + 1;
  auto draws = [&](std::string_view name) {
    std::string content;
    for (int u = 0; u < uses; ++u) content += "/" + std::string(name) + " Do ";
    return content;
  };
  // The page's resources name only the outermost form as /X, and each form's resources name the
  // next one under that same name.
  b.Set(page, "<< /Type /Page /Parent 2 0 R /Contents " + Ref(first + levels) +
                  " /Resources << /XObject << /X " + Ref(first) + " >> >> >>");
  for (int level = 0; level < levels; ++level) {
    bool innermost = level + 1 == levels;
    std::string content = innermost ? std::string(inner) : draws("X");
    std::string resources =
        innermost ? HelveticaResources() : "<< /XObject << /X " + Ref(first + level + 1) + " >> >>";
    b.Add(Stream(content,
                 "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + resources));
  }
  b.Add(Stream(draws("X")));
  return b.Build("/Root 1 0 R");
}

// The text goes into a literal string as it is, so it must hold no unbalanced parentheses or
// backslashes.
std::string Shows(std::string_view text) {
  return "BT /F1 12 Tf 72 700 Td (" + std::string(text) + ") Tj ET";
}

// A Type0 font with a predefined UCS-2 encoding, so each two-byte code in the shown hex string is
// read as the Unicode value itself; the four codes must come out as the case's four CJK
// characters.
std::string CjkUcs2() {
  std::string font =
      "<< /Font << /F1 << /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding "
      "/UniGB-UCS2-H /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont "
      "/STSong-Light /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> "
      "/FontDescriptor << /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [0 -200 "
      "1000 900] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >> /DW 1000 "
      ">>] >> >> >>";
  return OnePage("BT /F1 12 Tf 72 700 Td <4E2D65876587672C> Tj ET", font);
}

std::string CjkIdentityToUnicode() {
  // Identity-H codes 1 and 2 mean nothing by themselves; only the ToUnicode map turns them into
  // characters, so this case passes only when that map is read.
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  b.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
  b.Add("<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
  b.Add(Stream("BT /F1 12 Tf 72 700 Td <00010002> Tj ET"));
  b.Add(
      "<< /Type /Font /Subtype /Type0 /BaseFont /SimSun /Encoding /Identity-H /ToUnicode 6 0 R "
      "/DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /SimSun /CIDSystemInfo "
      "<< /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> /FontDescriptor << /Type "
      "/FontDescriptor /FontName /SimSun /Flags 6 /FontBBox [0 -200 1000 900] /ItalicAngle 0 "
      "/Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >> /DW 1000 >>] >>");
  b.Add(Stream(
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /T def 1 "
      "begincodespacerange <0000> <FFFF> endcodespacerange 2 beginbfchar <0001> <4E2D> <0002> "
      "<6587> endbfchar endcmap CMapName currentdict /CMap defineresource pop end end"));
  return b.Build("/Root 1 0 R");
}

// Helvetica whose ToUnicode sends every character to the private-use area.
std::string PrivateUseText() {
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  b.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
  b.Add("<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
  b.Add(Stream(kHello));
  b.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 6 0 R >>");
  // The bfrange maps every printable ASCII code to consecutive private-use code points, so the
  // eleven characters of "Hello world" all become private-use characters with nothing readable.
  b.Add(
      Stream("begincmap 1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfrange <20> <7E> "
             "<E000> endbfrange endcmap"));
  return b.Build("/Root 1 0 R");
}

// An empty `want` means success, and then `markdown` is compared too; for a failure it must stay
// empty.
struct Case {
  std::string name;
  std::string pdf;
  std::optional<FailureKind> want;
  std::string markdown;  // for a success
};

std::vector<Case> Cases() {
  const std::string box = "/MediaBox [0 0 612 792]";
  // Blank pages and the box and tree cases expect "" as a success because their pages have no
  // /Contents. Encryption fails even with an empty password.
  std::vector<Case> cases = {
      {"not_a_pdf", "hello, world", FailureKind::kMalformed, ""},
      {"empty_input", "", FailureKind::kMalformed, ""},
      {"text_page", OnePage(kHello, HelveticaResources()), std::nullopt, "Hello world\n"},
      {"blank_page", OnePage(""), std::nullopt, ""},
      {"empty_password_r6", Encrypt(OnePage(kHello, HelveticaResources()), "", true),
       FailureKind::kEncrypted, ""},
      {"empty_password_r4", Encrypt(OnePage(kHello, HelveticaResources()), "", false),
       FailureKind::kEncrypted, ""},
      {"user_password", Encrypt(OnePage(kHello, HelveticaResources()), "secret", true),
       FailureKind::kEncrypted, ""},
      {"two_pages",
       Tree("/Count 2 " + box,
            [](PdfBuilder& b) {
              // Two pages, each with text, are unsupported rather than malformed, since the tree
              // itself is sound.
              return "/Kids [" + Ref(AddPage(b, 2, "")) + " " + Ref(AddPage(b, 2, "")) + "]";
            }),
       FailureKind::kUnsupported, ""},
      {"no_page", Tree("/Count 0 /Kids []", [](PdfBuilder&) { return ""; }),
       FailureKind::kMalformed, ""},
      {"inherited_media_box",
       Tree("/Count 1 " + box,
            [](PdfBuilder& b) { return "/Kids [" + Ref(AddPage(b, 2, "")) + "]"; }),
       std::nullopt, "Hello world\n"},
      {"no_media_box_anywhere",
       Tree("/Count 1", [](PdfBuilder& b) { return "/Kids [" + Ref(AddPage(b, 2, "")) + "]"; }),
       FailureKind::kMalformed, ""},
      {"zero_width_box", WithBox("[0 0 0 842]"), FailureKind::kMalformed, ""},
      {"three_element_box", WithBox("[0 0 595]"), FailureKind::kMalformed, ""},
      {"inverted_box", WithBox("[0 842 595 0]"), FailureKind::kMalformed, ""},
      {"name_in_box", WithBox("[0 0 /A 842]"), FailureKind::kMalformed, ""},
      {"box_element_by_reference", WithBox("[0 0 4 0 R 842]", "595"), std::nullopt, ""},
      {"box_by_reference", WithBox("4 0 R", "[0 0 595.5 842]"), std::nullopt, ""},
      {"box_element_missing_object", WithBox("[0 0 9 0 R 842]"), FailureKind::kMalformed, ""},
      {"kids_cycle",
       Tree("/Count 1 " + box,
            [](PdfBuilder& b) {
              // The only kid names the root, whose kids name this node again; a loop in the tree
              // is malformed rather than walked without end.
              int node = b.Add("<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>");
              return "/Kids [" + Ref(node) + "]";
            }),
       FailureKind::kMalformed, ""},
      {"node_reached_twice",
       Tree("/Count 2 " + box,
            [](PdfBuilder& b) {
              int page = AddPage(b, 2, "");
              // The same page appears twice with /Count 2. The count matches, so only the repeated
              // visit makes the file malformed.
              return "/Kids [" + Ref(page) + " " + Ref(page) + "]";
            }),
       FailureKind::kMalformed, ""},
      {"wrong_parent",
       Tree("/Count 1 " + box,
            [](PdfBuilder& b) { return "/Kids [" + Ref(AddPage(b, 1, "")) + "]"; }),
       FailureKind::kMalformed, ""},
      {"page_without_parent",
       Tree("/Count 1 " + box,
            [](PdfBuilder& b) { return "/Kids [" + Ref(b.Add("<< /Type /Page >>")) + "]"; }),
       FailureKind::kMalformed, ""},
      {"root_with_parent",
       Tree("/Count 1 /Parent 1 0 R " + box,
            [](PdfBuilder& b) { return "/Kids [" + Ref(AddPage(b, 2, "")) + "]"; }),
       FailureKind::kMalformed, ""},
      {"count_mismatch",
       Tree("/Count 2 " + box,
            [](PdfBuilder& b) { return "/Kids [" + Ref(AddPage(b, 2, "")) + "]"; }),
       FailureKind::kMalformed, ""},
      {"count_missing",
       Tree(box, [](PdfBuilder& b) { return "/Kids [" + Ref(AddPage(b, 2, "")) + "]"; }),
       FailureKind::kMalformed, ""},
      {"count_real",
       Tree("/Count 1.0 " + box,
            [](PdfBuilder& b) { return "/Kids [" + Ref(AddPage(b, 2, "")) + "]"; }),
       FailureKind::kMalformed, ""},
      {"kid_not_a_reference",
       Tree("/Count 1 " + box, [](PdfBuilder&) { return "/Kids [<< /Type /Page >>]"; }),
       FailureKind::kMalformed, ""},
      {"kid_missing_object", Tree("/Count 1 " + box, [](PdfBuilder&) { return "/Kids [99 0 R]"; }),
       FailureKind::kMalformed, ""},
      {"kids_missing", Tree("/Count 0 " + box, [](PdfBuilder&) { return ""; }),
       FailureKind::kMalformed, ""},
      {"pages_node_with_contents",
       Tree("/Count 1 /Contents 3 0 R " + box,
            [](PdfBuilder& b) { return "/Kids [" + Ref(AddPage(b, 2, "")) + "]"; }),
       FailureKind::kMalformed, ""},
      {"page_with_kids",
       Tree("/Count 1 " + box,
            [](PdfBuilder& b) { return "/Kids [" + Ref(AddPage(b, 2, "/Kids []")) + "]"; }),
       FailureKind::kMalformed, ""},
      {"unknown_node_type",
       Tree("/Count 1 " + box,
            [](PdfBuilder& b) {
              // A kid typed neither /Pages nor /Page.
              return "/Kids [" + Ref(b.Add("<< /Type /Leaf /Parent 2 0 R >>")) + "]";
            }),
       FailureKind::kMalformed, ""},
      {"node_without_type",
       Tree("/Count 1 " + box,
            [](PdfBuilder& b) { return "/Kids [" + Ref(b.Add("<< /Parent 2 0 R >>")) + "]"; }),
       FailureKind::kMalformed, ""},
      {"depth_128", Chain(128), std::nullopt, ""},
      {"depth_129", Chain(129), FailureKind::kMalformed, ""},
      {"nodes_10000", Wide(9'998), std::nullopt, ""},
      {"nodes_10001", Wide(9'999), FailureKind::kResourceLimit, ""},
      {"cjk_ucs2_cmap", CjkUcs2(), std::nullopt, "中文文本\n"},
      {"cjk_identity_to_unicode", CjkIdentityToUnicode(), std::nullopt, "中文\n"},
      {"drawing_without_text", OnePage("0 0 100 100 re f"), FailureKind::kNeedsOcr, ""},
      {"annotations_only", OnePage("", "<< >>", "/Annots []"), FailureKind::kNeedsOcr, ""},
      // The general engine finds only private-use characters; the second engine sees the same
      // and flags the page, so neither yields usable text.
      {"private_use_text", PrivateUseText(), FailureKind::kUnsupported, ""},
      // References inside values are followed to their end, at most 128 of them.
      {"box_chain_2", BoxChain(2), std::nullopt, ""},
      {"box_chain_128", BoxChain(128), std::nullopt, ""},
      {"box_chain_129", BoxChain(129), FailureKind::kMalformed, ""},
      {"box_chain_cycle", BoxChain(3, true), FailureKind::kMalformed, ""},
      {"box_self_reference", BoxChain(1, true), FailureKind::kMalformed, ""},
      {"count_by_reference_chain",
       Tree("/Count 4 0 R " + box,
            [](PdfBuilder& b) {
              // /Count is given by reference and leads through a second reference to the integer
              // 1; the value is resolved to its end before it is checked.
              b.Add("5 0 R");  // 4
              b.Add("1");      // 5
              return "/Kids [" + Ref(AddPage(b, 2, "")) + "]";
            }),
       std::nullopt, "Hello world\n"},
      {"kids_by_reference_chain",
       Tree("/Count 1 /Kids 4 0 R " + box,
            [](PdfBuilder& b) {
              // The root's /Kids comes from root_extra as a reference chain ending in an array
              // that names the page, so `fill` returns nothing and only adds the chain and the
              // page.
              b.Add("5 0 R");     // 4
              b.Add("[6 0 R]");   // 5
              AddPage(b, 2, "");  // 6
              return "";
            }),
       std::nullopt, "Hello world\n"},
      // Twenty levels of forms, each drawing the next twice: a million form uses from a few
      // kilobytes. The drawing stops at its bound.
      {"nested_forms", NestedForms(20, 2, Shows("deep")), FailureKind::kResourceLimit, ""},
      // (The text library keeps one copy of text drawn over itself.)
      {"nested_forms_within_bounds", NestedForms(3, 2, Shows("deep")), std::nullopt, "deep\n"},
      // 10,100 form uses stay under their bound, but their 2.5 million characters do not.
      {"characters_over_the_bound", NestedForms(2, 100, Shows(std::string(250, 'x'))),
       FailureKind::kResourceLimit, ""},
      // Every use of a form makes its fonts anew and text after every change of font searches
      // them all: 12,100 uses changing font 40 times each would take billions of steps.
      {"font_lookups_over_the_bound",
       NestedForms(2, 110,
                   [] {
                     // Forty font selections, each followed by one shown character, all inside one
                     // text object.
                     std::string changes;
                     for (int i = 0; i < 40; ++i) changes += "/F1 12 Tf (a) Tj ";
                     return "BT " + changes + "ET";
                   }()),
       FailureKind::kResourceLimit, ""},
  };
  // Catalog faults.
  auto catalog = [](std::string_view catalog_body, std::string_view trailer = "/Root 1 0 R") {
    // `catalog_body` becomes object 1 and `trailer` the file's trailer. The page has no /Contents,
    // so a passing check gives empty Markdown.
    PdfBuilder b;
    b.Add(std::string(catalog_body));
    b.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
    b.Add("<< /Type /Page /Parent 2 0 R >>");
    return b.Build(trailer);
  };
  cases.push_back({"catalog_ok", catalog("<< /Type /Catalog /Pages 2 0 R >>"), std::nullopt, ""});
  cases.push_back({"catalog_wrong_type", catalog("<< /Type /Outlines /Pages 2 0 R >>"),
                   FailureKind::kMalformed, ""});
  // /Pages must be a reference; a direct dictionary is malformed even though it is a well-formed
  // /Pages node.
  cases.push_back({"catalog_direct_pages",
                   catalog("<< /Type /Catalog /Pages << /Type /Pages /Kids [] /Count 0 >> >>"),
                   FailureKind::kMalformed, ""});
  cases.push_back(
      {"catalog_no_pages", catalog("<< /Type /Catalog >>"), FailureKind::kMalformed, ""});
  cases.push_back({"catalog_not_dictionary", catalog("[1 2 3]"), FailureKind::kMalformed, ""});
  // Encryption dictionaries the reader cannot use are still encryption.
  cases.push_back(
      {"unknown_security_handler",
       catalog("<< /Type /Catalog /Pages 2 0 R >>", "/Root 1 0 R /Encrypt << /Filter /Foo >>"),
       FailureKind::kEncrypted, ""});
  // The /Encrypt entry counts even when the object it names does not exist.
  cases.push_back({"encrypt_names_missing_object",
                   catalog("<< /Type /Catalog /Pages 2 0 R >>", "/Root 1 0 R /Encrypt 99 0 R"),
                   FailureKind::kEncrypted, ""});
  cases.push_back({"incomplete_encryption_dictionary",
                   catalog("<< /Type /Catalog /Pages 2 0 R >>",
                           "/Root 1 0 R /Encrypt << /Filter /Standard /V 9 /R 9 >>"),
                   FailureKind::kEncrypted, ""});
  return cases;
}

// One line of text in a font whose codes are Unicode code points (through its ToUnicode map),
// drawn code by code: left to right as the glyphs stand on the page, or, with `leftwards`, each
// glyph to the left of the one before (right-to-left script drawn in reading order).
std::string OneLine(const std::u32string& drawn, bool leftwards = false) {
  // Maps every two-byte code to the same Unicode value, so the codes written below are the
  // characters themselves.
  std::string cmap =
      "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfrange <0000> "
      "<FFFF> <0000> endbfrange endcmap";
  std::string content = "BT /F1 12 Tf ";
  // Each glyph is placed by an absolute Tm at x, 7.2 points apart, which is the 600 default width
  // at 12 points. With `leftwards`, x starts at 400 and steps back before drawing, so the first
  // glyph stands at 392.8 and each later one to the left of it.
  double x = leftwards ? 400 : 72;
  for (char32_t c : drawn) {
    if (leftwards) x -= 7.2;
    char op[96];
    // Four hex digits cover only the Basic Multilingual Plane, so `drawn` must stay within it.
    std::snprintf(op, sizeof op, "1 0 0 1 %.2f 700 Tm <%04X> Tj ", x, static_cast<unsigned>(c));
    content += op;
    if (!leftwards) x += 7.2;
  }
  content += "ET";
  PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  b.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
  b.Add("<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
  b.Add(Stream(content));
  b.Add(
      "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 6 0 R "
      "/DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /CIDSystemInfo << "
      "/Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 600 >>] >>");
  b.Add(Stream(cmap));
  return b.Build("/Root 1 0 R");
}

// Reversing a right-to-left string gives the order in which its glyphs stand on the page from left
// to right.
std::u32string Reversed(std::u32string s) { return {s.rbegin(), s.rend()}; }

// Right-to-left lines come out in reading order, as pdftotext gives them (without its
// embedding marks).
TEST(ConvertPdf, RightToLeftLinesInLogicalOrder) {
  struct T {
    std::string name;
    std::string pdf;
    std::string want;
  };
  // In embedded_latin_and_digits the page counts 2 left-to-right letters and 4 right-to-left ones,
  // so the line is read as a right-to-left paragraph and the Hebrew word comes first. In
  // hebrew_word_in_latin_text, 11 Latin letters outweigh 4 Hebrew ones, so the line stays left to
  // right and only the word is turned.
  const std::vector<T> table = {
      {"hebrew_as_on_the_page", OneLine(Reversed(U"שלום עולם")), "שלום עולם\n"},
      {"hebrew_drawn_in_reading_order", OneLine(U"שלום עולם", true), "שלום עולם\n"},
      {"arabic_as_on_the_page", OneLine(Reversed(U"مرحبا بالعالم")), "مرحبا بالعالم\n"},
      // Latin and digits inside a right-to-left line keep their own order.
      {"embedded_latin_and_digits", OneLine(U"ab 123 " + Reversed(U"שלום")), "שלום ab 123\n"},
      // A right-to-left word inside a left-to-right line.
      {"hebrew_word_in_latin_text", OneLine(U"the word " + Reversed(U"שלום") + U" here"),
       "the word שלום here\n"},
      {"latin_only", OneLine(U"left to right"), "left to right\n"},
  };
  for (const T& t : table) {
    SCOPED_TRACE(t.name);
    PdfResult r = ConvertPdf(t.pdf);
    // The message is printed only to explain a failed expectation.
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.markdown, t.want);
  }
}

TEST(ConvertPdf, Cases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    PdfResult r = ConvertPdf(c.pdf);
    // Comparing failure codes rather than the optionals prints readable names on a mismatch; a
    // success compares as the empty code.
    EXPECT_EQ(FailureCode(r.failure), FailureCode(c.want)) << r.message;
    EXPECT_EQ(r.markdown, c.markdown);
  }
}

// The page-tree checks read plainly written nodes themselves and leave every other spelling to
// the object reader; the verdict must not depend on the spelling.
TEST(ConvertPdf, PageTreeNodesInAnySpelling) {
  struct T {
    std::string name;
    std::string root;  // the root /Pages node's body; the page is object 3
    std::optional<FailureKind> want;
  };
  // A null /MediaBox counts as no box, and with none inherited the page is malformed. count_real,
  // count_as_string and kid_as_number fail on the value's type. A stream whose dictionary is a
  // valid node is still malformed.
  const std::vector<T> table = {
      {"plain", "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>", std::nullopt},
      {"no_blanks", "<</Type/Pages/Kids[3 0 R]/Count 1/MediaBox[0 0 612 792]>>", std::nullopt},
      {"comment", "<< /Type /Pages % the root\n /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
       std::nullopt},
      {"string_value",
       "<< /Type /Pages /Title (a (nested) string) /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 "
       "792] >>",
       std::nullopt},
      {"hex_string_value",
       "<< /Type /Pages /Id <0A0B> /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
       std::nullopt},
      {"escaped_names", "<< /Ty#70e /Pag#65s /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
       std::nullopt},
      {"nested_dictionary",
       "<< /Type /Pages /Resources << /Font << /F1 << /Type /Font >> >> /ProcSet [/PDF [/Text]] "
       ">> /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
       std::nullopt},
      {"real_and_signed_numbers",
       "<< /Type /Pages /Kids [3 0 R] /Count +1 /MediaBox [-0.5 .0 612. 792.25] >>", std::nullopt},
      {"long_number", "<< /Type /Pages /Kids [3 0 R] /Count 0000000001 /MediaBox [0 0 612 792] >>",
       std::nullopt},
      {"booleans_and_null",
       "<< /Type /Pages /A true /B false /C null /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
       std::nullopt},
      {"null_media_box_is_absent", "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox null >>",
       FailureKind::kMalformed},
      {"escaped_wrong_type", "<< /Type /Pag#66s /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
       FailureKind::kMalformed},
      {"count_as_string", "<< /Type /Pages /Kids [3 0 R] /Count (1) /MediaBox [0 0 612 792] >>",
       FailureKind::kMalformed},
      {"count_real", "<< /Type /Pages /Kids [3 0 R] /Count 1.0 /MediaBox [0 0 612 792] >>",
       FailureKind::kMalformed},
      {"kid_as_number", "<< /Type /Pages /Kids [3] /Count 1 /MediaBox [0 0 612 792] >>",
       FailureKind::kMalformed},
      {"stream_node", Stream("", "/Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792]"),
       FailureKind::kMalformed},
  };
  for (const T& t : table) {
    SCOPED_TRACE(t.name);
    // The catalog is object 1, t.root is object 2, and a content-less page is object 3, so every
    // success is an empty page and only the failure code is compared.
    PdfBuilder b;
    b.Add("<< /Type /Catalog /Pages 2 0 R >>");
    b.Add(t.root);
    b.Add("<< /Type /Page /Parent 2 0 R >>");
    PdfResult r = ConvertPdf(b.Build("/Root 1 0 R"));
    EXPECT_EQ(FailureCode(r.failure), FailureCode(t.want)) << r.message;
  }
}

// Engines that count their calls and then run the real ones (or a scripted general result).
struct CountingEngines {
  // The counters live in this object, and the lambdas from Get capture `this`, so it must outlive
  // every PdfEngines it hands out. `general` can be replaced before Get is called; the second
  // engine is always the real one.
  int general_calls = 0, second_calls = 0;
  std::function<EngineOutcome(Document&)> general = [](Document& d) {
    return GeneralPdfToMarkdown(d);
  };

  PdfEngines Get() {
    PdfEngines e;
    e.general = [this](Document& d) {
      ++general_calls;
      return general(d);
    };
    e.second = [this](Document& d) {
      ++second_calls;
      return SecondPdfToText(d);
    };
    return e;
  }
};

// A page without /Contents succeeds with empty Markdown before either engine is asked.
TEST(ConvertPdf, BlankPageRunsNoEngine) {
  CountingEngines engines;
  PdfResult r = ConvertPdf(OnePage(""), engines.Get());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.markdown, "");
  EXPECT_EQ(engines.general_calls, 0);
  EXPECT_EQ(engines.second_calls, 0);
}

// An encryption failure in the checks ends the conversion before either engine runs.
TEST(ConvertPdf, FailedCheckRunsNoEngine) {
  CountingEngines engines;
  PdfResult r = ConvertPdf(Encrypt(OnePage(kHello, HelveticaResources()), "", true), engines.Get());
  EXPECT_EQ(r.failure, FailureKind::kEncrypted);
  EXPECT_EQ(engines.general_calls + engines.second_calls, 0);
}

TEST(ConvertPdf, GeneralTextIsPassedOnAndSecondEngineNotRun) {
  CountingEngines engines;
  engines.general = [](Document&) {
    EngineOutcome o;
    o.ok = true;
    // The general engine's text is passed on as it is; only the second engine's text gets a line
    // feed appended.
    o.markdown = "  as it comes";  // no line feed added, no trimming
    return o;
  };
  PdfResult r = ConvertPdf(OnePage(kHello, HelveticaResources()), engines.Get());
  EXPECT_EQ(r.markdown, "  as it comes");
  EXPECT_EQ(engines.second_calls, 0);
}

TEST(ConvertPdf, UnsupportedGeneralFallsBackToSecondEngine) {
  CountingEngines engines;
  engines.general = [](Document&) {
    EngineOutcome o;
    o.failure = FailureKind::kUnsupported;
    return o;
  };
  // A general failure of kind unsupported hands the same loaded document to the real second
  // engine, which reads the Helvetica text itself.
  PdfResult r = ConvertPdf(OnePage(kHello, HelveticaResources()), engines.Get());
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.markdown, "Hello world\n");
  EXPECT_EQ(engines.second_calls, 1);

  // A page the second engine finds no text on stays unsupported.
  r = ConvertPdf(OnePage("0 0 100 100 re f"), engines.Get());
  EXPECT_EQ(r.failure, FailureKind::kUnsupported);
}

TEST(ConvertPdf, GeneralFailuresTranslate) {
  struct T {
    FailureKind kind;
    std::vector<int> pages;
    int page_count;
    std::optional<FailureKind> want;
  };
  // Only a needsOcr failure naming page 1 of a one-page document keeps its kind. A list naming
  // another page, a page count other than 1, or an empty list becomes malformed. Every other kind
  // carries over, and since none of them is unsupported, the second engine never runs.
  const std::vector<T> table = {
      {FailureKind::kNeedsOcr, {1}, 1, FailureKind::kNeedsOcr},
      {FailureKind::kNeedsOcr, {2}, 2, FailureKind::kMalformed},
      {FailureKind::kNeedsOcr, {1}, 2, FailureKind::kMalformed},
      {FailureKind::kNeedsOcr, {}, 1, FailureKind::kMalformed},
      {FailureKind::kMalformed, {}, 0, FailureKind::kMalformed},
      {FailureKind::kEncrypted, {}, 0, FailureKind::kEncrypted},
      {FailureKind::kResourceLimit, {}, 0, FailureKind::kResourceLimit},
      {FailureKind::kMissingPart, {}, 0, FailureKind::kMissingPart},
      {FailureKind::kIo, {}, 0, FailureKind::kIo},
  };
  for (const T& t : table) {
    CountingEngines engines;
    engines.general = [&](Document&) {
      EngineOutcome o;
      o.failure = t.kind;
      o.ocr_pages = t.pages;
      o.page_count = t.page_count;
      return o;
    };
    PdfResult r = ConvertPdf(OnePage(kHello, HelveticaResources()), engines.Get());
    EXPECT_EQ(FailureCode(r.failure), FailureCode(t.want)) << static_cast<int>(t.kind);
    EXPECT_EQ(engines.second_calls, 0);
  }
}

TEST(AcceptSecondEngine, Rule) {
  // `one` builds a successful outcome with a single page, by default index 0 and not flagged, so
  // each row changes just one thing from the accepted case.
  auto one = [](std::string text, int index = 0, bool ocr = false) {
    SecondOutcome o;
    o.ok = true;
    o.pages.push_back({index, std::move(text), ocr});
    return o;
  };
  struct T {
    std::string name;
    SecondOutcome outcome;
    std::optional<FailureKind> want;
    std::string markdown;
  };
  SecondOutcome failed = one("text");
  failed.ok = false;
  SecondOutcome listed = one("text");
  listed.ocr_pages = {0};
  SecondOutcome two = one("a");
  two.pages.push_back({1, "b", false});
  // Text is kept untrimmed apart from the appended line feed. Text holding only white space,
  // including Unicode spaces and line separators, counts as empty.
  const std::vector<T> table = {
      {"line_feed_added", one("text"), std::nullopt, "text\n"},
      {"line_feed_kept", one("text\n"), std::nullopt, "text\n"},
      {"not_trimmed", one("  text  "), std::nullopt, "  text  \n"},
      {"blanks_and_breaks", one(" \n\t\r\n"), FailureKind::kUnsupported, ""},
      {"unicode_spaces", one("\u3000\u00a0\u2028"), FailureKind::kUnsupported, ""},
      {"empty", one(""), FailureKind::kUnsupported, ""},
      {"not_ok", failed, FailureKind::kUnsupported, ""},
      {"no_pages", SecondOutcome{true, "", {}, {}}, FailureKind::kUnsupported, ""},
      {"two_pages", two, FailureKind::kUnsupported, ""},
      {"index_1", one("text", 1), FailureKind::kUnsupported, ""},
      {"page_flagged", one("text", 0, true), FailureKind::kUnsupported, ""},
      {"ocr_list_not_empty", listed, FailureKind::kUnsupported, ""},
  };
  for (const T& t : table) {
    SCOPED_TRACE(t.name);
    PdfResult r = AcceptSecondEngine(t.outcome);
    EXPECT_EQ(r.failure, t.want);
    // Every failure here leaves the Markdown empty.
    EXPECT_EQ(r.markdown, t.markdown);
  }
}

}  // namespace
}  // namespace navoq::converter::pdf
