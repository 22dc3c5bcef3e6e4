// Test support of the package: fake child programs and a working directory from which
// noderuntime::Resolve finds a Node.js runtime (and the renderer beside it) chosen by the test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/documentparse/documentparse.h"
#include "internal/testing/temp_dir.h"

namespace navoq::documentparse::testsupport {

// Writes an executable /bin/sh script.
inline std::string WriteScript(const std::string& path, std::string_view body) {
  std::ofstream f(path, std::ios::trunc);
  f << "#!/bin/sh\n" << body << "\n";
  f.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::trunc | std::ios::binary);
  f << data;
}

// The code of an Error, or "<not an Error: text>".
inline std::string CodeOf(const core::Error& err) {
  const Error* e = AsError(err);
  return e ? e->Code : "<not an Error: " + err.Text() + ">";
}

// While it lives the process works in a fresh directory holding apps/desktop/build/, where
// noderuntime::Resolve finds the runtime when none lies beside the test program.
class ScopedRuntimeDir {
 public:
  ScopedRuntimeDir() : dir_("documentparse-cwd") {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    build_ = dir_.path() + "/apps/desktop/build";
    std::string cmd = "mkdir -p '" + build_ + "/pdfium'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  ~ScopedRuntimeDir() { EXPECT_EQ(::chdir(old_.c_str()), 0); }
  // apps/desktop/build: put "node" and "pdfium/" here.
  const std::string& build() const { return build_; }

 private:
  testing::TempDir dir_;
  std::string old_;
  std::string build_;
};

}  // namespace navoq::documentparse::testsupport
