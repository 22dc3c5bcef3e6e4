/*
 * Drives the PDF renderer child for two jobs: preparing a document page by page, and collecting
 * page layouts in windows. preparation::pdf asks the renderer for info, parses the page count,
 * then for each page creates a fresh unit directory, splits that page into its own file and
 * converts it. Only when the converter reports that OCR is needed does it render the page from the
 * whole source to a PNG, which validateImage checks before delivery. pdfLayoutRanges writes the
 * bytes to a private temporary directory, runs the layout command over windows of at most
 * kLayoutWindow pages and removes the directory whatever the outcome; every renderer failure
 * passes through pdfiumError.
 */
#include "internal/documentparse/pdf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

#include "internal/core/text.h"
#include "internal/documentparse/files.h"
#include "internal/documentparse/preparation.h"
#include "internal/documentparse/prepare.h"
#include "internal/documentparse/runner.h"
#include "internal/documentparse/task_directory.h"
#include "internal/noderuntime/noderuntime.h"

namespace navoq::documentparse {
namespace detail {
namespace {

// Bounds of the renderer: a script heap of 192 MB, WebAssembly memory of 8192 pages (512 MiB),
// baseline compilation only and no trap handlers (whose address-space reservations would not fit
// a bounded child).
const char* const kRuntimeFlags[] = {"--max-old-space-size=192", "--disable-wasm-trap-handler",
                                     "--liftoff-only", "--wasm-max-mem-pages=8192"};

// Uses stat, so a symbolic link is followed and judged by its target; unlike openRegular, this
// only tests that the renderer's files exist and have content.
bool nonEmptyRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1;
}

// Strips the six ASCII whitespace characters from both ends; an all-space value becomes empty,
// which parsePDFInfo then rejects.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads exactly n bytes at offset off; false at the end of the file or on an error.
bool readAt(int fd, int64_t off, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  // pread may return fewer bytes than asked, so the loop advances buffer and offset until n is
  // met; EINTR retries, while a zero return (end of file) or any other error gives false.
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    off += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct imageSize {
  int64_t width = 0;
  int64_t height = 0;
};

uint32_t be32(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
uint16_t be16(const unsigned char* b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }
uint16_t le16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

// The size from a PNG, JPEG or GIF header within the first `limit` bytes.
std::optional<imageSize> readImageSize(int fd, int64_t limit) {
  // h holds the 24 bytes a PNG needs, but the first read takes only 10, enough for a GIF's size
  // fields, so files of 10 to 23 bytes can still pass as GIF or JPEG.
  unsigned char h[26];
  if (!readAt(fd, 0, h, 10)) return std::nullopt;
  // PNG: the IHDR chunk follows the 8-byte signature and its length field, so the width sits at
  // bytes 16..19 and the height at 20..23, both big-endian.
  if (std::string_view(reinterpret_cast<char*>(h), 8) == "\x89PNG\r\n\x1a\n") {
    if (!readAt(fd, 0, h, 24)) return std::nullopt;
    if (std::string_view(reinterpret_cast<char*>(h + 12), 4) != "IHDR") return std::nullopt;
    return imageSize{be32(h + 16), be32(h + 20)};
  }
  std::string_view sig(reinterpret_cast<char*>(h), 6);
  if (sig == "GIF87a" || sig == "GIF89a") return imageSize{le16(h + 6), le16(h + 8)};
  // JPEG: walks the marker segments from offset 2 until a frame header gives the size; the off + 4
  // <= limit test keeps a truncated or looping file from reading past its end.
  if (h[0] == 0xFF && h[1] == 0xD8) {
    int64_t off = 2;
    while (off + 4 <= limit) {
      unsigned char m[4];
      if (!readAt(fd, off, m, 2)) return std::nullopt;
      if (m[0] != 0xFF) return std::nullopt;
      if (m[1] == 0xFF) {  // fill byte
        ++off;
        continue;
      }
      unsigned char marker = m[1];
      off += 2;
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
      if (!readAt(fd, off, m, 2)) return std::nullopt;
      // The length counts its own two bytes, so off += len lands on the next marker; a length
      // under 2 could not move forward and is refused.
      uint16_t len = be16(m);
      if (len < 2) return std::nullopt;
      bool sof =
          marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        unsigned char f[5];
        // After the length come a precision byte, the height, then the width; the test's segment
        // 08 01E0 0280 gives 480 high and 640 wide, hence the width is taken from f + 3.
        if (len < 7 || off + 7 > limit || !readAt(fd, off + 2, f, 5)) return std::nullopt;
        return imageSize{be16(f + 3), be16(f + 1)};
      }
      if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before
      off += len;
    }
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::pair<std::string, std::vector<std::string>>> pdfiumCommand(
    const std::vector<std::string>& args) {
  auto node = noderuntime::Resolve();
  if (!node) return core::Fail(NewError(kCodeRuntimeUnavailable));
  std::string dir = noderuntime::ParentDir(*node) + "/pdfium";
  std::string script = dir + "/navoq-pdfium.mjs";
  std::string wasm = dir + "/pdfium.wasm";
  // pdfium.wasm is checked here but never put on the command line.
  if (!nonEmptyRegularFile(script) || !nonEmptyRegularFile(wasm)) {
    return core::Fail(NewError(kCodeRuntimeUnavailable));
  }
  // Runtime flags go before the script so the runtime takes them as its own options; the
  // sub-command and its arguments follow the script.
  std::vector<std::string> full(std::begin(kRuntimeFlags), std::end(kRuntimeFlags));
  full.push_back(std::move(script));
  full.insert(full.end(), args.begin(), args.end());
  return std::pair{std::move(*node), std::move(full)};
}

core::Result<int> parsePDFInfo(std::string_view output) {
  // Output over 65,536 bytes is refused before any parsing; 65,537 bytes gives resourceLimit.
  if (output.size() > kRendererStdoutLimit) return core::Fail(NewError(kCodeResourceLimit));
  std::optional<std::string_view> pages, encrypted;
  // Lines are "Key: value"; the key is the exact text before the first colon, so " Pages" is not
  // recognized, and the value is trimmed. Lines without a colon or with other keys are skipped.
  while (true) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = line.substr(0, colon);
      std::string_view value = trimSpace(line.substr(colon + 1));
      std::optional<std::string_view>* slot = key == "Pages"       ? &pages
                                              : key == "Encrypted" ? &encrypted
                                                                   : nullptr;
      if (slot != nullptr) {
        // A second Pages or Encrypted line is a protocol error rather than an overwrite.
        if (*slot) return core::Fail(NewError(kCodeProtocol));
        *slot = value;
      }
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  // Encryption is reported before the other checks, so "Encrypted: yes" with no Pages line still
  // gives encrypted; "yesterday" matches neither form and falls to the protocol check below.
  if (encrypted && (*encrypted == "yes" || encrypted->starts_with("yes "))) {
    return core::Fail(NewError(kCodeEncrypted));
  }
  if (!pages || !encrypted || *encrypted != "no") return core::Fail(NewError(kCodeProtocol));
  int n = 0;
  // from_chars must consume the whole value and give a positive int: "three" fails, "12abc" stops
  // early, "0" and "-2" are not positive, and a value too large for int reports an error.
  auto [end, ec] = std::from_chars(pages->data(), pages->data() + pages->size(), n);
  if (ec != std::errc() || end != pages->data() + pages->size() || n <= 0 ||
      pages->front() == '+' || pages->front() == '-') {
    return core::Fail(NewError(kCodeMalformed));
  }
  return n;
}

core::Error pdfiumError(core::Error err) {
  const Error* e = AsError(err);
  // Only commandFailed errors are remapped; for other statuses such as 15 or 1 the original error,
  // exit code included, is returned.
  if (e == nullptr || e->Code != kCodeCommandFailed) return err;
  switch (e->ExitCode) {
    case 10:
      return NewError(kCodeMalformed);
    case 11:
      return NewError(kCodeEncrypted);
    case 12:
      return NewError(kCodeResourceLimit);
    case 13:
      return NewError(kCodeIO);
    case 14:
      return NewError(kCodeProtocol);
    default:
      return err;
  }
}

core::Status validateImage(const std::string& path) {
  // openRegular refuses a missing file (io), an empty file or a link (malformed) and one over 20
  // MiB (resourceLimit) before any header byte is read.
  openedFile f = TRY(openRegular(path, kImageMaxBytes));
  std::optional<imageSize> size = readImageSize(f.fd, std::min(f.size, kImageMaxBytes));
  if (!size || size->width <= 0 || size->height <= 0) {
    return core::Fail(NewError(kCodeMalformed));
  }
  // Dividing instead of multiplying cannot overflow: 6000 × 4000 passes since 24,000,000 / 4000 =
  // 6000, while 6000 × 4001 fails since 24,000,000 / 4001 = 5998.
  if (size->width > kImageMaxPixels / size->height) {
    return core::Fail(NewError(kCodeResourceLimit));
  }
  // The close status is returned, so a failed close still fails the check.
  return f.close();
}

core::Status pdfLayoutRanges(const core::Context& parent, const Config& cfg, commandRunner& runner,
                             std::string_view pdf, const std::vector<PageRange>& ranges,
                             const LayoutCallback& callback) {
  auto [ctx0, cancel] = core::WithTimeout(parent, cfg.normalized().Timeout);
  if (pdf.empty() || ranges.empty() || !callback) return core::Fail(NewError(kCodeMalformed));
  if (static_cast<int64_t>(pdf.size()) > kMaxDocumentBytes) {
    return core::Fail(NewError(kCodeResourceLimit));
  }
  // The directory is also attached to the context under taskDirectoryKey; removeTreeAfter deletes
  // it whether body succeeds or fails.
  std::string dir = TRY(makeTempDir(systemTempDir(), "documentparse-layout-"));
  core::Context ctx = core::WithValue(ctx0, taskDirectoryKey, dir);
  auto body = [&]() -> core::Status {
    std::string source = dir + "/source.pdf";
    TRY(writeOwnerOnly(source, pdf));
    // Each range is validated only when reached, so with ranges {1,2} and {5,4} the window 1..2
    // has already gone to the callback when malformed is returned.
    for (const PageRange& r : ranges) {
      if (r.First <= 0 || r.Last < r.First) return core::Fail(NewError(kCodeMalformed));
      // s is int64_t, so s + kLayoutWindow cannot overflow even when Last is near the int maximum.
      // Range 1..60 gives windows 1-25, 26-50 and 51-60.
      for (int64_t s = r.First; s <= r.Last; s += kLayoutWindow) {
        int64_t end = std::min<int64_t>(r.Last, s + kLayoutWindow - 1);
        auto out = runner.run(ctx, std::string(kRendererCommand), dir,
                              {"layout", source, std::to_string(s), std::to_string(end)},
                              kLayoutStdoutLimit);
        if (!out) return core::Fail(pdfiumError(out.error()));
        TRY(callback(static_cast<int>(s), *out));
      }
    }
    // A deadline or cancellation that arrived during the last window still fails the call.
    if (auto e = ctx.Err()) return core::Fail(*e);
    return core::Ok();
  };
  return removeTreeAfter(body(), dir);
}

core::Status preparation::pdf(const std::string& source, const std::string& task_dir) {
  auto info = runner_.run(ctx_, std::string(kRendererCommand), task_dir, {"info", source},
                          kRendererStdoutLimit);
  if (!info) return core::Fail(pdfiumError(info.error()));
  // The page count is stored before the first stage so stage reports can show it; any failing page
  // ends the document after earlier pages were delivered.
  int pages = TRY(parsePDFInfo(*info));
  page_total_ = pages;
  TRY(stage(kStageParsing));
  for (int i = 1; i <= pages; ++i) {
    if (auto e = ctx_.Err()) return core::Fail(*e);
    // Page 1 uses the stage reported above the loop; each later page reports its own parsing
    // stage.
    if (i > 1) TRY(stage(kStageParsing));
    TRY(pdfPage(source, task_dir, i));
  }
  if (auto e = ctx_.Err()) return core::Fail(*e);
  return core::Ok();
}

core::Status preparation::pdfPage(const std::string& source, const std::string& task_dir,
                                  int page) {
  std::string unit = task_dir + "/unit";
  // Every page uses the same unit name and mkdir fails when it exists, so the previous page's unit
  // must already be removed; removeTreeAfter does that even when the page fails.
  if (::mkdir(unit.c_str(), 0700) != 0) return core::Fail(NewError(kCodeIO));
  // The page's files (and a rendered image) live only until its unit was handed over.
  return removeTreeAfter(pdfPageIn(source, unit, page), unit);
}

core::Status preparation::pdfPageIn(const std::string& source, const std::string& unit, int page) {
  const std::string number = std::to_string(page);
  const std::string page_file = unit + "/page-" + number + ".pdf";
  auto split = runner_.run(ctx_, std::string(kRendererCommand), unit,
                           {"split", source, number, page_file}, kRendererStdoutLimit);
  if (!split) return core::Fail(pdfiumError(split.error()));
  {
    // Confirms the split left a non-empty regular file that is not a link: a missing file gives
    // io, an empty one malformed.
    openedFile f = TRY(openRegular(page_file, kMaxDocumentBytes));
    TRY(f.close());
  }
  conversion conv = TRY(convert(page_file, "pdf", unit));
  // A page with text is delivered as Markdown with no image and no assets.
  if (!conv.needs_ocr) return deliver(page, conv.markdown, "", {});

  TRY(stage(kStageRendering));
  const std::string image = unit + "/rendered.png";
  // The page is rendered from the whole source, not from the split page file.
  auto rendered = runner_.run(ctx_, std::string(kRendererCommand), unit,
                              {"render", source, number, image}, kRendererStdoutLimit);
  if (!rendered) return core::Fail(pdfiumError(rendered.error()));
  TRY(validateImage(image));
  Asset asset;
  asset.ImagePath = image;
  asset.Kind = "page";
  // Only the last two bounds are set here; the test sees all four as 0, 0, 1, 1.
  asset.Bounds[2] = 1;
  asset.Bounds[3] = 1;
  return deliver(page, std::nullopt, image, {asset});
}

}  // namespace detail

core::Status PDFLayoutRanges(const core::Context& ctx, const Config& cfg, std::string_view pdf,
                             const std::vector<PageRange>& ranges, const LayoutCallback& callback) {
  detail::execRunner runner;
  return detail::pdfLayoutRanges(ctx, cfg, runner, pdf, ranges, callback);
}

core::Status PDFLayout(const core::Context& ctx, const Config& cfg, std::string_view pdf,
                       int page_count, const LayoutCallback& callback) {
  if (page_count <= 0) return core::Fail(NewError(kCodeMalformed));
  return PDFLayoutRanges(ctx, cfg, pdf, {PageRange{1, page_count}}, callback);
}

}  // namespace navoq::documentparse
