/*
 * Tests execRunner end to end by running shell scripts written to a separate bin directory inside
 * a temporary work directory, along with the parts it relies on: executable lookup, stopProcess,
 * boundedOutput, the task-directory guard and CheckRuntime. RunnerTest gives each script a fresh
 * numbered name and by default runs it with no arguments, a 64 KiB limit and a background context.
 * Failure cases check the error code through CodeOf and, where the failure is an Error, the exit
 * code it carries. CheckRuntimeTest points TMPDIR at its own directory for each test and restores
 * the old value afterwards, so it can count what is left there.
 */
#include "internal/documentparse/runner.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/documentparse/runtime_check.h"
#include "internal/documentparse/task_directory.h"
#include "internal/documentparse/test_support.h"
#include "internal/testing/temp_dir.h"

namespace navoq::documentparse::detail {
namespace {

using testsupport::CodeOf;
using testsupport::WriteFile;
using testsupport::WriteScript;

class RunnerTest : public ::testing::Test {
 protected:
  // A fake program in its own directory (so the guard never sees it) run in work().
  std::string Program(std::string_view body) {
    // Each call writes a new file, prog1, prog2 and so on, so the cases in one test never share a
    // script.
    return WriteScript(bin_.Join("prog" + std::to_string(++n_)), body);
  }
  const std::string& work() const { return work_.path(); }

  // Every run through this helper uses work() as its directory and passes an empty argument list.
  core::Result<std::string> Run(const std::string& program, size_t limit = 65536,
                                const core::Context& ctx = core::Context::Background()) {
    execRunner r;
    return r.run(ctx, program, work(), {}, limit);
  }

