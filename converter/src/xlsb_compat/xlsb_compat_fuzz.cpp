// libFuzzer entry: the XLSB record readers, the worksheet rewrite and the package rebuild.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "converter/src/xlsb_compat/xlsb_compat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)navoq::xlsb_compat::RewriteWorksheet(bytes, 4, 1 << 20);
  (void)navoq::xlsb_compat::CountSharedStrings(bytes);
  (void)navoq::xlsb_compat::RebuildXlsb(bytes);
  return 0;
}
