/*
 * Creates a uniquely named directory from a mkdtemp template under $TMPDIR, or under /tmp when
 * that is unset or empty, and removes the whole tree on destruction. A moved-from object holds an
 * empty path and removes nothing.
 */
#include "internal/testing/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/core/log.h"

namespace navoq::testing {

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    core::LogError("测试临时目录创建失败", {{"err", core::ErrnoError("mkdtemp", tmpl, errno)}});
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace navoq::testing
