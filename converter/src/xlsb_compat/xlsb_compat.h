// The XLSB compatibility rewrite: an XLSB package is validated record by record and rebuilt in
// memory so that every cell record carries an explicit column and lies inside the sheet's
// bounds. Short cell records become their classic twins; every other entry is copied raw.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "converter/src/container/failure.h"
#include "converter/src/container/limits.h"
#include "converter/src/container/zip_package.h"
#include "converter/src/xlsb_compat/xlsb_records.h"

namespace navoq::xlsb_compat {

inline constexpr std::uint64_t kMaxPackageBytes = converter::container::kMaxInputBytes;
using converter::container::kMaxUnpackedBytes;

// Rebuilds the package. Failures: resourceLimit (input or output above 100 MiB, more than 10,000
// entries, unpacked total above 64 MiB, more than 10,000 relationships or 100 worksheets, a
// non-blank cell at row >= 10,000 or column >= 256), encrypted (an encrypted entry), missingPart
// (no workbook relationships or workbook part, a worksheet or shared strings that are absent),
// unsupported (a chart sheet, a rich-text string cell, a worksheet entry that is neither stored
// nor DEFLATE), malformed (everything else that is wrong with the package or its records).
// `output_limit` exists for tests of the output bound.
[[nodiscard]] Result<std::string> RebuildXlsb(std::string_view data,
                                              std::uint64_t output_limit = kMaxPackageBytes);

// Entry names: not empty, no leading "/", none of # % : ? \, no control character, and no
// empty, "." or ".." segment (trailing "/" of a directory entry aside).
[[nodiscard]] Status CheckEntryPath(std::string_view name);

// The worksheet part names that "xl/workbook.bin" and its relationships name. Parts are found
// by the package rule of container::ZipPackage (ASCII case does not matter).
[[nodiscard]] Result<converter::container::PartSet> CollectWorksheetParts(
    const converter::container::PartMap<std::string>& entries);

// The number of strings of "xl/sharedStrings.bin" (0 when there is no such part).
[[nodiscard]] Result<std::uint32_t> CountSharedStrings(std::optional<std::string_view> part);

// Validates one worksheet part and returns it with short cells rewritten. `budget` bounds the
// size of the new part (resourceLimit beyond it).
[[nodiscard]] Result<std::string> RewriteWorksheet(std::string_view part,
                                                   std::uint32_t shared_strings,
                                                   std::uint64_t budget);

// The in-memory output of the ZIP writer, limited to 100 MiB. A write that would pass the limit
// writes nothing and fails.
class BoundedCursor {
 public:
  // The number of bytes written (all of them), or nullopt when the limit would be passed.
  std::optional<std::uint64_t> Write(std::string_view bytes);
  bool WriteAll(std::string_view bytes) { return Write(bytes).has_value(); }
  void Seek(std::uint64_t pos) { pos_ = pos; }
  std::uint64_t Position() const { return pos_; }
  const std::string& Bytes() const { return buf_; }
  std::string Take() { return std::move(buf_); }
  void Clear() {
    buf_.clear();
    pos_ = 0;
  }
  void SetLimitForTesting(std::uint64_t limit) { limit_ = limit; }
  std::uint64_t Limit() const { return limit_; }

 private:
  std::string buf_;
  std::uint64_t pos_ = 0;
  std::uint64_t limit_ = kMaxPackageBytes;
};

}  // namespace navoq::xlsb_compat
