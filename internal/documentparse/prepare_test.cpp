/*
 * Runs Prepare end to end with small shell scripts as the converter command, records every unit
 * and progress report through Recorder, and checks that the work directory is left empty. The
 * tests cover extension detection, the Markdown pass-through and its limits, refusals before any
 * work, the rules for the converter's result line, the arguments and directory the converter
 * receives, error permanence, callback errors and the time-out.
 */
#include "internal/documentparse/prepare.h"

#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/documentparse/test_support.h"
#include "internal/testing/temp_dir.h"

namespace navoq::documentparse {
namespace {

using testsupport::CodeOf;
using testsupport::WriteFile;
using testsupport::WriteScript;

// One recorded call of the unit callback.
struct Unit {
  int page;
  std::optional<std::string> markdown;
  std::string image;
  std::vector<Asset> assets;
};

// The returned callbacks capture this, so the Recorder must outlive every Prepare call that uses
// them.
struct Recorder {
  std::vector<Unit> units;
  std::vector<std::string> stages;  // "stage done/total"
  StageCallback stage() {
    return [this](std::string_view s, int done, int total) {
      // Formatted as, for example, "parsing 0/1".
      stages.push_back(fmt::format("{} {}/{}", s, done, total));
    };
  }
  UnitCallback unit() {
    return [this](int page, const std::optional<std::string>& md, const std::string& image,
                  const std::vector<Asset>& assets) -> core::Status {
      // Always succeeds, so any failure in these tests comes from Prepare itself.
      units.push_back({page, md, image, assets});
      return core::Ok();
    };
  }
};

// Counts the entries other than . and ..; returns false when the directory cannot be opened, so a
// missing directory never passes as empty.
bool emptyDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n == 0;
}

class PrepareTest : public ::testing::Test {
 protected:
  // A converter that prints the given line (from a file, so any bytes pass unchanged).
  Config converterPrinting(std::string_view line) {
    // Each call uses a fresh numbered file and script, so several configs in one test do not
    // overwrite each other; cat copies the bytes unchanged.
    std::string out = bin_.Join("line" + std::to_string(++n_));
    WriteFile(out, line);
    // The second Config field stays at its default; TimeoutEndsTheConversion sets it to one
    // second.
    return Config{WriteScript(bin_.Join("conv" + std::to_string(n_)), "/bin/cat " + out), {}};
  }
  // Uses a background context, the shared work directory and the shared recorder.
  core::Status prepare(const Config& cfg, std::string_view name, std::string_view doc) {
    return Prepare(core::Context::Background(), cfg, name, doc, work_.path(), rec_.stage(),
                   rec_.unit());
  }

