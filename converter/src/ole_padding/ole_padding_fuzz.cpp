// libFuzzer entry: the repair, the preflight and the compound-file reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "converter/src/container/compound_file.h"
#include "converter/src/ole_padding/ole_padding.h"

// Runs the repair, the preflight and the compound-file reader in turn on the same fuzzer input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto repaired = navoq::ole_padding::OlePadding(bytes);
  std::string_view use = bytes;
  // A repaired copy, when the repair made one, feeds the later calls; a refused or unchanged input
  // goes on as given.
  if (repaired && repaired->has_value()) use = **repaired;
  (void)navoq::ole_padding::PreflightOle(use, "xls");
  if (auto cf = navoq::converter::container::CompoundFile::Open(use)) {
    // Reading every listed stream walks each chain of any file the reader accepts.
    for (const auto& p : cf->Paths()) (void)cf->ReadStream(p, 1 << 24);
  }
  return 0;
}
