// Document preparation: one uploaded document into page units of Markdown for the import.
//
// Markdown passes straight through; Office, OpenDocument, RTF, EPUB, CSV and spreadsheet files
// pass through one run of the converter; a PDF is split into pages, each converted on its own or,
// when it has no text layer, rendered as an image for transcription. Every unit goes to the unit
// callback the moment it is ready, in page order, so the caller can store pages while later
// ones are still being prepared.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/documentparse/documentparse.h"

namespace navoq::documentparse {

inline constexpr std::string_view kStageParsing = "parsing";
inline constexpr std::string_view kStageRendering = "rendering";

// Progress: the stage ("parsing" or "rendering"), the last delivered page and the page total (1
// for every format but PDF; for a PDF 0 until its page count is known).
using StageCallback = std::function<void(std::string_view stage, int pages_done, int page_total)>;

// One unit: its page number (from 1), and either its Markdown (image path empty, no assets) or,
// for a page without text, no Markdown, the path of the rendered page image and that one page
// asset. Files named in a unit exist only until the callback returns. Its error ends Prepare
// with that error.
using UnitCallback =
    std::function<core::Status(int page, const std::optional<std::string>& markdown,
                               const std::string& image_path, const std::vector<Asset>& assets)>;

// Prepares `document` (its format from the extension of `file_name`) in a temporary directory
// made inside `work_dir` (which must exist) and removed before returning. The whole call runs
// under cfg's time-out; its end or the caller's cancellation return the context's error with the
// running child killed. Failures are Error values (documentparse.h); units delivered before a
// failure stay delivered.
[[nodiscard]] core::Status Prepare(const core::Context& ctx, const Config& cfg,
                                   std::string_view file_name, std::string_view document,
                                   const std::string& work_dir, const StageCallback& on_stage,
                                   const UnitCallback& on_unit);

namespace detail {

class commandRunner;

inline constexpr int64_t kMaxDocumentBytes = 524288000;
inline constexpr size_t kMaxUnitMarkdown = 2097152;
inline constexpr size_t kMaxDocumentMarkdown = 16777216;
inline constexpr size_t kConversionStdoutLimit = 12648448;

// The engine names the converter's success line carries.
inline constexpr std::string_view kEngineDocument = "document";
inline constexpr std::string_view kEngineSpreadsheet = "spreadsheet";

[[nodiscard]] core::Status prepare(const core::Context& ctx, const Config& cfg,
                                   commandRunner& runner, std::string_view file_name,
                                   std::string_view document, const std::string& work_dir,
                                   const StageCallback& on_stage, const UnitCallback& on_unit);

// The lower-cased extension of the last path element of `file_name` (trailing white space
// stripped) when it is a supported format, else empty.
std::string supportedFormat(std::string_view file_name);

// What the converter answered: Markdown, or that the page needs OCR.
struct conversion {
  std::optional<std::string> markdown;
  bool needs_ocr = false;
};

// Reads the converter's one-line JSON result strictly; Error protocol for anything off the
// format, the converter's own failure codes as Errors, resourceLimit for Markdown over 2 MiB.
[[nodiscard]] core::Result<conversion> parseConversion(std::string_view output);

}  // namespace detail
}  // namespace navoq::documentparse
