// Package part names: walking a relationship target's segments from a directory, as both the
// spreadsheet preflight and the XLSB rewrite resolve worksheet targets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace navoq::xlsb_compat {

// Appends the "/"-separated segments of `path` to `segs`, skipping empty and "." segments and
// taking ".." back one segment. False when ".." would climb above the package root.
inline bool WalkPartPath(std::vector<std::string_view>& segs, std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (segs.empty()) return false;
      segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  return true;
}

// The segments joined with "/".
inline std::string JoinPartPath(const std::vector<std::string_view>& segs) {
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  return out;
}

}  // namespace navoq::xlsb_compat
