/*
 * Exercises the XLSB compatibility layer from its record reader up to whole-package rebuilds,
 * checking results and, through KindOf, the failure kind each bad input must give. Record and
 * wide-string tests call ReadRecord, WideStringEnd and ReadWideString directly. Worksheet tests
 * pass RewriteWorksheet parts built with the package_builder helpers and compare the bytes it
 * returns. Package tests zip those parts with MakeZip, hand them to RebuildXlsb and unzip the
 * result. WithZip64End edits a built archive so the path through ZIP64 end records is covered, and
 * the last test pins down how BoundedCursor handles writes against its limit.
 */
#include "converter/src/xlsb_compat/xlsb_compat.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>

#include <unicode/locid.h>

#include "converter/src/xlsb_compat/package_builder.h"

namespace navoq::xlsb_compat {
namespace {

using converter::FailureKind;
using namespace testing;  // NOLINT

using converter::container::KindOf;

// Type 0x1234 is above 0x7F and the 300-byte size is above 127, so this one record takes both the
// two-byte type path and a multi-byte size path of ReadRecord; pos must then land exactly on the
// end of the data.
TEST(XlsbRecordsTest, HeadersAndWideStrings) {
  std::string big = Rec(0x1234, std::string(300, 'x'));
  std::size_t pos = 0;
  auto r = ReadRecord(big, &pos);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->type, 0x1234u);
  EXPECT_EQ((*r)->payload.size(), 300u);
  EXPECT_EQ(pos, big.size());
  // Reading again at the end is a success holding no record, which is how callers tell a clean end
  // from a cut-off header.
  EXPECT_FALSE(ReadRecord(big, &pos).value().has_value());

  // Every entry must fail as malformed, whether the header has too many bytes or the data ends
  // inside the header or the payload.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"type of three bytes", "\x81\x81\x01\x00"},
      {"size of five bytes", std::string("\x01\x80\x80\x80\x80\x01", 6)},
      {"header cut off", "\x81"},
      {"size cut off", "\x01\x80"},
      {"payload cut off", "\x01\x05xx"},
  };
  for (const auto& [name, bytes] : bad) {
    // Every case reads from its own offset 0, so one failure cannot shift the next.
    std::size_t p = 0;
    EXPECT_EQ(KindOf(ReadRecord(bytes, &p)), FailureKind::kMalformed) << name;
  }

  // A round trip to UTF-8 of text with CJK letters, a space and a character that needs a surrogate
  // pair in UTF-16.
  EXPECT_EQ(ReadWideString(Wide("表格 A😀")).value(), "表格 A😀");
  // The string starts at offset 2 with a count of 2, so it ends at 2 + 4 + 2 * 2 = 10.
  EXPECT_EQ(WideStringEnd("xx" + Wide("ab"), 2).value(), 2u + 8u);
  // The cases cover unpaired surrogates, a count larger than the bytes that follow, the all-ones
  // count and data too short to hold the count.
  const std::vector<std::pair<const char*, std::string>> bad_strings = {
      {"lone low surrogate", U32(1) + std::string("\x00\xDC", 2)},
      {"high surrogate at the end", U32(1) + std::string("\x00\xD8", 2)},
      {"high surrogate before a letter", U32(2) + std::string("\x00\xD8\x41\x00", 4)},
      {"count beyond the bytes", U32(3) + "ab"},
      {"null form", U32(0xFFFFFFFF)},
      {"no count", "ab"},
  };
  for (const auto& [name, bytes] : bad_strings) {
    EXPECT_EQ(KindOf(ReadWideString(bytes)), FailureKind::kMalformed) << name;
    // Both readers go through the same checks, so they must agree on every case.
    EXPECT_EQ(KindOf(WideStringEnd(bytes, 0)), FailureKind::kMalformed) << name;
  }
}

// Accepted paths include directory entries ending in one or two slashes, the bracketed
// content-types name and non-ASCII UTF-8; an empty segment is refused once something follows it.
TEST(XlsbCompatTest, CheckEntryPath) {
  for (const char* ok :
       {"xl/workbook.bin", "xl/", "xl//", "[Content_Types].xml", "docProps/app.xml", "表/a.bin"}) {
    EXPECT_TRUE(CheckEntryPath(ok)) << ok;
  }
  // Refused: empty and absolute paths, a drive prefix, characters with URL meaning such as '#',
  // '%' and '?', backslashes, '.' and '..' segments, and control characters.
  for (std::string bad :
       {std::string(""), std::string("/xl/a.bin"), std::string("xl/a#b"), std::string("xl/a%20"),
        std::string("c:/a"), std::string("a?b"), std::string("xl\\a"), std::string("xl//a"),
        std::string("xl/./a"), std::string("xl/../a"), std::string("a\x01"),
        std::string("a\xC2\x85"), std::string("a\x7F")}) {
    EXPECT_EQ(KindOf(CheckEntryPath(bad)), FailureKind::kMalformed) << bad;
  }
}

