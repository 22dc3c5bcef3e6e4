// BIFF8 workbook reader on top of the compound-file reader: sheet list from BOUNDSHEET, the
// shared strings of SST with their CONTINUE records, and the value cells of every sheet
// substream (numbers, RK and MULRK, strings, booleans, errors and formula results).
#include <cstring>
#include <optional>

#include "converter/src/container/bytes.h"
#include "converter/src/container/compound_file.h"
#include "converter/src/container/limits.h"
#include "converter/src/container/utf16.h"
#include "converter/src/ole_padding/ole_padding.h"
#include "converter/src/spreadsheet/workbook.h"
#include "internal/core/error.h"
#include "internal/core/text.h"

namespace navoq::spreadsheet {
namespace {

using converter::container::Malformed;

// The BIFF8 BOF. SubstreamRecords also accepts three older BOF types for nesting.
constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kContinue = 0x003C;
constexpr auto U16 = converter::container::LoadU16;
constexpr auto U32 = converter::container::LoadU32;

// Reinterprets the 8 little-endian bytes at `at` as a double.
double F64(std::string_view d, std::size_t at) {
  const std::uint64_t v = converter::container::LoadU64(d, at);
  double out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

// `body` is a view into the stream it was read from, so it is valid only while that stream lives.
struct Rec {
  std::uint16_t type;
  std::string_view body;
};

// Reads the records of one substream, from its BOF to its matching EOF (embedded substreams,
// such as charts in a sheet, are skipped whole).
Result<std::vector<Rec>> SubstreamRecords(std::string_view stream, std::size_t start) {
  // The first record must be a BOF, which is kept, so out[0] is always that BOF. depth counts open
  // BOFs. Only records at depth 1 are kept, and the closing EOF is not among them. A stream that
  // ends before the matching EOF fails on the header check.
  std::vector<Rec> out;
  std::size_t at = start;
  int depth = 0;
  while (true) {
    // This checks `at` before the subtraction, so the unsigned difference cannot wrap.
    if (at > stream.size() || stream.size() - at < 4) return Malformed("record header cut off");
    const std::uint16_t type = U16(stream, at);
    const std::uint16_t size = U16(stream, at + 2);
    // The size is a u16, so a record body never exceeds 65,535 bytes.
    if (stream.size() - at - 4 < size) return Malformed("record body cut off");
    Rec r{type, stream.substr(at + 4, size)};
    at += 4 + static_cast<std::size_t>(size);
    const bool is_bof = type == kBof || type == 0x0009 || type == 0x0209 || type == 0x0409;
    if (out.empty() && depth == 0) {
      if (!is_bof) return Malformed("substream without BOF");
      depth = 1;
      out.push_back(r);
      continue;
    }
    // A nested BOF and everything up to its own EOF are dropped, including chart substreams inside
    // a sheet.
    if (is_bof) {
      ++depth;
      continue;
    }
    if (type == kEof) {
      if (--depth == 0) return out;
      continue;
    }
    if (depth == 1) out.push_back(r);
  }
}

// A reader of character data that continues over CONTINUE records: at a record boundary inside
// the characters of a string, a new option byte says whether the rest is compressed.
class ContinuedReader {
 public:
  // `parts` are the record bodies in order, with CONTINUE bodies after the first, and there must
  // be at least one. part_ and pos_ mark the next unread byte.
  explicit ContinuedReader(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}

  // Raw bytes flow over record boundaries with no option byte. This is used for headers, run data
  // and extension data. A null `out` skips the bytes. On false, the bytes already taken stay
  // consumed.
  bool Bytes(std::size_t n, std::string* out) {
    while (n > 0) {
      if (!NextPartIfNeeded()) return false;
      const std::size_t take = std::min(n, parts_[part_].size() - pos_);
      if (out) out->append(parts_[part_].substr(pos_, take));
      pos_ += take;
      n -= take;
    }
    return true;
  }
  bool U8(std::uint8_t* v) {
    std::string b;
    if (!Bytes(1, &b)) return false;
    *v = static_cast<std::uint8_t>(b[0]);
    return true;
  }
  bool U16v(std::uint16_t* v) {
    std::string b;
    if (!Bytes(2, &b)) return false;
    *v = U16(b, 0);
    return true;
  }
  bool U32v(std::uint32_t* v) {
    std::string b;
    if (!Bytes(4, &b)) return false;
    *v = U32(b, 0);
    return true;
  }
  // An option byte is read only when a boundary is reached with characters still owed, and its bit
  // 0 sets the width for the rest. A UTF-16 unit cut by a boundary fails.
  bool Chars(std::size_t count, bool high, std::u16string* out) {
    while (count > 0) {
      if (pos_ >= parts_[part_].size()) {
        if (part_ + 1 >= parts_.size()) return false;
        ++part_;
        pos_ = 0;
        std::uint8_t flags;
        if (!U8(&flags)) return false;
        high = (flags & 1) != 0;
      }
      const std::string_view p = parts_[part_];
      if (high) {
        if (p.size() - pos_ < 2) return false;
        out->push_back(static_cast<char16_t>(U16(p, pos_)));
        pos_ += 2;
      } else {
        out->push_back(static_cast<char16_t>(static_cast<unsigned char>(p[pos_])));
        pos_ += 1;
      }
      --count;
    }
    return true;
  }
  // Steps past exhausted parts and reports true only when no unread byte is left.
  bool AtEnd() {
    while (part_ < parts_.size() && pos_ >= parts_[part_].size()) {
      if (part_ + 1 >= parts_.size()) return true;
      ++part_;
      pos_ = 0;
    }
    return part_ >= parts_.size();
  }

 private:
  bool NextPartIfNeeded() {
    while (pos_ >= parts_[part_].size()) {
      if (part_ + 1 >= parts_.size()) return false;
      ++part_;
      pos_ = 0;
    }
    return true;
  }
  std::vector<std::string_view> parts_;
  std::size_t part_ = 0;
  std::size_t pos_ = 0;
};

// XLUnicodeRichExtendedString (the SST form) or XLUnicodeString (cch u16 and flags only).
bool ReadUnicodeString(ContinuedReader& r, bool rich_form, std::string* out) {
  std::uint16_t cch;
  std::uint8_t flags;
  if (!r.U16v(&cch) || !r.U8(&flags)) return false;
  std::uint16_t runs = 0;
  std::uint32_t ext = 0;
  if (rich_form && (flags & 0x08) && !r.U16v(&runs)) return false;
  if (rich_form && (flags & 0x04) && !r.U32v(&ext)) return false;
  std::u16string units;
  if (!r.Chars(cch, (flags & 1) != 0, &units)) return false;
  if (!r.Bytes(4 * static_cast<std::size_t>(runs), nullptr) || !r.Bytes(ext, nullptr)) return false;
  *out += converter::container::Utf16ToUtf8(units);  // a lone surrogate is U+FFFD
  return true;
}

// names_ and offsets_ are filled together from BOUNDSHEET records, so index k of each describes
// the same sheet. sst_ holds the shared strings as UTF-8 and stream_ holds the bytes that every
// Rec body views.
class XlsWorkbook : public Workbook {
 public:
  const std::vector<std::string>& SheetNames() const override { return names_; }
  Result<SheetCells> ReadSheet(std::size_t index) const override;

  std::string stream_;
  std::vector<std::string> names_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::string> sst_;
};

Result<SheetCells> XlsWorkbook::ReadSheet(std::size_t index) const {
  // `index` must be below SheetNames().size(). The offset itself is checked only here.
  const std::uint32_t off = offsets_[index];
  if (off >= stream_.size()) return converter::container::MissingPart("sheet substream absent");
  auto recs = TRY(SubstreamRecords(stream_, off));
  SheetCells cells;
  const std::vector<Rec>& rs = recs;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const std::string_view b = rs[i].body;
    switch (rs[i].type) {
      case 0x0203:  // NUMBER
        // Row, column, a third u16, then the double at offset 6, so 14 bytes are needed.
        if (b.size() < 14) return Malformed("short NUMBER");
        cells.Add(U16(b, 0), U16(b, 2), CellValue::Float(F64(b, 6)));
        break;
      case 0x027E: {  // RK
        if (b.size() < 10) return Malformed("short RK");
        cells.Add(U16(b, 0), U16(b, 2), RkCellValue(U32(b, 6)));
        break;
      }
      case 0x00BD: {  // MULRK
        // The body is row, first column, then six bytes per cell (a u16 followed by the RK), then
        // the last column. Its size is therefore 6 + 6n.
        if (b.size() < 6 || (b.size() - 6) % 6 != 0) return Malformed("bad MULRK");
        const std::uint16_t row = U16(b, 0), first = U16(b, 2);
        const std::size_t n = (b.size() - 6) / 6;
        // For example, two cells starting at column 0 must end at column 1.
        if (U16(b, b.size() - 2) != first + n - 1) return Malformed("MULRK column range mismatch");
        for (std::size_t k = 0; k < n; ++k)
          cells.Add(row, first + k, RkCellValue(U32(b, 4 + 6 * k + 2)));
        break;
      }
      case 0x00FD: {  // LABELSST
        if (b.size() < 10) return Malformed("short LABELSST");
        const std::uint32_t isst = U32(b, 6);
        // The index is checked against the strings actually read, so a LABELSST before or without
        // an SST fails.
        if (isst >= sst_.size()) return Malformed("shared-string index out of range");
        cells.Add(U16(b, 0), U16(b, 2), CellValue::Text(sst_[isst]));
        break;
      }
      case 0x0204:    // LABEL
      case 0x00D6: {  // RSTRING
        if (b.size() < 9) return Malformed("short LABEL");
        // The string is read from this record alone, so a LABEL string cannot continue into
        // another record. The RSTRING formatting runs after the string are ignored.
        ContinuedReader r({b.substr(6)});
        std::string text;
        if (!ReadUnicodeString(r, false, &text)) return Malformed("bad LABEL string");
        cells.Add(U16(b, 0), U16(b, 2), CellValue::Text(std::move(text)));
        break;
      }
      case 0x0205: {  // BOOLERR
        if (b.size() < 8) return Malformed("short BOOLERR");
        const std::uint8_t v = static_cast<std::uint8_t>(b[6]);
        // A non-zero byte 7 makes byte 6 an error code, and otherwise byte 6 is the boolean.
        if (b[7] != 0) {
          cells.Add(U16(b, 0), U16(b, 2), CellValue::Error(ErrorCodeText(v)));
        } else {
          cells.Add(U16(b, 0), U16(b, 2), CellValue::Boolean(v != 0));
        }
        break;
      }
      case 0x0006:    // FORMULA: the cached result
      case 0x0406: {  // the BIFF4 type of FORMULA, which some writers still use in BIFF8
        if (b.size() < 20) return Malformed("short FORMULA");
        const std::uint16_t row = U16(b, 0), col = U16(b, 2);
        // 0xFFFF at offset 12 marks a string, boolean, error or empty result in bytes 6 and 8. Any
        // other value means the 8 bytes are a cached double.
        if (U16(b, 12) != 0xFFFF) {
          cells.Add(row, col, CellValue::Float(F64(b, 6)));
          break;
        }
        switch (static_cast<std::uint8_t>(b[6])) {
          case 0: {  // a string in the STRING record that follows (with its CONTINUE records)
            std::size_t j = i + 1;
            while (j < rs.size() && rs[j].type != 0x0207) {
              // Shared and array formula records may stand between.
              if (rs[j].type != 0x04BC && rs[j].type != 0x0221 && rs[j].type != 0x0236) break;
              ++j;
            }
            if (j >= rs.size() || rs[j].type != 0x0207)
              return Malformed("formula string without STRING");
            std::vector<std::string_view> parts = {rs[j].body};
            for (std::size_t k = j + 1; k < rs.size() && rs[k].type == kContinue; ++k)
              parts.push_back(rs[k].body);
            ContinuedReader r(std::move(parts));
            std::string text;
            if (!ReadUnicodeString(r, false, &text)) return Malformed("bad STRING");
            cells.Add(row, col, CellValue::Text(std::move(text)));
            // The outer loop resumes after the STRING record, and any CONTINUE records behind it
            // fall to the default case.
            i = j;
            break;
          }
          case 1:
            cells.Add(row, col, CellValue::Boolean(b[8] != 0));
            break;
          case 2:
            cells.Add(row, col, CellValue::Error(ErrorCodeText(static_cast<std::uint8_t>(b[8]))));
            break;
          case 3:
            // No cell is added, so an empty result does not widen the used range.
            break;  // empty string
          default:
            return Malformed("unknown formula result type");
        }
        break;
      }
      default:
        break;
    }
  }
  return cells;
}

}  // namespace

Result<std::unique_ptr<Workbook>> OpenXlsWorkbook(std::string_view data) {
  auto cf = converter::container::CompoundFile::Open(data);
  if (!cf) return Malformed("compound file: " + cf.error());
  std::string_view name;
  // The first name in kWorkbookStreamNames that exists as a stream is used.
  for (std::string_view candidate : ole_padding::kWorkbookStreamNames) {
    if (cf->IsStream(candidate)) {
      name = candidate;
      break;
    }
  }
  if (name.empty()) return converter::container::MissingPart("no workbook stream");
  // The read is capped at kMaxInputBytes, and only the too-large error maps to resourceLimit.
  auto stream = cf->ReadStream(name, converter::container::kMaxInputBytes);
  if (!stream) {
    if (stream.error().kind == converter::container::CompoundFile::ReadError::kTooLarge) {
      return converter::container::ResourceLimit("workbook stream too large");
    }
    return Malformed(stream.error().message);
  }
  auto wb = std::make_unique<XlsWorkbook>();
  wb->stream_ = std::move(*stream);
  // The globals substream starts at offset 0, and its rs[0] is the BOF whose first field gives the
  // version.
  auto recs = TRY(SubstreamRecords(wb->stream_, 0));
  const std::vector<Rec>& rs = recs;
  if (rs.empty() || rs[0].body.size() < 4 || U16(rs[0].body, 0) != 0x0600) {
    // An older BIFF version is an error of the reader like any other (not one it names).
    return Malformed("not a BIFF8 workbook");
  }
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const std::string_view b = rs[i].body;
    switch (rs[i].type) {
      // FILEPASS fails the whole workbook even when sheets were already listed before it.
      case 0x002F:
        return converter::container::Encrypted("workbook is password-protected");
      case 0x0085: {  // BOUNDSHEET8
        if (b.size() < 8) return Malformed("short BOUNDSHEET");
        const std::uint8_t cch = static_cast<std::uint8_t>(b[6]);
        const bool high = (static_cast<std::uint8_t>(b[7]) & 1) != 0;
        // The name starts at offset 8 after offset, visibility, type, length and option bytes, and
        // takes 1 or 2 bytes per character.
        const std::size_t need = 8 + static_cast<std::size_t>(cch) * (high ? 2 : 1);
        if (b.size() < need) return Malformed("sheet name cut off");
        std::u16string units;
        for (std::size_t k = 0; k < cch; ++k) {
          units.push_back(high ? static_cast<char16_t>(U16(b, 8 + 2 * k))
                               : static_cast<char16_t>(static_cast<unsigned char>(b[8 + k])));
        }
        std::string sheet_name;
        sheet_name += converter::container::Utf16ToUtf8(units);
        wb->names_.push_back(std::move(sheet_name));
        // The offset is absolute in the workbook stream and is validated only when the sheet is
        // read.
        wb->offsets_.push_back(U32(b, 0));
        break;
      }
      case 0x00FC: {  // SST and its CONTINUE records
        if (b.size() < 8) return Malformed("short SST");
        // Only the unique count at offset 4 drives the loop, and the total count at offset 0 is
        // not used.
        const std::uint32_t unique = U32(b, 4);
        std::vector<std::string_view> parts = {b.substr(8)};
        std::size_t j = i + 1;
        for (; j < rs.size() && rs[j].type == kContinue; ++j) parts.push_back(rs[j].body);
        ContinuedReader r(std::move(parts));
        // Each string takes at least 3 bytes, which bounds a hostile count.
        if (unique > wb->stream_.size() / 3 + 1) return Malformed("SST count beyond the stream");
        wb->sst_.reserve(unique);
        for (std::uint32_t k = 0; k < unique; ++k) {
          std::string s;
          if (!ReadUnicodeString(r, true, &s)) return Malformed("bad shared string");
          wb->sst_.push_back(std::move(s));
        }
        // The loop's ++i then lands on the first record after the CONTINUE run.
        i = j - 1;
        break;
      }
      default:
        break;
    }
  }
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace navoq::spreadsheet