  testing::TempDir bin_{"documentparse-bin"};
  testing::TempDir work_{"documentparse-work"};
  Recorder rec_;
  int n_ = 0;
};

TEST(SupportedFormat, FromTheLastExtension) {
  struct Case {
    std::string name, format;
  };
  // Trailing space is stripped and case is lowered, only the last path element counts, and "a."
  // has an empty extension.
  const Case cases[] = {
      {"Report.DOCX ", "docx"},
      {"a/b.c/notes.Markdown", "markdown"},
      {".md", "md"},
      {"x.pdf", "pdf"},
      {"archive.tar.gz", ""},
      {"README", ""},
      {"dir.docx/file", ""},
      {"sheet.XLSB", "xlsb"},
      {"deck.ppsm", "ppsm"},
      {"t.txt", ""},
      {"", ""},
      {"a.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::supportedFormat(c.name), c.format) << c.name;
}

TEST_F(PrepareTest, MarkdownPassesThroughWithinItsLimits) {
  // The converter path does not exist, which shows the Markdown route never runs it.
  Config none{"/nonexistent/converter", {}};
  ASSERT_TRUE(prepare(none, "notes.md", "# Title\n\ntext"));
  ASSERT_EQ(rec_.units.size(), 1u);
  EXPECT_EQ(rec_.units[0].page, 1);
  EXPECT_EQ(rec_.units[0].markdown, "# Title\n\ntext");
  EXPECT_TRUE(rec_.units[0].image.empty());
  // Entering parsing reports 0 of 1, and the delivery reports 1 of 1.
  EXPECT_EQ(rec_.stages, (std::vector<std::string>{"parsing 0/1", "parsing 1/1"}));

  // Exactly kMaxUnitMarkdown bytes are accepted, and one more byte is refused.
  EXPECT_TRUE(prepare(none, "max.markdown", std::string(2097152, 'a')));
  auto big = prepare(none, "big.md", std::string(2097153, 'a'));
  ASSERT_FALSE(big);
  EXPECT_EQ(CodeOf(big.error()), "resourceLimit");
  // Bytes that are not valid UTF-8 are malformed.
  auto bad = prepare(none, "bad.md", "\xff\xfe");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), "malformed");
}

TEST_F(PrepareTest, RefusalsBeforeAnyWork) {
  Config none{"/nonexistent/converter", {}};
  struct Case {
    const char* name;
    std::string file;
    std::string doc;
    std::string code;
  };
  const Case cases[] = {
      // An empty document is malformed before its name is looked at.
      {"empty", "x.gz", "", "malformed"},
      {"unsupported", "x.gz", "data", "unsupported"},
      {"no extension", "README", "data", "unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = prepare(none, c.file, c.doc);
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), c.code);
  }
  // A null on_unit is refused as io, while a null on_stage alone is allowed further down.
  auto no_cb =
      Prepare(core::Context::Background(), none, "a.md", "x", work_.path(), nullptr, nullptr);
  ASSERT_FALSE(no_cb);
  EXPECT_EQ(CodeOf(no_cb.error()), "io");

  // If it ran, the "{}" converter would give protocol, so io shows the directory check comes
  // first.
  auto no_dir = Prepare(core::Context::Background(), converterPrinting("{}"), "a.docx", "x",
                        work_.Join("missing"), nullptr, rec_.unit());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(CodeOf(no_dir.error()), "io");
  // A regular file given as work_dir fails the directory test.
  WriteFile(work_.Join("file"), "x");
  auto file_dir = Prepare(core::Context::Background(), converterPrinting("{}"), "a.docx", "x",
                          work_.Join("file"), nullptr, rec_.unit());
  ASSERT_FALSE(file_dir);
  EXPECT_EQ(CodeOf(file_dir.error()), "io");
}

