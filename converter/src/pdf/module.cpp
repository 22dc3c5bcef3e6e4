// Entry point of the loadable PDF engine module.
#include "converter/src/pdf/module.h"

#include <string_view>

#include "converter/src/failure.h"
#include "converter/src/pdf/pdf.h"

namespace navoq::converter::pdf {
namespace {

// The integer form of each kind: the converter's number plus one, and the same for PdfFailure.
constexpr bool Same(NavoqPdfStatus status, PdfFailure pdf, FailureKind kind) {
  return static_cast<int>(status) == static_cast<int>(pdf) &&
         static_cast<int>(status) == static_cast<int>(kind) + 1;
}
static_assert(static_cast<int>(NAVOQ_PDF_OK) == static_cast<int>(PdfFailure::kNone));
static_assert(Same(NAVOQ_PDF_NEEDS_OCR, PdfFailure::kNeedsOcr, FailureKind::kNeedsOcr));
static_assert(Same(NAVOQ_PDF_UNSUPPORTED, PdfFailure::kUnsupported, FailureKind::kUnsupported));
static_assert(Same(NAVOQ_PDF_MALFORMED, PdfFailure::kMalformed, FailureKind::kMalformed));
static_assert(Same(NAVOQ_PDF_ENCRYPTED, PdfFailure::kEncrypted, FailureKind::kEncrypted));
static_assert(Same(NAVOQ_PDF_RESOURCE_LIMIT, PdfFailure::kResourceLimit,
                   FailureKind::kResourceLimit));
static_assert(Same(NAVOQ_PDF_MISSING_PART, PdfFailure::kMissingPart, FailureKind::kMissingPart));
static_assert(Same(NAVOQ_PDF_IO, PdfFailure::kIo, FailureKind::kIo));

}  // namespace
}  // namespace navoq::converter::pdf

extern "C" __attribute__((visibility("default"))) int navoq_pdf_convert(const char* data,
                                                                        size_t size,
                                                                        NavoqPdfSink sink,
                                                                        void* context) {
  navoq::converter::pdf::PdfResult r =
      navoq::converter::pdf::ConvertPdf(std::string_view(data, size));
  if (r.ok()) sink(context, r.markdown.data(), r.markdown.size());
  return static_cast<int>(r.failure);
}
