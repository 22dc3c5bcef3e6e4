#include "converter/src/docengine/engine.h"

#include "converter/src/container/compound_file.h"
#include "converter/src/docengine/package.h"
#include "converter/src/docengine/readers.h"
#include "internal/core/error.h"

namespace navoq::converter::docengine {
namespace {

// An Office file protected with a password, of any kind, is a compound file holding the
// encryption description and the encrypted package.
Result<Document> CompoundFileFailure(std::string_view data) {
  auto file = converter::container::CompoundFile::Open(data);
  if (!file) {
    // Some writers of encrypted packages leave a container that the strict reader refuses (a
    // length that is not whole sectors); the directory name still tells what the file is.
    static const std::string kName = [] {
      std::string n;
      for (char c : std::string_view("EncryptedPackage")) n += {c, '\0'};
      return n;
    }();
    if (data.find(kName) != std::string_view::npos) {
      return Error(FailureKind::kEncrypted, "encrypted package");
    }
    return Error(FailureKind::kMalformed, file.error());
  }
  if (file->Exists("/EncryptedPackage") || file->Exists("/EncryptionInfo")) {
    return Error(FailureKind::kEncrypted, "encrypted package");
  }
  return Error(FailureKind::kUnsupported, "compound file");
}

}  // namespace

Result<Document> Parse(std::string_view data, DocKind kind) {
  switch (kind) {
    case DocKind::kWordBinary:
      return ReadDoc(data);
    case DocKind::kPowerPointBinary:
      return ReadPpt(data);
    case DocKind::kPdf:
      return Error(FailureKind::kUnsupported, "no reader for this kind");
    case DocKind::kRtf:
      return ReadRtf(data);
    case DocKind::kCsv:
      return ReadCsv(data);
    default:
      break;
  }
  if (converter::container::HasCompoundSignature(data)) return CompoundFileFailure(data);
  auto pkg = TRY(Package::Open(data));
  switch (kind) {
    case DocKind::kWordXml:
      return ReadDocx(pkg);
    case DocKind::kPowerPointXml:
      return ReadPptx(pkg);
    case DocKind::kExcelXml:
      return ReadXlsx(pkg);
    case DocKind::kEpub:
      return ReadEpub(pkg);
    case DocKind::kOpenDocumentText:
    case DocKind::kOpenDocumentPresentation:
    case DocKind::kOpenDocumentSpreadsheet:
      return ReadOdf(pkg, kind);
    default:
      return Error(FailureKind::kUnsupported, "no reader for this kind");
  }
}

}  // namespace navoq::converter::docengine
