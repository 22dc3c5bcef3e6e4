// The engines of every format but PDF — the ZIP guard, the spreadsheet preflight, the workbook
// tables of xls and xlsb and the general document engine — behind one table of entry points.
// They bring the XML, ZIP, compression, cryptography and Unicode libraries with them, so
// navoq-doc-convert does not link them: it loads them as a module beside the program when the
// first file needs them, and a PDF never pays for loading them (nor a document for the PDF
// libraries). The module is built by the same compiler from the same sources as the program, so
// C++ types cross the table as they are.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "converter/src/docengine/engine.h"
#include "converter/src/failure.h"

namespace navoq::converter {

struct OfficeEngine {
  // Bounds a ZIP archive before any engine unpacks it: entry count, encrypted entries, unpacked
  // size (declared and actually read) and damaged streams. Empty when the archive passes.
  std::optional<Failure> (*zip_guard)(std::string_view data);
  // Inspects xlsx, xlsm, xlsb and ods packages (data beginning with "PK") and refuses those the
  // converter does not turn into Markdown; every other format passes.
  std::expected<void, Failure> (*preflight_spreadsheet)(std::string_view data,
                                                        std::string_view format);
  // Markdown of an xls or xlsb workbook.
  std::expected<std::string, Failure> (*convert_workbook)(std::string_view data,
                                                          std::string_view format);
  // Markdown of a document through the general document engine.
  std::expected<std::string, Failure> (*convert_document)(std::string_view data,
                                                          docengine::DocKind kind);
};

// File name of the module, looked for beside the converter program, and its entry point, which
// returns the module's table.
inline constexpr const char* kOfficeModuleFile = "navoq-doc-convert-office.so";
inline constexpr const char* kOfficeModuleEntry = "navoq_office_engine";
using OfficeEngineFn = const OfficeEngine* (*)();

namespace office {

// The table of the engines, for the module's entry point and for programs that link them in.
const OfficeEngine& Engine();

// The pieces of the table, for their tests.
std::optional<Failure> ZipGuard(std::string_view data);
// A libzip error code as a failure (container::ZipErrorKind).
Failure ZipErrorFailure(int zip_error);
// A general engine failure as a failure.
Failure EngineFailure(const docengine::EngineError& err);

}  // namespace office
}  // namespace navoq::converter
