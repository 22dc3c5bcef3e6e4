#include "converter/src/paths.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace navoq::converter {
namespace {

std::atomic<const OfficeEngine*> g_office_engine{nullptr};
std::atomic<NavoqPdfConvertFn> g_pdf_engine{nullptr};

// The entry point `entry` of the module `file` beside this program; null when the module is
// missing or unusable. Every symbol of the module and of the libraries it brings is bound at
// load, so a broken installation fails here and not in the middle of a conversion.
void* LoadModuleEntry(const char* file, const char* entry) {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  std::string path(exe, static_cast<size_t>(n));
  path.erase(path.rfind('/') + 1);
  path += file;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  return ::dlsym(handle, entry);
}

const OfficeEngine* Office() {
  if (const OfficeEngine* linked = g_office_engine.load()) return linked;
  static const OfficeEngine* const loaded = []() -> const OfficeEngine* {
    auto entry =
        reinterpret_cast<OfficeEngineFn>(LoadModuleEntry(kOfficeModuleFile, kOfficeModuleEntry));
    return entry == nullptr ? nullptr : entry();
  }();
  return loaded;
}

NavoqPdfConvertFn Pdf() {
  if (NavoqPdfConvertFn linked = g_pdf_engine.load()) return linked;
  static const NavoqPdfConvertFn loaded =
      reinterpret_cast<NavoqPdfConvertFn>(LoadModuleEntry(pdf::kModuleFile, pdf::kModuleEntry));
  return loaded;
}

std::unexpected<Failure> Unavailable() { return std::unexpected(Fail(FailureKind::kIo)); }

void AppendTo(void* context, const char* data, size_t size) {
  static_cast<std::string*>(context)->append(data, size);
}

}  // namespace

void UseOfficeEngine(const OfficeEngine* engine) { g_office_engine.store(engine); }
void UsePdfEngine(NavoqPdfConvertFn engine) { g_pdf_engine.store(engine); }

std::optional<Failure> ZipGuard(std::string_view data) {
  const OfficeEngine* engine = Office();
  if (engine == nullptr) return Fail(FailureKind::kIo);
  return engine->zip_guard(data);
}

std::expected<void, Failure> PreflightSpreadsheet(std::string_view data, std::string_view format) {
  const OfficeEngine* engine = Office();
  if (engine == nullptr) return Unavailable();
  return engine->preflight_spreadsheet(data, format);
}

std::expected<std::string, Failure> ConvertWorkbook(std::string_view data,
                                                    std::string_view format) {
  const OfficeEngine* engine = Office();
  if (engine == nullptr) return Unavailable();
  return engine->convert_workbook(data, format);
}

std::expected<std::string, Failure> ConvertDocument(std::string_view data,
                                                    docengine::DocKind kind) {
  const OfficeEngine* engine = Office();
  if (engine == nullptr) return Unavailable();
  return engine->convert_document(data, kind);
}

std::expected<std::string, Failure> ConvertPdf(std::string_view data) {
  NavoqPdfConvertFn engine = Pdf();
  if (engine == nullptr) return Unavailable();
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
