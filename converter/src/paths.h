// The conversion paths that have engines of their own: workbook tables for xls and xlsb, the
// single-page PDF path, and the spreadsheet package preflight that runs before dispatch.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "converter/src/failure.h"
#include "converter/src/pdf/module.h"

namespace navoq::converter {

// Inspects xlsx, xlsm, xlsb and ods packages (data beginning with "PK") and refuses those the
// converter does not turn into Markdown; every other format passes.
[[nodiscard]] std::expected<void, Failure> PreflightSpreadsheet(std::string_view data,
                                                                std::string_view format);

// Markdown of an xls or xlsb workbook.
[[nodiscard]] std::expected<std::string, Failure> ConvertWorkbook(std::string_view data,
                                                                  std::string_view format);

// Markdown of a one-page PDF, through the engine given to UsePdfEngine or else the PDF module
// beside the program (see pdf/module.h).
[[nodiscard]] std::expected<std::string, Failure> ConvertPdf(std::string_view data);

// Makes ConvertPdf use `engine` instead of loading the module: for programs that link the PDF
// library in.
void UsePdfEngine(NavoqPdfConvertFn engine);

}  // namespace navoq::converter
