/*
 * Reads and writes the record framing of XLSB parts and checks the UTF-16LE wide strings inside
 * records. ReadRecord walks a part one record at a time and returns payloads as views into the
 * caller's data, while AppendRecordHeader writes the same base-128 header form. The two
 * wide-string functions share CheckUtf16, which validates and can also convert to UTF-8, so a
 * string is either fully well-formed or rejected as malformed.
 */
#include "converter/src/xlsb_compat/xlsb_records.h"

#include "converter/src/container/bytes.h"
#include "converter/src/container/utf16.h"
#include "internal/core/error.h"
#include "internal/core/text.h"

namespace navoq::xlsb_compat {

using converter::container::Malformed;

// Callers loop until nullopt; *pos is written only on success, so after a failure it still points
// at the bad header.
Result<std::optional<Record>> ReadRecord(std::string_view data, std::size_t* pos) {
  std::size_t at = *pos;
  if (at >= data.size()) return std::optional<Record>();
  Record r;
  r.begin = at;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  unsigned char b = byte(at++);
  // A set high bit means another byte follows; the low 7 bits are digits, least significant first,
  // so the type has at most 14 bits.
  r.type = b & 0x7F;
  if (b & 0x80) {
    if (at >= data.size()) return Malformed("record type cut off");
    b = byte(at++);
    if (b & 0x80) return Malformed("record type longer than 2 bytes");
    r.type |= static_cast<std::uint32_t>(b) << 7;
  }
  std::uint32_t size = 0;
  // At most 4 size bytes of 7 bits each, so the largest shift is 21 and the size stays below 2^28.
  for (int i = 0;; ++i) {
    if (at >= data.size()) return Malformed("record size cut off");
    b = byte(at++);
    size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
    if (i == 3) return Malformed("record size longer than 4 bytes");
  }
  // Here at never exceeds data.size(), so the subtraction cannot wrap, and comparing against the
  // remainder avoids overflow in at + size.
  if (data.size() - at < size) return Malformed("record payload cut off");
  r.payload = data.substr(at, size);
  r.end = at + size;
  *pos = r.end;
  return std::optional<Record>(r);
}

// Example: type 0x1234 writes 0xB4 then 0x24, and size 300 writes 0xAC then 0x02.
void AppendRecordHeader(std::string& out, std::uint32_t type, std::uint32_t size) {
  if (type < 0x80) {
    out += static_cast<char>(type);
  } else {
    out += static_cast<char>((type & 0x7F) | 0x80);
    out += static_cast<char>((type >> 7) & 0x7F);
  }
  // The do-while makes a size of 0 still write one 0x00 byte.
  do {
    unsigned char b = size & 0x7F;
    size >>= 7;
    if (size) b |= 0x80;
    out += static_cast<char>(b);
  } while (size);
}

namespace {

// Strict: a lone surrogate makes the string malformed.
Status CheckUtf16(std::string_view units, std::string* out) {
  const std::size_t n = units.size() / 2;
  const auto unit = [&](std::size_t k) { return converter::container::Utf16LeUnit(units, k); };
  for (std::size_t i = 0; i < n;) {
    const converter::container::Utf16Char c = converter::container::DecodeUtf16At(unit, n, i);
    if (!c.well_formed) return Malformed("ill-formed UTF-16");
    // With out null only the check runs, which is how WideStringEnd uses it.
    if (out != nullptr) core::AppendRune(*out, c.rune);
    i += c.units;
  }
  return {};
}

}  // namespace

Result<std::size_t> WideStringEnd(std::string_view payload, std::size_t offset) {
  // The offset is checked first so that the subtraction cannot wrap.
  if (offset > payload.size() || payload.size() - offset < 4)
    return Malformed("wide string count cut off");
  // Kept in 64 bits so that offset + 4 + 2 * n cannot overflow; the all-ones count then fails as
  // cut off.
  const std::uint64_t n = LoadU32(payload, offset);
  const std::uint64_t end = offset + 4 + 2 * n;
  if (end > payload.size()) return Malformed("wide string cut off");
  if (auto st = CheckUtf16(payload.substr(offset + 4, 2 * n), nullptr); !st)
    return std::unexpected(st.error());
  return static_cast<std::size_t>(end);
}

Result<std::string> ReadWideString(std::string_view bytes) {
  if (bytes.size() < 4) return Malformed("wide string count cut off");
  const std::uint64_t n = LoadU32(bytes, 0);
  if (4 + 2 * n > bytes.size()) return Malformed("wide string cut off");
  std::string out;
  TRY(CheckUtf16(bytes.substr(4, 2 * n), &out));
  return out;
}

}  // namespace navoq::xlsb_compat
