// libFuzzer entry over the whole PDF path: any input must come back as a result, never a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "converter/src/pdf/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  navoq::converter::pdf::PdfResult r = navoq::converter::pdf::ConvertPdf(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok() && !r.message.empty()) __builtin_trap();
  return 0;
}
