// Object storage: every stored file of the system lives below one local directory (the storage
// root) and is addressed by an object key, a relative path with "/" between segments such as
// "uploads/7/0b0f…-….pdf".
//
// No key, however written, reaches outside the root: keys are cleaned lexically and refused when
// they climb out ("../x", "a/../../x", "/../x", "..x"), keys holding NUL are refused, keys longer
// than 1024 bytes or deeper than 32 segments are refused (a walk keeps two directories open, and no
// key makes a deep tree), keys naming a write's temporary file are refused, and every
// file operation walks the key's directories from an open handle of the root without following
// symbolic links, so a link planted below the root cannot lead outside it. Writes go to a
// temporary file in the target's directory, are synced and then renamed onto the key, so a reader
// sees either the old object or the complete new one. Deletions can be held back while a backup
// takes a consistent picture of the stored objects (HoldDeletions).
//
// Every failure is returned; the only thing logged is a failed deferred deletion.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::storage {

// Reading or writing more than the caller's limit.
inline constexpr core::ErrorId kErrObjectTooLarge{"对象超过读取上限"};
// The file named by a key does not exist (open, stat). The error's text is the operating
// system's, as "open /data/uploads/1/a.png: no such file or directory".
using core::kErrNotExist;
// A key that leaves the storage root, holds NUL, names the root itself where a file is meant, or
// passes through a symbolic link below the root.
inline constexpr core::ErrorId kErrInvalidKey{"非法对象键"};
// No storage root has been configured.
inline constexpr core::ErrorId kErrNoStorageRoot{"未配置本地对象存储目录"};
// The key names a directory or another entry that is not a regular file.
inline constexpr core::ErrorId kErrNotRegularFile{"对象不是普通文件"};
// A read limit that is not positive, or INT64_MAX.
inline constexpr core::ErrorId kErrInvalidLimit{"读取上限无效"};

// Failures of the operating system carry core::ErrnoDetail (errno, operation, path).

// Limits of every key (kErrInvalidKey beyond them).
inline constexpr size_t kMaxKeyBytes = 1024;
inline constexpr size_t kMaxKeySegments = 32;
// Temporary files of writes in progress start with these; a key segment that does is refused, so
// a part file is never served, replaced or deleted through a key.
inline constexpr std::string_view kUploadTempPrefix = ".navoq-upload-";  // WriteObjectStream
inline constexpr std::string_view kImportTempPrefix = ".import-";        // WriteObjectBounded

// Where the storage root comes from; read at each operation. Start-up wires it to the
// configuration once:  SetRootSource([] { return config::Get()->LocalStorageDir; });
void SetRootSource(std::function<std::string()> source);
// A fixed root (tests, tools). An empty root makes every operation fail with
// "未配置本地对象存储目录".
void Configure(std::string root);
// The root in force now ("" when none is configured).
std::string Root();

// Keys and URLs.

inline constexpr std::string_view kS4KeyPrefix = "s4key:";

// Trims surrounding white space, then removes a leading "s4key:" (nothing is trimmed after it):
// " s4key:uploads/1/a.png " → "uploads/1/a.png".
std::string StripS4KeyPrefix(std::string_view key);

// A random version-4 UUID in lower-case text form.
std::string NewUUID();

// "uploads/<userID>/<name><ext>": `name` is a new UUID when empty; the extension is the last
// "."-part of the file name's final segment, dot included, lower-cased ("Report.PDF" → ".pdf");
// nothing else of the file name enters the key.
std::string BuildObjectKey(std::string_view file_name, int64_t user_id, std::string_view name);

// "/api/upload/local/" + the key's segments, each percent-encoded (upper-case hexadecimal) except
// letters, digits and - _ . ~ ! ' ( ) *: "uploads/1/my file(1).png" →
// "/api/upload/local/uploads/1/my%20file(1).png".
std::string LocalObjectURL(std::string_view key);

// Reading.

