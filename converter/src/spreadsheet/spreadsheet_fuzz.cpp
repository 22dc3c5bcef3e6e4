// libFuzzer entry: the first byte picks the workbook format, the rest is the file. As in the
// pipeline, the package preflight runs first and only a workbook that passes it is converted
// (xlsx, xlsm and ods are converted by the general document engine, which has a fuzzer of its own).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "converter/src/spreadsheet/spreadsheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kFormats[] = {"xls", "xlsb", "xlsx", "xlsm", "ods"};
  if (size == 0) return 0;
  const std::string_view format = kFormats[data[0] % (sizeof kFormats / sizeof kFormats[0])];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!navoq::spreadsheet::PreflightSpreadsheet(bytes, format)) return 0;
  (void)navoq::spreadsheet::ConvertWorkbook(bytes, format);
  return 0;
}
