// Test support: writes small OLE compound files from streams, byte by byte, so that tests can
// build XLS workbooks and damaged containers without any other program.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "converter/src/container/bytes.h"

namespace navoq::converter::container::testing {

// The built file plus the layout facts a test needs to damage it in place: sector size, where the
// FAT sectors sit and how many sectors follow the header.
struct BuiltCompoundFile {
  std::string bytes;
  std::uint32_t sector_size = 512;
  std::vector<std::uint32_t> fat_sectors;  // sector numbers of the FAT, in order
  std::uint32_t sector_count = 0;

  // Byte offset of the FAT entry that describes `sector`.
  std::size_t FatEntryOffset(std::uint32_t sector) const {
    // Entries per FAT sector, and +1 for the header, which is one sector long. With 512-byte
    // sectors, sector 130 is entry 2 of the second FAT sector: (fat_sectors[1] + 1) * 512 + 8.
    const std::uint32_t per = sector_size / 4;
    return (static_cast<std::size_t>(fat_sectors[sector / per]) + 1) * sector_size +
           4 * (sector % per);
  }
};

struct CompoundFileOptions {
  int major_version = 3;     // 3: 512-byte sectors, 4: 4096-byte sectors
  bool all_regular = false;  // put small streams in regular sectors instead of the mini stream
};

inline constexpr auto PutLe = StoreLe;

// Streams live directly below the root storage; names are ASCII.
inline BuiltCompoundFile BuildCompoundFile(
    const std::vector<std::pair<std::string, std::string>>& streams,
    CompoundFileOptions options = {}) {
  const std::uint32_t ss = options.major_version == 4 ? 4096 : 512;
  const std::uint32_t per = ss / 4;
  // Sectors needed for n bytes, rounded up: 0 bytes take none, 513 bytes take two 512-byte
  // sectors.
  auto sectors_for = [&](std::size_t n) { return static_cast<std::uint32_t>((n + ss - 1) / ss); };

  std::string mini;
  std::vector<std::uint32_t> mini_fat;
  struct Placed {
    bool in_mini = false;
    std::uint32_t start = 0xFFFFFFFE;
  };
  std::vector<Placed> placed(streams.size());
  std::vector<std::uint32_t> fat;
  std::string body;  // regular sectors after the header, in order
  // Appends data as whole zero-padded sectors to body and links them in the FAT. Both grow
  // together, so a FAT index is a sector number; the chain runs first, first + 1, and so on, its
  // last entry 0xFFFFFFFE. Empty data takes no sector and returns 0xFFFFFFFE.
  auto add_chain = [&](const std::string& data) -> std::uint32_t {
    const std::uint32_t n = sectors_for(data.size());
    if (n == 0) return 0xFFFFFFFE;
    const std::uint32_t first = static_cast<std::uint32_t>(fat.size());
    for (std::uint32_t i = 0; i < n; ++i) fat.push_back(i + 1 < n ? first + i + 1 : 0xFFFFFFFE);
    std::string padded = data;
    padded.resize(static_cast<std::size_t>(n) * ss, '\0');
    body += padded;
    return first;
  };
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const std::string& d = streams[i].second;
    // Streams under 4096 bytes go into 64-byte mini sectors unless all_regular is set; the same
    // 4096 is written as the cutoff at header offset 56. An empty stream takes no mini sector and
    // keeps 0xFFFFFFFE as its start.
    if (!options.all_regular && d.size() < 4096) {
      placed[i].in_mini = true;
      if (d.empty()) continue;
      const std::uint32_t n = static_cast<std::uint32_t>((d.size() + 63) / 64);
      const std::uint32_t first = static_cast<std::uint32_t>(mini_fat.size());
      for (std::uint32_t k = 0; k < n; ++k)
        mini_fat.push_back(k + 1 < n ? first + k + 1 : 0xFFFFFFFE);
      std::string padded = d;
      padded.resize(static_cast<std::size_t>(n) * 64, '\0');
      mini += padded;
      placed[i].start = first;
    } else {
      placed[i].start = add_chain(d);
    }
  }
  // The mini stream, the mini FAT and later the directory are stored as ordinary chains after the
  // regular streams, in that order.
  const std::uint32_t mini_start = add_chain(mini);
  std::string mini_fat_bytes(mini_fat.size() * 4, '\0');
  for (std::size_t i = 0; i < mini_fat.size(); ++i) PutLe(mini_fat_bytes, 4 * i, mini_fat[i], 4);
  const std::uint32_t mini_fat_start = add_chain(mini_fat_bytes);
  const std::uint32_t mini_fat_count = sectors_for(mini_fat_bytes.size());

