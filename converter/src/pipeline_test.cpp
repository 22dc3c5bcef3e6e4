/*
 * Exercises the conversion pipeline end to end through ConvertBytes and ConvertFile, and its
 * pieces directly: ZipGuard, the mapping of ZIP and engine errors to failure kinds, and
 * BoundedAppend. Most tests are tables of cases. Code reduces each outcome to a code string, which
 * is compared with the expected one, and the case name goes into the failure message. Fixtures
 * build inputs in memory (ZIP, docx, xlsx and compound files) or write them to a temporary
 * directory for the path tests. Each size limit tested is hit exactly and then passed by one byte,
 * which shows that limit is inclusive.
 */
#include "converter/src/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include "converter/src/container/compound_file_builder.h"
#include "converter/src/paths.h"
#include "converter/src/test_fixtures.h"

namespace navoq::converter {
namespace {

using office::EngineFailure;
using office::ZipErrorFailure;
using testing::Entry;
using testing::MakeZip;
using testing::TempDir;

// Collapses an outcome to a comparable string: "ok" on success, otherwise the failure's code, such
// as "malformed".
std::string Code(const Outcome& o) { return o ? "ok" : std::string(o.error().Code()); }

// Wraps the text in one paragraph holding one run; test 114 expects such a document to give the
// text followed by a line feed.
std::string SimpleDocx(const std::string& text) {
  return testing::MakeDocx("<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>");
}

TEST(ConvertBytesTest, FailureTable) {
  // These eight bytes followed by 64 zero bytes make the damaged input given to docx, doc, ppt and
  // xls below, each of which is expected to be malformed.
  std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  std::string docx = SimpleDocx("hello");
  struct Case {
    const char* name;
    std::string data;
    std::string format;
    std::string want;
  };
  // The rows show the order of checks. An unknown format wins over bad data. Anything starting
  // with "PK" goes through the ZIP guard whatever the format, even csv and rtf. A compound file
  // with an EncryptionInfo stream reports encrypted even when named docx or xlsx. One encrypted
  // entry among plain ones is enough. 80 MiB of one repeated letter packs small but must hit the
  // unpacked limit.
  std::vector<Case> cases = {
      {"docx converts", docx, "docx", "ok"},
      {"unknown format", docx, "txt", "unsupported"},
      {"not a zip", "just text", "docx", "malformed"},
      {"truncated zip", docx.substr(0, docx.size() / 2), "docx", "malformed"},
      {"missing main part",
       MakeZip({{"_rels/.rels",
                 "<Relationships "
                 "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>"}}),
       "docx", "missingPart"},
      {"encrypted entry among plain ones",
       MakeZip({{"word/document.xml", "<x/>"}, {"secret.xml", "<y/>", true}, {"z.xml", "<z/>"}}),
       "docx", "encrypted"},
      {"csv beginning with PK is looked at as a zip", "PK,header\n1,2\n", "csv", "malformed"},
      {"rtf beginning with PK", "PK{\\rtf1 x}", "rtf", "malformed"},
      {"password-protected office file skips the zip guard",
       converter::container::testing::BuildCompoundFile(
           {{"EncryptionInfo", "x"}, {"EncryptedPackage", "y"}})
           .bytes,
       "docx", "encrypted"},
      {"password-protected workbook named xlsx",
       converter::container::testing::BuildCompoundFile({{"EncryptionInfo", "x"}}).bytes, "xlsx",
       "encrypted"},
      {"other compound file as docx",
       converter::container::testing::BuildCompoundFile({{"Other", "x"}}).bytes, "docx",
       "unsupported"},
      {"damaged compound file as docx", ole + std::string(64, '\0'), "docx", "malformed"},
      {"damaged binary word document", ole + std::string(64, '\0'), "doc", "malformed"},
      {"damaged binary presentation", ole + std::string(64, '\0'), "ppt", "malformed"},
      {"compound file without a workbook stream", ole + std::string(64, '\0'), "xls", "malformed"},
      {"xlsb goes through the zip guard first", "not a zip", "xlsb", "malformed"},
      {"pdf header alone", "%PDF-1.7\n", "pdf", "malformed"},
      {"zip bomb", MakeZip({{"word/document.xml", std::string(80u << 20, 'a')}}), "docx",
       "resourceLimit"},
  };
  for (const Case& c : cases) EXPECT_EQ(Code(ConvertBytes(c.data, c.format)), c.want) << c.name;
}

// Both Office formats report the engine identifier "document", and an empty CSV succeeds with
// empty Markdown rather than failing.
TEST(ConvertBytesTest, EngineIdentifiers) {
  auto docx = ConvertBytes(SimpleDocx("x"), "docx");
  ASSERT_TRUE(docx.has_value());
  EXPECT_EQ(docx->engine, "document");
  EXPECT_EQ(docx->markdown, "x\n");
  auto xlsx = ConvertBytes(
      testing::MakeXlsx({{"S", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}}), "xlsx");
  ASSERT_TRUE(xlsx.has_value());
  EXPECT_EQ(xlsx->engine, "document");
  auto empty = ConvertBytes("", "csv");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->markdown, "");
}

// A workbook package built entry by entry, so that entries can repeat in other letter case and
// the root relationships can name two main parts.
std::string WorkbookPackage(const std::vector<Entry>& before, const std::string& root_rels,
                            const std::vector<Entry>& after = {}) {
  // The three URIs are the package relationships namespace, the officeDocument relationships
  // namespace (also bound to the r: prefix) and the SpreadsheetML main namespace.
  const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string doc_rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string sns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  std::vector<Entry> e = before;
  e.push_back({"_rels/.rels",
               "<Relationships xmlns=\"" + rels_ns + "\">" + root_rels + "</Relationships>"});
  // Both workbooks are always written and each names one sheet "S" with relationship rS; which one
  // is the main part is decided only by root_rels.
  for (const char* wb : {"xl/workbook.xml", "xl/workbook2.xml"}) {
    e.push_back({wb, "<workbook xmlns=\"" + sns + "\" xmlns:r=\"" + doc_rel +
                         "\"><sheets><sheet name=\"S\" sheetId=\"1\" "
                         "r:id=\"rS\"/></sheets></workbook>"});
  }
  for (const char* rels : {"xl/_rels/workbook.xml.rels", "xl/_rels/workbook2.xml.rels"}) {
    // The two relationship parts point at different sheets, chosen by whether the path contains a
    // '2': workbook.xml.rels at sheet1.xml, workbook2.xml.rels at sheet2.xml.
    const std::string target = std::string(rels).find('2') == std::string::npos
                                   ? "worksheets/sheet1.xml"
                                   : "worksheets/sheet2.xml";
    e.push_back({rels, "<Relationships xmlns=\"" + rels_ns + "\"><Relationship Id=\"rS\" Type=\"" +
                           doc_rel + "/worksheet\" Target=\"" + target + "\"/></Relationships>"});
  }
  // Entries in `after` follow all generated ones, so a caller can place a part before or after its
  // letter-case twin.
  for (const Entry& x : after) e.push_back(x);
  return MakeZip(e);
}

// One inline-string cell at A1, in a row marked hidden="1" on request; preflight refuses a hidden
// row, so the flag reveals which sheet part a reader actually used.
std::string SheetPart(const std::string& text, bool hidden_row) {
  return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
         "<sheetData><row r=\"1\"" +
         std::string(hidden_row ? " hidden=\"1\"" : "") + "><c r=\"A1\" t=\"inlineStr\"><is><t>" +
         text + "</t></is></c></row></sheetData></worksheet>";
}

TEST(ConvertBytesTest, PreflightAndEngineReadTheSameParts) {
  const std::string rel =
      "<Relationship Id=\"%s\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"%s\"/>";
  // Fills the template's two %s in order: the first with the Id, the second with the Target.
  auto office = [&](const std::string& id, const std::string& target) {
    std::string r = rel;
    r.replace(r.find("%s"), 2, id);
    r.replace(r.find("%s"), 2, target);
    return r;
  };
  const std::string one_main = office("rId1", "xl/workbook.xml");
  // A hidden row in a part whose name differs from the clean one only in letter case, placed
  // first: neither reader may pick one of the two.
  auto twins = WorkbookPackage({{"XL/worksheets/sheet1.xml", SheetPart("hidden", true)}}, one_main,
                               {{"xl/worksheets/sheet1.xml", SheetPart("clean", false)},
                                {"xl/worksheets/sheet2.xml", SheetPart("x", false)}});
  // The upper-case twin comes first and the lower-case one later; the pair must be rejected as
  // malformed rather than resolved to either part.
  EXPECT_EQ(Code(ConvertBytes(twins, "xlsx")), "malformed");
  // Only the case differs from the name the relationship gives: the part is found.
  auto variant = WorkbookPackage({{"XL/Worksheets/Sheet1.xml", SheetPart("found", false)}},
                                 one_main, {{"xl/worksheets/sheet2.xml", SheetPart("x", false)}});
  // Only an upper-case variant of the related name exists here, and its text is expected to reach
  // the Markdown.
  auto found = ConvertBytes(variant, "xlsx");
  ASSERT_TRUE(found.has_value()) << Code(found);
  EXPECT_EQ(found->markdown, "## S\n\n| found |\n| --- |\n");

  // Two main parts: the one with the least Id is checked and converted, wherever it is listed.
  const std::vector<Entry> sheets = {{"xl/worksheets/sheet1.xml", SheetPart("first", false)},
                                     {"xl/worksheets/sheet2.xml", SheetPart("second", true)}};
  // rId1 names workbook.xml, whose sheet1 holds the visible "first"; the hidden row in sheet2 is
  // reached only through rId2 and never read.
  auto two = ConvertBytes(WorkbookPackage(sheets, office("rId1", "xl/workbook.xml") +
                                                      office("rId2", "xl/workbook2.xml")),
                          "xlsx");
  ASSERT_TRUE(two.has_value()) << Code(two);
  EXPECT_EQ(two->markdown, "## S\n\n| first |\n| --- |\n");
  // With the Ids swapped, rId1 names workbook2.xml, whose sheet2 has the hidden row, so preflight
  // refuses it: the choice follows the Id, not the order of the elements.
  EXPECT_EQ(Code(ConvertBytes(WorkbookPackage(sheets, office("rId2", "xl/workbook.xml") +
                                                          office("rId1", "xl/workbook2.xml")),
                              "xlsx")),
            "unsupported");
}

TEST(ConvertBytesTest, MarkdownLimitIsExact) {
  // A one-cell CSV renders as "| x |\n| --- |\n": the cell plus 13 bytes.
  std::string at_limit(kMaxMarkdownBytes - 13, 'a');
  // kMaxMarkdownBytes - 13 letters plus the 13 bytes of table markup land exactly on the limit;
  // one more letter makes kMaxMarkdownBytes + 1 and must fail.
  auto ok = ConvertBytes(at_limit, "csv");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->markdown.size(), kMaxMarkdownBytes);
  EXPECT_EQ(Code(ConvertBytes(at_limit + "a", "csv")), "resourceLimit");
}

