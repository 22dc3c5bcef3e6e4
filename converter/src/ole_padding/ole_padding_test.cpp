/*
 * Exercises the repair and the preflight on compound files made by the test builder and then
 * damaged with PutLe at fixed offsets of the 512-byte header: 26 major version, 28 byte order, 30
 * sector shift, 32 mini sector shift, 44 FAT sector count, 56 mini stream cutoff, 68 first DIFAT
 * sector, 72 DIFAT sector count, and from 76 the header's list of FAT sector numbers. Each case
 * works on its own bytes and checks the outcome and failure kind; one table also records whether
 * CompoundFile::Open accepts the same unrepaired input.
 */
#include "converter/src/ole_padding/ole_padding.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "converter/src/container/compound_file.h"
#include "converter/src/container/compound_file_builder.h"

namespace navoq::ole_padding {
namespace {

using converter::FailureKind;
using converter::container::CompoundFile;
using converter::container::testing::BiffRecord;
using converter::container::testing::BuildCompoundFile;
using converter::container::testing::BuiltCompoundFile;
using converter::container::testing::Le;
using converter::container::testing::PutLe;

// A BIFF8 BOF record (0x0809, version 0x0600) whose kind defaults to 0x0005, the workbook globals,
// and is 0x10 for a worksheet; twelve zero bytes fill its 16-byte body.
std::string Bof(std::uint16_t kind = 0x0005) {
  return BiffRecord(0x0809, Le(0x0600, 2) + Le(kind, 2) + std::string(12, '\0'));
}
std::string Eof() { return BiffRecord(0x000A); }
// A BOUNDSHEET record: the stream offset of the sheet's BOF in four bytes, then zero state and
// type bytes, a name length of 1, a zero flag byte and the name "A"; its size is the same for any
// offset.
std::string BoundSheet(std::uint32_t offset) {
  return BiffRecord(0x0085, Le(offset, 4) + std::string("\0\0\x01\0A", 5));
}

// A workbook stream with `sheets` sheet substreams, each a BOF, a dummy record and an EOF.
std::string WorkbookStream(int sheets, bool filepass = false) {
  // Every sheet has the same bytes, so sheet i begins at globals_size + i * sheet_size.
  const std::size_t sheet_size =
      Bof(0x10).size() + BiffRecord(0x0200, std::string(14, '\0')).size() + Eof().size();
  std::string globals_head = Bof();
  // A FILEPASS record (0x002F) right after the BOF, which the preflight answers with encrypted.
  if (filepass) globals_head += BiffRecord(0x002F, std::string(6, '\0'));
  // BoundSheet(0) is as long as any BOUNDSHEET, so the globals' length is known before the offsets
  // that point past it are written.
  const std::size_t globals_size =
      globals_head.size() + sheets * BoundSheet(0).size() + Eof().size();
  std::string out = globals_head;
  for (int i = 0; i < sheets; ++i)
    out += BoundSheet(static_cast<std::uint32_t>(globals_size + i * sheet_size));
  out += Eof();
  for (int i = 0; i < sheets; ++i)
    out += Bof(0x10) + BiffRecord(0x0200, std::string(14, '\0')) + Eof();
  return out;
}

// A passing status maps to kNeedsOcr, a kind no preflight case expects, so a case that should fail
// but passes shows as a mismatch.
FailureKind KindOf(const Status& st) { return st ? FailureKind::kNeedsOcr : st.error().kind; }

TEST(OlePaddingTest, LeavesAGoodFileAlone) {
  auto built = BuildCompoundFile({{"Workbook", WorkbookStream(1)}});
  auto r = OlePadding(built.bytes);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->has_value());
}

TEST(OlePaddingTest, FreesChainEndsBeyondTheFile) {
  auto built = BuildCompoundFile({{"Workbook", WorkbookStream(1)}});
  std::string data = built.bytes;
  // The FAT entries for the five sectors just past the end of the file claim to end a chain
  // (0xFFFFFFFE), the writer defect the repair frees.
  for (std::uint32_t s = built.sector_count; s < built.sector_count + 5; ++s) {
    PutLe(data, built.FatEntryOffset(s), 0xFFFFFFFE, 4);
  }
  // The reader refuses these bytes before the repair.
  ASSERT_FALSE(CompoundFile::Open(data));
  const std::string before = data;
  auto r = OlePadding(data);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(data, before);  // the caller's bytes stay as they were
  // The repaired copy equals the builder's own bytes, so the repair changed nothing but those five
  // entries.
  EXPECT_EQ(**r, built.bytes);
  EXPECT_TRUE(CompoundFile::Open(**r));
  EXPECT_TRUE(PreflightOle(**r, "xls"));

  // Beside the repairable chain ends, an entry past the end of the file now holds sector number 3,
  // which fails the whole repair as malformed.
  PutLe(data, built.FatEntryOffset(built.sector_count + 7), 3, 4);
  auto bad = OlePadding(data);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, FailureKind::kMalformed);
}

