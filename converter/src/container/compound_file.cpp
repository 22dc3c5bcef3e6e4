/*
 * Parses an OLE compound file held in memory. ReadCompoundLayout checks the header and collects
 * the FAT sector list through the DIFAT. Open builds on that layout to load the FAT, the directory
 * entries, the mini FAT and the mini stream, then walks the directory tree into the (storage,
 * name) map children_. Each chain walk marks the sectors it visits, so a looping chain fails
 * instead of spinning. After Open returns, Find, Exists, IsStream, Paths and ReadStream only read
 * that state, and every failure comes back as a message string.
 */
#include "converter/src/container/compound_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "converter/src/container/bytes.h"
#include "converter/src/container/utf16.h"
#include "internal/core/text.h"

namespace navoq::converter::container {
namespace {

// Special FAT entry values; ReadChain treats any number above kMaxRegular as outside the file.
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
constexpr std::uint32_t kMaxRegular = 0xFFFFFFFA;
// Marks an absent left, right or child link in a directory entry.
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::uint32_t kMiniSectorSize = 64;
// Streams shorter than this many bytes are held in the mini stream, in 64-byte mini sectors, and
// follow the mini FAT.
constexpr std::uint32_t kMiniCutoff = 4096;

constexpr auto U16 = converter::container::LoadU16;
constexpr auto U32 = converter::container::LoadU32;
constexpr auto U64 = converter::container::LoadU64;

}  // namespace

std::expected<CompoundLayout, std::string> ReadCompoundLayout(std::string_view data,
                                                              const CompoundLayoutRules& rules) {
  using std::unexpected;
  if (data.size() < 512) return unexpected("file shorter than one header");
  if (!HasCompoundSignature(data)) return unexpected("no compound-file signature");
  const std::uint16_t major = U16(data, 26);
  const std::uint16_t shift = U16(data, 30);
  CompoundLayout layout;
  // The shift is the power of two of the sector size (2^9 = 512, 2^12 = 4096); any other version
  // and shift pair is refused.
  if (major == 3 && shift == 9) {
    layout.sector_size = 512;
  } else if (major == 4 && shift == 12) {
    layout.sector_size = 4096;
  } else {
    return unexpected("unsupported version or sector size");
  }
  if (rules.mini_stream_fields) {
    if (U16(data, 28) != 0xFFFE) return unexpected("bad byte order mark");
    if (U16(data, 32) != 6) return unexpected("bad mini sector size");
    if (U32(data, 56) != kMiniCutoff) return unexpected("bad mini stream cutoff");
  }
  const std::uint32_t ss = layout.sector_size;
  if (rules.whole_sectors && data.size() % ss != 0)
    return unexpected("length is not whole sectors");
  if (data.size() < 2 * static_cast<std::uint64_t>(ss))
    return unexpected("no sector after the header");
  // Integer division drops a cut-off tail: with 512-byte sectors, 1600 bytes gives 3 - 1 = 2
  // sectors, and the last 64 bytes are ignored unless whole_sectors refuses them earlier.
  const std::uint32_t sector_count = static_cast<std::uint32_t>(data.size() / ss - 1);
  layout.sector_count = sector_count;
  layout.first_directory_sector = U32(data, 48);
  layout.first_mini_fat_sector = U32(data, 60);
  layout.mini_fat_sector_count = U32(data, 64);
  const std::uint32_t fat_count = U32(data, 44);
  const std::uint32_t first_difat = U32(data, 68);
  const std::uint32_t difat_count = U32(data, 72);
  // A FAT sector count above the number of sectors could never be satisfied by distinct sectors.
  if (fat_count == 0 || fat_count > sector_count) return unexpected("bad FAT sector count");
  if (difat_count > sector_count) return unexpected("bad DIFAT sector count");

  // One mark per sector for both tables: a sector named twice, or as a FAT and a DIFAT sector,
  // is refused where it is met.
  std::vector<bool> used(sector_count, false);
  std::vector<std::uint32_t>& fat_sectors = layout.fat_sectors;
  // Free entries are passed over. A sector out of range, already claimed by the FAT or DIFAT, or
  // beyond the declared FAT count fails the whole layout.
  auto add_fat_sector = [&](std::uint32_t s) -> bool {
    if (s == kFree) return true;
    if (s >= sector_count || used[s] || fat_sectors.size() >= fat_count) return false;
    used[s] = true;
    fat_sectors.push_back(s);
    return true;
  };
  // The header holds up to 109 FAT sector numbers, four bytes each, from byte 76.
  for (int i = 0; i < 109; ++i) {
    if (!add_fat_sector(U32(data, 76 + 4 * i))) return unexpected("bad FAT sector in the header");
  }
  const std::uint32_t per_sector = layout.EntriesPerSector();
  std::uint32_t difat_next = first_difat;
  for (std::uint32_t n = 0; n < difat_count; ++n) {
    if (difat_next >= sector_count || used[difat_next]) return unexpected("bad DIFAT chain");
    used[difat_next] = true;
    // A sector number below the count lies wholly within the file.
    const std::size_t base = layout.SectorOffset(difat_next);
    // A DIFAT sector holds per_sector - 1 FAT sector numbers; its last four bytes link to the next
    // DIFAT sector.
    for (std::uint32_t i = 0; i + 1 < per_sector; ++i) {
      if (!add_fat_sector(U32(data, base + 4 * i)))
        return unexpected("bad FAT sector in the DIFAT");
    }
    difat_next = U32(data, base + ss - 4);
  }
  if (difat_count > 0) {
    // An end-of-chain marker always ends the chain; a free marker is also accepted unless
    // strict_difat is set.
    if (difat_next != kEndOfChain && (rules.strict_difat || difat_next != kFree))
      return unexpected("DIFAT chain does not end");
  } else if (rules.strict_difat && first_difat != kEndOfChain && first_difat != kFree) {
    return unexpected("DIFAT start without DIFAT sectors");
  }
  if (fat_sectors.size() != fat_count) return unexpected("FAT sector count mismatch");
  // Each FAT sector maps per_sector sectors. With 512-byte sectors that is 128, so a file of 200
  // sectors needs at least 2 FAT sectors.
  if (static_cast<std::uint64_t>(fat_count) * per_sector < sector_count)
    return unexpected("FAT does not cover the file");
  return layout;
}

std::expected<CompoundFile, std::string> CompoundFile::Open(std::string_view data) {
  using std::unexpected;
  // Uses the reader's default rules, so a cut-off last sector is tolerated here.
  auto layout = ReadCompoundLayout(data, {});
  if (!layout) return unexpected(std::move(layout.error()));
  CompoundFile cf;
  cf.data_ = data;
  cf.sector_size_ = layout->sector_size;
  cf.sector_count_ = layout->sector_count;
  const std::uint32_t per_sector = layout->EntriesPerSector();
  // fat_ is indexed by sector number and may run past sector_count_, because the FAT covers whole
  // FAT sectors.
  cf.fat_.reserve(layout->fat_sectors.size() * per_sector);
  for (std::uint32_t s : layout->fat_sectors) {
    const std::size_t base = layout->SectorOffset(s);
    for (std::uint32_t i = 0; i < per_sector; ++i) cf.fat_.push_back(U32(data, base + 4 * i));
  }
  // Sectors past the end of the file must be free; some writers mark them as chain ends, which the
  // repair step turns back into free entries before the file reaches this reader.
  for (std::size_t i = cf.sector_count_; i < cf.fat_.size(); ++i) {
    if (cf.fat_[i] != kFree) return unexpected("FAT entry for a sector beyond the file");
  }

  // Directory.
  auto dir = cf.ReadChain(layout->first_directory_sector, 0);
  if (!dir) return unexpected("directory: " + dir.error());
  // Size 0 read the directory chain to its end marker, so d holds whole sectors.
  const std::string& d = *dir;
  if (d.size() < 128) return unexpected("empty directory");
  // Each directory entry is 128 bytes; trailing bytes too short for an entry are skipped.
  for (std::size_t at = 0; at + 128 <= d.size(); at += 128) {
    Entry e;
    std::string_view rec(d.data() + at, 128);
    const std::uint16_t name_len = U16(rec, 64);
    e.type = static_cast<std::uint8_t>(rec[66]);
    // The name length is in bytes and includes a two-byte terminator. Unused entries (type 0) are
    // not checked.
    if (e.type != 0 && (name_len < 2 || name_len > 64 || name_len % 2 != 0)) {
      return unexpected("bad directory entry name");
    }
    // The two-byte terminator is cut off before conversion.
    if (e.type != 0)
      e.name = Utf16LeToUtf8(rec.substr(0, name_len - 2));  // a lone surrogate is U+FFFD
    e.left = U32(rec, 68);
    e.right = U32(rec, 72);
    e.child = U32(rec, 76);
    e.start = U32(rec, 116);
    e.size = U64(rec, 120);
    cf.entries_.push_back(std::move(e));
  }
  // The earlier size check guarantees at least one entry here.
  if (cf.entries_[0].type != 5) return unexpected("first directory entry is not the root");

  // Mini FAT and mini stream.
  if (layout->mini_fat_sector_count > 0 && layout->first_mini_fat_sector != kEndOfChain) {
    auto mf = cf.ReadChain(layout->first_mini_fat_sector, 0);
    if (!mf) return unexpected("mini FAT: " + mf.error());
    for (std::size_t i = 0; i + 4 <= mf->size(); i += 4) cf.mini_fat_.push_back(U32(*mf, i));
  }
  const Entry& root = cf.entries_[0];
  // The root entry's size is the length of the mini stream, which is stored as an ordinary sector
  // chain.
  if (cf.StreamSize(root) > 0) {
    auto ms = cf.ReadChain(root.start, cf.StreamSize(root));
    if (!ms) return unexpected("mini stream: " + ms.error());
    cf.mini_stream_ = std::move(*ms);
  }

  // Directory tree: an iterative walk that refuses to visit an entry twice.
  std::vector<bool> seen(cf.entries_.size(), false);
  // Marking the root as seen makes any link back to it fail as a bad tree.
  seen[0] = true;
  // Entries are found by (storage, name): a full path per entry would cost the depth times the
  // entry count, which nested storages make quadratic.
  struct Item {
    std::uint32_t id;
    std::uint32_t parent;
  };
  std::vector<Item> stack;
  // Each stack item carries the storage whose children map receives the entry.
  if (root.child != kNoStream) stack.push_back({root.child, 0});
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    // Each entry may be reached only once, so a cycle or an entry shared by two links is refused.
    if (it.id >= cf.entries_.size() || seen[it.id]) return unexpected("bad directory tree");
    seen[it.id] = true;
    const Entry& e = cf.entries_[it.id];
    if (e.type != 1 && e.type != 2) return unexpected("bad directory entry type");
    // Left and right siblings belong to the same storage; only a storage's child link moves down a
    // level.
    if (e.left != kNoStream) stack.push_back({e.left, it.parent});
    if (e.right != kNoStream) stack.push_back({e.right, it.parent});
    if (e.type == 1 && e.child != kNoStream) stack.push_back({e.child, it.id});
    // Chains of non-empty streams are walked now, so a loop or an out-of-range sector surfaces at
    // Open.
    if (e.type == 2 && e.size > 0) {
      const std::uint64_t size = cf.StreamSize(e);
      if (auto ok = cf.CheckChain(e.start, size, size < kMiniCutoff); !ok) {
        return unexpected(e.name + ": " + ok.error());
      }
    }
    // emplace keeps the first entry when two siblings share a name.
    cf.children_.emplace(std::pair(it.parent, e.name), it.id);
  }
  return cf;
}

