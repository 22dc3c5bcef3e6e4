// The guard over the temporary directory a child runs in.
//
// A child reads an untrusted document; what it leaves in its directory is bounded: at most 64
// entries and 256 MiB of regular-file content over the directory and its one "unit"
// subdirectory together, and nothing but regular files and that one "unit" directory (no links,
// pipes, devices, sockets, other directories). Every name is resolved through a handle on the
// directory itself, never through a path, so neither ".." nor a symbolic link can lead a check
// outside it.
#pragma once

#include <functional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::documentparse::detail {

inline constexpr int kGuardMaxEntries = 64;
inline constexpr int64_t kGuardMaxBytes = 268435456;

// The path of the temporary directory the current operation made; a run inside a subdirectory
// of it still guards the whole directory.
inline const core::ContextKey<std::string> taskDirectoryKey{"documentparse.task-directory"};

class taskDirectory {
 public:
  taskDirectory() = default;
  taskDirectory(taskDirectory&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  taskDirectory& operator=(taskDirectory&& o) noexcept;
  taskDirectory(const taskDirectory&) = delete;
  taskDirectory& operator=(const taskDirectory&) = delete;
  ~taskDirectory();

  // One check with fresh budgets. The context's error when it ends; Error resourceLimit for a
  // crowded or oversized directory or a foreign entry; Error io when it cannot be read.
  [[nodiscard]] core::Status check(const core::Context& ctx) const;

  // Every 20 ms a check, until `ctx` ends (then no error). A failing check other than by the
  // context calls `cancel` (which kills the child) and is returned.
  [[nodiscard]] core::Status watch(const core::Context& ctx,
                                   const std::function<void()>& cancel) const;

 private:
  friend core::Result<taskDirectory> openTaskDirectory(const std::string& path);
  int fd_ = -1;
};

// Opens `path` as the root of a guard. Error io when its status cannot be read or the opened
// directory is not the one examined; Error resourceLimit when it is not a directory (a link, a
// file).
[[nodiscard]] core::Result<taskDirectory> openTaskDirectory(const std::string& path);

}  // namespace navoq::documentparse::detail
