#include "internal/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "internal/core/log.h"
#include "internal/core/random.h"
#include "internal/core/text.h"

namespace navoq::storage {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr size_t kCopyChunk = 64 * 1024;
constexpr auto kDeleteTimeout = std::chrono::seconds(5);

std::shared_mutex root_mu;
// Writers hold it shared from making an object's directories until their temporary file exists in
// the last one; removing an emptied directory holds it exclusively.
std::shared_mutex dir_removal_mu;
std::function<std::string()> root_source;

Error osError(int err, std::string_view op, const std::string& path) {
  return core::ErrnoError(op, path, err);
}

Error invalidKey() { return Error::Of(kErrInvalidKey); }

// The name of a temporary file of a write in progress (or of one cut short by a crash).
bool isTemporaryName(std::string_view name) {
  return name.starts_with(kUploadTempPrefix) || name.starts_with(kImportTempPrefix);
}

// Limits every key obeys, so that no key can make a walk hold many descriptors or make deep
// directory trees, and no key names a temporary file.
bool keyWithinLimits(std::string_view key, const std::vector<std::string>& parts) {
  if (key.size() > kMaxKeyBytes || parts.size() > kMaxKeySegments) return false;
  for (const std::string& part : parts) {
    if (isTemporaryName(part)) return false;
  }
  return true;
}

// A key below the root: its full path (for messages) and its segments (none for the root).
struct KeyPath {
  std::string root;
  std::string path;
  std::vector<std::string> parts;
};

Result<std::string> currentRoot() {
  std::string root = Root();
  if (root.empty()) return Fail(Error::Of(kErrNoStorageRoot));
  return root;
}

KeyPath makeKeyPath(std::string root, const std::string& cleaned) {
  KeyPath kp;
  kp.root = std::move(root);
  std::string base = kp.root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (cleaned == ".") {
    kp.path = base;
    return kp;
  }
  kp.path = base == "/" ? "/" + cleaned : base + "/" + cleaned;
  kp.parts = core::Split(cleaned, "/");
  return kp;
}

Result<KeyPath> limitedKeyPath(std::string root, std::string_view key, const std::string& cleaned) {
  KeyPath kp = makeKeyPath(std::move(root), cleaned);
  if (!keyWithinLimits(key, kp.parts)) return Fail(invalidKey());
  return kp;
}

// Path resolution shared by every operation but DeleteObjectBounded: one leading "/" dropped,
// lexical clean, refusal of what climbs out (or merely begins with "..").
Result<KeyPath> resolveKey(std::string_view key) {
  std::string root = TRY(currentRoot());
  if (key.find('\0') != std::string_view::npos) return Fail(invalidKey());
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  std::string cleaned = core::CleanPath(key);
  if (cleaned.starts_with("..") || cleaned.starts_with("/")) return Fail(invalidKey());
  return limitedKeyPath(std::move(root), key, cleaned);
}

// The stricter rule of DeleteObjectBounded: a relative key that does not climb out and does not
// name the root; a top-level name that merely begins with ".." is an ordinary name here.
Result<KeyPath> resolveLocalKey(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos) {
    return Fail(invalidKey());
  }
  std::string cleaned = core::CleanPath(key);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return Fail(invalidKey());
  std::string root = TRY(currentRoot());
  return limitedKeyPath(std::move(root), key, cleaned);
}

