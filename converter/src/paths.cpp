// Adapters from the pipeline to the engines of the workbook and PDF paths. Every engine speaks the
// pipeline's failure kinds; only the PDF module's C entry point gives them as integers (module.h).
#include "converter/src/paths.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "converter/src/container/failure.h"
#include "converter/src/pdf/module.h"
#include "converter/src/pdf/pdf.h"
#include "converter/src/spreadsheet/preflight.h"
#include "converter/src/spreadsheet/spreadsheet.h"

namespace navoq::converter {
namespace {

Failure FromWorkbook(const container::Failure& f) { return Fail(f.kind); }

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
  if (failure == NAVOQ_PDF_OK) return markdown;
  // Any number outside the module's table is a fault of the module: malformed, as every fault.
  if (failure < NAVOQ_PDF_NEEDS_OCR || failure > NAVOQ_PDF_IO) {
    return std::unexpected(Fail(FailureKind::kMalformed));
  }
  return std::unexpected(Fail(static_cast<FailureKind>(failure - 1)));
}

}  // namespace navoq::converter
