// A read-only view of a ZIP package in memory, with the converter's ZIP error translation:
// an absent entry is missingPart, an entry that needs a password is encrypted, any other
// unsupported archive feature is unsupported, and every other error is malformed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "converter/src/ole_padding/failure_code.h"
#include "converter/src/ole_padding/part_names.h"

namespace navoq::spreadsheet {

using failure_code::Result;

inline constexpr std::size_t kMaxPartBytes = 67'108'864;

class ZipArchive {
 public:
  // The bytes must outlive the archive.
  [[nodiscard]] static Result<ZipArchive> Open(std::string_view data);

  // Part names follow the package rule of PartNames: ASCII case does not matter, and a name
  // that two entries share that way is found by neither Has nor Read (Read: malformed).
  bool Has(std::string_view name) const;
  // The unpacked entry; resourceLimit when it holds more than `limit` bytes.
  [[nodiscard]] Result<std::string> Read(std::string_view name,
                                         std::size_t limit = kMaxPartBytes) const;

 private:
  struct Closer {
    void operator()(zip_t* z) const;
  };
  std::unique_ptr<zip_t, Closer> zip_;
  std::unique_ptr<ole_padding::PartNames> names_;
};

}  // namespace navoq::spreadsheet
