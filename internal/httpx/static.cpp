/*
 * Serves the files of a static directory as the router's fallback, and opens each name once below
 * that directory so the same descriptor is checked and then served. openBeneath uses openat2 with
 * RESOLVE_BENEATH, so the kernel refuses paths that lead out. Where openat2 is missing it falls
 * back to openat and compares the opened file's /proc path with the directory's realpath.
 * OpenRegularFile first rejects "/" and dot-led elements. StaticHandler tries the requested file,
 * then index.html, then a plain-text 404.
 */
#include "internal/httpx/static.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/router.h"
#include "internal/httpx/serve_file.h"

namespace navoq::httpx {

namespace {

// Opens `rel` (relative, no leading "/") for reading below `dir`, refusing any path that
// resolves outside it.
int openBeneath(const std::string& dir, const std::string& rel) {
  // This O_PATH descriptor only anchors the lookup. It is closed at 51 on every path that reaches
  // there.
  int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  // RESOLVE_BENEATH refuses "..", absolute paths and symbolic links leading outside dfd.
  // RESOLVE_NO_MAGICLINKS refuses /proc-style links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, dfd, rel.c_str(), &how, sizeof how));
  // Only ENOSYS triggers the fallback. Any other openat2 failure, such as a refused escape, ends
  // at 52 with -1.
  if (fd < 0 && errno == ENOSYS) {
    // Older kernels: open it, then require the opened file itself to lie inside the directory.
    fd = openat(dfd, rel.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char real_dir[PATH_MAX], real_file[PATH_MAX];
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      ssize_t n = readlink(self.c_str(), real_file, sizeof real_file - 1);
      bool inside = false;
      if (n > 0 && realpath(dir.c_str(), real_dir)) {
        real_file[n] = '\0';
        // The appended "/" keeps a sibling such as "/srv/web2" from matching "/srv/web", and it
        // keeps the directory itself from matching.
        inside = std::string_view(real_file).starts_with(std::string(real_dir) + "/");
      }
      if (!inside) {
        close(fd);
        fd = -1;
      }
    }
  }
  close(dfd);
  if (fd < 0) return -1;
  struct stat st {};
  // Directories, devices and FIFOs are refused, so only regular files reach the caller.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

void serveFd(Request& req, ResponseWriter& w, int fd, std::string_view name) {
  ServeOpenFile(req, w, fd, name);
  close(fd);
}

}  // namespace

int OpenRegularFile(const std::string& dir, const std::string& cleaned) {
  // "/." matches any element that starts with a dot, such as "/.env" or "/a/.git/config". Passing
  // "/" would name the directory itself.
  if (cleaned == "/" || cleaned.find("/.") != std::string::npos) return -1;
  return openBeneath(dir, cleaned.substr(1));
}

Handler StaticHandler(std::string static_dir) {
  return [dir = std::move(static_dir)](Request& req, ResponseWriter& w) {
    const std::string& path = req.Path();
    if (path == "/api" || path.starts_with("/api/")) {
      ErrorJSON(req, w, 404, "接口不存在");
      return;
    }
    if (!dir.empty() && (req.Method() == "GET" || req.Method() == "HEAD")) {
      // The leading "/" makes the cleaned path absolute, so OpenRegularFile's substr(1) strips
      // exactly that slash.
      std::string cleaned = core::CleanPath("/" + path);
      if (int fd = OpenRegularFile(dir, cleaned); fd >= 0) {
        w.Header().Set("Cache-Control", cleaned.starts_with("/assets/")
                                            ? "public, max-age=31536000, immutable"
                                            : "no-cache");
        serveFd(req, w, fd, cleaned);
        return;
      }
      // Any GET or HEAD with no matching file gets index.html, and that answer is never cached.
      w.Header().Set("Cache-Control", "no-cache");
      if (int fd = openBeneath(dir, "index.html"); fd >= 0) {
        serveFd(req, w, fd, "index.html");
        return;
      }
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      return;
    }
    // Reached by any method other than GET or HEAD, or when there is no static directory.
    WriteJSONBody(w, 404, core::WriteJSON(core::Json{{"error", "not found"}}));
  };
}

}  // namespace navoq::httpx
