// Entry point of the loadable PDF engine module.
#include "converter/src/pdf/module.h"

#include <string_view>

#include "converter/src/failure_kind.h"
#include "converter/src/pdf/pdf.h"

namespace navoq::converter::pdf {
namespace {

// The integer form of each kind is the converter's number plus one.
constexpr bool Same(NavoqPdfStatus status, FailureKind kind) {
  // Compares the integer values of the two enums; the static_asserts below stop the build whenever
  // the two numberings drift apart.
  return static_cast<int>(status) == static_cast<int>(kind) + 1;
}
static_assert(Same(NAVOQ_PDF_NEEDS_OCR, FailureKind::kNeedsOcr));
static_assert(Same(NAVOQ_PDF_UNSUPPORTED, FailureKind::kUnsupported));
static_assert(Same(NAVOQ_PDF_MALFORMED, FailureKind::kMalformed));
static_assert(Same(NAVOQ_PDF_ENCRYPTED, FailureKind::kEncrypted));
static_assert(Same(NAVOQ_PDF_RESOURCE_LIMIT, FailureKind::kResourceLimit));
static_assert(Same(NAVOQ_PDF_MISSING_PART, FailureKind::kMissingPart));
static_assert(Same(NAVOQ_PDF_IO, FailureKind::kIo));

}  // namespace
}  // namespace navoq::converter::pdf

// Only bytes cross the boundary. The Markdown goes to `sink` during the call, only on success, and
// the pointer stays valid only until the call returns.
extern "C" __attribute__((visibility("default"))) int navoq_pdf_convert(const char* data,
                                                                        size_t size,
                                                                        NavoqPdfSink sink,
                                                                        void* context) {
  navoq::converter::pdf::PdfResult r =
      navoq::converter::pdf::ConvertPdf(std::string_view(data, size));
  if (r.ok()) {
    sink(context, r.markdown.data(), r.markdown.size());
    return NAVOQ_PDF_OK;
  }
  // The failure kind plus one, the numbering that the static_asserts check; a failure never yields
  // 0.
  return static_cast<int>(*r.failure) + 1;
}