  testing::TempDir bin_{"documentparse-bin"};
  testing::TempDir work_{"documentparse-work"};
  int n_ = 0;
};

TEST_F(RunnerTest, ChildSeesExactlyTheFourEnvironmentEntries) {
  // Nothing of the server's own environment passes.
  ::setenv("NAVOQ_SECRET_FOR_TEST", "x", 1);
  // The script prints its own environment from /proc, turning the NUL separators into newlines;
  // the variable set just before must not appear.
  auto out = Run(Program("/bin/cat /proc/$$/environ | /usr/bin/tr '\\0' '\\n'"));
  ::unsetenv("NAVOQ_SECRET_FOR_TEST");
  ASSERT_TRUE(out) << out.error().Text();
  // The expected order is the order in which run builds the environment.
  EXPECT_EQ(*out, "LC_ALL=C\nTMPDIR=" + work() + "\nTMP=" + work() + "\nTEMP=" + work() + "\n");
}

TEST_F(RunnerTest, RunsInTheGivenDirectoryWithTheGivenArguments) {
  execRunner r;
  auto out =
      r.run(core::Context::Background(), Program("pwd; for a in \"$@\"; do echo \"[$a]\"; done"),
            work(), {"--input", "a b", ""}, 4096);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, work() + "\n[--input]\n[a b]\n[]\n");
}

TEST_F(RunnerTest, ResultRules) {
  struct Case {
    const char* name;
    const char* body;
    size_t limit;
    std::string code;
    int exit_code;
  };
  // SIGTERM is not a resource signal, so it gives commandFailed with -1; SIGKILL, SIGSEGV, SIGABRT
  // and SIGXFSZ give resourceLimit.
  const Case cases[] = {
      {"exit 1", "exit 1", 65536, "commandFailed", 1},
      {"exit 101", "echo partial; exit 101", 65536, "commandFailed", 101},
      {"SIGTERM", "kill -TERM $$", 65536, "commandFailed", -1},
      {"SIGKILL", "kill -KILL $$", 65536, "resourceLimit", 0},
      {"SIGSEGV", "kill -SEGV $$", 65536, "resourceLimit", 0},
      {"SIGABRT", "kill -ABRT $$", 65536, "resourceLimit", 0},
      {"SIGXFSZ", "kill -XFSZ $$", 65536, "resourceLimit", 0},
      // Over the limit and then a clean exit: still the limit.
      {"stdout over limit", "/usr/bin/head -c 5000 /dev/zero; exit 0", 4096, "resourceLimit", 0},
      {"stderr over 64 KiB", "/usr/bin/head -c 70000 /dev/zero >&2; exit 0", 4096, "resourceLimit",
       0},
      // A child that keeps writing is killed at the first overflow, not left to finish.
      {"endless stdout", "exec /usr/bin/yes", 4096, "resourceLimit", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Run(Program(c.body), c.limit);
    ASSERT_FALSE(out);
    EXPECT_EQ(CodeOf(out.error()), c.code);
    // Only an Error carries ExitCode, so it is checked only when the failure is one.
    if (const Error* e = AsError(out.error())) {
      EXPECT_EQ(e->ExitCode, c.exit_code);
    }
  }
}

TEST_F(RunnerTest, OutputUpToTheLimitIsKeptAndStderrIsOnlyCounted) {
  // Exactly 4096 bytes do not exceed a limit of 4096, and the stderr line is counted but not
  // returned.
  auto out = Run(Program("/usr/bin/head -c 4096 /dev/zero; echo noise >&2"), 4096);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->size(), 4096u);
}

// Reads the state letter of /proc/<pid>/stat; 0 when the process is gone.
char processState(pid_t pid) {
  // The state letter sits two characters after the last ')', because the command name inside the
  // parentheses may itself contain ')' or spaces.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? 0 : line[paren + 2];
}

TEST_F(RunnerTest, GrandchildHoldingStdoutEndsTheRunAndDies) {
  std::string pidfile = bin_.Join("grandchild.pid");
  // The background sleeper inherits stdout, so the pipe stays open after the script exits with 0;
  // run gives up after the pipe wait and reports commandFailed with exit code 0.
  auto out = Run(Program("/bin/sleep 60 & echo $! > " + pidfile + "; echo started; exit 0"));
  ASSERT_FALSE(out);
  EXPECT_EQ(CodeOf(out.error()), "commandFailed");
  EXPECT_EQ(AsError(out.error())->ExitCode, 0);

  std::ifstream f(pidfile);
  pid_t pid = 0;
  f >> pid;
  ASSERT_GT(pid, 0);
  // The group was killed: the sleeper is gone or a zombie waiting for its reaper.
  char st = processState(pid);
  // The test waits up to 500 rounds of 10 ms for the group kill to take effect.
  for (int i = 0; i < 500 && st != 0 && st != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    st = processState(pid);
  }
  EXPECT_TRUE(st == 0 || st == 'Z') << "state " << st;
}

TEST_F(RunnerTest, DeadlineAndCancellationKillTheChildAndReturnTheContextError) {
  {
    // A 200 ms deadline against a 60 s sleep means only the deadline can end the child, and the
    // error must be the context's own, not an Error.
    auto [ctx, cancel] =
        core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
    auto out = Run(Program("exec /bin/sleep 60"), 4096, ctx);
    ASSERT_FALSE(out);
    EXPECT_TRUE(core::Is(out.error(), core::kErrDeadlineExceeded)) << out.error().Text();
    EXPECT_EQ(AsError(out.error()), nullptr);
  }
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::string marker = bin_.Join("running");
    // The canceller waits until the child has created the marker, so the cancellation reaches a
    // running child rather than the check before the start.
    std::jthread canceller([&, cancel = cancel] {
      while (::access(marker.c_str(), F_OK) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel();
    });
    auto out = Run(Program(": > " + marker + "; exec /bin/sleep 60"), 4096, ctx);
    ASSERT_FALSE(out);
    EXPECT_TRUE(core::Is(out.error(), core::kErrCanceled)) << out.error().Text();
  }
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // An already cancelled context makes run fail before it resolves or starts anything.
    cancel();
    auto out = Run(Program("exit 0"), 4096, ctx);
    ASSERT_FALSE(out);
    EXPECT_TRUE(core::Is(out.error(), core::kErrCanceled));
  }
}