std::string joinedPath(const KeyPath& kp, size_t n) {
  std::string p = kp.root;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (size_t i = 0; i < n; ++i) {
    if (p != "/") p += '/';
    p += kp.parts[i];
  }
  return p;
}

Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Ok();
    return Fail(osError(ENOTDIR, "mkdir", dir));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(mkdirAll(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(osError(errno, "mkdir", dir));
  return core::Ok();
}

// The directory that holds the key's last segment and the one above it (for removing an emptied
// directory), both open. Only these two stay open: each directory of the walk is closed once the
// next one is open. Symbolic links below the root are refused rather than followed.
struct DirChain {
  File dir;    // the directory named by the walked segments (the root for none)
  File above;  // its parent, when at least one segment was walked
  int parent() const { return dir.fd(); }
};

// Walks the first `n` segments of the key. With `create`, missing directories (and the root) are
// made with permission bits 0755.
Result<DirChain> walkDirs(const KeyPath& kp, size_t n, bool create) {
  if (create) TRY(mkdirAll(kp.root));
  DirChain chain;
  int fd = ::open(kp.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(osError(errno, "open", kp.root));
  chain.dir = File(fd);
  for (size_t i = 0; i < n; ++i) {
    const char* name = kp.parts[i].c_str();
    const int at = chain.parent();
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Deletes in this process wait for writers (dir_removal_mu); someone else may still remove a
    // directory that has just been made (it was empty), so making and opening are retried.
    for (int attempt = 0; fd < 0 && errno == ENOENT && create && attempt < 8; ++attempt) {
      if (::mkdirat(at, name, 0755) != 0 && errno != EEXIST) {
        return Fail(osError(errno, "mkdir", joinedPath(kp, i + 1)));
      }
      fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Fail(invalidKey());
      }
      return Fail(osError(err, "open", joinedPath(kp, i + 1)));
    }
    chain.above = std::move(chain.dir);
    chain.dir = File(fd);
  }
  return chain;
}

// Opens the entry the key names (the root itself for a key without segments) for reading.
Result<File> openKey(const KeyPath& kp) {
  if (kp.parts.empty()) {
    DirChain chain = TRY(walkDirs(kp, 0, false));
    return std::move(chain.dir);
  }
  DirChain chain = TRY(walkDirs(kp, kp.parts.size() - 1, false));
  // O_NONBLOCK keeps a FIFO planted below the root from blocking the open; it changes nothing
  // for regular files.
  int fd = ::openat(chain.parent(), kp.parts.back().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(invalidKey());
    return Fail(osError(errno, "open", kp.path));
  }
  return File(fd);
}

Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(osError(errno, "write", path));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return core::Ok();
}

std::string tempName(std::string_view pattern) {
  uint32_t r = 0;
  core::RandomBytes(&r, sizeof r);
  std::string name(pattern);
  const size_t star = name.rfind('*');
  const std::string digits = std::to_string(r);
  if (star == std::string::npos) return name + digits;
  return name.replace(star, 1, digits);
}

