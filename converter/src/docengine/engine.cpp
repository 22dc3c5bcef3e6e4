#include "converter/src/docengine/engine.h"

#include "converter/src/docengine/package.h"
#include "converter/src/docengine/readers.h"

namespace navoq::converter::docengine {
namespace {

constexpr std::string_view kOleSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

// An Office package protected with a password is stored as a compound file holding an
// "EncryptedPackage" stream; its directory entry names are UTF-16LE.
bool IsEncryptedOfficePackage(std::string_view data) {
  static const std::string kName = [] {
    std::string s;
    for (char c : std::string_view("EncryptedPackage")) {
      s += c;
      s += '\0';
    }
    return s;
  }();
  return data.find(kName) != std::string_view::npos;
}

}  // namespace

Result<Document> Parse(std::string_view data, DocKind kind) {
  switch (kind) {
    case DocKind::kWordBinary:
      return ReadDoc(data);
    case DocKind::kPowerPointBinary:
      return ReadPpt(data);
    case DocKind::kPdf:
      return Error(ErrorKind::kUnsupported, "no reader for this kind");
    case DocKind::kRtf:
      return ReadRtf(data);
    case DocKind::kCsv:
      return ReadCsv(data);
    default:
      break;
  }
  if (data.starts_with(kOleSignature)) {
    if (IsEncryptedOfficePackage(data)) return Error(ErrorKind::kEncrypted, "encrypted package");
    return Error(ErrorKind::kUnsupported, "compound file");
  }
  auto pkg = Package::Open(data);
  if (!pkg) return std::unexpected(pkg.error());
  switch (kind) {
    case DocKind::kWordXml:
      return ReadDocx(*pkg);
    case DocKind::kPowerPointXml:
      return ReadPptx(*pkg);
    case DocKind::kExcelXml:
      return ReadXlsx(*pkg);
    case DocKind::kEpub:
      return ReadEpub(*pkg);
    case DocKind::kOpenDocumentText:
    case DocKind::kOpenDocumentPresentation:
    case DocKind::kOpenDocumentSpreadsheet:
      return ReadOdf(*pkg, kind);
    default:
      return Error(ErrorKind::kUnsupported, "no reader for this kind");
  }
}

}  // namespace navoq::converter::docengine
