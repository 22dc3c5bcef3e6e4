// Binary Word documents (doc).
#include "converter/src/docengine/readers.h"
#include "converter/src/ole_padding/compound_file.h"

namespace navoq::converter::docengine {

Result<Document> ReadDoc(std::string_view data) {
  auto file = ole_padding::CompoundFile::Open(data);
  if (!file) return Error(ErrorKind::kMalformed, file.error());
  return Error(ErrorKind::kUnsupported, "no reader for this kind");
}

}  // namespace navoq::converter::docengine
