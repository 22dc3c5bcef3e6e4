// libFuzzer target over the general document engine: the first byte picks the document kind,
// the rest is the file. Every input must parse to a document or an engine error and render.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "converter/src/docengine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using navoq::converter::docengine::DocKind;
  static constexpr DocKind kKinds[] = {DocKind::kWordXml,
                                       DocKind::kPowerPointXml,
                                       DocKind::kExcelXml,
                                       DocKind::kOpenDocumentText,
                                       DocKind::kOpenDocumentPresentation,
                                       DocKind::kOpenDocumentSpreadsheet,
                                       DocKind::kEpub,
                                       DocKind::kRtf,
                                       DocKind::kCsv,
                                       DocKind::kWordBinary,
                                       DocKind::kPowerPointBinary};
  if (size == 0) return 0;
  DocKind kind = kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto doc = navoq::converter::docengine::Parse(bytes, kind);
  if (doc) (void)navoq::converter::docengine::Render(*doc);
  return 0;
}