TEST(ConvertBytesTest, InputLimitIsExact) {
  // Not RTF, so the engine stops at once: the size check alone decides.
  std::string data(kMaxInputBytes, 'x');
  EXPECT_EQ(Code(ConvertBytes(data, "rtf")), "malformed");
  // One byte past kMaxInputBytes turns the same input into resourceLimit, so the limit is
  // inclusive.
  data.push_back('x');
  EXPECT_EQ(Code(ConvertBytes(data, "rtf")), "resourceLimit");
}

TEST(ZipGuardTest, EntryCountBound) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < kMaxZipEntries; ++i) entries.push_back({"e" + std::to_string(i), ""});
  // ZipGuard gives nullopt for an acceptable archive and the failure otherwise; exactly
  // kMaxZipEntries entries must pass.
  EXPECT_EQ(ZipGuard(testing::MakeStoredZip(entries)), std::nullopt);
  entries.push_back({"one-more", ""});
  EXPECT_EQ(ZipGuard(testing::MakeStoredZip(entries)), Fail(FailureKind::kResourceLimit));
}

TEST(ZipGuardTest, UnpackedTotalBound) {
  // Stored entries unpack to exactly the bytes written, so two halves stay within the limit. One
  // more byte in an entry, or a third entry, is expected to pass it.
  std::string half(kMaxUnpackedBytes / 2, 'a');
  using testing::MakeStoredZip;
  EXPECT_EQ(ZipGuard(MakeStoredZip({{"a", half}, {"b", half}})), std::nullopt);
  EXPECT_EQ(ZipGuard(MakeStoredZip({{"a", half}, {"b", half + "b"}})),
            Fail(FailureKind::kResourceLimit));
  EXPECT_EQ(ZipGuard(MakeStoredZip({{"a", half}, {"b", half}, {"c", "c"}})),
            Fail(FailureKind::kResourceLimit));
}