// `ReadLocalObjectLimited` of the key without its "s4key:" prefix. A limit that is not positive
// or is INT64_MAX fails with "读取上限无效".
[[nodiscard]] core::Result<std::string> ReadObjectLimited(const core::Context& ctx,
                                                          std::string_view key, int64_t limit);

// Reads the whole object at the key. Fails with the context's error, "读取上限无效", the key's
// error, the operating system's error (kErrNotExist for a missing file), "对象不是普通文件", or
// kErrObjectTooLarge when the object is (or grows while being read) larger than `limit`.
[[nodiscard]] core::Result<std::string> ReadLocalObjectLimited(const core::Context& ctx,
                                                               std::string_view key, int64_t limit);

// An open file descriptor, closed when the object goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

struct OpenObject {
  File file;
  struct stat info {};
};

// Opens the regular file at the unchanged key for reading. "对象不是普通文件" when it is not one.
[[nodiscard]] core::Result<OpenObject> OpenLocalObject(std::string_view key);

// Writing.

// Reads up to `n` bytes into `buf`; 0 at the end of the data.
using Reader = std::function<core::Result<size_t>(char* buf, size_t n)>;

// Writes `data` atomically at the key without its "s4key:" prefix. kErrObjectTooLarge unless the
// limit is positive and at least the data's length. The content type is not used by the local
// store.
[[nodiscard]] core::Status WriteObjectBounded(const core::Context& ctx, std::string_view key,
                                              std::string_view data, std::string_view content_type,
                                              int64_t limit);

// Copies `source` atomically to the key without its "s4key:" prefix. A limit of 0 means no limit;
// a negative one or INT64_MAX fails with kErrObjectTooLarge, as does a source longer than the
// limit. A failed or cancelled copy leaves the key as it was and no temporary file behind.
[[nodiscard]] core::Status WriteObjectStream(const core::Context& ctx, std::string_view key,
                                             const Reader& source, std::string_view content_type,
                                             int64_t limit);

// Deleting.

// Deletes the object at the key without its "s4key:" prefix, within 5 seconds of the caller's
// context. The key must be relative, not climb out and not name the root ("非法对象键"). A
// missing object is success; a directory fails with "对象不是普通文件". While deletions are held
// the key is queued and the call succeeds.
[[nodiscard]] core::Status DeleteObjectBounded(const core::Context& ctx, std::string_view key);

// Deletes the object at the unchanged key and then its directory when that has become empty (the
// root itself is never removed). A missing object is success; a key naming the root fails with
// "非法对象键". While deletions are held the key is queued and the call succeeds.
[[nodiscard]] core::Status DeleteLocalObject(std::string_view key);

// Removes the temporary files (kUploadTempPrefix, kImportTempPrefix) that writes cut short by an
// earlier run of the process left below the root, down to the depth a key can reach; symbolic
// links are not followed. Run at start-up, before any write can be in progress. Answers how many
// were removed: 0 without a root or when the root does not exist yet. Entries that cannot be read
// or removed do not stop the sweep; the first such failure is returned after it.
[[nodiscard]] core::Result<int64_t> SweepTemporaries(const core::Context& ctx);

// Holding deletions.

// One hold on deletions. While any hold is active, deletions are queued; when the last hold is
// released the queued keys are deleted in arrival order, failures logged as
// "推迟的对象删除失败" (on the thread of the last release). Release happens once: on the first
// Release() (from any thread) or on destruction.
class DeletionHold {
 public:
  DeletionHold() = default;
  DeletionHold(DeletionHold&& o) noexcept : active_(o.active_.exchange(false)) {}
  DeletionHold& operator=(DeletionHold&& o) noexcept;
  DeletionHold(const DeletionHold&) = delete;
  DeletionHold& operator=(const DeletionHold&) = delete;
  ~DeletionHold() { Release(); }

  void Release();

 private:
  friend DeletionHold HoldDeletions();
  explicit DeletionHold(bool active) : active_(active) {}
  std::atomic<bool> active_{false};
};

[[nodiscard]] DeletionHold HoldDeletions();

}  // namespace navoq::storage
