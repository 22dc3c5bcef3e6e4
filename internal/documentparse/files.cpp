/*
 * Provides the POSIX file helpers document preparation uses: temporary directories, owner-only
 * writes, tree removal, and opening regular files under a size limit. Every failure becomes
 * NewError with code io, except the malformed and resourceLimit verdicts in openRegular.
 * openedFile owns one descriptor and closes it once.
 */
#include "internal/documentparse/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/core/process.h"
#include "internal/documentparse/documentparse.h"

namespace navoq::documentparse::detail {

// An unset or empty TMPDIR falls back to /tmp.
std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// Parent "/tmp" and prefix "doc-" give the template "/tmp/doc-XXXXXX", which mkdtemp fills in
// place.
core::Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::string tmpl = parent;
  if (tmpl.empty() || tmpl.back() != '/') tmpl += '/';
  tmpl.append(prefix).append("XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return core::Fail(NewError(kCodeIO));
  return tmpl;
}

core::Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return core::Fail(NewError(kCodeIO));
  return core::Ok();
}

// The removal always runs. Its error is returned only when result succeeded, so an earlier failure
// is never hidden.
core::Status removeTreeAfter(core::Status result, const std::string& path) {
  core::Status removed = removeTree(path);
  if (result && !removed) return removed;
  return result;
}

core::Status writeOwnerOnly(const std::string& path, std::string_view data) {
  // O_EXCL and O_NOFOLLOW make the open fail if the path already exists or is a symlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(NewError(kCodeIO));
  core::Status w = core::WriteAll(fd, data);
  int c = ::close(fd);
  if (!w || c != 0) return core::Fail(NewError(kCodeIO));
  return core::Ok();
}

openedFile::~openedFile() {
  if (fd >= 0) ::close(fd);
}

// fd is cleared before closing, so the destructor cannot close it a second time.
core::Status openedFile::close() {
  int f = fd;
  fd = -1;
  if (f >= 0 && ::close(f) != 0) return core::Fail(NewError(kCodeIO));
  return core::Ok();
}

// lstat classifies the path first: a non-regular or empty file is malformed, and one over limit is
// resourceLimit. The fstat checks then require the opened descriptor to be the same file and size
// that were examined.
core::Result<openedFile> openRegular(const std::string& path, int64_t limit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(NewError(kCodeIO));
  if (!S_ISREG(st.st_mode) || st.st_size < 1) return core::Fail(NewError(kCodeMalformed));
  if (st.st_size > limit) return core::Fail(NewError(kCodeResourceLimit));
  openedFile f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) return core::Fail(NewError(kCodeIO));
  struct stat opened;
  if (::fstat(f.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino || opened.st_size != st.st_size) {
    return core::Fail(NewError(kCodeIO));
  }
  f.size = opened.st_size;
  return f;
}

}  // namespace navoq::documentparse::detail
