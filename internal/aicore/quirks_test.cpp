/*
 * Table tests for quirk resolution and for the case-folding substring search that folds only ASCII
 * letters; each row is labelled by its inputs.
 */
#include "internal/aicore/quirks.h"

#include <gtest/gtest.h>

namespace navoq::aicore {
namespace {

// Covers the early return for the "deepseek" key, the case-sensitive key match, and the model id
// match that flags any key, including an empty one.
TEST(ResolveQuirks, ByKeyThenByModelID) {
  struct Case {
    std::string_view key, model;
    bool downgrade, thinking;
  } cases[] = {
      {"deepseek", "", true, true},
      {"deepseek", "anything", true, true},
      {"siliconflow", "BAAI/bge-m3", false, true},
      {"siliconflow", "deepseek-chat", true, true},
      {"openrouter", "deepseek-reasoner", true, true},
      {"openrouter", "gpt-4o", false, false},
      {"DeepSeek", "gpt-4o", false, false},  // the key test is case-sensitive
      {"openai", "DEEPSEEK-V3", true, true},
      {"openai", "org/DeepSeek-R1", true, true},
      {"", "", false, false},
      {"SiliconFlow", "qwen", false, false},
  };
  for (const Case& c : cases) {
    // Labels a failing expectation with its key and model so the table row can be found.
    SCOPED_TRACE(std::string(c.key) + " / " + std::string(c.model));
    Quirks q = ResolveQuirks(c.key, c.model);
    EXPECT_EQ(q.DowngradeJSONSchema, c.downgrade);
    EXPECT_EQ(q.SupportsThinkingFlag, c.thinking);
  }
}

// The Kelvin sign and "Ä" stay unmatched because only A to Z fold, while the Chinese row shows
// other code points still match unchanged around folded letters.
TEST(ContainsFold, FoldsOnlyASCIILetters) {
  struct Case {
    std::string_view text, needle;
    bool want;
  } cases[] = {
      {"", "", true},
      {"abc", "", true},
      {"", "a", false},
      {"DeepSeek-V3", "deepseek", true},
      {"deepseek", "DEEPSEEK", true},
      {"deep seek", "deepseek", false},
      {"ÄBC", "äbc", false},  // only A to Z fold
      {"模型DeepSeek版", "deepseek版", true},
      {"\u212A", "k", false},  // the Kelvin sign is not an ASCII letter
      {"ab", "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.needle));
    EXPECT_EQ(containsFold(c.text, c.needle), c.want);
  }
}

}  // namespace
}  // namespace navoq::aicore