TEST(OlePaddingTest, RefusesBadHeadersAndTables) {
  auto built =
      BuildCompoundFile({{"Workbook", WorkbookStream(1)}, {"Other", std::string(9000, 'x')}});
  ASSERT_GE(built.fat_sectors.size(), 1u);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    FailureKind want;
  };
  // With 512-byte sectors, 100 appended bytes leave a partial sector and a 512-byte cut leaves a
  // header with no sectors.
  const std::vector<Case> cases = {
      {"not whole sectors", [](std::string& d) { d.resize(d.size() + 100, '\0'); },
       FailureKind::kMalformed},
      {"exactly one header", [](std::string& d) { d.resize(512); }, FailureKind::kMalformed},
      {"short", [](std::string& d) { d.resize(300); }, FailureKind::kMalformed},
      {"signature", [](std::string& d) { d[7] = 0; }, FailureKind::kMalformed},
      {"version 3 with shift 12", [](std::string& d) { PutLe(d, 30, 12, 2); },
       FailureKind::kMalformed},
      {"version 5", [](std::string& d) { PutLe(d, 26, 5, 2); }, FailureKind::kMalformed},
      {"no FAT sector", [](std::string& d) { PutLe(d, 44, 0, 4); }, FailureKind::kMalformed},
      {"FAT count above sectors", [](std::string& d) { PutLe(d, 44, 100000, 4); },
       FailureKind::kMalformed},
      {"same FAT sector twice",
       [&](std::string& d) {
         // Offset 80 is the header's second FAT slot; with a count of 2 it repeats the first FAT
         // sector.
         PutLe(d, 44, 2, 4);
         PutLe(d, 80, built.fat_sectors[0], 4);
       },
       FailureKind::kMalformed},
      {"FAT sector beyond the file", [&](std::string& d) { PutLe(d, 76, built.sector_count, 4); },
       FailureKind::kMalformed},
      {"fewer listed than counted", [](std::string& d) { PutLe(d, 44, 2, 4); },
       FailureKind::kMalformed},
      {"DIFAT start without DIFAT sectors", [](std::string& d) { PutLe(d, 68, 3, 4); },
       FailureKind::kMalformed},
      {"DIFAT sector that is a FAT sector",
       [&](std::string& d) {
         // One DIFAT sector, starting at a sector the FAT already uses for itself.
         PutLe(d, 72, 1, 4);
         PutLe(d, 68, built.fat_sectors[0], 4);
       },
       FailureKind::kMalformed},
      {"DIFAT chain without end",
       [&](std::string& d) {
         // Sector 0 (workbook data) turned into an empty DIFAT sector that points to itself.
         std::string empty(512, '\xFF');
         // Bytes 508 to 511 of a DIFAT sector link to the next one; 0 points back at sector 0,
         // which sits at file offset 512 right after the header, so the chain loops on itself.
         PutLe(empty, 508, 0, 4);
         d.replace(512, 512, empty);
         PutLe(d, 72, 1, 4);
         PutLe(d, 68, 0, 4);
       },
       FailureKind::kMalformed},
      {"too large", [](std::string& d) { d.resize(104'857'601, '\0'); },
       FailureKind::kResourceLimit},
  };
  // Each case damages its own copy of the built bytes, so damages never add up; "too large" asks
  // for 104,857,601 bytes, one past 100 MiB, and must give resourceLimit although that length is
  // not whole sectors either.
  for (const auto& c : cases) {
    std::string data = built.bytes;
    c.damage(data);
    auto r = OlePadding(data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name;
  }
}