// Without a shared-strings part the count is zero rather than a missing-part failure; a part that
// is present must hold exactly one header record whose counts match the items that follow.
TEST(XlsbCompatTest, CountSharedStrings) {
  EXPECT_EQ(CountSharedStrings(std::nullopt).value(), 0u);
  EXPECT_EQ(CountSharedStrings(SharedStrings({"a", "b", "c"})).value(), 3u);
  // A header whose two counts are 2 and no items follow; it is reused for the two-header and
  // cut-off cases.
  const std::string head2 = Rec(159, U32(2) + U32(2));
  // A header payload of 9 bytes fails, and an item is one leading byte followed by a wide string
  // that must fit inside the item.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty part", ""},
      {"count differs", Rec(159, U32(3) + U32(3)) + Rec(19, std::string(1, '\0') + Wide("a"))},
      {"no BrtBeginSst", Rec(19, std::string(1, '\0') + Wide("a"))},
      {"two BrtBeginSst", head2 + head2},
      {"BrtBeginSst of 9 bytes", Rec(159, U32(0) + U32(0) + "x")},
      {"short item", Rec(159, U32(1) + U32(1)) + Rec(19, std::string("\0\1\0", 3))},
      {"item string cut off",
       Rec(159, U32(1) + U32(1)) + Rec(19, std::string(1, '\0') + U32(5) + "ab")},
      {"truncated record", head2.substr(0, 4)},
  };
  for (const auto& [name, bytes] : bad) {
    EXPECT_EQ(KindOf(CountSharedStrings(std::string_view(bytes))), FailureKind::kMalformed) << name;
  }
}

// Short cells carry no column: each takes the column after the previous cell of its row, starting
// at 0 after a row header, so row 0 gives columns 0, 1 and 2, and row 1 goes on from the explicit
// column 5 to 6, 7 and 8.
TEST(XlsbCompatTest, RewritesShortCellsWithColumns) {
  const std::string part = Sheet(RowHdr(0) + ShortRk(RkInt(1)) + ShortRk(RkInt(2)) + ShortBlank() +
                                     RowHdr(1) + CellRk(5, RkInt(3)) + ShortSt("x") + Rec(12) +
                                     Rec(14, kStyle + std::string("\x07\0\0\0", 4)),
                                 1, 8);
  // No cell here refers to a shared string, so a string count of 0 is enough.
  auto out = RewriteWorksheet(part, 0, kMaxUnpackedBytes);
  ASSERT_TRUE(out) << out.error().message;
  const std::string want =
      Sheet(RowHdr(0) + CellRk(0, RkInt(1)) + CellRk(1, RkInt(2)) + CellBlank(2) + RowHdr(1) +
                CellRk(5, RkInt(3)) + CellSt(6, "x") + CellBlank(7) + CellError(8, 0x07),
            1, 8);
  EXPECT_EQ(*out, want);

  // Classic records come back byte for byte.
  const std::string classic =
      Sheet(RowHdr(3) + CellReal(0, 2.5) + CellBool(1, true) + CellError(2, 0x2A) + CellIsst(3, 0) +
            FmlaNum(4, 1) + FmlaString(5, "s") + FmlaBool(6, false) + FmlaError(7, 0x07) +
            Rec(300, "opaque"));
  // The classic cells include shared-string index 0, so a count of 1 is needed; the unknown record
  // 300 passes through untouched.
  EXPECT_EQ(RewriteWorksheet(classic, 1, kMaxUnpackedBytes).value(), classic);
}

