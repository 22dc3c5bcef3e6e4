// Adapters from the pipeline to the engines of the workbook and PDF paths. Each engine keeps its
// own failure type; their kinds carry the same numbers (workbooks) or names (PDF) as the
// pipeline's, so the mapping is a cast or a switch and never loses a kind.
#include "converter/src/paths.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "converter/src/ole_padding/failure_code.h"
#include "converter/src/pdf/module.h"
#include "converter/src/pdf/pdf.h"
#include "converter/src/spreadsheet/preflight.h"
#include "converter/src/spreadsheet/spreadsheet.h"

namespace navoq::converter {
namespace {

Failure FromWorkbook(const failure_code::Failure& f) {
  return Fail(static_cast<FailureKind>(f.kind));
}

Failure FromPdf(pdf::PdfFailure f) {
  switch (f) {
    case pdf::PdfFailure::kNeedsOcr:
      return Fail(FailureKind::kNeedsOcr);
    case pdf::PdfFailure::kUnsupported:
      return Fail(FailureKind::kUnsupported);
    case pdf::PdfFailure::kMalformed:
      return Fail(FailureKind::kMalformed);
    case pdf::PdfFailure::kEncrypted:
      return Fail(FailureKind::kEncrypted);
    case pdf::PdfFailure::kResourceLimit:
      return Fail(FailureKind::kResourceLimit);
    case pdf::PdfFailure::kMissingPart:
      return Fail(FailureKind::kMissingPart);
    case pdf::PdfFailure::kIo:
      return Fail(FailureKind::kIo);
    case pdf::PdfFailure::kNone:
      break;  // not a failure; callers check ok() first
  }
  return Fail(FailureKind::kMalformed);
}

std::atomic<NavoqPdfConvertFn> g_pdf_engine{nullptr};

// The PDF module beside this program, loaded once; null when it is missing or unusable.
NavoqPdfConvertFn LoadPdfModule() {
  static const NavoqPdfConvertFn loaded = []() -> NavoqPdfConvertFn {
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return nullptr;
    std::string path(exe, static_cast<size_t>(n));
    path.erase(path.rfind('/') + 1);
    path += pdf::kModuleFile;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<NavoqPdfConvertFn>(::dlsym(handle, pdf::kModuleEntry));
  }();
  return loaded;
}

void AppendTo(void* context, const char* data, size_t size) {
  static_cast<std::string*>(context)->append(data, size);
}

}  // namespace

void UsePdfEngine(NavoqPdfConvertFn engine) { g_pdf_engine.store(engine); }

std::expected<void, Failure> PreflightSpreadsheet(std::string_view data, std::string_view format) {
  auto st = spreadsheet::PreflightSpreadsheet(data, format);
  if (!st) return std::unexpected(FromWorkbook(st.error()));
  return {};
}

std::expected<std::string, Failure> ConvertWorkbook(std::string_view data,
                                                    std::string_view format) {
  auto md = spreadsheet::ConvertWorkbook(data, format);
  if (!md) return std::unexpected(FromWorkbook(md.error()));
  return std::move(*md);
}

std::expected<std::string, Failure> ConvertPdf(std::string_view data) {
  NavoqPdfConvertFn engine = g_pdf_engine.load();
  if (engine == nullptr) engine = LoadPdfModule();
  // Without its engine the program cannot read the file: an installation fault, reported as
  // the input/output failure.
  if (engine == nullptr) return std::unexpected(Fail(FailureKind::kIo));
  std::string markdown;
  int failure = engine(data.data(), data.size(), AppendTo, &markdown);
  if (failure < 0 || failure > static_cast<int>(pdf::PdfFailure::kIo)) {
    return std::unexpected(Fail(FailureKind::kMalformed));
  }
  auto kind = static_cast<pdf::PdfFailure>(failure);
  if (kind != pdf::PdfFailure::kNone) return std::unexpected(FromPdf(kind));
  return markdown;
}

}  // namespace navoq::converter