TEST_F(PrepareTest, ConverterResultLineRules) {
  // 2097153 bytes stay below the stdout limit, so the answer reaches the Markdown size check and
  // fails as resourceLimit.
  const std::string big(2097153, 'm');
  struct Case {
    const char* name;
    std::string line;
    std::string code;  // empty: Markdown "hello"
  };
  const Case cases[] = {
      {"success",
       R"({"ok":true,"markdown":"hello","engine":"document"})"
       "\n",
       ""},
      {"spreadsheet engine", R"( {"engine":"spreadsheet","ok":true,"markdown":"hello"} )", ""},
      {"escapes", R"({"ok":true,"markdown":"h\u0065llo","engine":"document"})", ""},
      {"extra member", R"({"ok":true,"markdown":"hello","engine":"document","pages":[1]})",
       "protocol"},
      {"unknown member", R"({"ok":true,"markdown":"hello","engine":"document","x":1})", "protocol"},
      {"second value", R"({"ok":true,"markdown":"hello","engine":"document"} {})", "protocol"},
      {"ok as text", R"({"ok":"true","markdown":"hello","engine":"document"})", "protocol"},
      {"no ok", R"({"markdown":"hello","engine":"document"})", "protocol"},
      {"duplicate", R"({"ok":true,"ok":true,"markdown":"hello","engine":"document"})", "protocol"},
      {"null member", R"({"ok":false,"code":"io","pages":null})", "protocol"},
      {"unknown engine", R"({"ok":true,"markdown":"hello","engine":"other"})", "protocol"},
      {"markdown not a string", R"({"ok":true,"markdown":1,"engine":"document"})", "protocol"},
      {"lone high surrogate", R"({"ok":true,"markdown":"\ud800","engine":"document"})", "protocol"},
      {"lone low surrogate", R"({"ok":true,"markdown":"\udc00x","engine":"document"})", "protocol"},
      {"surrogate pair", R"({"ok":true,"markdown":"\ud83d\ude00","engine":"document"})", "pair"},
      {"not JSON", "converted", "protocol"},
      {"empty", "", "protocol"},
      {"array", "[]", "protocol"},
      {"not UTF-8", "{\"ok\":true,\"markdown\":\"\xff\",\"engine\":\"document\"}", "protocol"},
      {"too much Markdown", R"({"ok":true,"engine":"document","markdown":")" + big + "\"}",
       "resourceLimit"},
      {"failure io", R"({"ok":false,"code":"io"})", "io"},
      {"failure encrypted", R"({"ok":false,"code":"encrypted"})", "encrypted"},
      {"failure malformed", R"({"ok":false,"code":"malformed","pageCount":3})", "malformed"},
      {"failure missingPart", R"({"ok":false,"code":"missingPart"})", "missingPart"},
      {"failure unsupported", R"({"ok":false,"code":"unsupported"})", "unsupported"},
      {"failure resourceLimit", R"({"ok":false,"code":"resourceLimit"})", "resourceLimit"},
      {"unknown code", R"({"ok":false,"code":"tooBig"})", "protocol"},
      {"failure with markdown", R"({"ok":false,"code":"io","markdown":""})", "protocol"},
      {"failure without code", R"({"ok":false})", "protocol"},
      {"zero page", R"({"ok":false,"code":"io","pages":[0]})", "protocol"},
      {"fractional page", R"({"ok":false,"code":"io","pages":[1.0]})", "protocol"},
      {"negative pageCount", R"({"ok":false,"code":"io","pageCount":-1})", "protocol"},
      // A non-PDF document asking for OCR cannot be prepared.
      {"needsOcr for docx", R"({"ok":false,"code":"needsOcr","pages":[1],"pageCount":1})",
       "unsupported"},
      {"needsOcr two pages", R"({"ok":false,"code":"needsOcr","pages":[1],"pageCount":2})",
       "protocol"},
      {"needsOcr no pages", R"({"ok":false,"code":"needsOcr","pageCount":1})", "protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.units.clear();
    // Each case runs the whole Prepare on a docx, so the result also goes through the needsOcr
    // handling in prepare.
    auto st = prepare(converterPrinting(c.line), "doc.docx", "PK");
    if (c.code.empty() || c.code == "pair") {
      ASSERT_TRUE(st) << st.error().Text();
      ASSERT_EQ(rec_.units.size(), 1u);
      EXPECT_EQ(rec_.units[0].markdown, c.code.empty() ? "hello" : "\xf0\x9f\x98\x80");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(CodeOf(st.error()), c.code);
      EXPECT_TRUE(rec_.units.empty());
    }
    // The task directory is removed after failures as well as after success.
    EXPECT_TRUE(emptyDir(work_.path())) << "the temporary directory must be gone";
  }
}

