/*
 * Tests the converter at three levels: ParseCommandLine on argument shapes, RunGuarded on children
 * that fault, loop, exhaust memory or answer badly, and the built binary run through fork and
 * execve with an empty environment. The binary tests compare the exit status, standard output and
 * standard error. Inputs are written into a TempDir by fixture builders for DOCX, ZIP, PDF and
 * workbook files. Expected result lines are literal JSON text with their keys in sorted order, so
 * any change in the layout of the line shows up here.
 */
#include "converter/src/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "converter/src/office_engine.h"
#include "converter/src/pdf/module.h"
#include "converter/src/pdf/test_pdf.h"
#include "converter/src/spreadsheet/test_packages.h"
#include "converter/src/test_fixtures.h"

namespace navoq::converter {
namespace {

using testing::TempDir;

// The two failure lines RunGuarded can produce itself, compared byte for byte including the
// trailing line feed.
const std::string kMalformed = "{\"code\":\"malformed\",\"ok\":false}\n";
const std::string kResourceLimit = "{\"code\":\"resourceLimit\",\"ok\":false}\n";

// The parser needs exactly four arguments, with --input and --format each given once, in either
// order; --version is accepted only on its own.
TEST(CommandLineTest, Shapes) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string input, format;
  };
  // PDF becomes pdf because the format is lower-cased. The path with bytes 0xff 0xfe passes
  // unchanged because only its first byte is checked for '/'. x-y, .docx and the non-ASCII letter
  // fail because the format allows only ASCII letters and digits.
  std::vector<Case> cases = {
      {{"--input", "/tmp/a.docx", "--format", "docx"}, true, "/tmp/a.docx", "docx"},
      {{"--format", "docx", "--input", "/tmp/a.docx"}, true, "/tmp/a.docx", "docx"},
      {{"--input", "/tmp/a", "--format", "PDF"}, true, "/tmp/a", "pdf"},
      {{"--input", "/tmp/\xff\xfe", "--format", "txt"}, true, "/tmp/\xff\xfe", "txt"},
      {{}, false, "", ""},
      {{"--input", "/tmp/a"}, false, "", ""},
      {{"--input", "/tmp/a", "--format"}, false, "", ""},
      {{"--input", "/tmp/a", "--format", "docx", "--x"}, false, "", ""},
      {{"--version", "--input", "/tmp/a"}, false, "", ""},
      {{"--input", "/tmp/a", "--input", "/tmp/b"}, false, "", ""},
      {{"--input", "a.docx", "--format", "docx"}, false, "", ""},
      {{"--input", "", "--format", "docx"}, false, "", ""},
      {{"--input", "/tmp/a", "--format", ""}, false, "", ""},
      {{"--input", "/tmp/a", "--format", "x-y"}, false, "", ""},
      {{"--input", "/tmp/a", "--format", ".docx"}, false, "", ""},
      {{"--input", "/tmp/a", "--format",
        "d\xc3\xb6"
        "c"},
       false,
       "",
       ""},
      {{"--input=/tmp/a", "--format", "docx", "x"}, false, "", ""},
      {{"--Input", "/tmp/a", "--format", "docx"}, false, "", ""},
      {{"--in", "/tmp/a", "--format", "docx"}, false, "", ""},
  };
  for (const Case& c : cases) {
    auto cmd = ParseCommandLine(c.args);
    // The message names the first argument and the count, enough to tell the cases apart.
    std::string shown = c.args.empty() ? "(none)" : c.args[0] + " ...";
    ASSERT_EQ(cmd.has_value(), c.ok) << shown << " " << c.args.size();
    if (!c.ok) continue;
    EXPECT_FALSE(cmd->version);
    EXPECT_EQ(cmd->input, c.input);
    EXPECT_EQ(cmd->format, c.format);
  }
  // Kept out of the table, whose loop expects version to be false.
  auto v = ParseCommandLine({"--version"});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->version);
}

