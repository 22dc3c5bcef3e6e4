/*
 * Compiles each constant pattern once under a mutex and keeps it for the life of the process,
 * aborting on an invalid pattern.
 */
#include "internal/core/regex.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/log.h"

namespace navoq::core {

const Regex& StaticRegex(const char* pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Regex>> cache;
  std::lock_guard lock(mu);
  // The first lookup of a pattern inserts an empty slot that is filled below.
  auto& slot = cache[pattern];
  if (!slot) {
    slot = std::make_unique<Regex>(pattern);
    if (!slot->ok()) {
      LogError("正则表达式无效", {{"pattern", pattern}, {"err", slot->error()}});
      std::abort();
    }
  }
  return *slot;
}

}  // namespace navoq::core
