// The PDF engine as a loadable module. The PDF libraries bring dozens of shared libraries of
// their own; navoq-doc-convert loads them only when it converts a PDF, so every other conversion
// starts without them. The interface is plain C so that nothing but bytes crosses it.
#pragma once

#include <stddef.h>

extern "C" {

// What the entry point returns: 0 for success, else the failure kind as the converter numbers
// it (navoq::converter::FailureKind) plus one. module.cpp checks the numbering at compile time.
enum NavoqPdfStatus {
  NAVOQ_PDF_OK = 0,
  NAVOQ_PDF_NEEDS_OCR = 1,
  NAVOQ_PDF_UNSUPPORTED = 2,
  NAVOQ_PDF_MALFORMED = 3,
  NAVOQ_PDF_ENCRYPTED = 4,
  NAVOQ_PDF_RESOURCE_LIMIT = 5,
  NAVOQ_PDF_MISSING_PART = 6,
  NAVOQ_PDF_IO = 7,
};

// Receives the Markdown of a successful conversion.
typedef void (*NavoqPdfSink)(void* context, const char* data, size_t size);

// Converts a one-page PDF. Returns a NavoqPdfStatus (NAVOQ_PDF_OK after `sink` has been called
// once with the Markdown).
typedef int (*NavoqPdfConvertFn)(const char* data, size_t size, NavoqPdfSink sink, void* context);

// The module's entry point, of type NavoqPdfConvertFn; also in the PDF library for programs that
// link it in.
int navoq_pdf_convert(const char* data, size_t size, NavoqPdfSink sink, void* context);
}

namespace navoq::converter::pdf {

// File name of the module, looked for beside the converter program.
inline constexpr const char* kModuleFile = "navoq-doc-convert-pdf.so";
// Name of its NavoqPdfConvertFn entry point.
inline constexpr const char* kModuleEntry = "navoq_pdf_convert";

}  // namespace navoq::converter::pdf
