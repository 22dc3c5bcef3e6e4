// Stand-ins for the conversion paths whose engines are not part of this build yet: the workbook
// and PDF paths refuse their formats, and the preflight lets every package through.
#include "converter/src/paths.h"

namespace navoq::converter {

std::expected<void, Failure> PreflightSpreadsheet(std::string_view, std::string_view) {
  return {};
}

std::expected<std::string, Failure> ConvertWorkbook(std::string_view, std::string_view) {
  return std::unexpected(Fail(FailureKind::kUnsupported));
}

std::expected<std::string, Failure> ConvertPdf(std::string_view) {
  return std::unexpected(Fail(FailureKind::kUnsupported));
}

}  // namespace navoq::converter