// The window of rewritten cells is rows 0 to 9999 and columns 0 to 255: cells outside it are a
// resource limit, rows or columns beyond the sheet itself are malformed, and blank cells at row
// 500000 still pass.
TEST(XlsbCompatTest, RewriteWorksheetChecks) {
  const std::string rk = CellRk(0, RkInt(1));
  struct Case {
    const char* name;
    std::string part;
    std::optional<FailureKind> want;
    // The shared-string count handed to the rewrite; with 3, indices 0 to 2 are valid, and with 0
    // any index turns into a missing part.
    std::uint32_t strings = 3;
  };
  // Rich text inside the sheet data is unsupported, but the same record before the data starts is
  // malformed; a boolean of 2, an unknown error code and record payloads of the wrong size are
  // malformed too.
  const std::vector<Case> cases = {
      {"cell at row 9999 column 255", Sheet(RowHdr(9999) + CellRk(255, 1)), std::nullopt},
      {"cell at row 10000", Sheet(RowHdr(10000) + rk), FailureKind::kResourceLimit},
      {"cell at column 256", Sheet(RowHdr(0) + CellRk(256, 1)), FailureKind::kResourceLimit},
      {"short cell far right", Sheet(RowHdr(0) + CellBlank(255) + ShortRk(1)),
       FailureKind::kResourceLimit},
      {"blank at row 500000", Sheet(RowHdr(500000) + CellBlank(3) + ShortBlank()), std::nullopt},
      {"row beyond the sheet", Sheet(RowHdr(0x100000)), FailureKind::kMalformed},
      {"column beyond the sheet", Sheet(RowHdr(0) + CellBlank(0x4000)), FailureKind::kMalformed},
      {"same column twice", Sheet(RowHdr(0) + rk + rk), FailureKind::kMalformed},
      {"columns going back", Sheet(RowHdr(0) + CellRk(3, 1) + CellRk(2, 1)),
       FailureKind::kMalformed},
      {"row not increasing", Sheet(RowHdr(2) + RowHdr(2)), FailureKind::kMalformed},
      {"cell before any row", Sheet(rk), FailureKind::kMalformed},
      {"no dimension", Rec(129) + Rec(145) + Rec(146) + Rec(130), FailureKind::kMalformed},
      {"two dimensions",
       Rec(129) + Rec(148, std::string(16, '\0')) + Rec(148, std::string(16, '\0')) + Rec(145) +
           Rec(146) + Rec(130),
       FailureKind::kMalformed},
      {"dimension inverted",
       Rec(129) + Rec(148, U32(5) + U32(4) + U32(0) + U32(0)) + Rec(145) + Rec(146) + Rec(130),
       FailureKind::kMalformed},
      {"record after the end", Sheet("") + Rec(300), FailureKind::kMalformed},
      {"record before the start", Rec(300) + Sheet(""), FailureKind::kMalformed},
      {"no end", Rec(129) + Rec(148, std::string(16, '\0')) + Rec(145) + Rec(146),
       FailureKind::kMalformed},
      {"empty part", "", FailureKind::kMalformed},
      {"shared-string index 3 of 3", Sheet(RowHdr(0) + CellIsst(0, 3)), FailureKind::kMalformed},
      {"shared-string index 2 of 3", Sheet(RowHdr(0) + CellIsst(0, 2)), std::nullopt},
      {"shared string without shared strings", Sheet(RowHdr(0) + CellIsst(0, 0)),
       FailureKind::kMissingPart, 0},
      {"rich-text string", Sheet(RowHdr(0) + Rec(62, U32(0) + kStyle + std::string(10, '\0'))),
       FailureKind::kUnsupported},
      {"rich-text string outside the data", Rec(129) + Rec(62, U32(0)) + Sheet(""),
       FailureKind::kMalformed},
      {"boolean 2", Sheet(RowHdr(0) + Rec(4, U32(0) + kStyle + "\x02")), FailureKind::kMalformed},
      {"unknown error code", Sheet(RowHdr(0) + CellError(0, 0x30)), FailureKind::kMalformed},
      {"unknown formula error code", Sheet(RowHdr(0) + FmlaError(0, 0x01)),
       FailureKind::kMalformed},
      {"short error with a non-zero pad",
       Sheet(RowHdr(0) + Rec(14, kStyle + std::string("\x07\0\0\x01", 4))),
       FailureKind::kMalformed},
      {"real of the wrong size", Sheet(RowHdr(0) + Rec(5, U32(0) + kStyle + "1234567")),
       FailureKind::kMalformed},
      {"string of the wrong size", Sheet(RowHdr(0) + Rec(6, U32(0) + kStyle + Wide("ab") + "x")),
       FailureKind::kMalformed},
      {"formula tail too long",
       Sheet(RowHdr(0) + Rec(9, U32(0) + kStyle + F64(1) + FormulaTail() + "x")),
       FailureKind::kMalformed},
      {"formula tail cut off", Sheet(RowHdr(0) + Rec(9, U32(0) + kStyle + F64(1) + "\0\0")),
       FailureKind::kMalformed},
      {"row header with spans",
       Sheet(Rec(0, U32(0) + std::string(9, '\0') + U32(1) + U32(0) + U32(3))), std::nullopt},
      {"row header span inverted",
       Sheet(Rec(0, U32(0) + std::string(9, '\0') + U32(1) + U32(4) + U32(3))),
       FailureKind::kMalformed},
      {"row header of the wrong size", Sheet(Rec(0, U32(0) + std::string(9, '\0') + U32(1))),
       FailureKind::kMalformed},
  };
  for (const auto& c : cases) {
    // A want of nullopt means the rewrite must succeed.
    EXPECT_EQ(KindOf(RewriteWorksheet(c.part, c.strings, kMaxUnpackedBytes)), c.want) << c.name;
  }
  // The budget bounds the new part.
  const std::string part = Sheet(RowHdr(0) + ShortRk(1));
  // Giving the one short cell its column makes the part four bytes longer, so part.size() + 4 is
  // the smallest budget that passes.
  EXPECT_EQ(KindOf(RewriteWorksheet(part, 0, part.size() + 3)), FailureKind::kResourceLimit);
  EXPECT_TRUE(RewriteWorksheet(part, 0, part.size() + 4));
}

