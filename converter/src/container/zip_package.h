// The one reader of ZIP packages held in memory (Office Open XML, OpenDocument, EPUB, XLSB) and
// the one translation of the ZIP library's errors into failure kinds.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "converter/src/container/failure.h"
#include "converter/src/container/limits.h"

struct zip;
struct zip_error;

namespace navoq::converter::container {

// A libzip error code as a failure kind: an entry that does not exist is missingPart; an entry
// that needs a password (none is ever given) is encrypted, whether its method is known or not;
// any other unsupported archive feature (several disks, a compression method, an operation) is
// unsupported; every other error (a damaged or invalid archive, a read error) is malformed.
FailureKind ZipErrorKind(int zip_error);
// The same for a libzip error value, with its text as the message.
Failure ZipFailure(const zip_error* error);

// The one rule by which part names compare: without regard to ASCII letter case, as package
// part names do (other letters compare as they are: their case depends on a locale).
std::string FoldPartName(std::string_view name);
struct PartNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// Parts by name, and sets of part names, under that rule.
template <class V>
using PartMap = std::map<std::string, V, PartNameLess>;
using PartSet = std::set<std::string, PartNameLess>;

class ZipPackage {
 public:
  // Opens the archive over `data`, which must outlive the package. Opening from memory never
  // looks a file up, so "no such file" here means there is no archive (malformed).
  [[nodiscard]] static Result<ZipPackage> Open(std::string_view data);

  ZipPackage(ZipPackage&&) noexcept;
  ZipPackage& operator=(ZipPackage&&) noexcept;
  ~ZipPackage();

  // The one rule by which every reader finds a part: names compare by FoldPartName, and a name
  // that two entries share under that rule is ambiguous and found by nobody. So the spreadsheet
  // preflight, the XLSB rewrite and the document engine, which read one package one after the
  // other, always read the same entry for a name, or all refuse it.
  bool Has(std::string_view name) const;
  // The unpacked part: missingPart when absent, malformed when ambiguous or damaged, encrypted
  // when it needs a password, resourceLimit when it holds more than `limit` bytes.
  [[nodiscard]] Result<std::string> Read(std::string_view name,
                                         std::size_t limit = kMaxUnpackedBytes) const;

  // The open archive, for readers that walk the entries by index (the ZIP guard, the XLSB
  // rewrite). Owned by the package.
  zip* Archive() const;

 private:
  struct Impl;
  explicit ZipPackage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace navoq::converter::container
