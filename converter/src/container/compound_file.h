// A reader of OLE compound files (the sector-based container of XLS workbooks and of
// password-protected Office files). It works on bytes in memory and validates the header, the
// FAT and DIFAT, the directory chain and tree, the mini FAT and the mini stream before it hands
// out anything.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace navoq::converter::container {

inline constexpr unsigned char kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0,
                                                        0xA1, 0xB1, 0x1A, 0xE1};

// True when `data` begins with the eight-byte compound-file signature. Inline: the converter
// program checks it without linking the reader.
inline bool HasCompoundSignature(std::string_view data) {
  return data.size() >= 8 && std::memcmp(data.data(), kCompoundSignature, 8) == 0;
}

// What the header and the DIFAT say about a compound file's sectors. Sector n begins at byte
// (n + 1) x sector_size (the header fills the first sector); FAT sector number i of fat_sectors
// holds the entries of sectors i x (sector_size / 4) onward.
struct CompoundLayout {
  std::uint32_t sector_size = 512;
  std::uint32_t sector_count = 0;          // whole sectors after the header
  std::vector<std::uint32_t> fat_sectors;  // exactly as many as the header counts
  std::uint32_t first_directory_sector = 0;
  std::uint32_t first_mini_fat_sector = 0;
  std::uint32_t mini_fat_sector_count = 0;

  std::uint32_t EntriesPerSector() const { return sector_size / 4; }
  std::size_t SectorOffset(std::uint32_t sector) const {
    return (static_cast<std::size_t>(sector) + 1) * sector_size;
  }
};

// The checks on which the reader below and the XLS repair (which follows its own written rules,
// and runs first) differ. The defaults are the reader's.
struct CompoundLayoutRules {
  // The length must be a whole number of sectors; else a cut-off last sector is ignored.
  bool whole_sectors = false;
  // The byte-order mark, the mini sector shift (6) and the mini stream cutoff (4096) must hold
  // the only values the format defines.
  bool mini_stream_fields = true;
  // A DIFAT chain must end with the end-of-chain marker (not a free one), and a file without
  // DIFAT sectors must name no first DIFAT sector either.
  bool strict_difat = false;
};

// Reads the header and collects the FAT sector list from the 109 header entries (free ones
// skipped) and then the DIFAT chain. Fails with a message unless: the file holds at least 512
// bytes and a sector after the header, begins with the signature, is version 3 with 512-byte or
// version 4 with 4096-byte sectors; it counts 1 to sector_count FAT sectors and at most
// sector_count DIFAT sectors; every FAT and DIFAT sector number is below sector_count and named
// once (no sector serves as both); the list holds exactly the counted FAT sectors, and they
// describe every sector of the file; plus what `rules` asks.
[[nodiscard]] std::expected<CompoundLayout, std::string> ReadCompoundLayout(
    std::string_view data, const CompoundLayoutRules& rules);

class CompoundFile {
 public:
  enum class ReadError { kDamaged, kTooLarge };
  struct StreamError {
    ReadError kind;
    std::string message;
  };

  // Opens and validates the file. The bytes must outlive the reader. Fails with a message for a
  // damaged or unsupported file: one that ReadCompoundLayout with the default rules refuses, a
  // FAT entry for a sector beyond the end of the file that is not free, a chain with a loop, a
  // directory tree with a cycle, ...
  [[nodiscard]] static std::expected<CompoundFile, std::string> Open(std::string_view data);

  // Paths are "/" followed by the entry names of the storages and the stream, joined by "/", as
  // the file stores them (exact comparison), e.g. "/Workbook" or "/_VBA_PROJECT_CUR/VBA".
  bool Exists(std::string_view path) const;
  bool IsStream(std::string_view path) const;
  // Every path of the directory tree in ascending order (storages and streams).
  std::vector<std::string> Paths() const;

  // The stream's bytes. kTooLarge when its declared size exceeds `limit`; kDamaged when the path
  // is not a stream or its sector chain is broken or too short.
  std::expected<std::string, StreamError> ReadStream(std::string_view path,
                                                     std::uint64_t limit) const;

 private:
  struct Entry {
    std::string name;
    std::uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    std::uint32_t left = 0, right = 0, child = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };

  CompoundFile() = default;
  std::expected<std::string, std::string> ReadChain(std::uint32_t start, std::uint64_t size) const;
  std::expected<std::string, std::string> ReadMiniChain(std::uint32_t start,
                                                        std::uint64_t size) const;

  std::expected<void, std::string> CheckChain(std::uint32_t start, std::uint64_t size,
                                              bool mini) const;
  std::uint64_t StreamSize(const Entry& e) const;
  std::optional<std::uint32_t> Find(std::string_view path) const;

  std::string_view data_;
  std::uint32_t sector_size_ = 512;
  std::uint32_t sector_count_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::string mini_stream_;
  std::vector<Entry> entries_;
  // (storage entry, name) -> entry; the root storage is entry 0.
  std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> children_;
};

}  // namespace navoq::converter::container