TEST(ParseConversion, NeedsOcrForASinglePage) {
  // Parsed directly, this answer yields needs_ocr with no Markdown; run through Prepare for a docx
  // it becomes unsupported.
  auto r = detail::parseConversion(R"({"ok":false,"code":"needsOcr","pages":[1],"pageCount":1})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->needs_ocr);
  EXPECT_FALSE(r->markdown);
}

TEST_F(PrepareTest, ConverterIsCalledWithItsArgumentsInItsOwnDirectory) {
  std::string args = bin_.Join("args");
  // The script records its working directory, each argument, the source file's contents and the
  // first ten characters of its mode.
  Config cfg{
      WriteScript(bin_.Join("conv"),
                  "pwd > " + args + "; for a in \"$@\"; do echo \"$a\"; done >> " + args +
                      "; /bin/cat \"$2\" >> " + args + "; echo >> " + args +
                      "; /bin/ls -l \"$2\" | /usr/bin/cut "
                      "-c1-10 >> " +
                      args + "; printf '{\"ok\":true,\"markdown\":\"x\",\"engine\":\"document\"}'"),
      {}};
  ASSERT_TRUE(prepare(cfg, "slides.PPTX", "deck-bytes"));
  std::ifstream f(args);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  // Seven lines: the directory, four arguments, the contents and the mode; the extra echo ends the
  // contents line because "deck-bytes" has no newline.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[0].starts_with(work_.path() + "/documentparse-")) << lines[0];
  EXPECT_EQ(lines[1], "--input");
  EXPECT_EQ(lines[2], lines[0] + "/source.pptx");
  EXPECT_EQ(lines[3], "--format");
  // The format argument is lower-cased from "slides.PPTX".
  EXPECT_EQ(lines[4], "pptx");
  EXPECT_EQ(lines[5], "deck-bytes");
  // The source file is readable and writable by its owner only.
  EXPECT_EQ(lines[6], "-rw-------");
}

TEST_F(PrepareTest, ConverterFailuresAndPermanence) {
  Config exit101{WriteScript(bin_.Join("conv101"), "exit 101"), {}};
  // A nonzero exit becomes commandFailed carrying the exit code, and it is not permanent.
  auto st = prepare(exit101, "a.docx", "x");
  ASSERT_FALSE(st);
  ASSERT_EQ(CodeOf(st.error()), "commandFailed");
  EXPECT_EQ(AsError(st.error())->ExitCode, 101);
  EXPECT_FALSE(IsPermanent(st.error()));

  auto enc = prepare(converterPrinting(R"({"ok":false,"code":"encrypted"})"), "a.docx", "x");
  ASSERT_FALSE(enc);
  EXPECT_TRUE(IsPermanent(enc.error()));
  // Permanence is still detected through a wrapping error.
  EXPECT_TRUE(IsPermanent(core::Wrap("读取文档失败", enc.error())));
  auto io = prepare(converterPrinting(R"({"ok":false,"code":"io"})"), "a.docx", "x");
  ASSERT_FALSE(io);
  EXPECT_FALSE(IsPermanent(io.error()));
  // A deadline error is not permanent.
  EXPECT_FALSE(IsPermanent(core::Error::Of(core::kErrDeadlineExceeded)));
  for (std::string_view code :
       {kCodeMalformed, kCodeResourceLimit, kCodeMissingPart, kCodeUnsupported}) {
    EXPECT_TRUE(IsPermanent(NewError(code))) << code;
  }
  for (std::string_view code : {kCodeProtocol, kCodeRuntimeUnavailable, kCodeCommandFailed}) {
    EXPECT_FALSE(IsPermanent(NewError(code))) << code;
  }
  EXPECT_EQ(NewError(kCodeEncrypted).Text(), "documentparse: encrypted");
}

TEST_F(PrepareTest, UnitCallbackErrorIsReturnedUnchanged) {
  int stages = 0;
  // The callback's error comes back as the same error, with its text unchanged.
  auto st = Prepare(
      core::Context::Background(), Config{"/nonexistent", {}}, "a.md", "text", work_.path(),
      [&](std::string_view, int, int) { ++stages; },
      [](int, const std::optional<std::string>&, const std::string&,
         const std::vector<Asset>&) -> core::Status { return core::Fail("存储失败"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "存储失败");
  // The failed delivery sends no progress report, so only the entry into "parsing" is counted.
  EXPECT_EQ(stages, 1);  // only the entry into "parsing"
}

TEST_F(PrepareTest, TimeoutEndsTheConversion) {
  // exec makes sleep the converter process itself; the one-second time-out ends it long before 60
  // seconds pass.
  Config slow{WriteScript(bin_.Join("slow"), "exec /bin/sleep 60"), std::chrono::seconds(1)};
  auto st = prepare(slow, "a.odt", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), core::kErrDeadlineExceeded)) << st.error().Text();
  // The task directory is removed after a time-out too.
  EXPECT_TRUE(emptyDir(work_.path()));
}

}  // namespace
}  // namespace navoq::documentparse
