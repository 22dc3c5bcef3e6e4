/*
 * Rebuilds an XLSB package so that no listed worksheet keeps a short cell record, since each short
 * form is rewritten as its classic form with an explicit column. RebuildXlsb checks the ZIP
 * structure and reads every entry into memory. CollectWorksheetParts checks the workbook
 * relationships against the sheet list in xl/workbook.bin, and CountSharedStrings supplies the
 * bound for shared-string cells. RewriteWorksheet then validates and rewrites each sheet within a
 * size budget. The new archive is written through a libzip function source over a BoundedCursor,
 * and other entries are copied as their compressed bytes; size and count limits fail with
 * ResourceLimit, broken input structure mostly with Malformed.
 */
#include "converter/src/xlsb_compat/xlsb_compat.h"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "converter/src/container/bytes.h"
#include "converter/src/container/xml.h"
#include "converter/src/container/zip_package.h"
#include "converter/src/xlsb_compat/part_path.h"
#include "internal/core/error.h"
#include "internal/core/text.h"

namespace navoq::xlsb_compat {
namespace {

using converter::FailureKind;
using converter::container::Encrypted;
using converter::container::Malformed;
using converter::container::MissingPart;
using converter::container::ResourceLimit;
using converter::container::Unsupported;

constexpr std::size_t kMaxRelationships = 10'000;
// Exclusive upper bounds for row and column indexes in row headers, dimensions and cells;
// kWindowRows and kWindowCols form the tighter window that non-blank cells must fall in.
constexpr std::uint32_t kMaxRow = 0x100000;
constexpr std::uint32_t kMaxCol = 0x4000;
constexpr std::uint32_t kWindowRows = converter::container::kMaxSheetRows;
constexpr std::uint32_t kWindowCols = converter::container::kMaxSheetColumns;

// Either relationship type marks a worksheet, so transitional and strict packages are both read.
constexpr std::string_view kWorksheetTransitional =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr std::string_view kWorksheetStrict =
    "http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet";

// The file-too-large error of the output buffer travels through the ZIP writer as a write error
// whose system error is EFBIG.
bool IsFileTooLarge(const zip_error_t* e) {
  // SinkCallback sets exactly this pair when BoundedCursor refuses a write.
  return zip_error_code_zip(e) == ZIP_ER_WRITE && zip_error_code_system(e) == EFBIG;
}

// A full output buffer becomes ResourceLimit, and every other libzip error takes the container's
// shared translation.
std::unexpected<Failure> ZipFailure(const zip_error_t* e) {
  if (IsFileTooLarge(e)) {
    return ResourceLimit(zip_error_strerror(const_cast<zip_error_t*>(e)));
  }
  return std::unexpected(converter::container::ZipFailure(e));
}

std::unexpected<Failure> ZipFailure(zip_t* za) { return ZipFailure(zip_get_error(za)); }

bool ValidUtf8(std::string_view s) { return core::ValidUTF8(s); }

// Control characters U+0000-U+001F and U+007F-U+009F (the latter as UTF-8 C2 80..C2 9F).
bool HasControl(std::string_view s) {
  // Example: "a\xC2\x85" is true at the C2 byte, while "\xC2\xA0" is false because A0 is above 9F.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

bool HasForbiddenChar(std::string_view s) {
  // Any of # % : ? or a backslash rejects an entry name or a worksheet target.
  return s.find_first_of("#%:?\\") != std::string_view::npos;
}

// The Unicode lower-case mapping of the root locale: the same answer under every process locale
// (the Turkish one maps I to a dotless i).
std::string LowerUnicode(std::string_view s) {
  // Used to find entry names that differ only in case; ICU's mapping covers non-ASCII letters as
  // well.
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// These owners discard an archive without writing it and close entry handles on every early
// return.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using FilePtr = std::unique_ptr<zip_file_t, FileCloser>;

// Offset of the central directory, from the end-of-central-directory record (or its ZIP64 twin).
Result<std::uint64_t> CentralDirectoryOffset(std::string_view data) {
  // 22 bytes is the smallest end-of-central-directory record, and the scan covers the last 22 +
  // 65535 bytes, enough for a record followed by the longest comment its 16-bit length allows.
  if (data.size() < 22) return Malformed("no end of central directory");
  const std::size_t lowest = data.size() >= 22 + 65535 ? data.size() - 22 - 65535 : 0;
  // Walks backwards from the last possible record start, so the record nearest the end wins; with
  // 100 bytes of data it tries offsets 78 down to 0.
  for (std::size_t at = data.size() - 22 + 1; at-- > lowest;) {
    if (LoadU32(data, at) != 0x06054B50) continue;
    std::uint64_t off = LoadU32(data, at + 16);
    // A 32-bit offset of all ones defers to the ZIP64 locator, which must sit 20 bytes before the
    // record; the locator's 64-bit field at its byte 8 gives the ZIP64 record's position.
    if (off == 0xFFFFFFFF && at >= 20 && LoadU32(data, at - 20) == 0x07064B50) {
      const std::uint64_t z64 =
          LoadU32(data, at - 12) | (static_cast<std::uint64_t>(LoadU32(data, at - 8)) << 32);
      // Compared without adding to the offset, which may be any 64-bit value.
      if (z64 > data.size() || data.size() - z64 < 56 || LoadU32(data, z64) != 0x06064B50)
        return Malformed("bad ZIP64 record");
      // The central-directory offset is the 64-bit value at byte 48 of the ZIP64 record, inside
      // the 56 bytes checked above.
      off = LoadU32(data, z64 + 48) | (static_cast<std::uint64_t>(LoadU32(data, z64 + 52)) << 32);
    }
    // The offset is not compared with the data size here; the header walk in RebuildXlsb bounds
    // it.
    return off;
  }
  return Malformed("no end of central directory");
}

// --- Workbook relationships ------------------------------------------------------------------

struct Relationship {
  // The Target attribute as written; ResolveWorksheetTarget resolves it later.
  std::string target;
  // True for either worksheet relationship type.
  bool worksheet = false;
  // True only when TargetMode is External.
  bool external = false;
};

// The workbook relationships, checked more strictly than the preflight reads them: only the
// relationships namespace, no text, no nesting, known target modes, unique Ids.
Result<std::map<std::string, Relationship>> ParseWorkbookRels(std::string_view xml) {
  // Fails before parsing unless the whole part is valid UTF-8.
  if (!ValidUtf8(xml)) return Malformed("relationships are not UTF-8");
  auto doc = converter::container::XmlDoc::Parse(xml, converter::container::kStrictXml);
  if (!doc) {
    // A document type declaration, unsupported for the tree's other readers, is malformed here.
    if (doc.error().kind == FailureKind::kUnsupported) return Malformed(doc.error().message);
    return std::unexpected(doc.error());
  }
  using converter::container::NodeId;
  using converter::container::Ns;
  const NodeId root = doc->Root();
  if (!doc->Is(root, Ns::kRel, "Relationships")) {
    return Malformed(doc->NsOf(root) == Ns::kRel ? "bad root"
                                                 : "element outside the relationships namespace");
  }
  std::map<std::string, Relationship> rels;
  // Only whitespace text and Relationship elements may sit under the root; any other child fails
  // the whole part.
  for (NodeId c : doc->Children(root)) {
    if (doc->IsText(c)) {
      if (doc->Text(c).find_first_not_of(" \t\r\n") != std::string_view::npos)
        return Malformed("text in relationships");
      continue;
    }
    if (doc->NsOf(c) != Ns::kRel) return Malformed("element outside the relationships namespace");
    if (doc->Local(c) != "Relationship") return Malformed("unexpected element");
    for (NodeId inner : doc->Children(c)) {
      if (!doc->IsText(inner)) return Malformed("nested element");
      if (doc->Text(inner).find_first_not_of(" \t\r\n") != std::string_view::npos)
        return Malformed("text in relationships");
    }
    // The cap is checked before each relationship is added, so the 10,001st one fails.
    if (rels.size() >= kMaxRelationships) return ResourceLimit("more than 10,000 relationships");
    auto type = doc->Attr(c, Ns::kNone, "Type");
    auto target = doc->Attr(c, Ns::kNone, "Target");
    auto mode = doc->Attr(c, Ns::kNone, "TargetMode");
    auto id = doc->Attr(c, Ns::kNone, "Id");
    if (!type || type->empty() || !target || target->empty() || !id || id->empty()) {
      return Malformed("relationship without Type, Target or Id");
    }
    Relationship r;
    r.worksheet = *type == kWorksheetTransitional || *type == kWorksheetStrict;
    r.target = *target;
    // An absent TargetMode leaves the relationship internal, and only the values Internal and
    // External are accepted.
    if (mode) {
      if (*mode == "External")
        r.external = true;
      else if (*mode != "Internal")
        return Malformed("bad TargetMode");
    }
    // emplace keeps the first entry on a repeated Id, so the repeat fails instead of replacing it.
    if (!rels.emplace(*id, std::move(r)).second) return Malformed("repeated Id");
  }
  return rels;
}

// Relative targets start in xl, the directory of xl/workbook.bin, and absolute ones at the package
// root: "worksheets/sheet1.bin" gives xl/worksheets/sheet1.bin, "/xl/a.bin" gives xl/a.bin,
// "../a.bin" gives a.bin, and "../../a.bin" fails.
Result<std::string> ResolveWorksheetTarget(std::string_view target) {
  // A leading "//" and a trailing slash are rejected here, because the walk would otherwise drop
  // the empty segments without complaint.
  if (target.empty() || target.starts_with("//") || target.ends_with("/") ||
      HasForbiddenChar(target) || HasControl(target)) {
    return Malformed("bad worksheet target");
  }
  std::vector<std::string_view> segs;
  if (!target.starts_with("/")) segs.push_back("xl");
  if (!WalkPartPath(segs, target)) return Malformed("target leaves the package");
  return JoinPartPath(segs);
}

// --- Worksheets -------------------------------------------------------------------------------

bool AcceptedError(unsigned char e) {
  // Only these error code bytes may appear in an error cell or an error formula; any other byte
  // fails the worksheet.
  switch (e) {
    case 0x00:
    case 0x07:
    case 0x0F:
    case 0x17:
    case 0x1D:
    case 0x24:
    case 0x2A:
    case 0x2B:
      return true;
    default:
      return false;
  }
}

// The formula tail after the value: 2 bytes of flags, a length m and m bytes, a length k and k
// bytes; it must end the payload exactly.
Status CheckFormulaTail(std::string_view p, std::size_t at) {
  // Example: a numeric formula's value ends at 16 in a 26-byte payload, so the flags take bytes 16
  // and 17, m = 0 sits at 18, k = 0 at 22, and pos ends at 26, equal to the size.
  if (p.size() < at || p.size() - at < 6) return Malformed("formula tail cut off");
  const std::uint64_t m = LoadU32(p, at + 2);
  // The position is kept in 64 bits so a length near 2^32 cannot wrap it.
  std::uint64_t pos = at + 6 + m;
  if (pos + 4 > p.size()) return Malformed("formula cut off");
  const std::uint64_t k = LoadU32(p, static_cast<std::size_t>(pos));
  pos += 4 + k;
  if (pos != p.size()) return Malformed("formula tail does not end the record");
  return {};
}

}  // namespace

// --- BoundedCursor ----------------------------------------------------------------------------

std::optional<std::uint64_t> BoundedCursor::Write(std::string_view bytes) {
  // An empty write succeeds without touching the buffer or checking the limit.
  if (bytes.empty()) return 0;
  const std::uint64_t end = pos_ + bytes.size();
  // The first test catches wrap-around of pos_ plus the size, and a write ending exactly at limit_
  // is allowed.
  if (end < pos_ || end > limit_) return std::nullopt;
  try {
    // Capacity grows to at least double but never past limit_, so repeated small writes stay
    // cheap; with capacity 1000 and end 1200 it becomes 2000 when the limit allows.
    if (buf_.capacity() < end) {
      buf_.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(2 * buf_.capacity(), end), limit_)));
    }
    // After a seek past the end, the gap is filled with zero bytes first; with 4 bytes held, pos_
    // at 10 and a 3-byte write, the buffer becomes 13 bytes with zeros at 4 to 9.
    if (pos_ > buf_.size()) buf_.resize(static_cast<std::size_t>(pos_), '\0');
    if (end > buf_.size()) buf_.resize(static_cast<std::size_t>(end));
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported like exceeding the limit, and SinkCallback turns both into
    // a write error.
    return std::nullopt;
  }
  std::memcpy(buf_.data() + pos_, bytes.data(), bytes.size());
  pos_ = end;
  return bytes.size();
}