TEST_F(RunnerTest, GuardKillsAChildThatFillsItsDirectory) {
  struct Case {
    const char* name;
    const char* body;
  };
  // Each script breaks the guard once and then sleeps for 60 s, so a resourceLimit result shows
  // that the watcher killed it.
  const Case cases[] = {
      {"sparse 300 MiB file", "/usr/bin/truncate -s 300M big; exec /bin/sleep 60"},
      {"symbolic link", "/bin/ln -s /etc/passwd link; exec /bin/sleep 60"},
      {"pipe", "/usr/bin/mkfifo fifo; exec /bin/sleep 60"},
      {"foreign directory", "/bin/mkdir other; exec /bin/sleep 60"},
      {"unit inside unit", "/bin/mkdir -p unit/unit; exec /bin/sleep 60"},
      {"65 entries", "i=0; while [ $i -lt 65 ]; do : > f$i; i=$((i+1)); done; exec /bin/sleep 60"},
      {"65 entries over unit",
       "/bin/mkdir unit; i=0; while [ $i -lt 64 ]; do : > unit/f$i; "
       "i=$((i+1)); done; exec /bin/sleep 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("documentparse-guard");
    execRunner r;
    // No deadline: only the watcher can end these children.
    auto out = r.run(core::Context::Background(), Program(c.body), dir.path(), {}, 4096);
    ASSERT_FALSE(out);
    EXPECT_EQ(CodeOf(out.error()), "resourceLimit");
  }
}

TEST_F(RunnerTest, GuardAllowsSixtyFourEntriesAndRefusesLeftoversAfterTheEnd) {
  // 63 files and "unit" with nothing in it: exactly the budget.
  auto ok =
      Run(Program("/bin/mkdir unit; i=0; while [ $i -lt 63 ]; do : > f$i; i=$((i+1)); "
                  "done"));
  EXPECT_TRUE(ok) << ok.error().Text();

  // A child that leaves a link behind and exits at once fails on the final check.
  testing::TempDir dir("documentparse-guard");
  // The link outlives the run, so the final check fails this run and the check before the start
  // fails the next one in the same directory.
  execRunner r;
  auto out =
      r.run(core::Context::Background(), Program("/bin/ln -s / escape"), dir.path(), {}, 4096);
  ASSERT_FALSE(out);
  EXPECT_EQ(CodeOf(out.error()), "resourceLimit");

  // And a directory that is already crowded refuses the start.
  auto again = r.run(core::Context::Background(), Program("exit 0"), dir.path(), {}, 4096);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), "resourceLimit");
}