// The second sheet, xl/worksheets/sheet2.bin, holds the only short cells, so it is the only entry
// expected to change.
TEST(XlsbCompatTest, RebuildKeepsEntriesAndOrder) {
  auto parts =
      XlsbParts({{"Data", Sheet(RowHdr(0) + CellRk(0, RkInt(7)) + CellIsst(1, 0))},
                 {"More", Sheet(RowHdr(0) + ShortRk(RkInt(1)) + ShortRk(RkInt(2)) + ShortBlank())}},
                {"shared"});
  // A directory entry at index 1 and a large media entry check that entries the rewrite does not
  // touch keep their place, compression method and bytes.
  parts.insert(parts.begin() + 1, Part{"docProps/", "", true});
  parts.push_back(Part{"xl/media/image1.png", std::string(5000, 'p'), true});
  const std::string input = MakeZip(parts);
  auto out = RebuildXlsb(input);
  ASSERT_TRUE(out) << out.error().message;
  auto got = Unzip(*out);
  auto before = Unzip(input);
  // Entries are compared index by index, so the rebuild may neither reorder, add nor drop entries.
  ASSERT_EQ(got.size(), before.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, before[i].name);
    EXPECT_EQ(got[i].method, before[i].method) << got[i].name;
    if (got[i].name == "xl/worksheets/sheet2.bin") {
      EXPECT_EQ(got[i].bytes,
                Sheet(RowHdr(0) + CellRk(0, RkInt(1)) + CellRk(1, RkInt(2)) + CellBlank(2)));
    } else {
      EXPECT_EQ(got[i].bytes, before[i].bytes) << got[i].name;
    }
  }
  // Rebuilding the rebuilt package changes nothing more.
  auto again = RebuildXlsb(*out);
  ASSERT_TRUE(again);
  auto got2 = Unzip(*again);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got2[i].bytes, got[i].bytes);

  // The output bound: exactly the size passes, one byte less fails.
  EXPECT_TRUE(RebuildXlsb(input, out->size()));
  EXPECT_EQ(KindOf(RebuildXlsb(input, out->size() - 1)), FailureKind::kResourceLimit);
}

