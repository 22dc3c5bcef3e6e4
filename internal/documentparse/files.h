// File helpers of the preparation: private temporary directories and owner-only files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace navoq::documentparse::detail {

// Makes "<parent>/<prefix><random>" (owner only). Error io on failure.
[[nodiscard]] core::Result<std::string> makeTempDir(const std::string& parent,
                                                    std::string_view prefix);
// The system's temporary directory ($TMPDIR, else /tmp).
std::string systemTempDir();
// Removes `path` with everything in it, following no links. Error io on failure.
[[nodiscard]] core::Status removeTree(const std::string& path);
// The end of work done in the temporary directory `path`: removes it whatever `result` was; the
// result is `result` when it failed, else the removal's.
[[nodiscard]] core::Status removeTreeAfter(core::Status result, const std::string& path);
// Writes `data` to a new file at `path`, readable and writable by the owner only. Error io.
[[nodiscard]] core::Status writeOwnerOnly(const std::string& path, std::string_view data);

// A regular file that was examined and then opened as the same file (device and inode).
struct openedFile {
  int fd = -1;
  int64_t size = 0;
  openedFile() = default;
  openedFile(openedFile&& o) noexcept : fd(o.fd), size(o.size) { o.fd = -1; }
  openedFile& operator=(openedFile&&) = delete;
  ~openedFile();
  // Closes it; Error io when the close fails.
  [[nodiscard]] core::Status close();
};

// Examines `path` without following a link (missing: io; not a regular file of at least one
// byte: malformed; over `limit` bytes: resourceLimit), opens it without following a link and
// checks that the opened file is the one examined, with the same size (else io).
[[nodiscard]] core::Result<openedFile> openRegular(const std::string& path, int64_t limit);

}  // namespace navoq::documentparse::detail