// The file with its first FAT sector number moved from the header into one DIFAT sector appended
// to the file, whose next-sector field holds `next`.
std::string WithDifatSector(const BuiltCompoundFile& built, std::uint32_t next) {
  std::string data = built.bytes;
  // The file holds sector_count sectors after the header, so the appended sector gets number
  // sector_count and starts at byte (sector_count + 1) * 512.
  const std::uint32_t difat = built.sector_count;  // the new last sector
  std::string sector(512, '\xFF');
  // Slot 0 names the first FAT sector; every other slot stays 0xFFFFFFFF, unused.
  PutLe(sector, 0, built.fat_sectors[0], 4);
  PutLe(sector, 508, next, 4);
  data += sector;
  // The header slot is cleared, so the FAT sector is listed in the DIFAT alone.
  PutLe(data, 76, 0xFFFFFFFF, 4);
  PutLe(data, 68, difat, 4);
  PutLe(data, 72, 1, 4);
  // The new sector's FAT entry is marked 0xFFFFFFFC, a DIFAT sector.
  PutLe(data, built.FatEntryOffset(difat), 0xFFFFFFFC, 4);
  return data;
}

TEST(OlePaddingTest, AcceptsADifatChain) {
  auto built = BuildCompoundFile({{"Workbook", WorkbookStream(1)}});
  const std::string data = WithDifatSector(built, 0xFFFFFFFE);
  auto r = OlePadding(data);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(PreflightOle(data, "xls")) << PreflightOle(data, "xls").error().message;
}

