// Structural checks of a PDF on the object reader, run before any text engine.
#pragma once

#include <string>
#include <string_view>

#include "converter/src/pdf/pdf.h"

namespace navoq::converter::pdf {

inline constexpr int kMaxReferencesFollowed = 128;
inline constexpr int kMaxPageTreeDepth = 128;
inline constexpr int kMaxPageTreeNodes = 10'000;

struct StructureCheck {
  PdfFailure failure = PdfFailure::kNone;
  std::string message;
  // The single page has a "Contents" or an "Annots" entry (else it is blank).
  bool page_has_content = false;

  bool ok() const { return failure == PdfFailure::kNone; }
};

// Loads the bytes and checks, in this order, stopping at the first failure: the file loads
// (malformed), it carries no encryption (encrypted), the catalog is a dictionary of type
// "Catalog" whose "Pages" is a reference (malformed), and the page tree is sound and bounded:
// every node visited once (malformed), at most 128 levels below the root (malformed), at most
// 10,000 nodes (resourceLimit), parents and counts consistent, every page under a valid
// "MediaBox" (malformed). Then exactly one page: none is malformed, two or more unsupported.
StructureCheck CheckPdfStructure(std::string_view data);

// Silences the libraries' own diagnostics (the converter writes nothing but its result line).
// Idempotent and thread-safe.
void SilencePdfLibraries();

}  // namespace navoq::converter::pdf
