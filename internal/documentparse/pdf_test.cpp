/*
 * Tests the PDF renderer code at three levels: table cases for parsePDFInfo, validateImage and
 * openRegular; the preparation and layout flow against a shell script standing in for the Node.js
 * runtime; and the same flow on generated PDFs, with the built node, pdfium and converter linked
 * in. The fake runtime appends each call's arguments to a log file, so tests can assert the exact
 * sub-commands and their order. Recorder captures every stage report and delivered unit, reading
 * image bytes at delivery because unit directories are deleted right after it.
 */
#include "internal/documentparse/pdf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/documentparse/files.h"
#include "internal/documentparse/prepare.h"
#include "internal/documentparse/runtime_check.h"
#include "internal/documentparse/test_pdf.h"
#include "internal/documentparse/test_support.h"
#include "internal/testing/temp_dir.h"

namespace navoq::documentparse {
namespace {

using testsupport::CodeOf;
using testsupport::WriteFile;
using testsupport::WriteScript;

// Reads a whole file in binary; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A PNG header (signature and IHDR) of the given size: all validateImage reads.
std::string pngHeader(uint32_t w, uint32_t h) {
  // Signature (8 bytes), chunk length 13 and IHDR (8..15), width and height big-endian (16..23),
  // five more IHDR bytes and a zeroed CRC: 33 bytes, of which validateImage reads 24.
  std::string s = "\x89PNG\r\n\x1a\n";
  s += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {w, h}) {
    // Most significant byte first, as be32 reads it back: 6000 becomes 00 00 17 70.
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  s += std::string("\x08\x02\0\0\0", 5);
  return s + std::string(4, '\0');
}

// One delivered unit as the unit callback saw it.
struct Unit {
  int page;
  std::optional<std::string> markdown;
  std::string image;
  std::string image_bytes;  // read while the file exists
  std::vector<Asset> assets;
};

struct Recorder {
  std::vector<Unit> units;
  std::vector<std::string> stages;
  StageCallback stage() {
    return [this](std::string_view s, int done, int total) {
      // Each stage is recorded as "name done/total", the form the expected lists use.
      stages.push_back(fmt::format("{} {}/{}", s, done, total));
    };
  }
  UnitCallback unit() {
    return [this](int page, const std::optional<std::string>& md, const std::string& image,
                  const std::vector<Asset>& assets) -> core::Status {
      // The image is read inside the callback because pdfPage removes the unit directory right
      // after delivery.
      units.push_back({page, md, image, image.empty() ? "" : readFile(image), assets});
      return core::Ok();
    };
  }
};

TEST(ParsePDFInfo, Rules) {
  struct Case {
    const char* name;
    std::string out;
    int pages;  // 0: error
    std::string code;
  };
  const Case cases[] = {
      {"plain", "Pages: 3\nEncrypted: no\n", 3, ""},
      {"other keys and spacing", "Title: x:y\nPages:\t12  \nEncrypted:   no\nPDF version: 1.7", 12,
       ""},
      {"encrypted with detail", "Pages: 3\nEncrypted: yes (password required)\n", 0, "encrypted"},
      {"encrypted without pages", "Encrypted: yes\n", 0, "encrypted"},
      {"yes-ish", "Pages: 3\nEncrypted: yesterday\n", 0, "protocol"},
      {"zero pages", "Pages: 0\nEncrypted: no\n", 0, "malformed"},
      {"not a number", "Pages: three\nEncrypted: no\n", 0, "malformed"},
      {"negative", "Pages: -2\nEncrypted: no\n", 0, "malformed"},
      {"two Pages", "Pages: 3\nPages: 3\nEncrypted: no\n", 0, "protocol"},
      {"no Encrypted", "Pages: 3\n", 0, "protocol"},
      {"key with leading space", " Pages: 3\nEncrypted: no\n", 0, "protocol"},
      {"too long", std::string(65537, 'x'), 0, "resourceLimit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = detail::parsePDFInfo(c.out);
    // A positive expected count means success with that count; otherwise the error code must
    // match.
    if (c.pages > 0) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.pages);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(CodeOf(r.error()), c.code);
    }
  }
}

TEST(ValidateImage, HeadersAndLimits) {
  testing::TempDir dir("documentparse-img");
  // GIF sizes are little-endian: width 0x10 = 16, height 0x20 = 32; the zero padding only
  // lengthens the file.
  std::string gif = std::string("GIF89a\x10\x00\x20\x00", 10) + std::string(10, '\0');
  // SOI, an APP0 segment, then a baseline frame header of 640 × 480.
  std::string jpeg =
      std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80", 17) +
      std::string(16, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::string code;  // empty: valid
  };
  // 6000 × 4000 is exactly 24,000,000 pixels and passes; one more row crosses the limit.
  const Case cases[] = {
      {"png 6000x4000", pngHeader(6000, 4000), ""},
      {"png 6000x4001", pngHeader(6000, 4001), "resourceLimit"},
      {"png zero width", pngHeader(0, 10), "malformed"},
      {"gif", gif, ""},
      {"jpeg", jpeg, ""},
      {"not an image", "hello, this is text", "malformed"},
      {"empty", "", "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join(c.name);
    WriteFile(path, c.bytes);
    auto st = detail::validateImage(path);
    if (c.code.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(CodeOf(st.error()), c.code);
    }
  }
  std::string huge = dir.Join("huge");
  WriteFile(huge, pngHeader(10, 10));
  // 20,971,521 is one byte over kImageMaxBytes, so openRegular refuses it before any header byte
  // is read.
  ASSERT_EQ(::truncate(huge.c_str(), 20971521), 0);
  EXPECT_EQ(CodeOf(detail::validateImage(huge).error()), "resourceLimit");
  EXPECT_EQ(CodeOf(detail::validateImage(dir.Join("missing")).error()), "io");
}

TEST(OpenRegular, RefusesLinksAndEmptyFiles) {
  testing::TempDir dir("documentparse-open");
  WriteFile(dir.Join("page.pdf"), "%PDF");
  WriteFile(dir.Join("empty.pdf"), "");
  // The link points at a valid file, yet is refused because openRegular examines the link itself
  // without following it.
  ASSERT_EQ(::symlink(dir.Join("page.pdf").c_str(), dir.Join("link.pdf").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("dir.pdf").c_str(), 0700), 0);
  auto ok = detail::openRegular(dir.Join("page.pdf"), 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size, 4);
  EXPECT_TRUE(ok->close());
  EXPECT_EQ(CodeOf(detail::openRegular(dir.Join("link.pdf"), 100).error()), "malformed");
  EXPECT_EQ(CodeOf(detail::openRegular(dir.Join("empty.pdf"), 100).error()), "malformed");
  EXPECT_EQ(CodeOf(detail::openRegular(dir.Join("dir.pdf"), 100).error()), "malformed");
  // A limit of 3 against the 4-byte file gives resourceLimit.
  EXPECT_EQ(CodeOf(detail::openRegular(dir.Join("page.pdf"), 3).error()), "resourceLimit");
  EXPECT_EQ(CodeOf(detail::openRegular(dir.Join("gone.pdf"), 100).error()), "io");
}

// A renderer made of a shell script in place of Node.js: it sees the fixed flags and the script
// first, then the sub-command.
class FakeRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-empty script and wasm files satisfy pdfiumCommand's checks; their contents are never
    // run.
    WriteFile(runtime_.build() + "/pdfium/navoq-pdfium.mjs", "//");
    WriteFile(runtime_.build() + "/pdfium/pdfium.wasm", "wasm");
    WriteFile(bin_.Join("page.png"), pngHeader(100, 140));
  }
  // `cases` is the body of a shell `case "$cmd" in ... esac`.
  void Renderer(const std::string& cases) {
    // shift 5 drops the four runtime flags and the script path, so $1 is the sub-command, $2 the
    // source and $3, $4 its further arguments; these are appended to the calls log.
    WriteScript(runtime_.build() + "/node", "shift 5\ncmd=$1\necho \"$@\" >> " +
                                                bin_.Join("calls") + "\ncase \"$cmd\" in\n" +
                                                cases + "\nesac\n");
  }
  // A converter that answers "needs OCR" for the page files the fake split marks "ocr", and
  // Markdown naming the page otherwise.
  Config converter() {
    // The converter script reads the file named by its second argument; the fake split writes
    // "ocr" into the page files that should need OCR.
    return Config{
        WriteScript(bin_.Join("conv"),
                    "c=$(/bin/cat \"$2\")\n"
                    "case \"$c\" in\n"
                    "*ocr*) printf '{\"ok\":false,\"code\":\"needsOcr\",\"pages\":[1],"
                    "\"pageCount\":1}' ;;\n"
                    "*) printf '{\"ok\":true,\"markdown\":\"%s\",\"engine\":\"document\"}' "
                    "\"$c\" ;;\nesac"),
        {}};
  }
  std::vector<std::string> calls() {
    std::ifstream f(bin_.Join("calls"));
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  core::Status prepare(const Config& cfg) {
    return Prepare(core::Context::Background(), cfg, "book.pdf", "%PDF-fake", work_.path(),
                   rec_.stage(), rec_.unit());
  }

  testsupport::ScopedRuntimeDir runtime_;
  testing::TempDir bin_{"documentparse-bin"};
  testing::TempDir work_{"documentparse-work"};
  Recorder rec_;
};

TEST_F(FakeRendererTest, PagesWithoutTextAreRenderedAndDeliveredWithTheirAsset) {
  Renderer(
      "info) printf 'Pages: 3\\nEncrypted: no\\n' ;;\n"
      "split) if [ \"$3\" = 2 ]; then echo ocr > \"$4\"; else echo \"page $3\" > \"$4\"; fi ;;\n"
      "render) /bin/cp " +
      bin_.Join("page.png") + " \"$4\" ;;");
  // Page 2's file holds "ocr", so only page 2 is rendered; pages 1 and 3 get Markdown.
  ASSERT_TRUE(prepare(converter()));
  ASSERT_EQ(rec_.units.size(), 3u);
  // echo adds a newline, but the converter's $(cat) drops it, hence exactly "page 1".
  EXPECT_EQ(rec_.units[0].markdown, "page 1");
  EXPECT_FALSE(rec_.units[1].markdown);
  EXPECT_TRUE(rec_.units[1].image.ends_with("/unit/rendered.png")) << rec_.units[1].image;
  EXPECT_EQ(rec_.units[1].image_bytes, pngHeader(100, 140));
  ASSERT_EQ(rec_.units[1].assets.size(), 1u);
  const Asset& a = rec_.units[1].assets[0];
  EXPECT_EQ(a.ImagePath, rec_.units[1].image);
  EXPECT_EQ(a.Kind, "page");
  EXPECT_EQ(a.Anchor, "");
  EXPECT_EQ(std::vector<double>(a.Bounds, a.Bounds + 4), (std::vector<double>{0, 0, 1, 1}));
  EXPECT_EQ(rec_.units[2].markdown, "page 3");
  EXPECT_EQ(rec_.stages, (std::vector<std::string>{"parsing 0/0", "parsing 0/3", "parsing 1/3",
                                                   "parsing 1/3", "rendering 1/3", "rendering 2/3",
                                                   "parsing 2/3", "parsing 3/3"}));
  // The source, not the page file, is rendered; every page in its own "unit".
  std::vector<std::string> c = calls();
  // Five calls: info, split 1, split 2, render 2, split 3; the render comes after its page's split
  // because conversion must first ask for OCR.
  ASSERT_EQ(c.size(), 5u);
  // The task directory is recovered from the info call by dropping "info " (5 characters) and the
  // trailing "/source.pdf".
  std::string dir = c[0].substr(5, c[0].size() - 5 - std::string("/source.pdf").size());
  EXPECT_EQ(c[0], "info " + dir + "/source.pdf");
  EXPECT_EQ(c[1], "split " + dir + "/source.pdf 1 " + dir + "/unit/page-1.pdf");
  EXPECT_EQ(c[3], "render " + dir + "/source.pdf 2 " + dir + "/unit/rendered.png");
  EXPECT_EQ(::access(dir.c_str(), F_OK), -1) << "the task directory must be gone";
}

TEST_F(FakeRendererTest, ExitStatusesMapToCodes) {
  struct Case {
    int status;
    std::string code;
  };
  const Case cases[] = {{10, "malformed"}, {11, "encrypted"},     {12, "resourceLimit"}, {13, "io"},
                        {14, "protocol"},  {15, "commandFailed"}, {1, "commandFailed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Every sub-command exits with the status, so info itself fails.
    Renderer("*) exit " + std::to_string(c.status) + " ;;");
    auto st = prepare(converter());
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), c.code);
    if (c.code == "commandFailed") {
      // Unmapped statuses keep the original commandFailed error with its exit code.
      EXPECT_EQ(AsError(st.error())->ExitCode, c.status);
    }
    // The same mapping holds for a split and a render.
    Renderer("info) printf 'Pages: 1\\nEncrypted: no\\n' ;;\n*) exit " + std::to_string(c.status) +
             " ;;");
    auto split = prepare(converter());
    ASSERT_FALSE(split);
    EXPECT_EQ(CodeOf(split.error()), c.code);
  }
}

