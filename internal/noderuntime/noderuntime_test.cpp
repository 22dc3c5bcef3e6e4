#include "internal/noderuntime/noderuntime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/testing/temp_dir.h"

namespace navoq::noderuntime {
namespace {

// Runs the test body in `dir` and goes back afterwards.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(*WorkingDirectory()) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedChdir() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

void touch(const std::string& path) { std::ofstream(path) << "#!/bin/sh\n"; }

TEST(Resolve, WalksUpToTheDesktopBuildOfACheckout) {
  // The test program has no node beside it, so the walk decides.
  ASSERT_FALSE(IsRegularFile(ParentDir(*ExecutablePath()) + "/node"));
  testing::TempDir tmp("noderuntime");
  std::string build = tmp.Join("apps/desktop/build");
  ASSERT_EQ(::mkdir(tmp.Join("apps").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("apps/desktop").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(build.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("a/b").c_str(), 0755), 0);

  // A directory named node is no runtime.
  ASSERT_EQ(::mkdir((build + "/node").c_str(), 0755), 0);
  {
    ScopedChdir in(tmp.Join("a/b"));
    auto r = Resolve();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "未找到随包 Node.js 运行时，请运行 bun apps/desktop/scripts/node-runtime");
  }
  ASSERT_EQ(::rmdir((build + "/node").c_str()), 0);
  touch(build + "/node");
  {
    ScopedChdir in(tmp.Join("a/b"));
    auto r = Resolve();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, build + "/node");
  }
  {
    // The working directory itself is tried first.
    ScopedChdir in(tmp.path());
    EXPECT_EQ(*Resolve(), build + "/node");
  }
}

TEST(ParentDir, OfAbsolutePaths) {
  EXPECT_EQ(ParentDir("/a/b"), "/a");
  EXPECT_EQ(ParentDir("/a"), "/");
  EXPECT_EQ(ParentDir("/"), "/");
}

}  // namespace
}  // namespace navoq::noderuntime