// The repair and the compound-file reader check the same header and tables, each by its own
// rules: the repair wants whole sectors and an exact DIFAT end and ignores the mini stream fields,
// and it frees the chain ends past the end of the file that the reader refuses.
TEST(OlePaddingTest, KeepsItsRulesBesideTheReader) {
  enum class Repair { kUnchanged, kRepaired, kMalformed };
  auto built =
      BuildCompoundFile({{"Workbook", WorkbookStream(1)}, {"Other", std::string(9000, 'x')}});
  // Version 4 uses 4096-byte sectors, so 512 appended bytes are a partial sector there, though
  // they would be whole in version 3.
  auto v4 = BuildCompoundFile({{"Workbook", WorkbookStream(1)}}, {.major_version = 4});
  // Two FAT sectors, so that one of them alone does not describe the whole file.
  auto two_fats =
      BuildCompoundFile({{"Workbook", WorkbookStream(1)}, {"Big", std::string(70000, 'x')}});
  // A 512-byte FAT sector holds 128 entries and "Big" alone needs 137 sectors (70000 / 512,
  // rounded up), so the FAT takes a second sector; dropping that one leaves a FAT covering only
  // part of the file.
  ASSERT_EQ(two_fats.fat_sectors.size(), 2u);
  struct Put {
    std::size_t at;
    std::uint64_t value;
    int width = 4;
  };
  auto patched = [](std::string data, std::initializer_list<Put> puts) {
    for (const Put& p : puts) PutLe(data, p.at, p.value, p.width);
    return data;
  };
  const std::uint32_t end = built.sector_count;  // the first sector past the end of the file
  const std::string difat = WithDifatSector(built, 0xFFFFFFFE);  // its DIFAT sector is `end`
  // File offset of that DIFAT sector; in_difat + 4 is its second slot.
  const std::size_t in_difat = (static_cast<std::size_t>(end) + 1) * 512;
  std::string chain_ends = built.bytes;
  for (std::uint32_t s = end; s < end + 5; ++s)
    PutLe(chain_ends, built.FatEntryOffset(s), 0xFFFFFFFE, 4);
  struct Case {
    const char* name;
    std::string data;
    Repair repair;
    bool opens;  // CompoundFile::Open of the input as it is
  };
  // The repair alone refuses a partial last sector, a DIFAT start with zero DIFAT sectors and a
  // DIFAT chain ending in free; the reader alone refuses a byte order mark of 0xFEFF, a mini
  // sector shift of 7 and a mini stream cutoff of 8192, which the repair leaves unchanged.
  const std::vector<Case> cases = {
      {"as built", built.bytes, Repair::kUnchanged, true},
      {"version 4", v4.bytes, Repair::kUnchanged, true},
      {"chain ends beyond the file", chain_ends, Repair::kRepaired, false},
      {"sector number beyond the file", patched(built.bytes, {{built.FatEntryOffset(end + 2), 3}}),
       Repair::kMalformed, false},
      {"cut-off last sector", built.bytes + std::string(100, '\0'), Repair::kMalformed, true},
      {"cut-off last sector of version 4", v4.bytes + std::string(512, '\0'), Repair::kMalformed,
       true},
      {"exactly one header", built.bytes.substr(0, 512), Repair::kMalformed, false},
      {"version 3 with shift 12", patched(built.bytes, {{30, 12, 2}}), Repair::kMalformed, false},
      {"byte order mark", patched(built.bytes, {{28, 0xFEFF, 2}}), Repair::kUnchanged, false},
      {"mini sector shift", patched(built.bytes, {{32, 7, 2}}), Repair::kUnchanged, false},
      {"mini stream cutoff", patched(built.bytes, {{56, 8192}}), Repair::kUnchanged, false},
      {"no FAT sector", patched(built.bytes, {{44, 0}}), Repair::kMalformed, false},
      {"fewer listed than counted", patched(built.bytes, {{44, 2}}), Repair::kMalformed, false},
      {"same FAT sector twice", patched(built.bytes, {{44, 2}, {80, built.fat_sectors[0]}}),
       Repair::kMalformed, false},
      {"FAT sector beyond the file", patched(built.bytes, {{76, end}}), Repair::kMalformed, false},
      {"FAT short of the file", patched(two_fats.bytes, {{44, 1}, {80, 0xFFFFFFFF}}),
       Repair::kMalformed, false},
      {"DIFAT start without DIFAT sectors", patched(built.bytes, {{68, 3}}), Repair::kMalformed,
       true},
      {"free DIFAT start without DIFAT sectors", patched(built.bytes, {{68, 0xFFFFFFFF}}),
       Repair::kUnchanged, true},
      {"more DIFAT sectors than the file has", patched(built.bytes, {{72, 100000}}),
       Repair::kMalformed, false},
      {"DIFAT chain ending with end of chain", difat, Repair::kUnchanged, true},
      {"DIFAT chain ending with free", WithDifatSector(built, 0xFFFFFFFF), Repair::kMalformed,
       true},
      {"DIFAT chain running on", WithDifatSector(built, 0), Repair::kMalformed, false},
      {"DIFAT sector beyond the file", patched(difat, {{68, end + 1}}), Repair::kMalformed, false},
      {"DIFAT sector that is a FAT sector",
       patched(built.bytes, {{72, 1}, {68, built.fat_sectors[0]}}), Repair::kMalformed, false},
      {"DIFAT sector listing itself as a FAT sector",
       patched(difat, {{44, 2}, {in_difat + 4, end}}), Repair::kMalformed, false},
      {"FAT sector in the header and the DIFAT",
       patched(difat, {{44, 2}, {76, built.fat_sectors[0]}}), Repair::kMalformed, false},
  };
  for (const auto& c : cases) {
    auto r = OlePadding(c.data);
    switch (c.repair) {
      case Repair::kUnchanged:
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_FALSE(r->has_value()) << c.name;
        break;
      case Repair::kRepaired:
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        ASSERT_TRUE(r->has_value()) << c.name;
        EXPECT_TRUE(CompoundFile::Open(**r)) << c.name;
        break;
      case Repair::kMalformed:
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, FailureKind::kMalformed) << c.name;
        break;
    }
    // The reader is judged on the input as given, not on the repair's output.
    EXPECT_EQ(CompoundFile::Open(c.data).has_value(), c.opens) << c.name;
  }
}