// Follows fat_ from start and appends whole sectors. A nonzero size stops the walk once enough
// bytes are read and trims the result.
std::expected<std::string, std::string> CompoundFile::ReadChain(std::uint32_t start,
                                                                std::uint64_t size) const {
  // size 0 means "the whole chain" (directory, mini FAT).
  std::string out;
  std::uint32_t s = start;
  std::vector<bool> visited(sector_count_, false);
  while (s != kEndOfChain) {
    // Example: size 1000 with 512-byte sectors reads two sectors (1024 bytes), stops without
    // needing an end marker, and resizes to 1000.
    if (size > 0 && out.size() >= size) break;
    if (s > kMaxRegular || s >= sector_count_ || s >= fat_.size()) {
      return std::unexpected("chain leaves the file");
    }
    if (visited[s]) return std::unexpected("chain loops");
    visited[s] = true;
    out.append(data_.substr((static_cast<std::size_t>(s) + 1) * sector_size_, sector_size_));
    s = fat_[s];
    // Reaching the end marker ends the loop; a free, FAT or DIFAT marker inside a chain is an
    // error.
    if (s == kFree || s == kFatSector || s == kDifatSector) {
      return std::unexpected("chain runs into a special sector");
    }
  }
  if (size > 0) {
    if (out.size() < size) return std::unexpected("chain shorter than the stream");
    out.resize(size);
  }
  return out;
}

