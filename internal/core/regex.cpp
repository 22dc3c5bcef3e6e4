#include "internal/core/regex.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace navoq::core {

const Regex& StaticRegex(const char* pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Regex>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[pattern];
  if (!slot) {
    slot = std::make_unique<Regex>(pattern);
    if (!slot->ok()) {
      std::fprintf(stderr, "invalid regular expression %s: %s\n", pattern, slot->error().c_str());
      std::abort();
    }
  }
  return *slot;
}

}  // namespace navoq::core