// A 1-second CPU limit and 1 GiB of address space keep the runaway cases short.
TEST(GuardTest, FaultsInTheChildBecomeMalformed) {
  GuardLimits quick;
  quick.cpu_seconds = 1;
  quick.address_space = rlim_t{1} << 30;
  struct Case {
    const char* name;
    std::function<std::string()> work;
  };
  std::vector<Case> cases = {
      {"exception", []() -> std::string { throw std::runtime_error("boom"); }},
      {"abort", []() -> std::string { std::abort(); }},
      {"segmentation fault",
       []() -> std::string {
         // The work runs in the forked child, so the raised signal ends the child and not the test
         // process.
         std::raise(SIGSEGV);
         return "x\n";
       }},
      {"killed",
       []() -> std::string {
         // SIGKILL after almost no CPU time is under the CPU limit, so RunGuarded treats it as
         // malformed rather than as a resource limit.
         std::raise(SIGKILL);
         return "x\n";
       }},
      {"exits without answering", []() -> std::string { ::_exit(0); }},
      {"two lines", [] { return std::string("{}\n{}\n"); }},
      {"no line feed", [] { return std::string("{}"); }},
  };
  // Exiting without an answer gives an empty line. Two lines have a line feed before the end, and
  // the last case has none at the end: each fails the one-line check.
  for (const Case& c : cases) EXPECT_EQ(RunGuarded(c.work, quick), kMalformed) << c.name;
  // The guard's limits are limits: a runaway loop, or an allocation no document needs.
  EXPECT_EQ(RunGuarded(
                []() -> std::string {
                  // volatile keeps the loop from being optimised away, so the child really uses
                  // CPU until SIGXCPU arrives at the 1-second soft limit.
                  volatile unsigned long n = 0;
                  for (;;) n = n + 1;
                },
                quick),
            kResourceLimit);
  // RunCaught catches bad_alloc inside the child and reports resourceLimit, the same answer as a
  // failed allocation at the address-space limit.
  EXPECT_EQ(RunGuarded([]() -> std::string { throw std::bad_alloc(); }, quick), kResourceLimit);
  // A well-formed single line passes through unchanged.
  EXPECT_EQ(RunGuarded([] { return std::string("{\"ok\":true}\n"); }, quick), "{\"ok\":true}\n");
}

// Each case runs in its own forked child, so the handlers are installed only there and the fault
// ends only that child. A normal exit with status 101 shows the handler ran instead of the default
// action.
TEST(GuardTest, FaultsOutsideTheGuardExitWith101) {
  struct Case {
    const char* name;
    void (*fault)();
  };
  const Case cases[] = {
      {"segmentation fault", [] { std::raise(SIGSEGV); }},
      {"bus error", [] { std::raise(SIGBUS); }},
      {"abort", [] { std::abort(); }},
      {"uncaught exception", [] { std::terminate(); }},
  };
  for (const Case& c : cases) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InstallSilentFaultHandlers();
      // Reaching _exit(0) would give status 0, so that status means the handler did not end the
      // process.
      c.fault();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 101) << c.name;
  }
}

#ifndef NAVOQ_CONVERTER_TEST_ASAN
#if defined(__SANITIZE_ADDRESS__)
#define NAVOQ_CONVERTER_TEST_ASAN 1
#endif
#endif

TEST(GuardTest, MemoryLimitStopsARunawayAllocation) {
#ifdef NAVOQ_CONVERTER_TEST_ASAN
  GTEST_SKIP() << "the address-space limit is not applied under AddressSanitizer";
#else
  GuardLimits limits;
  // With 512 MiB of address space and 64 MiB strings, an allocation fails after at most eight
  // strings; the child turns bad_alloc into resourceLimit.
  limits.address_space = rlim_t{512} << 20;
  EXPECT_EQ(RunGuarded(
                [] {
                  std::vector<std::string> hog;
                  for (;;) hog.emplace_back(64u << 20, 'x');
                  return std::string("never\n");
                },
                limits),
            kResourceLimit);
#endif
}

// The real program, run with the given arguments; standard output can be closed.
struct ProgramResult {
  // Stays -1 when the program did not exit normally, for example when a signal ended it.
  int status = -1;
  std::string out, err;
};