TEST_F(FakeRendererTest, BadPageFilesAndImages) {
  struct Case {
    const char* name;
    std::string split;
    std::string render;
    std::string code;
  };
  // An empty page file is malformed and a missing one io, both from openRegular; the render cases
  // fail inside validateImage, "no image" as io because no file was written.
  const Case cases[] = {
      {"empty page file", ": > \"$4\"", "", "malformed"},
      {"no page file", ":", "", "io"},
      {"rendered text", "echo ocr > \"$4\"", "echo text > \"$4\"", "malformed"},
      {"rendered too many pixels", "echo ocr > \"$4\"",
       "printf '\\211PNG\\r\\n\\032\\n\\0\\0\\0\\015IHDR\\0\\0\\027\\160\\0\\0\\017\\241"
       "\\010\\002\\0\\0\\0\\0\\0\\0\\0' > \"$4\"",
       "resourceLimit"},
      {"no image", "echo ocr > \"$4\"", ":", "io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorder is shared across cases, so earlier units are cleared.
    rec_.units.clear();
    // Page 1 always splits into "first" and is delivered; page 2 uses the case's split and render.
    Renderer(
        "info) printf 'Pages: 2\\nEncrypted: no\\n' ;;\nsplit) if [ \"$3\" = 1 ]; then "
        "echo first > \"$4\"; else " +
        c.split + "; fi ;;\nrender) " + (c.render.empty() ? ":" : c.render) + " ;;");
    auto st = prepare(converter());
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), c.code);
    // The failing page ends the preparation after the earlier one was delivered.
    ASSERT_EQ(rec_.units.size(), 1u);
    EXPECT_EQ(rec_.units[0].markdown, "first");
  }
}

