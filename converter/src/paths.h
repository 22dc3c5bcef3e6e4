// The conversion paths that have engines of their own: workbook tables for xls and xlsb, the
// single-page PDF path, and the spreadsheet package preflight that runs before dispatch.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "converter/src/failure.h"

namespace navoq::converter {

// Inspects xlsx, xlsm, xlsb and ods packages (data beginning with "PK") and refuses those the
// converter does not turn into Markdown; every other format passes.
[[nodiscard]] std::expected<void, Failure> PreflightSpreadsheet(std::string_view data,
                                                                std::string_view format);

// Markdown of an xls or xlsb workbook.
[[nodiscard]] std::expected<std::string, Failure> ConvertWorkbook(std::string_view data,
                                                                  std::string_view format);

// Markdown of a one-page PDF.
[[nodiscard]] std::expected<std::string, Failure> ConvertPdf(std::string_view data);

}  // namespace navoq::converter
