/*
 * Locates the Node.js executable for the server: Resolve first looks for node beside the running
 * executable, found through /proc/self/exe, then walks from the working directory toward the root
 * trying apps/desktop/build/node at each level. Paths are joined and split as plain
 * slash-separated strings, and only regular files count after links are followed, so a directory
 * named node is passed over.
 */
#include "internal/noderuntime/noderuntime.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace navoq::noderuntime {
namespace {

constexpr const char* kNodeName = "node";

// Avoids a doubled slash when dir already ends in one, as the root does: join("/", "apps") gives
// "/apps".
std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

std::optional<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  // readlink writes no terminating NUL, so the returned length n delimits the path; reading at
  // most PATH_MAX bytes keeps it within buf.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<size_t>(n));
  // Linux reports it absolute; keep the rule for a system that would not.
  if (path.front() != '/') {
    if (path.starts_with("./")) path.erase(0, 2);
    auto wd = WorkingDirectory();
    if (!wd) return std::nullopt;
    path = join(*wd, path);
  }
  return path;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::Result<std::string> WorkingDirectory() {
  char buf[PATH_MAX + 1];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return core::Fail(fmt::format("getwd: {}", std::strerror(errno)));
  }
  return std::string(buf);
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

core::Result<std::string> Resolve() {
  std::optional<std::string> exe = ExecutablePath();
  // The working directory is read before the executable check, so a getcwd failure fails Resolve
  // even when node sits beside the executable.
  std::string wd = TRY(WorkingDirectory());
  if (exe) {
    std::string beside = join(ParentDir(*exe), kNodeName);
    if (IsRegularFile(beside)) return beside;
  }
  for (std::string dir = wd;; dir = ParentDir(dir)) {
    std::string candidate = join(join(join(join(dir, "apps"), "desktop"), "build"), kNodeName);
    if (IsRegularFile(candidate)) return candidate;
    // Stops after trying the root, since ParentDir("/") returns "/" and the walk would otherwise
    // repeat it forever.
    if (dir == "/" || ParentDir(dir) == dir) break;
  }
  return core::Fail("未找到随包 Node.js 运行时，请运行 bun apps/desktop/scripts/node-runtime");
}

}  // namespace navoq::noderuntime
