// The general document engine: parses Office XML and binary, OpenDocument, EPUB, RTF and CSV files
// into a small document model and renders that model as Markdown.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "converter/src/container/failure.h"
#include "converter/src/docengine/model.h"
#include "converter/src/failure_kind.h"

namespace navoq::converter::docengine {

enum class DocKind {
  kWordBinary,
  kWordXml,
  kOpenDocumentText,
  kPowerPointBinary,
  kPowerPointXml,
  kRtf,
  kEpub,
  kCsv,
  kExcelXml,
  kOpenDocumentSpreadsheet,
  kOpenDocumentPresentation,
  kPdf,
};

struct EngineError {
  FailureKind kind = FailureKind::kMalformed;
  std::string message;
  // For kNeedsOcr: the 1-based pages that need recognition and the document's page count.
  std::vector<int> pages;
  int page_count = 0;

  EngineError() = default;
  EngineError(FailureKind k, std::string m, std::vector<int> p = {}, int count = 0)
      : kind(k), message(std::move(m)), pages(std::move(p)), page_count(count) {}
  // A failure of the container readers below the engine keeps its kind and message; the
  // conversion is implicit so that their results return through the engine's as they are.
  EngineError(const container::Failure& f) : kind(f.kind), message(f.message) {}
};

template <typename T>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> Error(FailureKind kind, std::string message = {}) {
  return std::unexpected(EngineError{kind, std::move(message), {}, 0});
}

// Parses `data` as a document of `kind`. PDFs are not read by this engine and give kUnsupported;
// an OLE file given as an XML package kind gives kEncrypted when it holds an encrypted Office
// package, else kUnsupported.
[[nodiscard]] Result<Document> Parse(std::string_view data, DocKind kind);

// Renders the document as Markdown; empty for a document without text.
std::string Render(const Document& doc);

}  // namespace navoq::converter::docengine