TEST_F(FakeRendererTest, DocumentMarkdownLimitFailsAtThePageThatCrossesIt) {
  std::string line = bin_.Join("line");
  // Every page converts to 2 MiB of Markdown whatever its content.
  WriteFile(line,
            R"({"ok":true,"engine":"document","markdown":")" + std::string(2097152, 'a') + "\"}");
  Config cfg{WriteScript(bin_.Join("bigconv"), "/bin/cat " + line), {}};
  // Nine pages and no render case, since no page needs OCR.
  Renderer("info) printf 'Pages: 9\\nEncrypted: no\\n' ;;\nsplit) echo p > \"$4\" ;;");
  auto st = prepare(cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "resourceLimit");
  EXPECT_EQ(rec_.units.size(), 8u);  // 8 × 2 MiB is exactly the limit
}

TEST_F(FakeRendererTest, LayoutWindowsOfTwentyFivePages) {
  // Echoes the window's first and last page, found at $3 and $4 after the shift.
  Renderer("layout) echo \"<doc>$3-$4</doc>\" ;;");
  std::vector<std::pair<int, std::string>> got;
  auto cb = [&](int first, std::string_view out) -> core::Status {
    got.emplace_back(first, std::string(out));
    return core::Ok();
  };
  // A default Config, whose timeout of 0 becomes 300 s. Range 1..60 splits into three windows,
  // 70..70 into one.
  ASSERT_TRUE(PDFLayoutRanges(core::Context::Background(), {}, "%PDF", {{1, 60}, {70, 70}}, cb));
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{1, "<doc>1-25</doc>\n"},
                                                           {26, "<doc>26-50</doc>\n"},
                                                           {51, "<doc>51-60</doc>\n"},
                                                           {70, "<doc>70-70</doc>\n"}}));
  // An invalid range after a valid one: the earlier windows were handed over.
  got.clear();
  // Range {5,4} is checked only after {1,2}'s window was delivered.
  auto bad = PDFLayoutRanges(core::Context::Background(), {}, "%PDF", {{1, 2}, {5, 4}}, cb);
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), "malformed");
  EXPECT_EQ(got.size(), 1u);

  EXPECT_EQ(CodeOf(PDFLayout(core::Context::Background(), {}, "%PDF", 0, cb).error()), "malformed");
  EXPECT_EQ(CodeOf(PDFLayoutRanges(core::Context::Background(), {}, "", {{1, 1}}, cb).error()),
            "malformed");
  EXPECT_EQ(CodeOf(PDFLayoutRanges(core::Context::Background(), {}, "%PDF", {}, cb).error()),
            "malformed");
  EXPECT_EQ(CodeOf(PDFLayout(core::Context::Background(), {}, "%PDF", 3, nullptr).error()),
            "malformed");
  // A callback error ends the call unchanged.
  auto stop = PDFLayout(core::Context::Background(), {}, "%PDF", 30,
                        [](int, std::string_view) -> core::Status { return core::Fail("停止"); });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Text(), "停止");
  Renderer("layout) exit 11 ;;");
  // Exit status 11 from layout maps to encrypted, as it does in preparation.
  EXPECT_EQ(CodeOf(PDFLayout(core::Context::Background(), {}, "%PDF", 3, cb).error()), "encrypted");
}

