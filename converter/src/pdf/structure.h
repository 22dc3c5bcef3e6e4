// Structural checks of a PDF on the object reader, run before any text engine.
#pragma once

#include <string>

#include "converter/src/pdf/document.h"
#include "converter/src/pdf/pdf.h"

namespace navoq::converter::pdf {

struct StructureCheck {
  std::optional<FailureKind> failure = std::nullopt;
  std::string message;
  // The single page has a "Contents" or an "Annots" entry (else it is blank).
  bool page_has_content = false;

  bool ok() const { return failure == std::nullopt; }
};

// Checks the loaded document in this order, stopping at the first failure: it carries no
// encryption, not even an "Encrypt" entry that names nothing (encrypted); the catalog resolves
// to a dictionary of type "Catalog" whose "Pages" is a reference (malformed); the page tree is
// sound and bounded: every node visited once (malformed), at most 128 levels below the root
// (malformed), at most 10,000 nodes (resourceLimit), parents and counts consistent, every page
// under a valid "MediaBox" (malformed). Then exactly one page: none is malformed, two or more
// unsupported. References inside values are followed to their end, at most 128 of them, each
// to an object that exists and none twice (malformed otherwise).
StructureCheck CheckPdfStructure(Document& doc);

}  // namespace navoq::converter::pdf