// Writes a new object atomically: a temporary file in the target's own directory receives the
// content through `fill`, is synced and closed, and is renamed onto the key. On every failure the
// temporary file is removed and the old object (if any) stays.
Status atomicWrite(const core::Context& ctx, std::string_view key, std::string_view pattern,
                   const std::function<Status(int fd, const std::string& tmp_path)>& fill) {
  KeyPath kp = TRY(resolveKey(key));
  if (kp.parts.empty()) return Fail(invalidKey());
  const std::string dir_path = joinedPath(kp, kp.parts.size() - 1);
  DirChain chain;
  std::string tmp;
  int fd = -1;
  {
    // A delete removes a directory it has emptied only while no writer is between making the
    // directories and creating its temporary file there; once that file exists the directory is
    // not empty, so it stays until the rename.
    std::shared_lock no_removal(dir_removal_mu);
    chain = TRY(walkDirs(kp, kp.parts.size() - 1, true));
    int err = EEXIST;
    for (int attempt = 0; attempt < 10000 && err == EEXIST; ++attempt) {
      tmp = tempName(pattern);
      fd = ::openat(chain.parent(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
      err = fd < 0 ? errno : 0;
    }
    if (fd < 0) return Fail(osError(err, "open", dir_path + "/" + tmp));
  }
  const int dir = chain.parent();
  const std::string tmp_path = dir_path + "/" + tmp;

  Status st = fill(fd, tmp_path);
  if (st) {
    if (auto err = ctx.Err()) st = Fail(*err);
  }
  if (st && ::fsync(fd) != 0) st = Fail(osError(errno, "sync", tmp_path));
  if (::close(fd) != 0 && st) st = Fail(osError(errno, "close", tmp_path));
  if (st && ::renameat(dir, tmp.c_str(), dir, kp.parts.back().c_str()) != 0) {
    st = Fail(osError(errno, "rename", tmp_path));
  }
  if (!st) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return st;
  }
  // The rename is in place; syncing the directory makes it survive a crash. A failure here does
  // not undo the write, so it is not reported.
  ::fsync(dir);
  return core::Ok();
}

// Removes the object file at the key, then its directory when that has become empty. The root
// itself is never removed.
Status removeObjectFile(std::string_view key) {
  KeyPath kp = TRY(resolveKey(key));
  if (kp.parts.empty()) return Fail(invalidKey());
  auto chain = walkDirs(kp, kp.parts.size() - 1, false);
  if (!chain) {
    if (core::Is(chain.error(), kErrNotExist)) return core::Ok();
    return Fail(chain.error());
  }
  if (::unlinkat(chain->parent(), kp.parts.back().c_str(), 0) != 0) {
    if (errno == ENOENT) return core::Ok();
    if (errno == EISDIR) return Fail(Error::Of(kErrNotRegularFile));
    return Fail(osError(errno, "remove", kp.path));
  }
  const size_t n = kp.parts.size();
  if (n >= 2) {
    std::unique_lock no_writer_between(dir_removal_mu);
    ::unlinkat(chain->above.fd(), kp.parts[n - 2].c_str(), AT_REMOVEDIR);
  }
  return core::Ok();
}

// Deletion holds: the number of active holds and the keys deferred meanwhile, in arrival order.
std::mutex hold_mu;
int64_t hold_count = 0;
std::vector<std::string> deferred_keys;

bool deferIfHeld(std::string_view key) {
  std::lock_guard lock(hold_mu);
  if (hold_count == 0) return false;
  deferred_keys.emplace_back(key);
  return true;
}

void releaseHold() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(hold_mu);
    if (--hold_count == 0) keys.swap(deferred_keys);
  }
  for (const std::string& key : keys) {
    if (Status st = removeObjectFile(key); !st) {
      core::LogWarn("推迟的对象删除失败", {{"objectKey", key}, {"err", st.error()}});
    }
  }
}

Error invalidLimit() { return Error::Of(kErrInvalidLimit); }

}  // namespace

// Root.

void SetRootSource(std::function<std::string()> source) {
  std::unique_lock lock(root_mu);
  root_source = std::move(source);
}

void Configure(std::string root) {
  SetRootSource([root = std::move(root)] { return root; });
}

std::string Root() {
  std::function<std::string()> source;
  {
    std::shared_lock lock(root_mu);
    source = root_source;
  }
  return source ? source() : std::string();
}

// Keys and URLs.

std::string StripS4KeyPrefix(std::string_view key) {
  std::string_view k = core::TrimSpace(key);
  if (k.starts_with(kS4KeyPrefix)) k.remove_prefix(kS4KeyPrefix.size());
  return std::string(k);
}

std::string NewUUID() { return core::NewUUIDv4(); }

std::string BuildObjectKey(std::string_view file_name, int64_t user_id, std::string_view name) {
  std::string ext;
  const size_t dot = file_name.rfind('.');
  const size_t slash = file_name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view e = file_name.substr(dot);
    while (!e.empty()) {
      auto [c, n] = core::DecodeRune(e);
      if (c == core::kRuneError && n <= 1) {
        ext += e.front();
      } else {
        core::AppendRune(ext, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
      }
      e.remove_prefix(n == 0 ? 1 : n);
    }
  }
  return fmt::format("uploads/{}/{}{}", user_id, name.empty() ? NewUUID() : std::string(name), ext);
}

