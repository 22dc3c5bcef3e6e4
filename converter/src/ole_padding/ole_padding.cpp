/*
 * Two checks on OLE compound files. OlePadding reads the compound layout and, in the FAT entries
 * that describe sectors past the end of the file, turns end-of-chain markers into free markers,
 * handing back a changed copy only when at least one entry changed. PreflightOle refuses compound
 * files with encryption streams or given under a format other than xls, then finds the workbook
 * stream and walks the BIFF workbook substream and each sheet substream it points to, so broken
 * record chains fail before conversion.
 */
#include "converter/src/ole_padding/ole_padding.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "converter/src/container/bytes.h"
#include "converter/src/container/compound_file.h"
#include "converter/src/container/limits.h"
#include "internal/core/error.h"

namespace navoq::ole_padding {
namespace {

using converter::container::CompoundFile;
using converter::container::HasCompoundSignature;
using converter::container::Malformed;
using converter::container::ResourceLimit;

// The two FAT markers that OlePadding tells apart; any other value in a FAT entry is a sector
// number.
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr auto U16 = converter::container::LoadU16;
constexpr auto U32 = converter::container::LoadU32;

// kWorkbook collects sheet offsets and checks for encryption; kSheet only checks that the record
// chain is whole.
enum class WalkMode { kWorkbook, kSheet };

// Walks one BIFF substream from its BOF to its first EOF.
Status WalkSubstream(std::string_view bytes, WalkMode mode, std::vector<std::uint32_t>* sheets) {
  if (bytes.size() < 4) return Malformed("substream shorter than a record header");
  const std::uint16_t first = U16(bytes, 0);
  // Only these four first record types are accepted as a BOF.
  if (first != 0x0009 && first != 0x0209 && first != 0x0409 && first != 0x0809) {
    return Malformed("substream does not begin with BOF");
  }
  std::size_t at = 0;
  bool first_record = true;
  while (true) {
    // Written as differences so nothing can overflow; at never passes bytes.size() here.
    if (bytes.size() - at < 4) return Malformed("record header cut off before EOF");
    const std::uint16_t type = U16(bytes, at);
    const std::uint16_t size = U16(bytes, at + 2);
    if (bytes.size() - at - 4 < size) return Malformed("record body cut off");
    std::string_view body = bytes.substr(at + 4, size);
    at += 4 + static_cast<std::size_t>(size);
    // The BOF itself is skipped, so only the records after it are looked at.
    if (first_record) {
      first_record = false;
      continue;
    }
    if (type == 0x000A) return {};
    if (mode == WalkMode::kWorkbook) {
      if (type == 0x002F) return converter::container::Encrypted("workbook has FILEPASS");
      if (type == 0x0085) {
        if (body.size() < 4) return Malformed("short BOUNDSHEET");
        // The first four body bytes are taken as the sheet's offset in the stream; sheets is
        // non-null only in workbook mode.
        sheets->push_back(U32(body, 0));
      }
    }
  }
}

}  // namespace

Result<std::optional<std::string>> OlePadding(std::string_view data) {
  if (data.size() > converter::container::kMaxInputBytes)
    return ResourceLimit("file larger than 100 MiB");
  // Stricter than the reader where the repair's rules say so, and blind to the mini stream fields,
  // which only the reader needs.
  auto layout = converter::container::ReadCompoundLayout(
      data, {.whole_sectors = true, .mini_stream_fields = false, .strict_difat = true});
  // Every layout error is reported as malformed.
  if (!layout) return Malformed(std::move(layout.error()));

  // Only the entries for sectors past the end of the file are looked at.
  const std::uint32_t per_sector = layout->EntriesPerSector();
  std::optional<std::string> copy;
  // FAT sector i describes sectors i * per_sector onward; with per_sector 128 and sector_count
  // 200, sector 1 covers 128 to 255 and its entries from j = 72 on lie past the file.
  for (std::size_t i = 0; i < layout->fat_sectors.size(); ++i) {
    const std::uint64_t first_described = i * per_sector;
    const std::size_t base = layout->SectorOffset(layout->fat_sectors[i]);
    for (std::uint32_t j = 0; j < per_sector; ++j) {
      if (first_described + j < layout->sector_count) continue;
      const std::uint32_t v = U32(data, base + 4 * j);
      // Free entries stay as they are; only end-of-chain is rewritten, and any other value fails.
      if (v == kFree) continue;
      if (v != kEndOfChain) return Malformed("FAT entry beyond the file holds a sector number");
      // The copy is made on the first change only, so a file that needs no change is never copied.
      if (!copy) copy.emplace(data);
      converter::container::StoreLe(*copy, base + 4 * j, kFree, 4);
    }
  }
  // An empty optional means the input needs no change.
  return copy;
}

Status PreflightOle(std::string_view data, std::string_view format) {
  // Non-xls input without the compound signature passes at once.
  if (format != "xls" && !HasCompoundSignature(data)) return {};
  auto cf = CompoundFile::Open(data);
  if (!cf) return Malformed("compound file: " + cf.error());
  // Encryption streams are checked before the format, so an encrypted package fails as encrypted
  // whatever format was named.
  if (cf->Exists("/EncryptedPackage")) return converter::container::Encrypted("encrypted package");
  if (cf->Exists("/EncryptionInfo")) return converter::container::Encrypted("encryption info");
  if (format != "xls") return Malformed("compound file given as " + std::string(format));
  std::string_view name;
  // The first name in kWorkbookStreamNames that exists as a stream is used.
  for (std::string_view candidate : kWorkbookStreamNames) {
    if (cf->Exists(candidate) && cf->IsStream(candidate)) {
      name = candidate;
      break;
    }
  }
  if (name.empty()) return converter::container::MissingPart("no workbook stream");
  // The read is capped at the input limit; going past it is a resource limit, and any other read
  // error is malformed.
  auto stream = cf->ReadStream(name, converter::container::kMaxInputBytes);
  if (!stream) {
    if (stream.error().kind == CompoundFile::ReadError::kTooLarge) {
      return ResourceLimit("workbook stream larger than 100 MiB");
    }
    return Malformed("workbook stream: " + stream.error().message);
  }
  std::vector<std::uint32_t> offsets;
  TRY(WalkSubstream(*stream, WalkMode::kWorkbook, &offsets));
  // Sheet count is checked after the whole workbook substream has been walked.
  if (offsets.size() > converter::container::kMaxSheets)
    return ResourceLimit("more than 100 sheets");
  for (std::uint32_t off : offsets) {
    // Each offset must fall inside the stream; the sheet walk starts there and stops at the first
    // EOF after it.
    if (off >= stream->size()) return Malformed("sheet offset beyond the workbook stream");
    std::string_view rest = std::string_view(*stream).substr(off);
    TRY(WalkSubstream(rest, WalkMode::kSheet, nullptr));
  }
  return {};
}

}  // namespace navoq::ole_padding