TEST_F(FakeRendererTest, MissingRendererFilesAreRuntimeUnavailable) {
  Renderer("*) echo started > " + bin_.Join("started") + " ;;");
  // Without the script pdfiumCommand fails before any child starts, so the started marker is never
  // written.
  ASSERT_EQ(::unlink((runtime_.build() + "/pdfium/navoq-pdfium.mjs").c_str()), 0);
  auto st = prepare(converter());
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "runtimeUnavailable");
  EXPECT_NE(::access(bin_.Join("started").c_str(), F_OK), 0);
}

// The real converter and renderer, as the build placed them beside the server.
class RealRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string programs = NAVOQ_PROGRAM_DIR;
    ASSERT_EQ(::symlink((programs + "/node").c_str(), (runtime_.build() + "/node").c_str()), 0);
    // The runtime directory already holds an empty pdfium directory, which must go before the
    // symlink can take its name.
    ASSERT_EQ(::rmdir((runtime_.build() + "/pdfium").c_str()), 0);
    ASSERT_EQ(::symlink((programs + "/pdfium").c_str(), (runtime_.build() + "/pdfium").c_str()), 0);
    cfg_.Command = programs + "/navoq-doc-convert";
  }
  core::Status prepare(std::string_view pdf) {
    return Prepare(core::Context::Background(), cfg_, "document.pdf", pdf, work_.path(),
                   rec_.stage(), rec_.unit());
  }

  testsupport::ScopedRuntimeDir runtime_;
  testing::TempDir work_{"documentparse-work"};
  Config cfg_;
  Recorder rec_;
};

