// A fresh temporary directory for a test, removed with everything in it when it goes away.
#pragma once

#include <string>
#include <string_view>

namespace navoq::testing {

class TempDir {
 public:
  // Makes a directory under $TMPDIR (or /tmp) named after `prefix`; aborts when it cannot.
  explicit TempDir(std::string_view prefix = "navoq-test");
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace navoq::testing