// Trailing slashes are dropped first, so a directory entry such as "xl/" passes, while "xl//a",
// "./a" and "a/../b" fail on an empty, "." or ".." segment.
Status CheckEntryPath(std::string_view name) {
  if (name.empty() || name.front() == '/') return Malformed("empty or absolute entry name");
  if (HasForbiddenChar(name)) return Malformed("forbidden character in entry name");
  if (HasControl(name)) return Malformed("control character in entry name");
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('/', start);
    std::string_view seg =
        name.substr(start, end == std::string_view::npos ? name.npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return Malformed("bad segment in entry name");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// Returns the set of worksheet part names once the workbook relationships and the sheet list in
// xl/workbook.bin agree. Each worksheet relationship must point at an existing .bin entry, no two
// at the same one. Each BrtBundleSh must name a distinct worksheet relationship, and there must be
// as many sheets as worksheet parts.
Result<converter::container::PartSet> CollectWorksheetParts(
    const converter::container::PartMap<std::string>& entries) {
  auto rels_it = entries.find("xl/_rels/workbook.bin.rels");
  if (rels_it == entries.end()) return MissingPart("no workbook relationships");
  auto rels = ParseWorkbookRels(rels_it->second);
  if (!rels) return std::unexpected(rels.error());
  converter::container::PartSet parts;
  for (const auto& [id, rel] : *rels) {
    // Other relationships are skipped here; a sheet entry that points at one fails later as
    // Unsupported.
    if (!rel.worksheet) continue;
    if (rel.external) return Malformed("external worksheet");
    auto name = ResolveWorksheetTarget(rel.target);
    if (!name) return std::unexpected(name.error());
    TRY(CheckEntryPath(*name));
    // The shared-strings and workbook parts can never double as a worksheet.
    if (!name->ends_with(".bin") || *name == "xl/sharedStrings.bin" || *name == "xl/workbook.bin") {
      return Malformed("bad worksheet part name");
    }
    if (entries.find(*name) == entries.end()) return MissingPart("worksheet " + *name + " absent");
    if (!parts.insert(*name).second) return Malformed("two relationships share a worksheet");
  }
  if (parts.size() > converter::container::kMaxSheets)
    return ResourceLimit("more than 100 worksheets");

  auto wb_it = entries.find("xl/workbook.bin");
  if (wb_it == entries.end()) return MissingPart("no workbook part");
  std::string_view wb = wb_it->second;
  // state is 0 before BrtBeginBook, 1 inside the book, 2 inside the sheet list and 3 after it;
  // only BrtEndBook in state 3 returns.
  int state = 0;
  std::set<std::string> ids, names;
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    // A null record means the workbook ran out before BrtEndBook.
    auto rec = TRY(ReadRecord(wb, &pos));
    if (!rec) return Malformed("workbook ends before BrtEndBook");
    const Record& r = *rec;
    const bool was_first = first;
    first = false;
    switch (r.type) {
      case 131:
        // was_first makes BrtBeginBook valid only as the very first record.
        if (!was_first || state != 0 || !r.payload.empty()) return Malformed("bad BrtBeginBook");
        state = 1;
        break;
      case 143:
        if (state != 1 || !r.payload.empty()) return Malformed("bad BrtBeginBundleShs");
        state = 2;
        break;
      case 156: {
        // The payload holds visibility at byte 0 and a 4-byte field at byte 4, then the
        // relationship Id and the sheet name as wide strings; the name must end the record.
        if (state != 2 || r.payload.size() < 4) return Malformed("bad BrtBundleSh");
        const std::uint32_t vis = LoadU32(r.payload, 0);
        if (vis > 2) return Malformed("bad sheet visibility");
        // e is where the Id ends and the name begins.
        auto e = TRY(WideStringEnd(r.payload, 8));
        auto name_end = TRY(WideStringEnd(r.payload, e));
        if (name_end != r.payload.size()) return Malformed("sheet name does not end the record");
        auto rid = TRY(ReadWideString(r.payload.substr(8)));
        auto name = ReadWideString(r.payload.substr(e));
        if (!name) return std::unexpected(name.error());
        if (rid.empty() || name->empty()) return Malformed("empty sheet id or name");
        // Sheet Ids and names must both be unique, and names are compared byte for byte.
        if (!ids.insert(rid).second || !names.insert(*name).second)
          return Malformed("repeated sheet");
        auto rel = rels->find(rid);
        if (rel == rels->end()) return MissingPart("sheet without relationship");
        if (!rel->second.worksheet) return Unsupported("sheet that is not a worksheet");
        if (ids.size() > converter::container::kMaxSheets)
          return ResourceLimit("more than 100 sheets");
        break;
      }
      case 144:
        if (state != 2 || !r.payload.empty()) return Malformed("bad BrtEndBundleShs");
        state = 3;
        break;
      case 132:
        // BrtEndBook must end exactly at the last byte of the part.
        if (state != 3 || !r.payload.empty() || r.end != wb.size())
          return Malformed("bad BrtEndBook");
        // Ids are unique and each points at a distinct worksheet relationship, so equal counts
        // mean every worksheet part is listed exactly once.
        if (ids.size() != parts.size())
          return Malformed("sheet entries do not match worksheet parts");
        return parts;
      default:
        // Once the book has begun, any other record is skipped, wherever it appears.
        if (state == 0) return Malformed("record before BrtBeginBook");
    }
  }
}

// Returns the unique-string count declared by BrtBeginSst after checking that it equals the number
// of BrtSSTItem records. A missing part gives 0, which later turns any shared-string cell into
// MissingPart. Example: the test builder's SharedStrings with two items declares 2 twice and
// writes two items, giving 2.
Result<std::uint32_t> CountSharedStrings(std::optional<std::string_view> part) {
  if (!part) return 0u;
  if (part->empty()) return Malformed("empty shared strings");
  std::size_t pos = 0;
  std::uint64_t items = 0;
  std::optional<std::uint32_t> unique;
  while (true) {
    auto rec = TRY(ReadRecord(*part, &pos));
    if (!rec) break;
    const Record& r = *rec;
    if (r.type == 19) {
      // An item holds a flag byte and a wide string that must fit in the payload; 5 bytes is a
      // flag byte and the 4-byte count of an empty string.
      if (r.payload.size() < 5) return Malformed("short BrtSSTItem");
      TRY(WideStringEnd(r.payload, 1));
      ++items;
    } else if (r.type == 159) {
      // The begin record must be exactly 8 bytes and appear only once; its second 32-bit field is
      // the count compared with the items.
      if (r.payload.size() != 8 || unique) return Malformed("bad BrtBeginSst");
      unique = LoadU32(r.payload, 4);
    }
  }
  if (!unique || items != *unique) return Malformed("shared-string count mismatch");
  return *unique;
}

// Validates one worksheet part and returns it with every short cell record, types 12 to 18,
// rewritten as its classic form with an explicit column; all other records are copied byte for
// byte. Copying is lazy: pending marks the first byte not yet in out, and flush_to moves the span
// up to a record's start before a rewritten record is appended.
Result<std::string> RewriteWorksheet(std::string_view part, std::uint32_t shared_strings,
                                     std::uint64_t budget) {
  if (part.empty()) return Malformed("empty worksheet");
  std::string out;
  std::size_t pending = 0;  // start of the bytes not yet copied to `out`
  // budget caps the size of the result and is checked before every append.
  auto grow_ok = [&](std::uint64_t add) { return out.size() + add <= budget; };
  auto flush_to = [&](std::size_t upto) -> Status {
    if (!grow_ok(upto - pending)) return ResourceLimit("worksheet grows beyond the budget");
    out.append(part.substr(pending, upto - pending));
    pending = upto;
    return {};
  };
  // state is 0 before BrtBeginSheet, 1 in the header, 2 inside the sheet data, 3 after it and 4
  // after BrtEndSheet, after which any record fails.
  int state = 0;
  bool dim_seen = false;
  bool row_seen = false;
  bool row_has_cell = false;
  std::uint32_t row = 0;
  std::uint32_t last_col = 0;
  std::size_t pos = 0;
  while (true) {
    auto rec = TRY(ReadRecord(part, &pos));
    if (!rec) break;
    const Record& r = *rec;
    const std::string_view p = r.payload;
    if (state == 4) return Malformed("record after BrtEndSheet");
    if (r.type == 0) {
      if (state != 2 || p.size() < 17) return Malformed("bad BrtRowHdr");
      const std::uint32_t rw = LoadU32(p, 0);
      const std::uint32_t spans = LoadU32(p, 13);
      // A row header is 17 bytes plus 8 per column span, with the span count at byte 13 and at
      // most 16 spans; the test builder's RowHdr has 0 spans and 17 bytes.
      if (rw >= kMaxRow || spans > 16 || p.size() != 17 + 8 * static_cast<std::size_t>(spans)) {
        return Malformed("bad BrtRowHdr");
      }
      for (std::uint32_t i = 0; i < spans; ++i) {
        const std::uint32_t a = LoadU32(p, 17 + 8 * i), b = LoadU32(p, 21 + 8 * i);
        if (a > b || b >= kMaxCol) return Malformed("bad column span");
      }
      // Rows must strictly increase, and each new row resets the column tracking.
      if (row_seen && rw <= row) return Malformed("rows out of order");
      row = rw;
      row_seen = true;
      row_has_cell = false;
      continue;
    }
    // 62 counts as classic so its column is checked before it is refused as rich text.
    const bool classic = (r.type >= 1 && r.type <= 11) || r.type == 62;
    const bool is_short = r.type >= 12 && r.type <= 18;
    if (classic || is_short) {
      if (state != 2 || !row_seen) return Malformed("cell outside the sheet data");
      std::uint32_t col;
      if (classic) {
        if (p.size() < 4) return Malformed("cell without column");
        col = LoadU32(p, 0);
      } else {
        // Short records carry no column: the first in a row is column 0 and each next one takes
        // the column after the previous cell, so a short cell after a cell at column 3 is column
        // 4.
        col = row_has_cell ? last_col + 1 : 0;
      }
      // Columns must strictly increase within a row.
      if (col >= kMaxCol || (row_has_cell && col <= last_col)) return Malformed("bad cell column");
      const bool blank = r.type == 1 || r.type == 12;
      // Blank cells may lie anywhere inside kMaxRow and kMaxCol; only non-blank cells must fit the
      // window.
      if (!blank && (row >= kWindowRows || col >= kWindowCols)) {
        return ResourceLimit("non-blank cell outside 10,000 rows and 256 columns");
      }
      if (r.type == 62) return Unsupported("rich-text string cell");
      // Normalise the two short forms that some writers shorten or pad.
      std::string_view body = p;
      std::string fixed;
      // An empty type 12 payload becomes 4 zero bytes, style index 0, and an 8-byte type 14
      // payload ending in three zero bytes is cut to its first 5 bytes.
      if (r.type == 12 && p.empty()) {
        fixed.assign(4, '\0');
        body = fixed;
      } else if (r.type == 14 && p.size() == 8 && p[5] == 0 && p[6] == 0 && p[7] == 0) {
        body = p.substr(0, 5);
      }
      // Short forms lack the 4-byte column, so their header is 4 bytes and their base type is the
      // classic type 11 lower: 13 becomes 2 and 17 becomes 6.
      const std::size_t hdr = classic ? 8 : 4;
      const std::uint32_t base = classic ? r.type : r.type - 11;
      // want is the exact payload size each base type allows, and the string and formula forms
      // take theirs from their embedded lengths.
      std::size_t want = 0;
      switch (base) {
        case 1:
          want = hdr;
          break;
        case 2:
          want = hdr + 4;
          break;
        case 3:
        case 4:
          want = hdr + 1;
          break;
        case 5:
          want = hdr + 8;
          break;
        case 6: {
          auto e = TRY(WideStringEnd(body, hdr));
          want = e;
          break;
        }
        case 7:
          want = hdr + 4;
          break;
        case 8: {
          auto e = TRY(WideStringEnd(body, 8));
          TRY(CheckFormulaTail(body, e));
          want = body.size();
          break;
        }
        case 9:
        case 10:
        case 11: {
          // The value ends at 16 for a number (8 header bytes plus 8) and at 9 for a boolean or an
          // error.
          const std::size_t v = base == 9 ? 16 : 9;
          TRY(CheckFormulaTail(body, v));
          want = body.size();
          break;
        }
      }
      // The exact match rejects both truncated and padded records.
      if (body.size() != want) return Malformed("cell record of the wrong size");
      if (base == 3 || base == 11) {
        if (!AcceptedError(static_cast<unsigned char>(body[hdr])))
          return Malformed("unknown error code");
      }
      if ((base == 4 || base == 10) && static_cast<unsigned char>(body[hdr]) > 1) {
        return Malformed("bad boolean");
      }
      // An index must be below the count from CountSharedStrings, and with no shared strings at
      // all the part counts as missing.
      if (base == 7 && LoadU32(body, hdr) >= shared_strings) {
        if (shared_strings == 0) return MissingPart("shared-string cell without shared strings");
        return Malformed("shared-string index out of range");
      }
      // Example: a short RK at column 4 with an 8-byte body becomes a type 2 record with a 12-byte
      // payload, the column in 4 little-endian bytes followed by the body.
      if (is_short) {
        TRY(flush_to(r.begin));
        std::string rec_out;
        AppendRecordHeader(rec_out, base, static_cast<std::uint32_t>(body.size() + 4));
        rec_out += static_cast<char>(col & 0xFF);
        rec_out += static_cast<char>((col >> 8) & 0xFF);
        rec_out += static_cast<char>((col >> 16) & 0xFF);
        rec_out += static_cast<char>((col >> 24) & 0xFF);
        rec_out.append(body);
        if (!grow_ok(rec_out.size())) return ResourceLimit("worksheet grows beyond the budget");
        out += rec_out;
        // Moving pending past the record keeps the original short record out of the result.
        pending = r.end;
      }
      row_has_cell = true;
      last_col = col;
      continue;
    }
    switch (r.type) {
      case 129:
        // BrtBeginSheet must start at byte 0 of the part.
        if (r.begin != 0 || state != 0 || !p.empty()) return Malformed("bad BrtBeginSheet");
        state = 1;
        break;
      case 148: {
        if (state != 1 || dim_seen || p.size() != 16) return Malformed("bad BrtWsDim");
        const std::uint32_t r1 = LoadU32(p, 0), r2 = LoadU32(p, 4), c1 = LoadU32(p, 8),
                            c2 = LoadU32(p, 12);
        // The dimension must be ordered and inside the row and column bounds, and it is required
        // before the sheet data.
        if (r1 > r2 || r2 >= kMaxRow || c1 > c2 || c2 >= kMaxCol) return Malformed("bad BrtWsDim");
        dim_seen = true;
        break;
      }
      case 145:
        if (state != 1 || !dim_seen || !p.empty()) return Malformed("bad BrtBeginSheetData");
        state = 2;
        break;
      case 146:
        if (state != 2 || !p.empty()) return Malformed("bad BrtEndSheetData");
        state = 3;
        break;
      case 130:
        // BrtEndSheet must end the part exactly.
        if (state != 3 || !p.empty() || r.end != part.size()) return Malformed("bad BrtEndSheet");
        state = 4;
        break;
      default:
        // Once the sheet has begun, other records are copied through unchecked.
        if (state == 0) return Malformed("record before BrtBeginSheet");
    }
  }
  if (state != 4) return Malformed("worksheet does not end with BrtEndSheet");
  // Copies the tail after the last rewritten record; a sheet with no short records is copied whole
  // here.
  TRY(flush_to(part.size()));
  return out;
}

namespace {

// libzip output source over a BoundedCursor.
struct Sink {
  // Holds the written archive, and its limit bounds the output.
  BoundedCursor cursor;
  // Holds the last error, which is handed to libzip on ZIP_SOURCE_ERROR.
  zip_error_t error;
  // Kept apart from the cursor's write position so libzip can read back what it has written.
  std::uint64_t read_pos = 0;
};

// The libzip source callback serves reads from the cursor's bytes and sends writes into the
// cursor. A refused write sets ZIP_ER_WRITE with EFBIG, which ZipFailure turns into ResourceLimit.
zip_int64_t SinkCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Sink*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      // Advertises the commands handled below, so libzip treats the source as both readable and
      // writable.
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
          ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Only the size is reported, taken from the bytes written so far.
      st->size = s->cursor.Bytes().size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_OPEN:
      s->read_pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::string& b = s->cursor.Bytes();
      if (s->read_pos >= b.size()) return 0;
      const std::uint64_t n = std::min<std::uint64_t>(len, b.size() - s->read_pos);
      std::memcpy(data, b.data() + s->read_pos, n);
      s->read_pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t off = zip_source_seek_compute_offset(s->read_pos, s->cursor.Bytes().size(),
                                                             data, len, &s->error);
      if (off < 0) return -1;
      s->read_pos = static_cast<std::uint64_t>(off);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->read_pos);
    // A new write, a rollback and a removal all start again from an empty buffer.
    case ZIP_SOURCE_BEGIN_WRITE:
      s->cursor.Clear();
      return 0;
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
      s->cursor.Clear();
      return 0;
    case ZIP_SOURCE_REMOVE:
      s->cursor.Clear();
      return 0;
    case ZIP_SOURCE_WRITE: {
      auto n = s->cursor.Write(std::string_view(static_cast<const char*>(data), len));
      if (!n) {
        zip_error_set(&s->error, ZIP_ER_WRITE, EFBIG);
        return -1;
      }
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      // The target is computed from the cursor position and the written size; a negative result
      // means the error is already set in s->error.
      const zip_int64_t off = zip_source_seek_compute_offset(
          s->cursor.Position(), s->cursor.Bytes().size(), data, len, &s->error);
      if (off < 0) return -1;
      s->cursor.Seek(static_cast<std::uint64_t>(off));
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(s->cursor.Position());
    case ZIP_SOURCE_FREE:
      return 0;
    default:
      // Any command not listed in the bitmap fails as unsupported.
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The start of the DOS date range, built from calendar fields in local time; entries with no
// usable time get it.
time_t DosEpoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

// Checks the input size, the entry count as libzip sees it, and a walk of the central-directory
// headers that must find exactly as many, all before any entry is read.
Result<std::string> RebuildXlsb(std::string_view data, std::uint64_t output_limit) {
  if (data.size() > kMaxPackageBytes) return ResourceLimit("input larger than 100 MiB");
  auto archive = TRY(converter::container::ZipPackage::Open(data));
  zip_t* in = archive.Archive();
  const zip_int64_t count = zip_get_num_entries(in, 0);
  if (count < 0) return ZipFailure(in);
  if (static_cast<std::uint64_t>(count) > converter::container::kMaxZipEntries)
    return ResourceLimit("more than 10,000 entries");

  auto cd = TRY(CentralDirectoryOffset(data));
  std::uint64_t at = cd;
  std::uint64_t headers = 0;
  // Each header is 46 fixed bytes plus the three 16-bit lengths at 28, 30 and 32 for name, extra
  // field and comment, so a header with a 20-byte name and nothing else is 66 bytes; the walk
  // stops at the first other signature.
  while (at <= data.size() && data.size() - at >= 4 &&
         LoadU32(data, static_cast<std::size_t>(at)) == 0x02014B50) {
    if (++headers > converter::container::kMaxZipEntries)
      return ResourceLimit("more than 10,000 central-directory headers");
    if (data.size() - at < 46) return Malformed("central-directory header cut off");
    const std::size_t a = static_cast<std::size_t>(at);
    const std::uint64_t next =
        at + 46 + LoadU16(data, a + 28) + LoadU16(data, a + 30) + LoadU16(data, a + 32);
    if (next > data.size()) return Malformed("central-directory header cut off");
    at = next;
  }
  if (headers != static_cast<std::uint64_t>(count))
    return Malformed("central directory does not match the entry count");

  converter::container::PartMap<std::string> entries;
  // names keeps entry order by index for the writer, and entries maps each name to its unpacked
  // bytes.
  std::vector<std::string> names(static_cast<std::size_t>(count));
  std::set<std::string> lowered;
  std::uint64_t total = 0;
  std::vector<char> chunk(converter::container::kZipReadChunk);
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    // Raw names let the UTF-8 and path checks below see the stored bytes.
    if (zip_stat_index(in, idx, ZIP_FL_ENC_RAW, &st) != 0) return ZipFailure(in);
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return Encrypted("encrypted entry");
    }
    FilePtr f(zip_fopen_index(in, idx, 0));
    if (!f) return ZipFailure(in);
    const char* raw_name = zip_get_name(in, idx, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return ZipFailure(in);
    std::string name = raw_name;
    if (!ValidUtf8(name)) return Malformed("entry name is not UTF-8");
    TRY(CheckEntryPath(name));
    // Names are compared in Unicode lower case, so "XL/a.bin" and "xl/A.bin" cannot both appear.
    if (!lowered.insert(LowerUnicode(name)).second)
      return Malformed("entry names differ only in case");
    // room is what kMaxUnpackedBytes leaves for this entry; a declared size above it fails early,
    // and the read loop enforces it again on the actual bytes.
    const std::uint64_t room = kMaxUnpackedBytes - total;
    if ((st.valid & ZIP_STAT_SIZE) && st.size > room)
      return ResourceLimit("unpacked entries above 64 MiB");
    std::string bytes;
    while (true) {
      const zip_int64_t n = zip_fread(f.get(), chunk.data(), chunk.size());
      if (n < 0) return Malformed("entry read error");
      if (n == 0) break;
      if (bytes.size() + static_cast<std::uint64_t>(n) > room)
        return ResourceLimit("unpacked entries above 64 MiB");
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    total += bytes.size();
    names[static_cast<std::size_t>(i)] = name;
    entries[name] = std::move(bytes);
  }

  auto sheets = CollectWorksheetParts(entries);
  if (!sheets) return std::unexpected(sheets.error());
  std::optional<std::string_view> sst;
  // The shared-strings part is optional, and its absence gives a count of 0.
  if (auto it = entries.find("xl/sharedStrings.bin"); it != entries.end()) sst = it->second;
  auto strings = TRY(CountSharedStrings(sst));
  for (const std::string& sheet : *sheets) {
    auto it = entries.find(sheet);
    if (it == entries.end()) return MissingPart("worksheet absent");
    // A sheet's budget is what kMaxUnpackedBytes leaves after all other entries as they stand, so
    // sheets rewritten earlier count at their new sizes; with the others at 10 MiB, this sheet may
    // grow to kMaxUnpackedBytes minus 10 MiB.
    std::uint64_t others = 0;
    for (const auto& [n, b] : entries) others += b.size();
    others -= it->second.size();
    auto rewritten = TRY(RewriteWorksheet(it->second, strings, kMaxUnpackedBytes - others));
    it->second = std::move(rewritten);
  }

  // Write the new package.
  Sink sink;
  zip_error_init(&sink.error);
  sink.cursor.SetLimitForTesting(output_limit);
  // Finalises the sink's error on every return from here on.
  struct ErrorFini {
    zip_error_t* e;
    ~ErrorFini() { zip_error_fini(e); }
  } fini{&sink.error};
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out_src = zip_source_function_create(SinkCallback, &sink, &err);
  if (out_src == nullptr) {
    zip_error_fini(&err);
    return Malformed("cannot create the output");
  }
  // ZIP_TRUNCATE makes libzip write a fresh archive into the sink.
  zip_t* out_raw = zip_open_from_source(out_src, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (out_raw == nullptr) {
    zip_source_free(out_src);
    auto f = ZipFailure(&err);
    zip_error_fini(&err);
    return f;
  }
  zip_error_fini(&err);
  ZipPtr out(out_raw);
  // Entries go out in their original order, each under its original name.
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t idx = static_cast<zip_uint64_t>(i);
    const std::string& name = names[static_cast<std::size_t>(i)];
    zip_stat_t st;
    if (zip_stat_index(in, idx, 0, &st) != 0) return ZipFailure(in);
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(in, idx, 0, &opsys, &attrs) != 0) return ZipFailure(in);
    zip_source_t* src;
    const bool is_sheet = sheets->count(name) > 0;
    if (!is_sheet) {
      // Non-worksheet entries are copied as their compressed bytes from the input archive.
      src = zip_source_zip(out.get(), in, idx, ZIP_FL_COMPRESSED, 0, -1);
    } else {
      // A worksheet is compressed anew, so only stored or deflated originals are accepted, and the
      // original method is kept.
      if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
          (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
        return Unsupported("worksheet entry with another compression method");
      }
      const std::string& bytes = entries[name];
      // libzip reads the buffer at zip_close, and entries still holds it then.
      src = zip_source_buffer(out.get(), bytes.data(), bytes.size(), 0);
    }
    if (src == nullptr) return ZipFailure(out.get());
    const zip_int64_t new_idx = zip_file_add(out.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (new_idx < 0) {
      zip_source_free(src);
      return ZipFailure(out.get());
    }
    const zip_uint64_t ni = static_cast<zip_uint64_t>(new_idx);
    if (is_sheet) {
      if (zip_set_file_compression(out.get(), ni,
                                   st.comp_method == ZIP_CM_STORE ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                   6) != 0) {
        return ZipFailure(out.get());
      }
      // A missing or non-positive time falls back to DosEpoch.
      time_t mtime = (st.valid & ZIP_STAT_MTIME) && st.mtime > 0 ? st.mtime : DosEpoch();
      if (zip_file_set_mtime(out.get(), ni, mtime, 0) != 0) return ZipFailure(out.get());
      // Keeps the permission bits of a Unix entry, otherwise uses 0644, and marks the entry as a
      // regular file.
      std::uint32_t perm = opsys == ZIP_OPSYS_UNIX ? ((attrs >> 16) & 07777) : 0;
      if (perm == 0) perm = 0644;
      if (zip_file_set_external_attributes(out.get(), ni, 0, ZIP_OPSYS_UNIX,
                                           static_cast<zip_uint32_t>((S_IFREG | perm) << 16)) !=
          0) {
        return ZipFailure(out.get());
      }
    } else {
      // A raw copy keeps its bytes; stored data would otherwise be taken as plain data and
      // compressed by the writer.
      if (st.comp_method == ZIP_CM_STORE &&
          zip_set_file_compression(out.get(), ni, ZIP_CM_STORE, 0) != 0) {
        return ZipFailure(out.get());
      }
      if (zip_file_set_external_attributes(out.get(), ni, 0, opsys, attrs) != 0)
        return ZipFailure(out.get());
    }
  }
  // On failure the archive stays with ZipPtr, which discards it.
  if (zip_close(out.get()) != 0) {
    auto f = ZipFailure(out.get());
    return f;
  }
  (void)out.release();  // zip_close freed it
  // The output limit set on the cursor bounds these bytes.
  return sink.cursor.Take();
}

}  // namespace navoq::xlsb_compat
