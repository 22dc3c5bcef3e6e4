/*
 * Tests of the spreadsheet converter, from its small parts up to whole files. The first group
 * checks cell escaping, the 2 MiB bound of MarkdownBuffer, FormatDouble's decimal text, and
 * RenderTable's layout and size limits on hand-built SheetCells. The XLS group builds BIFF8
 * streams with the helpers in test_packages.h, wraps them in compound files, and compares
 * ConvertWorkbook's Markdown byte for byte. It also checks the failure kind of each bad input. The
 * XLSB group converts the same cells written in the classic and in the short record forms, then
 * reads the rebuilt package back through OpenXlsbWorkbook and RenderWorkbook.
 */
#include "converter/src/spreadsheet/spreadsheet.h"

#include <gtest/gtest.h>

#include <optional>

#include "converter/src/spreadsheet/test_packages.h"
#include "converter/src/xlsb_compat/xlsb_compat.h"

namespace navoq::spreadsheet {
namespace {

using converter::FailureKind;
using namespace testing;  // NOLINT
namespace xb = xlsb_compat::testing;
using converter::container::testing::Le;

using converter::container::KindOf;

// Escapes `s` into a fresh buffer and returns the text, marking the test failed if the append is
// refused.
std::string Escaped(std::string_view s) {
  MarkdownBuffer b;
  EXPECT_TRUE(AppendEscaped(b, s));
  return b.Text();
}

// A "\r\n" pair gives a single "<br>", while a lone "\r" or "\n" gives one each. Non-ASCII and
// control bytes pass through unchanged, and "+-!()." and braces are left unescaped.
TEST(CellEscapeTest, Characters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "a&#32;b"},
      {"  two  ", "&#32;&#32;two&#32;&#32;"},
      {"x|y", "x\\|y"},
      {"l1\r\nl2", "l1<br>l2"},
      {"l1\nl2\rl3\r", "l1<br>l2<br>l3<br>"},
      {"\r\r\n", "<br><br>"},
      {"a\tb", "a&#9;b"},
      {"<&>", "&lt;&amp;&gt;"},
      {"#*[]\\_`|~", "\\#\\*\\[\\]\\\\\\_\\`\\|\\~"},
      {"+-!(). {}", "+-!().&#32;{}"},
      {"表格\x01é", "表格\x01é"},
      {"#DIV/0!", "\\#DIV/0!"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Escaped(in), want) << in;