// Runs a binary with the given arguments and no environment variables, capturing both outputs; the
// missing-module test passes a copied binary as program.
ProgramResult RunProgram(const std::vector<std::string>& args, bool close_stdout = false,
                         const std::string& program = NAVOQ_DOC_CONVERT_BIN) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    // Descriptor 1 is left closed, so the program's OccupyStandardDescriptors puts a read-only
    // /dev/null there and writing the result fails.
    if (close_stdout) {
      ::close(1);
    } else {
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    std::vector<char*> argv;
    std::string bin = program;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* env[] = {nullptr};
    ::execve(bin.c_str(), argv.data(), env);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProgramResult r;
  // Reads until end of file, then closes the descriptor.
  auto drain = [](int fd, std::string& s) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
  };
  drain(out_pipe[0], r.out);
  drain(err_pipe[0], r.err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Inputs: a DOCX with quotes, a backslash, a tab and a line break, an empty body, a text file, and
// a CSV that starts with the ZIP signature. The rest are a ZIP whose entry unpacks to 70 MiB (over
// the 64 MiB archive limit), an encrypted entry, and an ODT with cut-off XML.
TEST(ProgramTest, ExitStatusesAndResultLines) {
  TempDir dir;
  std::string docx = dir.Write(
      "a.docx",
      testing::MakeDocx(
          "<w:p><w:r><w:t xml:space=\"preserve\">中文 \"引号\" back\\slash\ttab</w:t></w:r>"
          "<w:r><w:br/><w:t>第二行</w:t></w:r></w:p>"));
  std::string empty = dir.Write("e.docx", testing::MakeDocx(""));
  std::string txt = dir.Write("a.txt", "plain");
  std::string csv = dir.Write("bomb.csv", "PK\x03\x04junk");
  std::string bomb = dir.Write(
      "bomb.docx", testing::MakeZip({{"word/document.xml", std::string(70u << 20, ' ')}}));
  std::string encrypted =
      dir.Write("enc.docx", testing::MakeZip({{"word/document.xml", "<x/>", true}}));
  std::string broken =
      dir.Write("broken.odt", testing::MakeZip({{"content.xml", "<office:document-content"}}));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Bad arguments give status 2 and a message on standard error, while every conversion result,
  // success or failure, gives status 0 and one JSON line. In the success case's Markdown, the
  // backslash is doubled, the tab becomes a space and the line break becomes a backslash before a
  // line feed.
  std::vector<Case> cases = {
      {"version", {"--version"}, 0, "navoq-doc-convert 0.1.0\n", ""},
      {"version with more", {"--version", "--input", docx}, 2, "", "invalid arguments\n"},
      {"no arguments", {}, 2, "", "invalid arguments\n"},
      {"relative path", {"--input", "a.docx", "--format", "docx"}, 2, "", "invalid arguments\n"},
      {"wrong format value", {"--input", docx, "--format", "x-y"}, 2, "", "invalid arguments\n"},
      {"success",
       {"--format", "DOCX", "--input", docx},
       0,
       "{\"engine\":\"document\",\"markdown\":\"中文 \\\"引号\\\" back\\\\\\\\slash "
       "tab\\\\\\n第二行\\n\",\"ok\":true}\n",
       ""},
      {"empty document",
       {"--input", empty, "--format", "docx"},
       0,
       "{\"engine\":\"document\",\"markdown\":\"\",\"ok\":true}\n",
       ""},
      {"unknown format",
       {"--input", txt, "--format", "txt"},
       0,
       "{\"code\":\"unsupported\",\"ok\":false}\n",
       ""},
      {"missing file",
       {"--input", dir.path() + "/none.docx", "--format", "docx"},
       0,
       "{\"code\":\"io\",\"ok\":false}\n",
       ""},
      {"csv that looks like a zip", {"--input", csv, "--format", "csv"}, 0, kMalformed, ""},
      {"zip bomb",
       {"--input", bomb, "--format", "docx"},
       0,
       "{\"code\":\"resourceLimit\",\"ok\":false}\n",
       ""},
      {"encrypted entry",
       {"--input", encrypted, "--format", "docx"},
       0,
       "{\"code\":\"encrypted\",\"ok\":false}\n",
       ""},
      {"missing part",
       {"--input", encrypted, "--format", "epub"},
       0,
       "{\"code\":\"encrypted\",\"ok\":false}\n",
       ""},
      {"broken content", {"--input", broken, "--format", "odt"}, 0, kMalformed, ""},
  };
  for (const Case& c : cases) {
    ProgramResult r = RunProgram(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// The write to the read-only descriptor fails, so the program exits with status 2 and reports on
// standard error.
TEST(ProgramTest, ClosedStandardOutput) {
  TempDir dir;
  std::string docx = dir.Write("a.docx", testing::MakeDocx("<w:p><w:r><w:t>x</w:t></w:r></w:p>"));
  ProgramResult r = RunProgram({"--input", docx, "--format", "docx"}, /*close_stdout=*/true);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "output unavailable\n");
}

// The PDF and workbook engines as the program runs them: engine identifier, Markdown and the
// failure objects that only these paths produce.
TEST(ProgramTest, PdfAndWorkbookPaths) {
  namespace pt = pdf::testing;
  namespace st = spreadsheet::testing;
  TempDir dir;
  const std::string hello = "BT /F1 12 Tf 72 700 Td (Hello world) Tj ET";
  std::string one_page = dir.Write("one.pdf", pt::OnePage(hello, pt::HelveticaResources()));
  // A page that only fills a rectangle has no text, giving needsOcr with page 1 listed.
  std::string no_text = dir.Write("scan.pdf", pt::OnePage("0 0 100 100 re f"));
  // A two-page PDF built by hand: the Pages object number is reserved first so the pages can name
  // it as their parent, and it is filled in once both page numbers are known.
  pt::PdfBuilder b;
  b.Add("<< /Type /Catalog /Pages 2 0 R >>");
  int pages = b.Reserve();
  int first = b.Add("<< /Type /Page /Parent 2 0 R /Resources " + pt::HelveticaResources() + " >>");
  int second = b.Add("<< /Type /Page /Parent 2 0 R /Resources " + pt::HelveticaResources() + " >>");
  b.Set(pages, "<< /Type /Pages /Count 2 /MediaBox [0 0 612 792] /Kids [" + pt::Ref(first) + " " +
                   pt::Ref(second) + "] >>");
  std::string two_pages = dir.Write("two.pdf", b.Build("/Root 1 0 R"));
  // One sheet S with 2.5 and 7 in the first column of two rows; it renders as a one-column table
  // whose first row is the header row.
  std::string xls = dir.Write(
      "a.xls",
      st::XlsFile(st::BiffWorkbook({{u"S", st::BiffNumber(0, 0, 2.5) + st::BiffNumber(1, 0, 7)}})));
  // An XLSX whose only sheet is hidden, answered as unsupported.
  std::string hidden_xlsx = dir.Write(
      "hidden.xlsx", xlsb_compat::testing::MakeZip(st::XlsxParts({{"S", "", "state=\"hidden\""}})));
  struct Case {
    const char* name;
    std::string input, format, out;
  };
  std::vector<Case> cases = {
      {"one-page pdf", one_page, "pdf",
       "{\"engine\":\"document\",\"markdown\":\"Hello world\\n\",\"ok\":true}\n"},
      {"page without text", no_text, "pdf",
       "{\"code\":\"needsOcr\",\"ok\":false,\"pageCount\":1,\"pages\":[1]}\n"},
      {"two-page pdf", two_pages, "pdf", "{\"code\":\"unsupported\",\"ok\":false}\n"},
      {"xls workbook", xls, "xls",
       "{\"engine\":\"spreadsheet\",\"markdown\":\"## S\\n\\n| 2.5 |\\n| --- |\\n| 7 "
       "|\\n\\n\",\"ok\":true}\n"},
      {"xlsx refused by the preflight", hidden_xlsx, "xlsx",
       "{\"code\":\"unsupported\",\"ok\":false}\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = RunProgram({"--input", c.input, "--format", c.format});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// The engines are modules beside the program; a program without one of them still converts with
// the other, and answers the formats of the missing one with the input/output failure.
TEST(ProgramTest, MissingModules) {
  // The directory of the built binary, from which the engine modules are copied.
  const std::string bin = std::filesystem::path(NAVOQ_DOC_CONVERT_BIN).parent_path().string();
  TempDir files;
  std::string docx = files.Write("a.docx", testing::MakeDocx("<w:p><w:r><w:t>x</w:t></w:r></w:p>"));
  std::string pdf = files.Write("a.pdf", pdf::testing::OnePage("BT /F1 12 Tf 72 700 Td (Hi) Tj ET",
                                                               pdf::testing::HelveticaResources()));
  const std::string io = "{\"code\":\"io\",\"ok\":false}\n";
  const std::string docx_ok = "{\"engine\":\"document\",\"markdown\":\"x\\n\",\"ok\":true}\n";
  const std::string pdf_ok = "{\"engine\":\"document\",\"markdown\":\"Hi\\n\",\"ok\":true}\n";
  struct Case {
    std::string beside;  // the one module copied beside the program, or none
    std::string docx_out, pdf_out;
  };
  const std::vector<Case> cases = {
      {"", io, io},
      {kOfficeModuleFile, docx_ok, io},
      {pdf::kModuleFile, io, pdf_ok},
  };
  // Each case copies the binary into a fresh directory with at most one module beside it, so only
  // that engine can be found; the other format gets the io failure line.
  for (const Case& c : cases) {
    TempDir dir;
    std::string program = dir.path() + "/navoq-doc-convert";
    std::filesystem::copy_file(NAVOQ_DOC_CONVERT_BIN, program);
    if (!c.beside.empty())
      std::filesystem::copy_file(bin + "/" + c.beside, dir.path() + "/" + c.beside);
    ProgramResult r = RunProgram({"--input", docx, "--format", "docx"}, false, program);
    EXPECT_EQ(r.status, 0) << c.beside;
    EXPECT_EQ(r.out, c.docx_out) << c.beside;
    r = RunProgram({"--input", pdf, "--format", "pdf"}, false, program);
    EXPECT_EQ(r.status, 0) << c.beside;
    EXPECT_EQ(r.out, c.pdf_out) << c.beside;
  }
}

}  // namespace
}  // namespace navoq::converter
