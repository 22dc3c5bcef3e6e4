// A PDF loaded once into the object reader and text library, shared by the structural checks
// and both text engines of one conversion.
#pragma once

#include <memory>
#include <string_view>

#include "converter/src/pdf/pdf.h"

class PDFDoc;
class XRef;

namespace navoq::converter::pdf {

class Document {
 public:
  // Loads `data`, which must outlive the document (it is read in place, not copied). Returns
  // null and sets `failure`: kEncrypted when the file needs a password or its encryption cannot
  // be used, kMalformed when it cannot be loaded at all.
  static std::unique_ptr<Document> Load(std::string_view data, FailureKind& failure);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  PDFDoc& pdf() { return *pdf_; }
  XRef& xref();
  std::string_view data() const { return data_; }

 private:
  Document(std::string_view data, std::unique_ptr<PDFDoc> pdf);

  std::string_view data_;
  std::unique_ptr<PDFDoc> pdf_;
};

// Sets up the text library once per process and silences its diagnostics (the converter writes
// nothing but its result line). Idempotent and thread-safe.
void SetUpPdfLibrary();

}  // namespace navoq::converter::pdf