TEST(OlePreflightTest, Outcomes) {
  auto cfb = [](std::vector<std::pair<std::string, std::string>> s) {
    return BuildCompoundFile(s).bytes;
  };
  // With the last four bytes gone, the only sheet no longer ends in a whole EOF record.
  std::string wb_no_eof = WorkbookStream(1);
  wb_no_eof.resize(wb_no_eof.size() - 4);
  std::string wb_bad_offset = Bof() + BoundSheet(5000) + Eof();
  std::string wb_offset_at_end = Bof() + BoundSheet(0) + Eof();
  // The BOUNDSHEET's offset field starts four bytes into the record after the BOF; it is set to
  // the stream's own size, the first byte past the end.
  PutLe(wb_offset_at_end, Bof().size() + 4, wb_offset_at_end.size(), 4);
  // A BOUNDSHEET body of two bytes, too short for its four-byte offset.
  std::string wb_short_boundsheet = Bof() + BiffRecord(0x0085, "ab") + Eof();
  // Only the first eight bytes of a record with a 14-byte body remain, so the record runs past the
  // stream's end.
  std::string wb_cut_record = Bof() + BiffRecord(0x0200, std::string(14, '\0')).substr(0, 8);
  std::string wb_no_bof = BiffRecord(0x0200, std::string(14, '\0')) + Eof();
  struct Case {
    const char* name;
    std::string data;
    std::string format;
    std::optional<FailureKind> want;
  };
  // Data without the compound signature passes for other formats, but as xls ("short as xls", the
  // zeroed "damaged container") it must open and fails; a compound file under another format is
  // encrypted with an EncryptionInfo or EncryptedPackage stream and malformed without; 100 sheets
  // pass and 101 give resourceLimit.
  const std::vector<Case> cases = {
      {"zip as xlsx", "PK\x03\x04 whatever", "xlsx", std::nullopt},
      {"not ole as docx", "plain text", "docx", std::nullopt},
      {"short as xls", "PK", "xls", FailureKind::kMalformed},
      {"encryption info as docx", cfb({{"EncryptionInfo", "x"}, {"EncryptedPackage", "y"}}), "docx",
       FailureKind::kEncrypted},
      {"encryption info as xls", cfb({{"EncryptionInfo", "x"}}), "xls", FailureKind::kEncrypted},
      {"encrypted package as xlsb", cfb({{"EncryptedPackage", "x"}}), "xlsb",
       FailureKind::kEncrypted},
      {"plain ole as xlsb", cfb({{"Workbook", WorkbookStream(1)}}), "xlsb",
       FailureKind::kMalformed},
      {"workbook", cfb({{"Workbook", WorkbookStream(2)}}), "xls", std::nullopt},
      {"book", cfb({{"Book", WorkbookStream(1)}}), "xls", std::nullopt},
      {"upper-case workbook", cfb({{"WORKBOOK", WorkbookStream(1)}}), "xls", std::nullopt},
      {"no workbook", cfb({{"Data", WorkbookStream(1)}}), "xls", FailureKind::kMissingPart},
      {"filepass", cfb({{"Workbook", WorkbookStream(1, true)}}), "xls", FailureKind::kEncrypted},
      {"100 sheets", cfb({{"Workbook", WorkbookStream(100)}}), "xls", std::nullopt},
      {"101 sheets", cfb({{"Workbook", WorkbookStream(101)}}), "xls", FailureKind::kResourceLimit},
      {"sheet offset beyond", cfb({{"Workbook", wb_bad_offset}}), "xls", FailureKind::kMalformed},
      {"sheet offset at the end", cfb({{"Workbook", wb_offset_at_end}}), "xls",
       FailureKind::kMalformed},
      {"sheet without eof", cfb({{"Workbook", wb_no_eof}}), "xls", FailureKind::kMalformed},
      {"short boundsheet", cfb({{"Workbook", wb_short_boundsheet}}), "xls",
       FailureKind::kMalformed},
      {"record cut off", cfb({{"Workbook", wb_cut_record}}), "xls", FailureKind::kMalformed},
      {"no bof", cfb({{"Workbook", wb_no_bof}}), "xls", FailureKind::kMalformed},
      {"damaged container", std::string(600, '\0'), "xls", FailureKind::kMalformed},
  };
  for (const auto& c : cases) {
    auto st = PreflightOle(c.data, c.format);
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message;
    } else {
      EXPECT_EQ(KindOf(st), *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace navoq::ole_padding
