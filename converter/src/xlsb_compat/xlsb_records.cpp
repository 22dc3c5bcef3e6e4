#include "converter/src/xlsb_compat/xlsb_records.h"

#include "converter/src/ole_padding/bytes.h"
#include "internal/core/text.h"

namespace navoq::xlsb_compat {

using failure_code::Malformed;

Result<std::optional<Record>> ReadRecord(std::string_view data, std::size_t* pos) {
  std::size_t at = *pos;
  if (at >= data.size()) return std::optional<Record>();
  Record r;
  r.begin = at;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  unsigned char b = byte(at++);
  r.type = b & 0x7F;
  if (b & 0x80) {
    if (at >= data.size()) return Malformed("record type cut off");
    b = byte(at++);
    if (b & 0x80) return Malformed("record type longer than 2 bytes");
    r.type |= static_cast<std::uint32_t>(b) << 7;
  }
  std::uint32_t size = 0;
  for (int i = 0;; ++i) {
    if (at >= data.size()) return Malformed("record size cut off");
    b = byte(at++);
    size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
    if (i == 3) return Malformed("record size longer than 4 bytes");
  }
  if (data.size() - at < size) return Malformed("record payload cut off");
  r.payload = data.substr(at, size);
  r.end = at + size;
  *pos = r.end;
  return std::optional<Record>(r);
}

void AppendRecordHeader(std::string& out, std::uint32_t type, std::uint32_t size) {
  if (type < 0x80) {
    out += static_cast<char>(type);
  } else {
    out += static_cast<char>((type & 0x7F) | 0x80);
    out += static_cast<char>((type >> 7) & 0x7F);
  }
  do {
    unsigned char b = size & 0x7F;
    size >>= 7;
    if (size) b |= 0x80;
    out += static_cast<char>(b);
  } while (size);
}

Utf16Step NextUtf16Char(std::string_view units, std::size_t* pos) {
  if (*pos + 2 > units.size()) return {Utf16Step::Kind::kEnd, 0};
  auto unit = [&](std::size_t at) {
    return static_cast<char32_t>(static_cast<unsigned char>(units[at]) |
                                 (static_cast<unsigned char>(units[at + 1]) << 8));
  };
  const char32_t u = unit(*pos);
  if (u >= 0xDC00 && u <= 0xDFFF) return {Utf16Step::Kind::kInvalid, 0};
  if (u >= 0xD800 && u <= 0xDBFF) {
    if (*pos + 4 > units.size()) return {Utf16Step::Kind::kInvalid, 0};
    const char32_t lo = unit(*pos + 2);
    if (lo < 0xDC00 || lo > 0xDFFF) return {Utf16Step::Kind::kInvalid, 0};
    *pos += 4;
    return {Utf16Step::Kind::kChar, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)};
  }
  *pos += 2;
  return {Utf16Step::Kind::kChar, u};
}

namespace {

Status CheckUtf16(std::string_view units, std::string* out) {
  std::size_t pos = 0;
  while (true) {
    Utf16Step s = NextUtf16Char(units, &pos);
    if (s.kind == Utf16Step::Kind::kEnd) return {};
    if (s.kind == Utf16Step::Kind::kInvalid) return Malformed("ill-formed UTF-16");
    if (out == nullptr) continue;
    core::AppendRune(*out, s.ch);
  }
}

}  // namespace

Result<std::size_t> WideStringEnd(std::string_view payload, std::size_t offset) {
  if (offset > payload.size() || payload.size() - offset < 4)
    return Malformed("wide string count cut off");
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
  if (auto st = CheckUtf16(bytes.substr(4, 2 * n), &out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace navoq::xlsb_compat