TEST(ZipGuardTest, DamagedStreamAndLyingSizes) {
  // About 100 KB of one letter deflates to a short stream, so the damage below lands inside it.
  std::string zip = MakeZip({{"a.xml", std::string(100000, 'q') + "tail"}});
  // Corrupt the compressed stream (it starts after the 30-byte local header and the name).
  std::string damaged = zip;
  // After the 30-byte header and the 5-byte name "a.xml", the stream starts at offset 35; bytes 40
  // to 79 are flipped with 0x5a, which must be reported as malformed.
  for (size_t i = 40; i < 80; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  EXPECT_EQ(ZipGuard(damaged), Fail(FailureKind::kMalformed));
  // A central directory that understates the unpacked size: the bytes actually read decide.
  std::string big(kMaxUnpackedBytes + 10, 'z');
  std::string lying = testing::MakeStoredZip({{"big", big}});
  // rfind finds the last central directory signature, which with one entry is that entry's header.
  size_t cd = lying.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  lying[cd + 24] = 1;  // uncompressed size field of the central directory entry
  lying[cd + 25] = lying[cd + 26] = lying[cd + 27] = 0;
  auto f = ZipGuard(lying);
  ASSERT_TRUE(f.has_value());
  // The guard may stop on the byte count passing kMaxUnpackedBytes or on the size mismatch, so
  // either kind is accepted.
  EXPECT_TRUE(f->kind == FailureKind::kResourceLimit || f->kind == FailureKind::kMalformed);
}

TEST(TranslationTest, ZipAndEngineErrors) {
  // libzip codes map to kinds: a missing entry to missingPart, a missing password to encrypted,
  // multi-disk or unknown compression to unsupported, and not-a-zip or CRC errors to malformed.
  EXPECT_EQ(ZipErrorFailure(ZIP_ER_NOENT), Fail(FailureKind::kMissingPart));
  EXPECT_EQ(ZipErrorFailure(ZIP_ER_NOPASSWD), Fail(FailureKind::kEncrypted));
  EXPECT_EQ(ZipErrorFailure(ZIP_ER_MULTIDISK), Fail(FailureKind::kUnsupported));
  EXPECT_EQ(ZipErrorFailure(ZIP_ER_COMPNOTSUPP), Fail(FailureKind::kUnsupported));
  EXPECT_EQ(ZipErrorFailure(ZIP_ER_NOZIP), Fail(FailureKind::kMalformed));
  EXPECT_EQ(ZipErrorFailure(ZIP_ER_CRC), Fail(FailureKind::kMalformed));
  using docengine::EngineError;
  struct Case {
    EngineError err;
    FailureKind want;
  };
  // kNeedsOcr passes through only for the page list {1} with a count of 1. A list {2} with a count
  // of 2, {1} with a count of 2, or a repeated page {1,1} must become kMalformed. Every other kind
  // passes unchanged.
  std::vector<Case> cases = {
      {{FailureKind::kUnsupported, "", {}, 0}, FailureKind::kUnsupported},
      {{FailureKind::kNeedsOcr, "", {1}, 1}, FailureKind::kNeedsOcr},
      {{FailureKind::kNeedsOcr, "", {2}, 2}, FailureKind::kMalformed},
      {{FailureKind::kNeedsOcr, "", {1}, 2}, FailureKind::kMalformed},
      {{FailureKind::kNeedsOcr, "", {1, 1}, 1}, FailureKind::kMalformed},
      {{FailureKind::kMalformed, "", {}, 0}, FailureKind::kMalformed},
      {{FailureKind::kEncrypted, "", {}, 0}, FailureKind::kEncrypted},
      {{FailureKind::kResourceLimit, "", {}, 0}, FailureKind::kResourceLimit},
      {{FailureKind::kMissingPart, "", {}, 0}, FailureKind::kMissingPart},
      {{FailureKind::kIo, "", {}, 0}, FailureKind::kIo},
  };
  // page_count goes into the message to tell the needsOcr rows apart.
  for (const Case& c : cases) EXPECT_EQ(EngineFailure(c.err).kind, c.want) << c.err.page_count;
}

TEST(BoundedAppendTest, NeverPassesTheLimit) {
  // Three bytes short: "abc" fills the buffer exactly, then "d" is refused and the size stays
  // kMaxMarkdownBytes.
  std::string buf(kMaxMarkdownBytes - 3, 'x');
  EXPECT_TRUE(BoundedAppend(buf, "abc").has_value());
  EXPECT_EQ(buf.size(), kMaxMarkdownBytes);
  auto r = BoundedAppend(buf, "d");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Fail(FailureKind::kResourceLimit));
  EXPECT_EQ(buf.size(), kMaxMarkdownBytes);
  // An empty append succeeds even on a full buffer, since it adds nothing.
  EXPECT_TRUE(BoundedAppend(buf, "").has_value());
  std::string small = "ab";
  // An oversized append fails as a whole with no prefix copied, so small stays "ab".
  EXPECT_FALSE(BoundedAppend(small, std::string(kMaxMarkdownBytes, 'y')).has_value());
  EXPECT_EQ(small, "ab");
}

