/*
 * Derives provider quirk flags from a provider key and a model id, matching the model id with a
 * substring search that folds only ASCII letters.
 */
#include "internal/aicore/quirks.h"

#include <string>

#include "internal/core/text.h"

namespace navoq::aicore {
namespace {

char32_t foldASCII(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c; }

std::u32string foldedRunes(std::string_view s) {
  std::u32string runes = core::ToRunes(s);
  for (char32_t& c : runes) c = foldASCII(c);
  return runes;
}

}  // namespace

bool containsFold(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  return foldedRunes(text).find(foldedRunes(needle)) != std::u32string::npos;
}

// An exact "deepseek" key returns before the model id is read. Any other key still gets both flags
// from a model id like "org/DeepSeek-R1".
Quirks ResolveQuirks(std::string_view provider_key, std::string_view model_id) {
  Quirks q;
  if (provider_key == "deepseek") {
    q.DowngradeJSONSchema = true;
    q.SupportsThinkingFlag = true;
    return q;
  }
  if (provider_key == "siliconflow") q.SupportsThinkingFlag = true;
  if (containsFold(model_id, "deepseek")) {
    q.DowngradeJSONSchema = true;
    q.SupportsThinkingFlag = true;
  }
  return q;
}

}  // namespace navoq::aicore