  std::string dir((streams.size() + 1) * 128, '\0');
  auto put_entry = [&](std::size_t idx, const std::string& name, int type, std::uint32_t right,
                       std::uint32_t child, std::uint32_t start, std::uint64_t size) {
    const std::size_t at = idx * 128;
    // ASCII bytes go into the low byte of each UTF-16LE unit, cut at 31 characters; the length
    // counts bytes with the terminator, so "Small" gives 2 * (5 + 1) = 12.
    for (std::size_t k = 0; k < name.size() && k < 31; ++k) dir[at + 2 * k] = name[k];
    PutLe(dir, at + 64, 2 * (std::min<std::size_t>(name.size(), 31) + 1), 2);
    dir[at + 66] = static_cast<char>(type);
    dir[at + 67] = 1;  // black
    // No entry has a left sibling; 72, 76, 116 and 120 hold right sibling, child, start and size,
    // the size in 4 bytes with 512-byte sectors and 8 with 4096-byte ones.
    PutLe(dir, at + 68, 0xFFFFFFFF, 4);
    PutLe(dir, at + 72, right, 4);
    PutLe(dir, at + 76, child, 4);
    PutLe(dir, at + 116, start, 4);
    PutLe(dir, at + 120, size, ss == 512 ? 4 : 8);
  };
  put_entry(0, "Root Entry", 5, 0xFFFFFFFF, streams.empty() ? 0xFFFFFFFF : 1,
            mini.empty() ? 0xFFFFFFFE : mini_start, mini.size());
  // Streams (type 2) hang below the root as a chain of right siblings: entry 1 points to entry 2
  // and so on, the last to none.
  for (std::size_t i = 0; i < streams.size(); ++i) {
    put_entry(i + 1, streams[i].first, 2,
              i + 1 < streams.size() ? static_cast<std::uint32_t>(i + 2) : 0xFFFFFFFF, 0xFFFFFFFF,
              placed[i].start, streams[i].second.size());
  }
  // The directory must fill whole sectors. Three streams give four entries, 512 bytes: no padding
  // with 512-byte sectors, 28 empty entries with 4096-byte ones.
  if (dir.size() % ss != 0) {
    // Pad with empty entries (their sibling and child fields set to "none").
    const std::size_t old = dir.size();
    dir.resize(((dir.size() + ss - 1) / ss) * ss, '\0');
    for (std::size_t at = old; at < dir.size(); at += 128) {
      PutLe(dir, at + 68, 0xFFFFFFFF, 4);
      PutLe(dir, at + 72, 0xFFFFFFFF, 4);
      PutLe(dir, at + 76, 0xFFFFFFFF, 4);
    }
  }
  const std::uint32_t dir_start = add_chain(dir);

  // FAT sectors follow the data; their own entries are marked as FAT sectors.
  const std::uint32_t data_sectors = static_cast<std::uint32_t>(fat.size());
  // Smallest FAT that also describes its own sectors: with 128 entries per sector, 127 data
  // sectors need one FAT sector, 128 need two.
  std::uint32_t fat_n = 1;
  while (static_cast<std::uint64_t>(fat_n) * per < data_sectors + fat_n) ++fat_n;
  BuiltCompoundFile out;
  out.sector_size = ss;
  for (std::uint32_t i = 0; i < fat_n; ++i) {
    out.fat_sectors.push_back(data_sectors + i);
    fat.push_back(0xFFFFFFFD);
  }
  out.sector_count = data_sectors + fat_n;
  std::string fat_bytes(static_cast<std::size_t>(fat_n) * ss, '\xFF');
  for (std::size_t i = 0; i < fat.size(); ++i) PutLe(fat_bytes, 4 * i, fat[i], 4);
  body += fat_bytes;

  // The header takes one whole sector, so sector k starts at byte (k + 1) * sector size.
  std::string header(ss, '\0');
  const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  for (int i = 0; i < 8; ++i) header[i] = static_cast<char>(sig[i]);
  // From offset 24: minor version, major version, byte-order mark, sector shift (2^9 = 512, 2^12 =
  // 4096) and mini sector shift (2^6 = 64).
  PutLe(header, 24, 0x003E, 2);
  PutLe(header, 26, options.major_version == 4 ? 4 : 3, 2);
  PutLe(header, 28, 0xFFFE, 2);
  PutLe(header, 30, ss == 512 ? 9 : 12, 2);
  PutLe(header, 32, 6, 2);
  PutLe(header, 40, ss == 512 ? 0 : sectors_for(dir.size()), 4);
  PutLe(header, 44, fat_n, 4);
  PutLe(header, 48, dir_start, 4);
  PutLe(header, 56, 4096, 4);
  PutLe(header, 60, mini_fat_count ? mini_fat_start : 0xFFFFFFFE, 4);
  PutLe(header, 64, mini_fat_count, 4);
  PutLe(header, 68, 0xFFFFFFFE, 4);
  PutLe(header, 72, 0, 4);
  // The header's 109 slots list the FAT sectors in order; slots beyond fat_n hold 0xFFFFFFFF.
  for (int i = 0; i < 109; ++i) {
    PutLe(header, 76 + 4 * i, i < static_cast<int>(fat_n) ? out.fat_sectors[i] : 0xFFFFFFFF, 4);
  }
  out.bytes = header + body;
  return out;
}

}  // namespace navoq::converter::container::testing

namespace navoq::converter::container::testing {

// One BIFF record: type, body size and body, little-endian.
inline std::string BiffRecord(std::uint16_t type, const std::string& body = {}) {
  std::string out(4, '\0');
  PutLe(out, 0, type, 2);
  PutLe(out, 2, body.size(), 2);
  return out + body;
}

inline std::string Le(std::uint64_t v, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  PutLe(out, 0, v, width);
  return out;
}

}  // namespace navoq::converter::container::testing