  MarkdownBuffer b;
  // The 131,072-byte cell limit is inclusive. One byte more is refused even though the buffer
  // still has room for it.
  EXPECT_TRUE(AppendEscaped(b, std::string(131'072, 'x')));
  EXPECT_EQ(KindOf(AppendEscaped(b, std::string(131'073, 'x'))), FailureKind::kResourceLimit);
}

// 2 MiB is 2,097,152 bytes. 2,097,151 plus "bc" would reach 2,097,153 and is refused. "b" then
// fills the buffer exactly, and after that even one more byte fails.
TEST(MarkdownBufferTest, NeverPassesTwoMebibytes) {
  MarkdownBuffer b;
  EXPECT_TRUE(b.Append(std::string(2'097'151, 'a')));
  EXPECT_EQ(KindOf(b.Append("bc")), FailureKind::kResourceLimit);
  EXPECT_EQ(b.Text().size(), 2'097'151u);  // nothing of the failed piece
  EXPECT_TRUE(b.Append("b"));
  EXPECT_EQ(KindOf(b.Append("c")), FailureKind::kResourceLimit);
  // An escaped cell that would cross the bound is refused whole.
  MarkdownBuffer e;
  // The escaped backslash is two bytes, so it fills the buffer to exactly 2,097,152. The escaped
  // "|" is also two bytes and no longer fits.
  ASSERT_TRUE(e.Append(std::string(2'097'150, 'a')));
  EXPECT_EQ(KindOf(AppendEscaped(e, "\\")), std::nullopt);
  EXPECT_EQ(KindOf(AppendEscaped(e, "|")), FailureKind::kResourceLimit);
}

// -0.0 keeps its sign. The literal 9007199254740993.0 is stored as 2^53, so it prints as ...992.
// The largest double and the smallest subnormal are written out in full, with no exponent.
TEST(FormatDoubleTest, ShortestWithoutExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1"},
      {3.0, "3"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {1.0 / 3, "0.3333333333333333"},
      {45292.5, "45292.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e23, "100000000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-1.5e-10, "-0.00000000015"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatDouble(v), want) << want;
}

// Row 0 of the sheet becomes the Markdown header row, so "a" sits above the separator. n counts
// every cell of the rectangle, here 2 rows by 1 column.
TEST(RenderTableTest, LayoutAndBounds) {
  {
    SheetCells s;
    s.Add(0, 0, CellValue::Text("a"));
    s.Add(1, 0, CellValue::Integer(1));
    MarkdownBuffer out;
    std::uint64_t n = 0;
    ASSERT_TRUE(RenderTable(out, s, &n));
    EXPECT_EQ(out.Text(), "| a |\n| --- |\n| 1 |\n");
    EXPECT_EQ(n, 2u);
  }
  {
    // A used range of C3:D4 still starts the table at A1.
    SheetCells s;
    // The used range is C3:D4, but the table spans A1:D4, which is 4 rows by 4 columns, so n is
    // 16. The error text is escaped like any other cell.
    s.Add(2, 2, CellValue::Boolean(true));
    s.Add(3, 3, CellValue::Float(-0.5));
    s.Add(3, 2, CellValue::Error("#N/A"));
    MarkdownBuffer out;
    std::uint64_t n = 0;
    ASSERT_TRUE(RenderTable(out, s, &n));
    EXPECT_EQ(out.Text(),
              "|  |  |  |  |\n| --- | --- | --- | --- |\n|  |  |  |  |\n|  |  | true |  |\n|  |  | "
              "\\#N/A | -0.5 |\n");
    EXPECT_EQ(n, 16u);
  }
  struct Case {
    const char* name;
    std::uint64_t row, col;
    std::optional<FailureKind> want;
  };
  // These are the bounds. Row index 9999 (10,000 rows) and column index 255 (256 columns) still
  // pass. Cell (399,249) gives 400×250 = 100,000 cells, which passes, while (400,249) gives
  // 401×250 = 100,250, which fails. A refused table leaves the buffer empty.
  for (const Case& c :
       std::vector<Case>{{"row 9999", 9999, 0, std::nullopt},
                         {"row 10000", 10000, 0, FailureKind::kResourceLimit},
                         {"column 255", 0, 255, std::nullopt},
                         {"column 256", 0, 256, FailureKind::kResourceLimit},
                         {"100,000 cells", 399, 249, std::nullopt},
                         {"100,001 cells and more", 400, 249, FailureKind::kResourceLimit}}) {
    SheetCells s;
    s.Add(c.row, c.col, CellValue::Integer(1));
    MarkdownBuffer out;
    std::uint64_t n = 0;
    EXPECT_EQ(KindOf(RenderTable(out, s, &n)), c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(out.Text(), "") << c.name;
    }
  }
  // Blank values never widen the range.
  SheetCells blanks;
  // Both values are blank under CellValue::IsBlank, so Add returns before Touch and the sheet
  // stays empty.
  blanks.Add(5000, 3, CellValue{});
  blanks.Add(6000, 3, CellValue::Text(""));
  EXPECT_TRUE(blanks.Empty());
}

// --- XLS -------------------------------------------------------------------------------------

// An SST of three strings whose second one is split across a CONTINUE record, its second half
// switching from compressed to UTF-16 characters.
std::string SplitSst() {
  // Both the total and the unique count are 3. The second string declares 6 characters, but only 3
  // compressed ones fit before the record ends.
  std::string first = Le(3, 4) + Le(3, 4);
  first += BiffString8("alpha");
  first += Le(6, 2) + std::string(1, '\0') + "bet";  // "bet" of "beta表格" compressed
  // The CONTINUE body starts with an option byte whose bit 0 is set, so the reader takes the
  // remaining three characters as UTF-16.
  std::string cont = std::string(1, '\x01') + Le(u'a', 2) + Le(u'表', 2) + Le(u'格', 2);
  // A rich string with one formatting run and an extended block.
  cont +=
      Le(2, 2) + std::string(1, '\x0C') + Le(1, 2) + Le(3, 4) + "zz" + Le(0, 2) + Le(0, 2) + "EXT";
  return BiffRecord(0x00FC, first) + BiffRecord(0x003C, cont);
}

std::string AllKindsSheet() {
  std::string s;
  // Row 0 holds the three shared strings by index.
  s += BiffLabelSst(0, 0, 0) + BiffLabelSst(0, 1, 1) + BiffLabelSst(0, 2, 2);
  // The RK with bit 1 set and bit 0 clear is the integer -7, restored by an arithmetic shift. With
  // both bits set, 1234 is divided by 100, giving 12.34. The formula uses type 0x0406 and caches
  // 1e23.
  s += BiffNumber(1, 0, 2.5) + BiffRk(1, 1, (static_cast<std::uint32_t>(-7) << 2) | 2) +
       BiffRk(1, 2, (1234u << 2) | 3) + BiffFormula(1, 3, BiffF64(1e23), 0x0406);
  // MULRK over columns 0-1 of row 2.
  s += BiffRecord(0x00BD, Le(2, 2) + Le(0, 2) + Le(15, 2) + Le((5u << 2) | 2, 4) + Le(15, 2) +
                              Le((6u << 2) | 2, 4) + Le(1, 2));
  // Row 3: a false boolean, error code 0x07 ("#DIV/0!"), and a UTF-16 LABEL whose "|" and blank
  // must be escaped.
  s += BiffBoolErr(3, 0, 1, false) + BiffBoolErr(3, 1, 0x07, true) +
       BiffRecord(0x0204, Cell3(3, 2) + BiffString16(u"a|b c"));
  // Row 4: cached 10, a string result taken from the following STRING record, a boolean, error
  // 0x2A, and an empty-string result that adds no cell. Because of that last one the table stays 4
  // columns wide.
  s += BiffFormula(4, 0, BiffF64(10)) + BiffFormula(4, 1, SpecialResult(0, 0)) +
       BiffRecord(0x0207, BiffString8("sum")) + BiffFormula(4, 2, SpecialResult(1, 1)) +
       BiffFormula(4, 3, SpecialResult(2, 0x2A)) + BiffFormula(4, 4, SpecialResult(3, 0));
  // Formatted blanks far below do not widen the table.
  s += BiffBlank(60000, 0) +
       BiffRecord(0x00BE, Le(60001, 2) + Le(0, 2) + Le(15, 2) + Le(15, 2) + Le(1, 2));
  // An embedded chart substream inside the sheet is skipped whole.
  s += BiffBof(0x0020) + BiffNumber(9, 9, 99) + BiffEof();
  return s;
}

// The blank in the sheet name becomes an entity in the heading. The hidden sheet is still
// converted, and a sheet without cells renders the fixed placeholder line.
TEST(XlsTest, EveryCellKind) {
  const std::string wb = BiffWorkbook(
      {{u"数据 1", AllKindsSheet()}, {u"Hidden", BiffNumber(0, 0, 1), 1}, {u"Empty", ""}},
      SplitSst());
  auto md = ConvertWorkbook(XlsFile(wb), "xls");
  ASSERT_TRUE(md) << md.error().message;
  EXPECT_EQ(*md,
            "## 数据&#32;1\n\n"
            "| alpha | beta表格 | zz |  |\n"
            "| --- | --- | --- | --- |\n"
            "| 2.5 | -7 | 12.34 | 100000000000000000000000 |\n"
            "| 5 | 6 |  |  |\n"
            "| true | \\#DIV/0! | a\\|b&#32;c |  |\n"
            "| 10 | sum | true | \\#N/A |\n"
            "\n"
            "## Hidden\n\n| 1 |\n| --- |\n\n"
            "## Empty\n\n（空表）\n\n");
}

TEST(XlsTest, Failures) {
  // A FILEPASS record among the globals is reported as encrypted whatever its body holds.
  std::string with_filepass = BiffWorkbook({{u"S", ""}}, BiffRecord(0x002F, std::string(6, '\0')));
  // Index 5 points into an SST that declares no strings.
  std::string bad_sst_index =
      BiffWorkbook({{u"S", BiffLabelSst(0, 0, 5)}}, BiffRecord(0x00FC, Le(0, 4) + Le(0, 4)));
  std::string biff5 = BiffWorkbook({{u"S", ""}});
  // This overwrites the version field at the start of the first BOF body, which the reader
  // requires to be 0x0600.
  biff5.replace(4, 2, Le(0x0500, 2));
  const std::string repaired_source = BiffWorkbook({{u"S", BiffNumber(0, 0, 3)}});
  auto built = converter::container::testing::BuildCompoundFile({{"Workbook", repaired_source}});
  std::string needs_repair = built.bytes;
  // This damages one FAT entry beyond the file's sectors, so the file needs the compound-file
  // repair before it can be read. The conversion then succeeds with the stored number.
  converter::container::testing::PutLe(needs_repair, built.FatEntryOffset(built.sector_count + 1),
                                       0xFFFFFFFE, 4);
  struct Case {
    const char* name;
    std::string data;
    std::string format;
    std::optional<FailureKind> want;
  };
  const std::vector<Case> cases = {
      {"filepass", XlsFile(with_filepass), "xls", FailureKind::kEncrypted},
      {"shared string out of range", XlsFile(bad_sst_index), "xls", FailureKind::kMalformed},
      {"not BIFF8", XlsFile(biff5), "xls", FailureKind::kMalformed},
      {"needs repair", needs_repair, "xls", std::nullopt},
      {"damaged", std::string(1024, 'x'), "xls", FailureKind::kMalformed},
      {"encrypted container as xlsb",
       converter::container::testing::BuildCompoundFile(
           {{"EncryptionInfo", "x"}, {"EncryptedPackage", "y"}})
           .bytes,
       "xlsb", FailureKind::kEncrypted},
      {"unknown format", "data", "xlsq", FailureKind::kUnsupported},
  };
  // KindOf gives nullopt for a success, so each case states either an expected failure kind or
  // that the conversion succeeds.
  for (const auto& c : cases)
    EXPECT_EQ(KindOf(ConvertWorkbook(c.data, c.format)), c.want) << c.name;
  EXPECT_EQ(ConvertWorkbook(needs_repair, "xls").value(), "## S\n\n| 3 |\n| --- |\n\n");
}

TEST(XlsTest, SheetLimit) {
  std::vector<BiffSheet> sheets;
  // These build 100 distinct names, "S" followed by a letter and a digit. 100 sheets convert, and
  // a 101st makes the whole workbook fail with resourceLimit.
  for (int i = 0; i < 100; ++i)
    sheets.push_back({u"S" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                          std::u16string(1, static_cast<char16_t>(u'0' + i / 26)),
                      ""});
  EXPECT_TRUE(ConvertWorkbook(XlsFile(BiffWorkbook(sheets)), "xls"));
  sheets.push_back({u"extra", ""});
  EXPECT_EQ(KindOf(ConvertWorkbook(XlsFile(BiffWorkbook(sheets)), "xls")),
            FailureKind::kResourceLimit);
}

// --- XLSB ------------------------------------------------------------------------------------

TEST(XlsbTest, EveryCellKindAndRoundTrip) {
  // The classic form gives each cell record its column. The blank far down at row 500000 must not
  // widen the table.
  const std::string classic = xb::Sheet(
      xb::RowHdr(0) + xb::CellIsst(0, 0) + xb::CellSt(1, "表 x") + xb::CellRk(2, xb::RkInt(-3)) +
      xb::RowHdr(1) + xb::CellReal(0, 0.125) + xb::CellBool(1, false) + xb::CellError(2, 0x00) +
      xb::RowHdr(2) + xb::FmlaNum(0, 4) + xb::FmlaString(1, "f") + xb::FmlaBool(2, true) +
      xb::CellRk(3, (250u << 2) | 3) + xb::RowHdr(500000) + xb::CellBlank(0));
  // The same cells in the short record forms, which carry no column. Both packages must convert to
  // the same Markdown.
  const std::string short_form = xb::Sheet(
      xb::RowHdr(0) + xb::Rec(18, xb::kStyle + xb::U32(0)) + xb::ShortSt("表 x") +
      xb::ShortRk(xb::RkInt(-3)) + xb::RowHdr(1) + xb::Rec(16, xb::kStyle + xb::F64(0.125)) +
      xb::Rec(15, xb::kStyle + std::string(1, '\0')) +
      xb::Rec(14, xb::kStyle + std::string(1, '\0')) + xb::RowHdr(2) + xb::FmlaNum(0, 4) +
      xb::FmlaString(1, "f") + xb::FmlaBool(2, true) + xb::ShortRk((250u << 2) | 3) +
      xb::RowHdr(500000) + xb::ShortBlank());
  const std::string want =
      "## 工作表\n\n"
      "| shared | 表&#32;x | -3 |  |\n"
      "| --- | --- | --- | --- |\n"
      "| 0.125 | false | \\#NULL! |  |\n"
      "| 4 | f | true | 2.5 |\n"
      "\n## Second\n\n（空表）\n\n";
  // Each form is converted directly and also rebuilt and reopened. Both paths must give `want`.
  for (const auto& sheet : {classic, short_form}) {
    const std::string pkg =
        MakeZip(xb::XlsbParts({{"工作表", sheet}, {"Second", xb::Sheet("")}}, {"shared"}));
    auto md = ConvertWorkbook(pkg, "xlsb");
    ASSERT_TRUE(md) << md.error().message;
    EXPECT_EQ(*md, want);
    // The rebuilt package reads back with the same cells.
    auto rebuilt = xlsb_compat::RebuildXlsb(pkg);
    ASSERT_TRUE(rebuilt);
    auto wb = OpenXlsbWorkbook(*rebuilt);
    ASSERT_TRUE(wb);
    EXPECT_EQ(RenderWorkbook(**wb).value(), want);
  }
  // A package without sheets converts to nothing.
  auto empty = ConvertWorkbook(MakeZip(xb::XlsbParts({})), "xlsb");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "");
  // The rewrite's failures reach the caller.
  EXPECT_EQ(KindOf(ConvertWorkbook(
                MakeZip(xb::XlsbParts({{"S", xb::Sheet(xb::RowHdr(10000) + xb::CellRk(0, 1))}})),
                "xlsb")),
            FailureKind::kResourceLimit);
}

}  // namespace
}  // namespace navoq::spreadsheet
