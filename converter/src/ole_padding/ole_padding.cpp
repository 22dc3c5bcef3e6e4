#include "converter/src/ole_padding/ole_padding.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "converter/src/container/bytes.h"
#include "converter/src/container/compound_file.h"
#include "converter/src/container/limits.h"
#include "internal/core/error.h"

namespace navoq::ole_padding {
namespace {

using converter::FailureKind;
using converter::container::CompoundFile;
using converter::container::Fail;
using converter::container::HasCompoundSignature;
using converter::container::Malformed;
using converter::container::ResourceLimit;

constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr auto U16 = converter::container::LoadU16;
constexpr auto U32 = converter::container::LoadU32;

enum class WalkMode { kWorkbook, kSheet };

// Walks one BIFF substream from its BOF to its first EOF.
Status WalkSubstream(std::string_view bytes, WalkMode mode, std::vector<std::uint32_t>* sheets) {
  if (bytes.size() < 4) return Malformed("substream shorter than a record header");
  const std::uint16_t first = U16(bytes, 0);
  if (first != 0x0009 && first != 0x0209 && first != 0x0409 && first != 0x0809) {
    return Malformed("substream does not begin with BOF");
  }
  std::size_t at = 0;
  bool first_record = true;
  while (true) {
    if (bytes.size() - at < 4) return Malformed("record header cut off before EOF");
    const std::uint16_t type = U16(bytes, at);
    const std::uint16_t size = U16(bytes, at + 2);
    if (bytes.size() - at - 4 < size) return Malformed("record body cut off");
    std::string_view body = bytes.substr(at + 4, size);
    at += 4 + static_cast<std::size_t>(size);
    if (first_record) {
      first_record = false;
      continue;
    }
    if (type == 0x000A) return {};
    if (mode == WalkMode::kWorkbook) {
      if (type == 0x002F) return converter::container::Encrypted("workbook has FILEPASS");
      if (type == 0x0085) {
        if (body.size() < 4) return Malformed("short BOUNDSHEET");
        sheets->push_back(U32(body, 0));
      }
    }
  }
}

}  // namespace

Result<std::optional<std::string>> OlePadding(std::string_view data) {
  if (data.size() > converter::container::kMaxInputBytes)
    return ResourceLimit("file larger than 100 MiB");
  if (data.size() < 512 || !HasCompoundSignature(data)) return Malformed("not a compound file");
  const std::uint16_t major = U16(data, 26);
  const std::uint16_t shift = U16(data, 30);
  std::uint64_t ss;
  if (major == 3 && shift == 9) {
    ss = 512;
  } else if (major == 4 && shift == 12) {
    ss = 4096;
  } else {
    return Malformed("unsupported version or sector shift");
  }
  if (data.size() <= ss || data.size() % ss != 0) return Malformed("length is not whole sectors");
  const std::uint64_t s_count = data.size() / ss - 1;
  const std::uint32_t f_count = U32(data, 44);
  const std::uint32_t first_difat = U32(data, 68);
  const std::uint32_t d_count = U32(data, 72);
  if (f_count < 1 || s_count < f_count || s_count < d_count) return Malformed("bad sector counts");

  std::vector<std::uint32_t> fat_list;
  std::unordered_set<std::uint32_t> in_list;
  auto take = [&](std::uint32_t s) -> bool {
    if (s == kFree) return true;
    if (s >= s_count || in_list.count(s) > 0 || fat_list.size() >= f_count) return false;
    in_list.insert(s);
    fat_list.push_back(s);
    return true;
  };
  for (int i = 0; i < 109; ++i) {
    if (!take(U32(data, 76 + 4 * static_cast<std::size_t>(i))))
      return Malformed("bad FAT sector list");
  }
  std::unordered_set<std::uint32_t> difat_sectors;
  const std::uint64_t per_sector = ss / 4;
  if (d_count > 0) {
    std::uint32_t next = first_difat;
    for (std::uint32_t n = 0; n < d_count; ++n) {
      if (next >= s_count || !difat_sectors.insert(next).second)
        return Malformed("bad DIFAT chain");
      const std::uint64_t base = (static_cast<std::uint64_t>(next) + 1) * ss;
      if (base + ss > data.size()) return Malformed("DIFAT sector outside the file");
      for (std::uint64_t i = 0; i + 1 < per_sector; ++i) {
        if (!take(U32(data, base + 4 * i))) return Malformed("bad FAT sector in the DIFAT");
      }
      next = U32(data, base + ss - 4);
    }
    if (next != kEndOfChain) return Malformed("DIFAT chain does not end");
  } else if (first_difat != kEndOfChain && first_difat != kFree) {
    return Malformed("DIFAT start without DIFAT sectors");
  }
  if (fat_list.size() != f_count) return Malformed("FAT sector count mismatch");
  for (std::uint32_t s : fat_list) {
    if (difat_sectors.count(s) > 0) return Malformed("a DIFAT sector is listed as a FAT sector");
  }
  if (static_cast<std::uint64_t>(f_count) * per_sector < s_count)
    return Malformed("FAT does not cover the file");

  std::optional<std::string> copy;
  for (std::size_t i = 0; i < fat_list.size(); ++i) {
    const std::uint64_t first_described = i * per_sector;
    const std::uint64_t base = (static_cast<std::uint64_t>(fat_list[i]) + 1) * ss;
    for (std::uint64_t j = 0; j < per_sector; ++j) {
      if (first_described + j < s_count) continue;
      const std::uint32_t v = U32(data, base + 4 * j);
      if (v == kFree) continue;
      if (v != kEndOfChain) return Malformed("FAT entry beyond the file holds a sector number");
      if (!copy) copy.emplace(data);
      converter::container::StoreLe(*copy, base + 4 * j, kFree, 4);
    }
  }
  return copy;
}

Status PreflightOle(std::string_view data, std::string_view format) {
  if (format != "xls" && !HasCompoundSignature(data)) return {};
  auto cf = CompoundFile::Open(data);
  if (!cf) return Malformed("compound file: " + cf.error());
  if (cf->Exists("/EncryptedPackage")) return converter::container::Encrypted("encrypted package");
  if (cf->Exists("/EncryptionInfo")) return converter::container::Encrypted("encryption info");
  if (format != "xls") return Malformed("compound file given as " + std::string(format));
  std::string_view name;
  for (std::string_view candidate : kWorkbookStreamNames) {
    if (cf->Exists(candidate) && cf->IsStream(candidate)) {
      name = candidate;
      break;
    }
  }
  if (name.empty()) return converter::container::MissingPart("no workbook stream");
  auto stream = cf->ReadStream(name, converter::container::kMaxInputBytes);
  if (!stream) {
    if (stream.error().kind == CompoundFile::ReadError::kTooLarge) {
      return ResourceLimit("workbook stream larger than 100 MiB");
    }
    return Malformed("workbook stream: " + stream.error().message);
  }
  std::vector<std::uint32_t> offsets;
  TRY(WalkSubstream(*stream, WalkMode::kWorkbook, &offsets));
  if (offsets.size() > converter::container::kMaxSheets)
    return ResourceLimit("more than 100 sheets");
  for (std::uint32_t off : offsets) {
    if (off >= stream->size()) return Malformed("sheet offset beyond the workbook stream");
    std::string_view rest = std::string_view(*stream).substr(off);
    TRY(WalkSubstream(rest, WalkMode::kSheet, nullptr));
  }
  return {};
}

}  // namespace navoq::ole_padding
