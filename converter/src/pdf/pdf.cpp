#include "converter/src/pdf/pdf.h"

#include <exception>
#include <memory>

#include "converter/src/pdf/document.h"
#include "converter/src/pdf/structure.h"
#include "converter/src/pdf/text.h"

namespace navoq::converter::pdf {
namespace {

// The general document engine's failure, as the pipeline translates it: the kinds carry over,
// except that needs-OCR must name page 1 of a one-page document.
PdfResult TranslateEngineFailure(const EngineOutcome& e) {
  if (e.failure == FailureKind::kNeedsOcr &&
      !(e.ocr_pages == std::vector<int>{1} && e.page_count == 1)) {
    return PdfResult::Fail(FailureKind::kMalformed, e.message);
  }
  return PdfResult::Fail(e.failure, e.message);
}

PdfResult Convert(std::string_view data, const PdfEngines& engines) {
  FailureKind loaded = FailureKind::kMalformed;
  std::unique_ptr<Document> doc = Document::Load(data, loaded);
  if (!doc) {
    return PdfResult::Fail(loaded,
                           loaded == FailureKind::kEncrypted ? "password protected" : "unloadable");
  }
  StructureCheck check = CheckPdfStructure(*doc);
  if (!check.ok()) return PdfResult::Fail(*check.failure, std::move(check.message));
  // A blank page is a success without any engine.
  if (!check.page_has_content) return PdfResult::Success({});

  EngineOutcome general = engines.general(*doc);
  if (general.ok) return PdfResult::Success(std::move(general.markdown));
  if (general.failure != FailureKind::kUnsupported) return TranslateEngineFailure(general);
  return AcceptSecondEngine(engines.second(*doc));
}

}  // namespace

std::string_view FailureCode(std::optional<FailureKind> failure) {
  return failure ? converter::FailureCode(*failure) : std::string_view();
}

PdfResult AcceptSecondEngine(const SecondOutcome& outcome) {
  if (!outcome.ok || outcome.pages.size() != 1 || outcome.pages[0].index != 0 ||
      outcome.pages[0].needs_ocr || !outcome.ocr_pages.empty() ||
      TrimUnicodeSpace(outcome.pages[0].markdown).empty()) {
    return PdfResult::Fail(FailureKind::kUnsupported, "no engine found usable text");
  }
  std::string text = outcome.pages[0].markdown;
  if (text.back() != '\n') text += '\n';
  return PdfResult::Success(std::move(text));
}

PdfResult ConvertPdf(std::string_view data, const PdfEngines& engines) {
  try {
    return Convert(data, engines);
  } catch (const std::exception& e) {
    return PdfResult::Fail(FailureKind::kMalformed, e.what());
  } catch (...) {
    return PdfResult::Fail(FailureKind::kMalformed, "fault while converting the PDF");
  }
}

PdfResult ConvertPdf(std::string_view data) { return ConvertPdf(data, PdfEngines{}); }

}  // namespace navoq::converter::pdf

#if defined(__SANITIZE_ADDRESS__)
#define NAVOQ_PDF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NAVOQ_PDF_ASAN 1
#endif
#endif
#ifdef NAVOQ_PDF_ASAN
// The text library sets up fontconfig once per process and never frees it; that is not a leak
// of ours, and the leak checker would otherwise fail every sanitized run that reads a PDF.
// The converter writes nothing to standard error, so the list of suppressions used stays unprinted
// (real leaks are still reported).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
