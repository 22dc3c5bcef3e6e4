#include "internal/documentparse/task_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/documentparse/documentparse.h"

namespace navoq::documentparse::detail {
namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(20);

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct budgets {
  int entries = kGuardMaxEntries;
  int64_t bytes = kGuardMaxBytes;
};

core::Status contextStatus(const core::Context& ctx) {
  if (auto e = ctx.Err()) return core::Fail(*e);
  return core::Ok();
}

// Reads the directory behind `dir_fd` (a handle of a root; the names read are plain names, so
// every lookup below stays inside it).
core::Status checkTaskLevel(const core::Context& ctx, int dir_fd, bool unit_allowed,
                            budgets& left) {
  if (auto e = ctx.Err()) return core::Fail(*e);
  // A handle of its own for the listing: the root's offset stays untouched for the next check.
  int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return core::Fail(NewError(kCodeIO));
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return core::Fail(NewError(kCodeIO));
  }
  struct closer {
    DIR* d;
    ~closer() { ::closedir(d); }
  } close_dir{dir};

  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return core::Fail(NewError(kCodeIO));
      break;
    }
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (auto e = ctx.Err()) return core::Fail(*e);
    // One entry too many is always seen, and no more are read.
    if (--left.entries < 0) return core::Fail(NewError(kCodeResourceLimit));
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // deleted while the directory was read
      return core::Fail(NewError(kCodeIO));
    }
    if (S_ISREG(st.st_mode)) {
      if (st.st_size > left.bytes) return core::Fail(NewError(kCodeResourceLimit));
      left.bytes -= st.st_size;
      continue;
    }
    if (S_ISDIR(st.st_mode) && unit_allowed && std::strcmp(name, "unit") == 0) {
      int unit_fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (unit_fd < 0) {
        if (errno == ENOENT) continue;
        // Replaced by a link or a file between the two looks.
        if (errno == ELOOP || errno == ENOTDIR) return core::Fail(NewError(kCodeResourceLimit));
        return core::Fail(NewError(kCodeIO));
      }
      struct stat unit_st;
      core::Status nested;
      if (::fstat(unit_fd, &unit_st) != 0 || !sameFile(unit_st, st)) {
        nested = core::Fail(NewError(kCodeResourceLimit));
      } else {
        nested = checkTaskLevel(ctx, unit_fd, false, left);
      }
      ::close(unit_fd);
      // Only a failure ends the scan: the entries after "unit" are checked as well.
      if (!nested) return nested;
      continue;
    }
    return core::Fail(NewError(kCodeResourceLimit));
  }
  return contextStatus(ctx);
}

}  // namespace

taskDirectory& taskDirectory::operator=(taskDirectory&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

taskDirectory::~taskDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<taskDirectory> openTaskDirectory(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(NewError(kCodeIO));
  if (!S_ISDIR(st.st_mode)) return core::Fail(NewError(kCodeResourceLimit));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::Fail(NewError(kCodeIO));
  taskDirectory td;
  td.fd_ = fd;
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !sameFile(opened, st)) return core::Fail(NewError(kCodeIO));
  return td;
}

core::Status taskDirectory::check(const core::Context& ctx) const {
  budgets left;
  return checkTaskLevel(ctx, fd_, true, left);
}

core::Status taskDirectory::watch(const core::Context& ctx,
                                  const std::function<void()>& cancel) const {
  while (true) {
    if (!core::Sleep(ctx, kWatchInterval)) return core::Ok();
    core::Status st = check(ctx);
    if (st) continue;
    if (core::Is(st.error(), core::kErrCanceled) ||
        core::Is(st.error(), core::kErrDeadlineExceeded)) {
      return core::Ok();
    }
    cancel();
    return st;
  }
}

}  // namespace navoq::documentparse::detail