TEST(XlsbCompatTest, FindsPartsByThePackageNameRule) {
  // The rewrite finds parts as the preflight and the workbook reader do: without regard to ASCII
  // case. Before, an upper-case package passed the preflight and was then missing here.
  auto parts = XlsbParts({{"More", Sheet(RowHdr(0) + ShortRk(RkInt(1)) + ShortBlank())}});
  // Only names under xl/ are upper-cased; entries outside xl/ keep their names.
  for (Part& p : parts) {
    if (p.name.starts_with("xl/")) {
      for (char& c : p.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  auto out = RebuildXlsb(MakeZip(parts));
  ASSERT_TRUE(out) << out.error().message;
  bool rewritten = false;
  for (const auto& e : Unzip(*out)) {
    // The rebuilt archive keeps the entry's upper-case name; only its bytes are rewritten.
    if (e.name != "XL/WORKSHEETS/SHEET1.BIN") continue;
    EXPECT_EQ(e.bytes, Sheet(RowHdr(0) + CellRk(0, RkInt(1)) + CellBlank(1)));
    rewritten = true;
  }
  EXPECT_TRUE(rewritten);
}

// Most cases start from base(), a one-sheet package, and alter one entry; a want of nullopt means
// the rebuild must succeed.
TEST(XlsbCompatTest, PackageFailures) {
  const std::string sheet = Sheet(RowHdr(0) + CellRk(0, 2));
  // Builds a fresh copy on every call, so one case's edits never reach another.
  auto base = [&] { return XlsbParts({{"A", sheet}}); };
  auto without = [&](const std::string& name) {
    auto p = base();
    std::erase_if(p, [&](const Part& x) { return x.name == name; });
    return p;
  };
  // Replaces the bytes of the named entry; a name not in the package leaves the parts as they
  // were.
  auto with = [&](const std::string& name, const std::string& bytes) {
    auto p = base();
    for (auto& x : p) {
      if (x.name == name) x.bytes = bytes;
    }
    return p;
  };
  const std::string chart_type =
      "http://schemas.openxmlformats.org/officeDocument/2006/relationships/chartsheet";
  const std::string strict_ws = "http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet";
  // Adds a second workbook name that differs from xl/workbook.bin only in case; such twins are
  // malformed.
  std::vector<Part> case_twins = base();
  case_twins.push_back({"XL/Workbook.bin", "x"});
  // Visibility 2 is accepted, while 3 in the cases below is malformed.
  std::vector<Part> hidden = base();
  for (auto& x : hidden) {
    if (x.name == "xl/workbook.bin") x.bytes = Workbook(BundleSh("rId1", "A", 2));
  }
  std::vector<Part> many;
  {
    std::vector<std::pair<std::string, std::string>> sheets;
    // 101 worksheets that all share the same sheet bytes; this count is a resource limit.
    for (int i = 0; i < 101; ++i) sheets.push_back({"S" + std::to_string(i), sheet});
    many = XlsbParts(sheets);
  }
  // Builds relationships with n entries in all, the worksheet's rId1 plus n - 1 others of an
  // unrelated type, so 10000 passes and 10001 is a resource limit.
  auto rels_count = [&](int n) {
    std::vector<std::pair<std::string, std::string>> ids = {{"rId1", "worksheets/sheet1.bin"}};
    std::string extra;
    for (int i = 1; i < n; ++i) {
      extra += "<Relationship Id=\"x" + std::to_string(i) + "\" Type=\"t\" Target=\"t.bin\"/>";
    }
    return with("xl/_rels/workbook.bin.rels", Rels(ids, kWorksheetType, extra));
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;
    std::optional<FailureKind> want;
  };
  // A chart-sheet relationship is ignored unless a sheet entry names it, which is unsupported;
  // worksheet types in the strict namespace and absolute targets are accepted, and any TargetMode
  // is refused.
  const std::vector<Case> cases = {
      {"complete", base(), std::nullopt},
      {"10,000 relationships", rels_count(10000), std::nullopt},
      {"10,001 relationships", rels_count(10001), FailureKind::kResourceLimit},
      {"hidden sheet", hidden, std::nullopt},
      {"no workbook relationships", without("xl/_rels/workbook.bin.rels"),
       FailureKind::kMissingPart},
      {"no workbook part", without("xl/workbook.bin"), FailureKind::kMissingPart},
      {"worksheet absent", without("xl/worksheets/sheet1.bin"), FailureKind::kMissingPart},
      {"sheet id without relationship",
       with("xl/workbook.bin", Workbook(BundleSh("rId1", "A") + BundleSh("rId9", "B"))),
       FailureKind::kMissingPart},
      {"chart sheet",
       with("xl/_rels/workbook.bin.rels", Rels({{"rId1", "worksheets/sheet1.bin"}}, kWorksheetType,
                                               "<Relationship Id=\"rId2\" Type=\"" + chart_type +
                                                   "\" Target=\"chartsheets/c.bin\"/>")),
       std::nullopt},
      {"sheet entry naming a chart sheet",
       [&] {
         // The second sheet entry names rId2, the chart-sheet relationship.
         auto p = with("xl/_rels/workbook.bin.rels",
                       Rels({{"rId1", "worksheets/sheet1.bin"}}, kWorksheetType,
                            "<Relationship Id=\"rId2\" Type=\"" + chart_type +
                                "\" Target=\"chartsheets/c.bin\"/>"));
         for (auto& x : p) {
           if (x.name == "xl/workbook.bin")
             x.bytes = Workbook(BundleSh("rId1", "A") + BundleSh("rId2", "C"));
         }
         return p;
       }(),
       FailureKind::kUnsupported},
      {"strict worksheet type",
       with("xl/_rels/workbook.bin.rels", Rels({{"rId1", "worksheets/sheet1.bin"}}, strict_ws)),
       std::nullopt},
      {"absolute target",
       with("xl/_rels/workbook.bin.rels", Rels({{"rId1", "/xl/worksheets/sheet1.bin"}})),
       std::nullopt},
      {"external worksheet",
       with("xl/_rels/workbook.bin.rels",
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId1\" Type=\"" +
                kWorksheetType +
                "\" Target=\"worksheets/sheet1.bin\" TargetMode=\"External\"/></Relationships>"),
       FailureKind::kMalformed},
      {"bad target mode",
       with("xl/_rels/workbook.bin.rels",
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId1\" Type=\"" +
                kWorksheetType +
                "\" Target=\"worksheets/sheet1.bin\" TargetMode=\"external\"/></Relationships>"),
       FailureKind::kMalformed},
      {"target leaving the package",
       with("xl/_rels/workbook.bin.rels", Rels({{"rId1", "../../sheet1.bin"}})),
       FailureKind::kMalformed},
      {"target with a fragment",
       with("xl/_rels/workbook.bin.rels", Rels({{"rId1", "worksheets/sheet1.bin#x"}})),
       FailureKind::kMalformed},
      {"target not .bin",
       with("xl/_rels/workbook.bin.rels", Rels({{"rId1", "worksheets/sheet1.xml"}})),
       FailureKind::kMalformed},
      {"target is the workbook",
       with("xl/_rels/workbook.bin.rels", Rels({{"rId1", "workbook.bin"}})),
       FailureKind::kMalformed},
      {"relationships in another namespace",
       with("xl/_rels/workbook.bin.rels", "<Relationships xmlns=\"urn:other\"/>"),
       FailureKind::kMalformed},
      {"relationships with text",
       with("xl/_rels/workbook.bin.rels",
            "<Relationships "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">x</"
            "Relationships>"),
       FailureKind::kMalformed},
      {"relationships with a doctype",
       with("xl/_rels/workbook.bin.rels",
            "<!DOCTYPE r><Relationships "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>"),
       FailureKind::kMalformed},
      {"relationship without Id",
       with("xl/_rels/workbook.bin.rels",
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Type=\"t\" Target=\"x\"/></Relationships>"),
       FailureKind::kMalformed},
      {"relationships not closed",
       with("xl/_rels/workbook.bin.rels", Rels({{"rId1", "worksheets/sheet1.bin"}}).substr(0, 120)),
       FailureKind::kMalformed},
      {"sheet count differs from worksheets", with("xl/workbook.bin", Workbook("")),
       FailureKind::kMalformed},
      {"repeated sheet name",
       [&] {
         // Two real worksheets, so the repeated name "A" is the only thing wrong, not the sheet
         // count.
         auto p = XlsbParts({{"A", sheet}, {"B", sheet}});
         for (auto& x : p) {
           if (x.name == "xl/workbook.bin")
             x.bytes = Workbook(BundleSh("rId1", "A") + BundleSh("rId2", "A"));
         }
         return p;
       }(),
       FailureKind::kMalformed},
      {"bad visibility", with("xl/workbook.bin", Workbook(BundleSh("rId1", "A", 3))),
       FailureKind::kMalformed},
      {"name not ending the record",
       with("xl/workbook.bin",
            Workbook(Rec(156, U32(0) + U32(0) + Wide("rId1") + Wide("A") + "x"))),
       FailureKind::kMalformed},
      {"workbook record after the end",
       with("xl/workbook.bin", Workbook(BundleSh("rId1", "A")) + Rec(1)), FailureKind::kMalformed},
      {"workbook without begin",
       with("xl/workbook.bin", Rec(143) + BundleSh("rId1", "A") + Rec(144) + Rec(132)),
       FailureKind::kMalformed},
      {"shared strings that do not add up",
       [&] {
         // The two counts in the header, 1 and 2, do not both match the single item that follows.
         auto p = base();
         p.push_back({"xl/sharedStrings.bin",
                      Rec(159, U32(1) + U32(2)) + Rec(19, std::string(1, '\0') + Wide("a"))});
         return p;
       }(),
       FailureKind::kMalformed},
      {"names differing in case", case_twins, FailureKind::kMalformed},
      {"entry with a bad path",
       [&] {
         // An entry with a '..' segment fails even though no relationship refers to it.
         auto p = base();
         p.push_back({"xl/../x", "x"});
         return p;
       }(),
       FailureKind::kMalformed},
      {"101 worksheets", many, FailureKind::kResourceLimit},
      {"worksheet cell out of window",
       with("xl/worksheets/sheet1.bin", Sheet(RowHdr(10000) + CellRk(0, 1))),
       FailureKind::kResourceLimit},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(RebuildXlsb(MakeZip(c.parts))), c.want) << c.name;
  }
}

// Input that only begins like a ZIP is malformed; input one byte over 100 MiB fails on its size as
// a resource limit.
TEST(XlsbCompatTest, ArchiveFailures) {
  EXPECT_EQ(KindOf(RebuildXlsb("PK\x03\x04 not really")), FailureKind::kMalformed);
  EXPECT_EQ(KindOf(RebuildXlsb(std::string(104'857'601, 'x'))), FailureKind::kResourceLimit);

  // A package whose unpacked entries add up to more than 64 MiB.
  auto parts = XlsbParts({{"A", Sheet("")}});
  // Together these two entries unpack to 70 MiB.
  parts.push_back({"big1", std::string(40u << 20, 'a')});
  parts.push_back({"big2", std::string(30u << 20, 'b')});
  EXPECT_EQ(KindOf(RebuildXlsb(MakeZip(parts))), FailureKind::kResourceLimit);

  // An entry list that the central directory does not match: the end record claims one entry less.
  std::string zip = MakeZip(XlsbParts({{"A", Sheet("")}}));
  // The search runs backwards for the end-record signature; offsets 8 and 10 of that record hold
  // the entry counts on this disk and in total, and both are lowered so they still agree with each
  // other.
  const std::size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  for (std::size_t off : {eocd + 8, eocd + 10}) {
    const int n = static_cast<unsigned char>(zip[off]) - 1;
    zip[off] = static_cast<char>(n);
  }
  EXPECT_EQ(KindOf(RebuildXlsb(zip)), FailureKind::kMalformed);
}

// The same archive with a ZIP64 end record and locator before its end record, which then names
// the central directory by 0xFFFFFFFF; `z64_at` overrides the locator's offset of the record.
std::string WithZip64End(std::string zip, std::optional<std::uint64_t> z64_at = std::nullopt) {
  // The archive is assumed to carry no comment after its end record, so the last signature is the
  // record itself.
  const std::size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  // Little-endian reads from the archive; u32 is built from two u16 halves.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(zip[at]) |
                                      static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // Writes the low n bytes of v in little-endian order.
  auto le = [](std::uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // The end record keeps the total entry count at offset 10, the directory size at 12 and the
  // directory offset at 16.
  const std::uint64_t entries = u16(eocd + 10), cd_size = u32(eocd + 12), cd_at = u32(eocd + 16);
  // The ZIP64 end record is 56 bytes, so its size field holds 44, the bytes after the signature
  // and that field; both version fields are 45, both disk numbers 0.
  const std::string record = le(0x06064B50, 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) +
                             le(0, 4) + le(entries, 8) + le(entries, 8) + le(cd_size, 8) +
                             le(cd_at, 8);
  // The locator names disk 0, the ZIP64 record's offset and one disk in all; by default that
  // offset is eocd, because the record is inserted where the end record used to start.
  const std::string locator =
      le(0x07064B50, 4) + le(0, 4) + le(z64_at.value_or(eocd), 8) + le(1, 4);
  std::string end = zip.substr(eocd);
  // The classic directory offset becomes all ones, so a reader can only find the directory through
  // the ZIP64 record.
  end.replace(16, 4, le(0xFFFFFFFF, 4));
  return zip.substr(0, eocd) + record + locator + end;
}

TEST(XlsbCompatTest, Zip64EndRecord) {
  const std::string zip = MakeZip(XlsbParts({{"A", Sheet(RowHdr(0) + CellRk(0, RkInt(5)))}}));
  // A well-formed ZIP64 end must rebuild to the same number of entries.
  auto rebuilt = RebuildXlsb(WithZip64End(zip));
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_EQ(Unzip(*rebuilt).size(), Unzip(zip).size());
  // Offsets near the top of the 64-bit range, or past the end, never read outside the data.
  for (std::uint64_t at : {~std::uint64_t{0} - 20, ~std::uint64_t{0}, std::uint64_t{1} << 40,
                           static_cast<std::uint64_t>(zip.size())}) {
    // An offset near 2^64 would wrap once a record length is added, and 2^40 lies far past the
    // data; all of them must be refused as malformed.
    EXPECT_EQ(KindOf(RebuildXlsb(WithZip64End(zip, at))), FailureKind::kMalformed) << at;
  }
}

TEST(XlsbCompatTest, CaseDuplicatesUnderATurkishLocale) {
  // Under tr_TR the default lower case of I is a dotless i, which would let "XL/FILE" and
  // "xl/file" pass as two names.
  icu::Locale old = icu::Locale::getDefault();
  UErrorCode err = U_ZERO_ERROR;
  // The process-wide default locale is changed, and it is restored right after the rebuild and
  // before the expectation, so later tests see the old one.
  icu::Locale::setDefault(icu::Locale("tr", "TR"), err);
  auto parts = XlsbParts({{"A", Sheet("")}});
  parts.push_back({"xl/media/image.bin", "a"});
  // Differs from the entry above only in ASCII case, so a case fold that ignores the locale must
  // see the two as one name.
  parts.push_back({"XL/MEDIA/IMAGE.BIN", "b"});
  const auto kind = KindOf(RebuildXlsb(MakeZip(parts)));
  icu::Locale::setDefault(old, err);
  EXPECT_EQ(kind, FailureKind::kMalformed);
}

// The archive is built with libzip directly because the workbook entry must be encrypted with
// AES-256 under a password; the expected kind is encrypted rather than malformed.
TEST(XlsbCompatTest, EncryptedEntry) {
  auto parts = XlsbParts({{"A", Sheet("")}});
  std::string zip;
  {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
    // The extra reference keeps the buffer alive after zip_close drops the archive's own, so the
    // written bytes can be read back from it.
    zip_source_keep(buf);
    zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& p : parts) {
      // zip_source_buffer with freep 0 takes the bytes without owning them, so parts must outlive
      // zip_close.
      const zip_int64_t idx = zip_file_add(
          za, p.name.c_str(), zip_source_buffer(za, p.bytes.data(), p.bytes.size(), 0), 0);
      ASSERT_GE(idx, 0);
      if (p.name == "xl/workbook.bin") {
        ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "pw"),
                  0);
      }
    }
    ASSERT_EQ(zip_close(za), 0);
    // Reopening the source after the close exposes the finished archive, whose size comes from
    // zip_source_stat.
    zip_source_open(buf);
    zip_stat_t st;
    zip_source_stat(buf, &st);
    zip.resize(st.size);
    zip_source_read(buf, zip.data(), st.size);
    zip_source_close(buf);
    zip_source_free(buf);
  }
  EXPECT_EQ(KindOf(RebuildXlsb(zip)), FailureKind::kEncrypted);
}

// A write that would cross the limit writes nothing at all, while one that ends exactly on the
// limit of 10 succeeds.
TEST(BoundedCursorTest, WritesWholeOrNothing) {
  BoundedCursor c;
  c.SetLimitForTesting(10);
  EXPECT_EQ(c.Write("abcd").value(), 4u);
  // Seeking past the end is allowed; the gap appears only once a write lands there.
  c.Seek(8);
  EXPECT_FALSE(c.Write("xyz"));  // would end at 11
  EXPECT_EQ(c.Bytes(), "abcd");
  EXPECT_EQ(c.Write("xy").value(), 2u);  // the gap is filled with zeros
  EXPECT_EQ(c.Bytes(), std::string("abcd\0\0\0\0xy", 10));
  // Seeking back overwrites bytes in place.
  c.Seek(1);
  EXPECT_TRUE(c.WriteAll("B"));
  EXPECT_EQ(c.Bytes().substr(0, 4), "aBcd");
  EXPECT_TRUE(c.WriteAll(""));
}

}  // namespace
}  // namespace navoq::xlsb_compat
