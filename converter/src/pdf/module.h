// The PDF engine as a loadable module. The PDF libraries bring dozens of shared libraries of
// their own; navoq-doc-convert loads them only when it converts a PDF, so every other conversion
// starts without them. The interface is plain C so that nothing but bytes crosses it.
#pragma once

#include <stddef.h>

extern "C" {

// Receives the Markdown of a successful conversion.
typedef void (*NavoqPdfSink)(void* context, const char* data, size_t size);

// Converts a one-page PDF. Returns the failure as the number of its navoq::converter::pdf::
// PdfFailure (0 for success, after which `sink` has been called once with the Markdown).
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
