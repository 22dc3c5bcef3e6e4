/*
 * Loads a PDF into poppler through a MemStream that reads the caller's buffer in place. Load first
 * runs a once-per-process setup that creates GlobalParams if none exists, quiets it and sends
 * every error message to a callback that drops it. A load failure is reported as malformed unless
 * poppler's error code is errEncrypted.
 */
#include "converter/src/pdf/document.h"

#include <poppler/Error.h>
#include <poppler/ErrorCodes.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include <climits>
#include <mutex>

namespace navoq::converter::pdf {
namespace {

void Discard(ErrorCategory, Goffset, const char*) {}

}  // namespace

void SetUpPdfLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!globalParams) globalParams = std::make_unique<GlobalParams>();
    globalParams->setErrQuiet(true);
    setErrorCallback(Discard);
  });
}

Document::Document(std::string_view data, std::unique_ptr<PDFDoc> pdf)
    : data_(data), pdf_(std::move(pdf)) {}

Document::~Document() = default;

XRef& Document::xref() { return *pdf_->getXRef(); }

std::unique_ptr<Document> Document::Load(std::string_view data, FailureKind& failure) {
  SetUpPdfLibrary();
  // Preset, so every null return carries a kind and only the encryption code overrides it.
  failure = FailureKind::kMalformed;
  // Inputs longer than INT_MAX bytes are refused before poppler sees them.
  if (data.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  // The document owns the stream; the stream reads the caller's bytes.
  auto pdf = std::make_unique<PDFDoc>(
      new MemStream(data.data(), 0, static_cast<Goffset>(data.size()), Object(objNull)));
  if (!pdf->isOk()) {
    if (pdf->getErrorCode() == errEncrypted) failure = FailureKind::kEncrypted;
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Document>(new Document(data, std::move(pdf)));
}

}  // namespace navoq::converter::pdf
