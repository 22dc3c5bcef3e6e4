// The PDF renderer (navoq-pdfium.mjs, PDFium compiled to WebAssembly, run by the bundled Node.js)
// and what the server does with it: the renderer's command line, its info output, the mapping
// of its exit statuses, and the page layouts that source maps of PDF articles are built from.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/documentparse/documentparse.h"

namespace navoq::documentparse {

// An inclusive range of 1-based page numbers.
struct PageRange {
  int First = 0;
  int Last = 0;
};

// Called with the first page of a window and the renderer's layout output for that window (at
// most 25 pages); its error ends the call.
using LayoutCallback = std::function<core::Status(int first_page, std::string_view layout)>;

// Runs the renderer's "layout" command on each range, 25 pages per child, and hands every
// window's output to `callback` in order. Only cfg.Timeout is used (0 or less: 300 s). Empty
// bytes, no ranges, no callback or an invalid range (first < 1, last < first; windows of earlier
// ranges were already handed over) give Error malformed; more than 524,288,000 bytes
// resourceLimit; the renderer's failures pass through the exit-status mapping.
[[nodiscard]] core::Status PDFLayoutRanges(const core::Context& ctx, const Config& cfg,
                                           std::string_view pdf,
                                           const std::vector<PageRange>& ranges,
                                           const LayoutCallback& callback);
// PDFLayoutRanges over pages 1..page_count; a page count of 0 or less is Error malformed.
[[nodiscard]] core::Status PDFLayout(const core::Context& ctx, const Config& cfg,
                                     std::string_view pdf, int page_count,
                                     const LayoutCallback& callback);

namespace detail {

class commandRunner;

inline constexpr size_t kRendererStdoutLimit = 65536;
inline constexpr size_t kLayoutStdoutLimit = 33554432;
inline constexpr int kLayoutWindow = 25;
inline constexpr int64_t kImageMaxBytes = 20971520;
inline constexpr int64_t kImageMaxPixels = 24000000;

// The renderer's program (the Node.js runtime from noderuntime::Resolve) and its whole argument
// list: the four fixed runtime flags, the script <node dir>/pdfium/navoq-pdfium.mjs, then
// `args`. Error runtimeUnavailable when the runtime is missing or the script or pdfium.wasm
// beside it is not a regular file of at least one byte.
[[nodiscard]] core::Result<std::pair<std::string, std::vector<std::string>>> pdfiumCommand(
    const std::vector<std::string>& args);

// The page count from the renderer's "info" output.
[[nodiscard]] core::Result<int> parsePDFInfo(std::string_view output);

// Maps a renderer failure: commandFailed with status 10..14 becomes malformed, encrypted,
// resourceLimit, io, protocol; everything else is returned unchanged.
core::Error pdfiumError(core::Error err);

// Checks a rendered page image: 1..20 MiB, a readable PNG, JPEG or GIF header, at most
// 24,000,000 pixels.
[[nodiscard]] core::Status validateImage(const std::string& path);

// PDFLayoutRanges over the given runner.
[[nodiscard]] core::Status pdfLayoutRanges(const core::Context& ctx, const Config& cfg,
                                           commandRunner& runner, std::string_view pdf,
                                           const std::vector<PageRange>& ranges,
                                           const LayoutCallback& callback);

}  // namespace detail
}  // namespace navoq::documentparse
