// Conversion of a single-page PDF to Markdown.
//
// The file's structure (encryption, catalog, page tree, page box) is checked with strict bounds
// on the object reader before any text engine sees it, so a damaged or hostile file fails fast
// with a precise kind. Text then comes from the general PDF text converter; when that one calls
// the page unsupported, a second, simpler text engine is tried and its text is kept only when it
// clearly holds usable text.
//
// The module shares only the converter's failure kinds with the rest of the converter (their
// header is plain C++17, as the module is); module.h gives the integer form that crosses the
// module boundary. The pipeline reports the general engine's identifier for every success.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "converter/src/failure_kind.h"

namespace navoq::converter::pdf {

// "needsOcr", "unsupported", ...; empty for no failure.
std::string_view FailureCode(std::optional<FailureKind> failure);

// What the PDF path gives: Markdown on success, else a failure kind with a message for logs
// (never printed by the converter). A needsOcr failure always means page 1 of a 1-page file.
struct PdfResult {
  std::optional<FailureKind> failure = std::nullopt;
  std::string markdown;
  std::string message;

  bool ok() const { return failure == std::nullopt; }
  bool needs_ocr() const { return failure == FailureKind::kNeedsOcr; }

  static PdfResult Success(std::string markdown) { return {std::nullopt, std::move(markdown), {}}; }
  static PdfResult Fail(FailureKind failure, std::string message = {}) {
    return {failure, {}, std::move(message)};
  }
};

// Converts the bytes of a PDF holding exactly one page.
//
// Failures: malformed (unloadable or structurally wrong file, no page), encrypted (any
// encryption, also one that opens with an empty password), resourceLimit (page tree of more than
// 10,000 nodes, or a page whose drawing exceeds the work bounds of limits.h), unsupported (two or
// more pages, or no engine yields usable text), needsOcr (the page has no text). A page without
// "Contents" and "Annots" is empty Markdown and runs no engine. The Markdown's size is not bounded
// here; the pipeline checks it.
//
// Never throws: a fault inside a library becomes malformed.
PdfResult ConvertPdf(std::string_view data);

// ---- Building blocks, exposed for the pipeline's tests and the benchmark. ----

class Document;

// What the general document engine's PDF converter gives: Markdown, or one of the failure kinds
// of the general document engine (the same seven kinds; a needs-OCR failure lists the 1-based
// pages that need it and the document's page count).
struct EngineOutcome {
  bool ok = false;
  std::string markdown;  // when ok
  FailureKind failure = FailureKind::kMalformed;
  std::string message;
  std::vector<int> ocr_pages;  // for kNeedsOcr: 1-based pages
  int page_count = 0;          // for kNeedsOcr
};

// The general document engine's PDF converter: text in reading order, laid out as Markdown
// (headings by font size, paragraphs by line gaps, right-to-left lines in logical order). A page
// without text is a needs-OCR failure for page [1] of 1; a page whose text is mostly characters
// that map to nothing readable is unsupported; a page whose drawing exceeds the work bounds of
// limits.h is resourceLimit. Call it only on a document that passed the checks.
EngineOutcome GeneralPdfToMarkdown(Document& doc);

// Result of the second text engine over a whole file.
struct SecondPage {
  int index = 0;  // 0-based
  std::string markdown;
  bool needs_ocr = false;
};
struct SecondOutcome {
  bool ok = false;
  std::string message;
  std::vector<SecondPage> pages;
  std::vector<int> ocr_pages;  // 0-based indexes of pages that need OCR
};

// The second text engine: reads the content streams through the object reader and decodes shown
// strings with the fonts' ToUnicode maps, Unicode-coded CJK encodings or single-byte encodings.
// Plain text, one line per text line, a blank line where lines are far apart.
SecondOutcome SecondPdfToText(Document& doc);
// The same on bytes (loaded here): for tests.
SecondOutcome SecondPdfToText(std::string_view data);

// The acceptance rule for the second engine's result: exactly one page, index 0, not needing
// OCR, an empty OCR list and text that is not only white space; the text is returned with a
// line feed appended unless it ends with one. Anything else is unsupported.
PdfResult AcceptSecondEngine(const SecondOutcome& outcome);

// The engines one conversion uses, both on the document the checks loaded; tests replace one to
// reach a path that real files do not reach on demand.
struct PdfEngines {
  std::function<EngineOutcome(Document&)> general = [](Document& d) {
    return GeneralPdfToMarkdown(d);
  };
  std::function<SecondOutcome(Document&)> second = [](Document& d) { return SecondPdfToText(d); };
};
PdfResult ConvertPdf(std::string_view data, const PdfEngines& engines);

}  // namespace navoq::converter::pdf