// Same walk as ReadChain over mini_fat_ and mini_stream_, but it stops only by length, since it
// needs no end marker. Size 0 returns an empty string.
std::expected<std::string, std::string> CompoundFile::ReadMiniChain(std::uint32_t start,
                                                                    std::uint64_t size) const {
  std::string out;
  std::uint32_t s = start;
  const std::uint64_t mini_count = mini_stream_.size() / kMiniSectorSize;
  std::vector<bool> visited(static_cast<std::size_t>(mini_count), false);
  while (out.size() < size) {
    if (s >= mini_fat_.size() || s >= mini_count) {
      return std::unexpected("mini chain leaves the mini stream");
    }
    if (visited[s]) return std::unexpected("mini chain loops");
    visited[s] = true;
    out.append(mini_stream_, static_cast<std::size_t>(s) * kMiniSectorSize, kMiniSectorSize);
    s = mini_fat_[s];
  }
  out.resize(size);
  return out;
}

// Counts coverage in sector-size or 64-byte units. For example, a 100-byte mini stream visits two
// mini sectors (64, then 128).
std::expected<void, std::string> CompoundFile::CheckChain(std::uint32_t start, std::uint64_t size,
                                                          bool mini) const {
  // Walks a stream's chain without copying it.
  const std::uint64_t unit = mini ? kMiniSectorSize : sector_size_;
  // The visited vector is sized by limit, which the range check keeps every index below.
  const std::uint64_t limit = mini ? mini_stream_.size() / kMiniSectorSize : sector_count_;
  const std::vector<std::uint32_t>& table = mini ? mini_fat_ : fat_;
  std::uint64_t covered = 0;
  std::vector<bool> visited(static_cast<std::size_t>(limit), false);
  std::uint32_t s = start;
  while (covered < size) {
    if (s >= limit || s >= table.size()) return std::unexpected("chain leaves the file");
    if (visited[s]) return std::unexpected("chain loops");
    visited[s] = true;
    covered += unit;
    s = table[s];
  }
  return {};
}