TEST_F(RealRendererTest, TextImageAndChinesePagesPrepareIntoUnits) {
  // Text, an image with no text, and Chinese text; only the image page needs OCR and rendering.
  std::string pdf = testpdf::Build({
      testpdf::Text({"Quarterly report of the northern office", "Revenue grew in every month"}),
      testpdf::Image(),
      testpdf::CJK({"知识库文档导入测试", "第三页的中文内容"}),
  });
  auto st = prepare(pdf);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(rec_.units.size(), 3u);
  ASSERT_TRUE(rec_.units[0].markdown);
  EXPECT_NE(rec_.units[0].markdown->find("Quarterly report"), std::string::npos)
      << *rec_.units[0].markdown;
  EXPECT_FALSE(rec_.units[1].markdown);
  ASSERT_EQ(rec_.units[1].assets.size(), 1u);
  EXPECT_TRUE(rec_.units[1].image_bytes.starts_with("\x89PNG\r\n\x1a\n"));
  // 612 × 792 points at 2 pixels per point, aspect kept.
  EXPECT_EQ(rec_.units[1].image_bytes.substr(16, 8), pngHeader(1224, 1584).substr(16, 8));
  ASSERT_TRUE(rec_.units[2].markdown);
  EXPECT_NE(rec_.units[2].markdown->find("知识库文档导入测试"), std::string::npos)
      << *rec_.units[2].markdown;
  EXPECT_NE(std::find(rec_.stages.begin(), rec_.stages.end(), "rendering 1/3"), rec_.stages.end());
}

