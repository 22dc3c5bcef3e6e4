// Loading PDF bytes into the object reader, shared by the checks and the second text engine.
#pragma once

#include <qpdf/Constants.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

#include <string_view>

#include "converter/src/pdf/pdf.h"

namespace navoq::converter::pdf {

// Loads `data` (which must outlive `qpdf`; it is not copied) with warnings suppressed and the
// reader's usual repair of damaged cross-reference tables. kEncrypted when the file needs a
// password or its encryption dictionary cannot be used (an unknown handler, missing
// parameters): the file is encrypted either way. kMalformed for any other load error.
inline PdfFailure LoadQpdf(QPDF& qpdf, std::string_view data) {
  qpdf.setSuppressWarnings(true);
  try {
    qpdf.processMemoryFile("input.pdf", data.data(), data.size());
  } catch (const QPDFExc& e) {
    bool encryption =
        e.getErrorCode() == qpdf_e_password || e.getObject() == "encryption dictionary";
    return encryption ? PdfFailure::kEncrypted : PdfFailure::kMalformed;
  } catch (...) {
    return PdfFailure::kMalformed;
  }
  return PdfFailure::kNone;
}

}  // namespace navoq::converter::pdf