TEST_F(RunnerTest, RunInUnitGuardsTheWholeTaskDirectory) {
  // The context names work() as the task directory, so the link there fails a run whose own
  // directory is unit.
  std::string unit = work() + "/unit";
  ASSERT_EQ(::mkdir(unit.c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/", (work() + "/escape").c_str()), 0);
  execRunner r;
  core::Context ctx = core::WithValue(core::Context::Background(), taskDirectoryKey, work());
  auto out = r.run(ctx, Program("exit 0"), unit, {}, 4096);
  ASSERT_FALSE(out);
  EXPECT_EQ(CodeOf(out.error()), "resourceLimit");
}

TEST(TaskDirectory, EntriesAfterUnitAreChecked) {
  // tmpfs lists the newest entry first, so "unit" made last is read before the link; the scan
  // must go on after it.
  const char* shm = "/dev/shm";
  // /dev/shm is used when it is writable, because the listing order the test relies on comes from
  // tmpfs; /tmp is the fallback.
  std::string base = ::access(shm, W_OK) == 0 ? shm : "/tmp";
  std::string tmpl = base + "/documentparse-order-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(::symlink("/etc", (dir + "/link").c_str()), 0);
  for (int i = 0; i < 70; ++i) WriteFile(dir + "/f" + std::to_string(i), "");
  ASSERT_EQ(::mkdir((dir + "/unit").c_str(), 0700), 0);
  WriteFile(dir + "/unit/page.pdf", "x");

  auto td = openTaskDirectory(dir);
  ASSERT_TRUE(td);
  auto st = td->check(core::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "resourceLimit");
  // A directory made with mkdtemp is not removed by any helper, so the test deletes it itself.
  std::string rm = "rm -rf '" + dir + "'";
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

TEST(TaskDirectory, OpenRefusesWhatIsNotADirectory) {
  testing::TempDir dir("documentparse-open");
  WriteFile(dir.Join("file"), "x");
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.Join("link").c_str()), 0);
  struct Case {
    std::string path;
    std::string code;
  };
  // A regular file and a link to a directory are refused with resourceLimit, a missing path with
  // io.
  const Case cases[] = {
      {dir.Join("file"), "resourceLimit"},
      {dir.Join("link"), "resourceLimit"},
      {dir.Join("missing"), "io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto td = openTaskDirectory(c.path);
    ASSERT_FALSE(td);
    EXPECT_EQ(CodeOf(td.error()), c.code);
  }
  auto ok = openTaskDirectory(dir.path());
  ASSERT_TRUE(ok);
  // Its own contents: the link is foreign.
  EXPECT_EQ(CodeOf(ok->check(core::Context::Background()).error()), "resourceLimit");
}

TEST(Executable, LookupRules) {
  testing::TempDir dir("documentparse-exe");
  std::string script = WriteScript(dir.Join("convert"), "exit 0");
  WriteFile(dir.Join("plain"), "x");
  ASSERT_EQ(::symlink(script.c_str(), dir.Join("alias").c_str()), 0);

  // A bare name is looked up in PATH and comes back as an absolute path.
  auto sh = executable("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->starts_with("/"));
  EXPECT_EQ(*executable(script), script);
  // A link keeps its own path in the result; stat only decides that it leads to an executable
  // file.
  EXPECT_EQ(*executable(dir.Join("alias")), dir.Join("alias"));

  // The refusals cover the empty string, relative paths with a slash, a backslash, an unknown
  // name, a file without an execute bit, a directory and a missing path.
  for (const std::string& bad :
       {std::string(), std::string("bin/convert"), std::string("./convert"), std::string("a\\b"),
        std::string("no-such-program-navoq"), dir.Join("plain"), dir.path(), dir.Join("missing")}) {
    SCOPED_TRACE(bad);
    auto r = executable(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), "runtimeUnavailable");
  }
}

TEST_F(RunnerTest, UnusableProgramsAreRuntimeUnavailable) {
  // Executable bit but an interpreter that does not exist.
  std::string broken = bin_.Join("broken");
  // The file has execute bits, but the exec fails on its interpreter, which programUnusable maps
  // to runtimeUnavailable.
  WriteFile(broken, "#!/no/such/interpreter\n");
  ::chmod(broken.c_str(), 0755);
  auto out = Run(broken);
  ASSERT_FALSE(out);
  EXPECT_EQ(CodeOf(out.error()), "runtimeUnavailable");

  // A relative path is refused by executable before anything is started.
  auto rel = Run("bin/convert");
  ASSERT_FALSE(rel);
  EXPECT_EQ(CodeOf(rel.error()), "runtimeUnavailable");
}

TEST(StopProcess, ReportsAFinishedProcess) {
  EXPECT_EQ(*stopProcess(0), stopResult::kAlreadyFinished);
  EXPECT_EQ(*stopProcess(-1), stopResult::kAlreadyFinished);
  // A group id that no process uses.
  pid_t unused = 0;
  // The loop counts down from high ids to find a group with no members; kill with signal 0 only
  // probes.
  for (pid_t p = 4000000; p > 3000000; --p) {
    if (::kill(-p, 0) != 0 && errno == ESRCH) {
      unused = p;
      break;
    }
  }
  ASSERT_GT(unused, 0);
  EXPECT_EQ(*stopProcess(unused), stopResult::kAlreadyFinished);
}

TEST(BoundedOutput, AcceptsUpToItsLimitAndReportsEverythingWritten) {
  int cancels = 0;
  // With a limit of 5, "abc" fits, "defg" gives only "de" and cancels, and "h" gives nothing and
  // cancels again, so cancel runs twice.
  boundedOutput kept(5, true, [&] { ++cancels; });
  EXPECT_EQ(kept.Write("abc"), 3u);
  EXPECT_FALSE(kept.exceeded);
  EXPECT_EQ(kept.Write("defg"), 4u);
  EXPECT_TRUE(kept.exceeded);
  EXPECT_EQ(kept.Write("h"), 1u);
  EXPECT_EQ(kept.buf, "abcde");
  EXPECT_EQ(kept.written, 5u);
  EXPECT_EQ(cancels, 2);

  // A counting stream with keep off and no cancel stores nothing, and 4 bytes at a limit of 4 are
  // not an overflow.
  boundedOutput counted(4, false, nullptr);
  EXPECT_EQ(counted.Write("abcd"), 4u);
  EXPECT_FALSE(counted.exceeded);
  EXPECT_TRUE(counted.buf.empty());
  EXPECT_EQ(counted.written, 4u);
}

// The entries of `dir` whose names start with `prefix`.
int countEntries(const std::string& dir, std::string_view prefix) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(prefix)) ++n;
    }
    ::closedir(d);
  }
  return n;
}

class CheckRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous TMPDIR, or the fact that it was unset, is saved so TearDown can restore the
    // process environment.
    const char* old = std::getenv("TMPDIR");
    old_tmp_ = old ? old : "";
    had_tmp_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_tmp_) {
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Entries with this prefix left in the test's own TMPDIR; every case expects none.
  int leftovers() const { return countEntries(tmp_.path(), "documentparse-runtime-"); }

  testing::TempDir bin_{"documentparse-bin"};
  testing::TempDir tmp_{"documentparse-tmp"};
  std::string old_tmp_;
  bool had_tmp_ = false;
};

TEST_F(CheckRuntimeTest, ConverterVersionRules) {
  testsupport::ScopedRuntimeDir runtime;
  // A renderer that answers: a fake node that exits 0 beside a non-empty script and wasm.
  WriteScript(runtime.build() + "/node", "exit 0");
  WriteFile(runtime.build() + "/pdfium/navoq-pdfium.mjs", "//");
  WriteFile(runtime.build() + "/pdfium/pdfium.wasm", "wasm");

  struct Case {
    const char* name;
    std::string body;
    std::string code;  // empty: success
  };
  // Blank or non-UTF-8 version output is a protocol error, a non-zero exit is commandFailed, and
  // more than 4096 bytes of output is resourceLimit.
  const Case cases[] = {
      {"version line", "echo 'navoq-doc-convert 1.0'", ""},
      {"blank", "printf ' \\n\\t '", "protocol"},
      {"not UTF-8", "printf '\\377\\376'", "protocol"},
      {"exit 2", "exit 2", "commandFailed"},
      {"over 4096 bytes", "/usr/bin/head -c 5000 /dev/zero | /usr/bin/tr '\\0' a", "resourceLimit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string conv = WriteScript(bin_.Join("conv"), c.body);
    core::Status st = CheckRuntime(core::Context::Background(), Config{conv, {}});
    if (c.code.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(CodeOf(st.error()), c.code);
    }
    // No entry may remain in TMPDIR after a check, whether it succeeded or failed.
    EXPECT_EQ(leftovers(), 0);
  }
}

TEST_F(CheckRuntimeTest, RendererMustAnswer) {
  testsupport::ScopedRuntimeDir runtime;
  std::string conv = WriteScript(bin_.Join("conv"), "echo v1");
  // No runtime at all.
  auto none = CheckRuntime(core::Context::Background(), Config{conv, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), "runtimeUnavailable");

  // The runtime sees the renderer's fixed flags, then the script, then "--version".
  std::string args = bin_.Join("args");
  // The fake runtime writes each argument to a file on its own line, which shows whether it was
  // started and with what.
  WriteScript(runtime.build() + "/node", "for a in \"$@\"; do echo \"$a\"; done > " + args);
  WriteFile(runtime.build() + "/pdfium/navoq-pdfium.mjs", "//");
  // An empty wasm file is as good as none.
  WriteFile(runtime.build() + "/pdfium/pdfium.wasm", "");
  auto empty = CheckRuntime(core::Context::Background(), Config{conv, {}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(CodeOf(empty.error()), "runtimeUnavailable");
  // The file must not exist, which shows that an empty wasm file refuses the check before any
  // process starts.
  EXPECT_NE(::access(args.c_str(), F_OK), 0) << "no process may start";

  WriteFile(runtime.build() + "/pdfium/pdfium.wasm", "wasm");
  auto ok = CheckRuntime(core::Context::Background(), Config{conv, {}});
  EXPECT_TRUE(ok) << ok.error().Text();
  std::ifstream f(args);
  std::stringstream got;
  got << f.rdbuf();
  // The renderer's fixed flags come first, then the script path, then --version.
  EXPECT_EQ(got.str(),
            "--max-old-space-size=192\n--disable-wasm-trap-handler\n--liftoff-only\n"
            "--wasm-max-mem-pages=8192\n" +
                runtime.build() + "/pdfium/navoq-pdfium.mjs\n--version\n");
  EXPECT_EQ(leftovers(), 0);
}

}  // namespace
}  // namespace navoq::documentparse::detail