TEST_F(RealRendererTest, EncryptedAndDamagedFiles) {
  std::string plain = testpdf::Build({testpdf::Text({"secret text"})});
  struct Case {
    const char* name;
    std::string pdf;
    std::string code;
  };
  const Case cases[] = {
      {"user password", testpdf::Encrypt(plain, "user"), "encrypted"},
      {"empty password", testpdf::Encrypt(plain, ""), "encrypted"},
      {"damaged", plain.substr(0, 40) + std::string(200, 'x'), "malformed"},
      {"not a PDF", "hello", "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = prepare(c.pdf);
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), c.code) << st.error().Text();
    // Both codes must count as permanent errors.
    EXPECT_TRUE(IsPermanent(st.error()));
  }
}

TEST_F(RealRendererTest, LayoutOfRealPages) {
  std::vector<testpdf::Page> pages;
  for (int i = 1; i <= 30; ++i) {
    pages.push_back(testpdf::Text({"Page number " + std::to_string(i), "Tom & Jerry <tags>"}));
  }
  // Page 2 is swapped for Chinese text so CJK words are checked in the layout too.
  pages[1] = testpdf::CJK({"中文 布局"});
  std::vector<std::pair<int, std::string>> got;
  auto st = PDFLayout(core::Context::Background(), cfg_, testpdf::Build(pages), 30,
                      [&](int first, std::string_view out) -> core::Status {
                        got.emplace_back(first, std::string(out));
                        return core::Ok();
                      });
  ASSERT_TRUE(st) << st.error().Text();
  // Thirty pages make two windows, starting at pages 1 and 26.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 1);
  EXPECT_EQ(got[1].first, 26);
  const std::string& w = got[0].second;
  EXPECT_NE(w.find("<page width=\"612.000000\" height=\"792.000000\">"), std::string::npos);
  EXPECT_NE(w.find(">Page</word>"), std::string::npos);
  // The ampersand and angle brackets of "Tom & Jerry <tags>" must come back as XML entities.
  EXPECT_NE(w.find(">&amp;</word>"), std::string::npos);
  EXPECT_NE(w.find(">&lt;tags&gt;</word>"), std::string::npos);
  EXPECT_NE(w.find(">中文</word>"), std::string::npos) << w.substr(0, 2000);
  // 25 pages in the first window, 5 in the second; top-down: the first line near the top.
  size_t pages_in_first = 0;
  // Counts the page elements of the first window; 25 confirms the window size.
  for (size_t at = w.find("<page "); at != std::string::npos; at = w.find("<page ", at + 1)) {
    ++pages_in_first;
  }
  EXPECT_EQ(pages_in_first, 25u);
  size_t y = w.find("yMin=\"");
  ASSERT_NE(y, std::string::npos);
  EXPECT_LT(std::stod(w.substr(y + 6)), 100.0);
}

TEST_F(RealRendererTest, CheckRuntimePasses) {
  // CheckRuntime runs against the real runtime and converter linked in SetUp.
  auto st = CheckRuntime(core::Context::Background(), cfg_);
  EXPECT_TRUE(st) << st.error().Text();
}

}  // namespace
}  // namespace navoq::documentparse
