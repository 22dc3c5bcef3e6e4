// Entry point of the loadable PDF engine module.
#include "converter/src/pdf/module.h"

#include <string_view>

#include "converter/src/pdf/pdf.h"

extern "C" __attribute__((visibility("default"))) int navoq_pdf_convert(const char* data,
                                                                        size_t size,
                                                                        NavoqPdfSink sink,
                                                                        void* context) {
  static_assert(static_cast<int>(navoq::converter::pdf::PdfFailure::kNone) == 0);
  navoq::converter::pdf::PdfResult r =
      navoq::converter::pdf::ConvertPdf(std::string_view(data, size));
  if (r.ok()) sink(context, r.markdown.data(), r.markdown.size());
  return static_cast<int>(r.failure);
}
