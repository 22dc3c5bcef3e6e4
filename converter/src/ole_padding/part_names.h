// The one rule by which every reader of the converter finds a part of a ZIP package: names
// compare without regard to ASCII letter case, as package part names do, and a name that two
// entries share under that rule is ambiguous and found by nobody. So the spreadsheet preflight
// and the document engine, which read the same package one after the other, always read the
// same entry for a name, or both refuse it.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace navoq::ole_padding {

class PartNames {
 public:
  enum class Lookup { kFound, kAbsent, kAmbiguous };

  // Indexes the entries of an open archive.
  explicit PartNames(zip_t* archive) {
    const zip_int64_t n = archive == nullptr ? 0 : zip_get_num_entries(archive, 0);
    index_.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (name == nullptr) continue;
      auto [it, fresh] = index_.emplace(Fold(name), static_cast<zip_uint64_t>(i));
      if (!fresh) it->second = kAmbiguousIndex;
    }
  }

  Lookup Find(std::string_view name, zip_uint64_t* index) const {
    auto it = index_.find(Fold(name));
    if (it == index_.end()) return Lookup::kAbsent;
    if (it->second == kAmbiguousIndex) return Lookup::kAmbiguous;
    *index = it->second;
    return Lookup::kFound;
  }

 private:
  static constexpr zip_uint64_t kAmbiguousIndex = ~zip_uint64_t{0};

  // ASCII only: the lower case of other letters depends on a locale.
  static std::string Fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }

  std::unordered_map<std::string, zip_uint64_t> index_;
};

}  // namespace navoq::ole_padding