// Example: in a version 3 file a stored size of 0x100000010 reads as 0x10.
std::uint64_t CompoundFile::StreamSize(const Entry& e) const {
  // Version 3 writers may leave garbage in the high half of the size.
  return sector_size_ == 512 ? (e.size & 0xFFFFFFFFu) : e.size;
}

// Resolves one name per level in children_. For "/A/B": lookup (0, "A"), which must be a storage
// because more path follows, then (id of A, "B"). "/" alone and paths without the leading slash
// return nothing.
std::optional<std::uint32_t> CompoundFile::Find(std::string_view path) const {
  if (!path.starts_with('/') || path.size() < 2) return std::nullopt;
  std::uint32_t at = 0;
  std::pair<std::uint32_t, std::string> key;
  while (!path.empty()) {
    path.remove_prefix(1);
    const std::size_t end = std::min(path.find('/'), path.size());
    key.first = at;
    key.second.assign(path.substr(0, end));
    auto it = children_.find(key);
    if (it == children_.end()) return std::nullopt;
    at = it->second;
    path.remove_prefix(end);
    if (!path.empty() && entries_[at].type != 1) return std::nullopt;
  }
  return at;
}

bool CompoundFile::Exists(std::string_view path) const { return Find(path).has_value(); }

bool CompoundFile::IsStream(std::string_view path) const {
  auto id = Find(path);
  return id && entries_[*id].type == 2;
}

std::vector<std::string> CompoundFile::Paths() const {
  std::vector<std::string> path_of(entries_.size());
  std::vector<std::string> out;
  // The map is ordered by storage, and a storage's children come after it was reached: walk
  // from the root outward.
  std::vector<std::uint32_t> todo = {0};
  while (!todo.empty()) {
    const std::uint32_t storage = todo.back();
    todo.pop_back();
    for (auto it = children_.lower_bound(std::pair(storage, std::string()));
         it != children_.end() && it->first.first == storage; ++it) {
      // A storage's path is set before the storage is pushed, so it is ready when its children are
      // listed. The root's empty path gives "/name".
      path_of[it->second] = path_of[storage] + "/" + it->first.second;
      out.push_back(path_of[it->second]);
      if (entries_[it->second].type == 1) todo.push_back(it->second);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The size limit is checked before any sector is read, and an empty stream returns at once without
// touching its chain.
std::expected<std::string, CompoundFile::StreamError> CompoundFile::ReadStream(
    std::string_view path, std::uint64_t limit) const {
  auto id = Find(path);
  if (!id || entries_[*id].type != 2) {
    return std::unexpected(StreamError{ReadError::kDamaged, "not a stream"});
  }
  const Entry& e = entries_[*id];
  const std::uint64_t size = StreamSize(e);
  if (size > limit) return std::unexpected(StreamError{ReadError::kTooLarge, "stream too large"});
  if (size == 0) return std::string();
  // The declared size picks the table: below kMiniCutoff the mini FAT and mini stream, otherwise
  // the regular FAT.
  auto r = size < kMiniCutoff ? ReadMiniChain(e.start, size) : ReadChain(e.start, size);
  if (!r) return std::unexpected(StreamError{ReadError::kDamaged, r.error()});
  return std::move(*r);
}

}  // namespace navoq::converter::container
