// Per-provider quirks of the model calls, decided by the provider key and the model id.
//
//   aicore::Quirks q = aicore::ResolveQuirks("siliconflow", "deepseek-ai/DeepSeek-V3");
//   // q.DowngradeJSONSchema && q.SupportsThinkingFlag
//
// The result travels in the runtime settings of a model; the Chat Completions adapter acts on
// SupportsThinkingFlag.
#pragma once

#include <string_view>

namespace navoq::aicore {

struct Quirks {
  bool DowngradeJSONSchema = false;
  bool SupportsThinkingFlag = false;
};

// "deepseek" (exact, case-sensitive) sets both flags; "siliconflow" sets SupportsThinkingFlag;
// then a model id holding "deepseek" in any ASCII case sets both.
Quirks ResolveQuirks(std::string_view provider_key, std::string_view model_id);

// True when `needle` occurs in `text`, comparing code points with only "A".."Z" folded onto
// "a".."z" on both sides; an empty needle is always found.
bool containsFold(std::string_view text, std::string_view needle);

}  // namespace navoq::aicore