TEST(ConvertFileTest, PathsAndFileTypes) {
  TempDir dir;
  // Non-ASCII text in the document; the regular file is the one case expected to convert.
  std::string docx = dir.Write("a.docx", SimpleDocx("正文"));
  std::string link = dir.path() + "/link.docx";
  // A link to the valid document is expected to fail with io, as are the directory and the named
  // pipe below.
  ASSERT_EQ(::symlink(docx.c_str(), link.c_str()), 0);
  std::string fifo = dir.path() + "/fifo.docx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string unreadable = dir.Write("locked.docx", SimpleDocx("x"));
  ::chmod(unreadable.c_str(), 0);
  bool can_lock = ::access(unreadable.c_str(), R_OK) != 0;  // root reads anything
  struct Case {
    const char* name;
    std::string path;
    std::string format;
    std::string want;
  };
  // The unsupported row shows the format is checked before the path is touched; the others fail
  // with io whether the file is missing, linked, a directory, a pipe or named by a relative path.
  std::vector<Case> cases = {
      {"regular file", docx, "docx", "ok"},
      {"unknown format before a missing path", dir.path() + "/none", "txt", "unsupported"},
      {"missing file", dir.path() + "/none.docx", "docx", "io"},
      {"symbolic link", link, "docx", "io"},
      {"directory", dir.path(), "docx", "io"},
      {"named pipe", fifo, "docx", "io"},
      {"relative path", "a.docx", "docx", "io"},
  };
  // Added only when access() confirms the file cannot be read, so the case does not depend on who
  // runs the test.
  if (can_lock) cases.push_back({"unreadable file", unreadable, "docx", "io"});
  for (const Case& c : cases) EXPECT_EQ(Code(ConvertFile(c.path, c.format)), c.want) << c.name;
}

TEST(ConvertFileTest, FileSizeLimitIsExact) {
  TempDir dir;
  std::string path = dir.path() + "/big.rtf";
  // ftruncate grows the empty file to the exact size without writing data; its zero bytes are not
  // RTF.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxInputBytes)), 0);
  EXPECT_EQ(Code(ConvertFile(path, "rtf")), "malformed");  // read in full, then not RTF
  // The same file grown by one byte must give resourceLimit.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxInputBytes) + 1), 0);
  ::close(fd);
  EXPECT_EQ(Code(ConvertFile(path, "rtf")), "resourceLimit");
}

}  // namespace
}  // namespace navoq::converter
