// The conversion paths of the pipeline, each run by an engine that the program loads as a module
// beside it when the first file needs it: the document engines (office_engine.h) for the ZIP
// guard, the spreadsheet preflight, the workbook tables and the general document engine, and the
// PDF engine (pdf/module.h) for single-page PDFs. Without its module a path answers io: the
// program cannot read the file (an installation fault).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "converter/src/docengine/engine.h"
#include "converter/src/failure.h"
#include "converter/src/office_engine.h"
#include "converter/src/pdf/module.h"

namespace navoq::converter {

// The entry points of OfficeEngine, through the module (or the table given to UseOfficeEngine).
[[nodiscard]] std::optional<Failure> ZipGuard(std::string_view data);
[[nodiscard]] std::expected<void, Failure> PreflightSpreadsheet(std::string_view data,
                                                                std::string_view format);
[[nodiscard]] std::expected<std::string, Failure> ConvertWorkbook(std::string_view data,
                                                                  std::string_view format);
[[nodiscard]] std::expected<std::string, Failure> ConvertDocument(std::string_view data,
                                                                  docengine::DocKind kind);

// Markdown of a one-page PDF.
[[nodiscard]] std::expected<std::string, Failure> ConvertPdf(std::string_view data);

// Make the paths use engines linked into the program instead of loading the modules: for
// programs that link the engine libraries in (the tests).
void UseOfficeEngine(const OfficeEngine* engine);
void UsePdfEngine(NavoqPdfConvertFn engine);

}  // namespace navoq::converter
