// Adapters from the pipeline to the engines of the workbook and PDF paths. Each engine keeps its
// own failure type; their kinds carry the same numbers (workbooks) or names (PDF) as the
// pipeline's, so the mapping is a cast or a switch and never loses a kind.
#include "converter/src/paths.h"

#include "converter/src/ole_padding/failure_code.h"
#include "converter/src/pdf/pdf.h"
#include "converter/src/spreadsheet/preflight.h"
#include "converter/src/spreadsheet/spreadsheet.h"

namespace navoq::converter {
namespace {

Failure FromWorkbook(const failure_code::Failure& f) { return Fail(static_cast<FailureKind>(f.kind)); }

Failure FromPdf(pdf::PdfFailure f) {
  switch (f) {
    case pdf::PdfFailure::kNeedsOcr: return Fail(FailureKind::kNeedsOcr);
    case pdf::PdfFailure::kUnsupported: return Fail(FailureKind::kUnsupported);
    case pdf::PdfFailure::kMalformed: return Fail(FailureKind::kMalformed);
    case pdf::PdfFailure::kEncrypted: return Fail(FailureKind::kEncrypted);
    case pdf::PdfFailure::kResourceLimit: return Fail(FailureKind::kResourceLimit);
    case pdf::PdfFailure::kMissingPart: return Fail(FailureKind::kMissingPart);
    case pdf::PdfFailure::kIo: return Fail(FailureKind::kIo);
    case pdf::PdfFailure::kNone: break;  // not a failure; callers check ok() first
  }
  return Fail(FailureKind::kMalformed);
}

}  // namespace

std::expected<void, Failure> PreflightSpreadsheet(std::string_view data, std::string_view format) {
  auto st = spreadsheet::PreflightSpreadsheet(data, format);
  if (!st) return std::unexpected(FromWorkbook(st.error()));
  return {};
}

std::expected<std::string, Failure> ConvertWorkbook(std::string_view data, std::string_view format) {
  auto md = spreadsheet::ConvertWorkbook(data, format);
  if (!md) return std::unexpected(FromWorkbook(md.error()));
  return std::move(*md);
}

std::expected<std::string, Failure> ConvertPdf(std::string_view data) {
  pdf::PdfResult r = pdf::ConvertPdf(data);
  if (!r.ok()) return std::unexpected(FromPdf(r.failure));
  return std::move(r.markdown);
}

}  // namespace navoq::converter