std::string LocalObjectURL(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/api/upload/local/";
  for (unsigned char c : key) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::strchr("-_.~!'()*/", c) != nullptr;
    if (keep && c != '\0') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// Reading.

Result<std::string> ReadObjectLimited(const core::Context& ctx, std::string_view key,
                                      int64_t limit) {
  if (limit <= 0 || limit == kMaxInt64) return Fail(invalidLimit());
  return ReadLocalObjectLimited(ctx, StripS4KeyPrefix(key), limit);
}

Result<std::string> ReadLocalObjectLimited(const core::Context& ctx, std::string_view key,
                                           int64_t limit) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (limit <= 0 || limit == kMaxInt64) return Fail(invalidLimit());
  KeyPath kp = TRY(resolveKey(key));
  File file = TRY(openKey(kp));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return Fail(osError(errno, "stat", kp.path));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Of(kErrNotRegularFile));
  if (st.st_size > limit) return Fail(Error::Of(kErrObjectTooLarge));

  // Read at most limit + 1 bytes: one more than allowed tells a file that grew meanwhile.
  const auto cap = static_cast<size_t>(limit) + 1;
  std::string data;
  data.reserve(std::min(cap, static_cast<size_t>(st.st_size) + 1));
  char buf[kCopyChunk];
  while (data.size() < cap) {
    if (auto err = ctx.Err()) return Fail(*err);
    const size_t want = std::min(sizeof buf, cap - data.size());
    ssize_t n = ::read(file.fd(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError(errno, "read", kp.path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > static_cast<size_t>(limit)) return Fail(Error::Of(kErrObjectTooLarge));
  if (auto err = ctx.Err()) return Fail(*err);
  return data;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<OpenObject> OpenLocalObject(std::string_view key) {
  KeyPath kp = TRY(resolveKey(key));
  OpenObject obj;
  obj.file = TRY(openKey(kp));
  if (::fstat(obj.file.fd(), &obj.info) != 0) return Fail(osError(errno, "stat", kp.path));
  if (!S_ISREG(obj.info.st_mode)) return Fail(Error::Of(kErrNotRegularFile));
  // Reads of the caller block as usual.
  const int flags = ::fcntl(obj.file.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(obj.file.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return obj;
}

// Writing.

Status WriteObjectBounded(const core::Context& ctx, std::string_view key, std::string_view data,
                          std::string_view /*content_type*/, int64_t limit) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (limit <= 0 || static_cast<uint64_t>(limit) < data.size()) {
    return Fail(Error::Of(kErrObjectTooLarge));
  }
  return atomicWrite(ctx, StripS4KeyPrefix(key), std::string(kImportTempPrefix) + "*",
                     [&](int fd, const std::string& tmp_path) -> Status {
                       for (size_t off = 0; off < data.size(); off += kCopyChunk) {
                         if (auto err = ctx.Err()) return Fail(*err);
                         const size_t n = std::min(kCopyChunk, data.size() - off);
                         TRY(writeAll(fd, data.data() + off, n, tmp_path));
                       }
                       return core::Ok();
                     });
}

Status WriteObjectStream(const core::Context& ctx, std::string_view key, const Reader& source,
                         std::string_view /*content_type*/, int64_t limit) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (limit < 0 || limit == kMaxInt64) return Fail(Error::Of(kErrObjectTooLarge));
  return atomicWrite(ctx, StripS4KeyPrefix(key), std::string(kUploadTempPrefix) + "*",
                     [&](int fd, const std::string& tmp_path) -> Status {
                       std::vector<char> buf(kCopyChunk);
                       uint64_t total = 0;
                       const uint64_t cap = limit > 0 ? static_cast<uint64_t>(limit) + 1 : 0;
                       for (;;) {
                         if (auto err = ctx.Err()) return Fail(*err);
                         size_t want = buf.size();
                         if (cap > 0)
                           want = static_cast<size_t>(std::min<uint64_t>(want, cap - total));
                         size_t n = TRY(source(buf.data(), want));
                         if (n == 0) break;
                         if (n > want) n = want;
                         TRY(writeAll(fd, buf.data(), n, tmp_path));
                         total += n;
                         if (limit > 0 && total > static_cast<uint64_t>(limit)) {
                           return Fail(Error::Of(kErrObjectTooLarge));
                         }
                       }
                       return core::Ok();
                     });
}

// Deleting.

Status DeleteObjectBounded(const core::Context& ctx, std::string_view key) {
  auto [dctx, cancel] = core::WithTimeout(ctx, kDeleteTimeout);
  struct CancelOnExit {
    core::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  if (auto err = dctx.Err()) return Fail(*err);

  const std::string k = StripS4KeyPrefix(key);
  KeyPath kp = TRY(resolveLocalKey(k));
  if (deferIfHeld(k)) return core::Ok();

  auto chain = walkDirs(kp, kp.parts.size() - 1, false);
  if (!chain) {
    if (core::Is(chain.error(), kErrNotExist)) return core::Ok();
    return Fail(chain.error());
  }
  const char* leaf = kp.parts.back().c_str();
  struct stat st {};
  if (::fstatat(chain->parent(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return core::Ok();
    return Fail(osError(errno, "lstat", kp.path));
  }
  if (S_ISDIR(st.st_mode)) return Fail(Error::Of(kErrNotRegularFile));
  if (auto err = dctx.Err()) return Fail(*err);
  if (::unlinkat(chain->parent(), leaf, 0) != 0 && errno != ENOENT) {
    return Fail(osError(errno, "remove", kp.path));
  }
  return core::Ok();
}

Status DeleteLocalObject(std::string_view key) {
  KeyPath kp = TRY(resolveKey(key));
  if (kp.parts.empty()) return Fail(invalidKey());
  if (deferIfHeld(key)) return core::Ok();
  return removeObjectFile(key);
}

// Sweeping.

namespace {

// Sweeps the directory open as `fd` (closed here) at `depth` segments below the root.
void sweepDir(const core::Context& ctx, int fd, const std::string& path, size_t depth,
              int64_t& removed, std::optional<Error>& first_error) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    if (!first_error) first_error = osError(errno, "open", path);
    ::close(fd);
    return;
  }
  struct CloseDir {
    DIR* d;
    ~CloseDir() { ::closedir(d); }
  } close_dir{dir};
  while (!ctx.Err()) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && !first_error) first_error = osError(errno, "readdir", path);
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + std::string(name);
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !first_error) first_error = osError(errno, "lstat", child);
      continue;
    }
    if (S_ISREG(st.st_mode) && isTemporaryName(name)) {
      if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
        ++removed;
      } else if (errno != ENOENT && !first_error) {
        first_error = osError(errno, "remove", child);
      }
    } else if (S_ISDIR(st.st_mode) && depth + 1 < kMaxKeySegments) {
      const int sub =
          ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno != ENOENT && !first_error) first_error = osError(errno, "open", child);
        continue;
      }
      sweepDir(ctx, sub, child, depth + 1, removed, first_error);
    }
  }
}

}  // namespace

Result<int64_t> SweepTemporaries(const core::Context& ctx) {
  const std::string root = Root();
  if (root.empty()) return int64_t{0};
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return int64_t{0};
    return Fail(osError(errno, "open", root));
  }
  int64_t removed = 0;
  std::optional<Error> first_error;
  sweepDir(ctx, fd, root, 0, removed, first_error);
  if (auto err = ctx.Err()) return Fail(*err);
  if (first_error) return Fail(*first_error);
  return removed;
}

// Holding deletions.

DeletionHold HoldDeletions() {
  std::lock_guard lock(hold_mu);
  ++hold_count;
  return DeletionHold(true);
}

DeletionHold& DeletionHold::operator=(DeletionHold&& o) noexcept {
  if (this != &o) {
    Release();
    active_ = o.active_.exchange(false);
  }
  return *this;
}

void DeletionHold::Release() {
  if (!active_.exchange(false)) return;
  releaseHold();
}

}  // namespace navoq::storage
