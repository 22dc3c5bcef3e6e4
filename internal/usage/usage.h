// Metering of model calls: one row in navoq_model_usage per call of an outside language,
// embedding or rerank model that reports tokens.
//
// Callers far from the model call say what the work is for by putting a usage scope (category and
// knowledge base) into the context; the model layer then records the call under it. An outer
// caller's category wins: code that picks a default sets it only when none is present.
//
//   core::Context ctx = usage::WithKnowledgeBase(usage::WithCategory(task_ctx, "parse"), kb_id);
//   if (!usage::HasCategory(ctx)) ctx = usage::WithCategory(ctx, "knowledge");
//   usage::Record(ctx, "openai", "gpt-4o-mini", false, in, out, cached);   // never fails
//
// Metering is off from process start until start-up calls Enable with the provider catalogue's
// display names. Rows go where start-up points metering, once:
//   usage::SetExecerSource([]() -> db::Execer& { return db::Pool(); });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"

namespace navoq::db {
class Execer;
}  // namespace navoq::db

namespace navoq::usage {

// The usage scope a context carries; both members may be empty ("" and 0).
struct Scope {
  std::string category;
  int64_t knowledgeBaseID = 0;
};

// A child of `ctx` whose scope has `category` and keeps the knowledge base already present.
core::Context WithCategory(const core::Context& ctx, std::string category);
// A child of `ctx` whose scope has `knowledge_base_id` and keeps the category already present.
core::Context WithKnowledgeBase(const core::Context& ctx, int64_t knowledge_base_id);
// True when `ctx` carries a scope with a non-empty category.
bool HasCategory(const core::Context& ctx);
// The scope of `ctx` (empty members when it carries none).
Scope ScopeOf(const core::Context& ctx);

// Records one model call. Nothing happens while metering is off or when input + output tokens is
// not above zero. The category is "embed" for an embedding, else the scope's category, else
// "other"; the knowledge base is the scope's id when at least 1, else NULL; cached input tokens
// are clamped to 0..input. The row is written even when `ctx` is already cancelled (the write
// has its own 3-second deadline); a failed write is logged at warning level as
// "写入模型用量失败" with err, category and model, and never reaches the caller.
void Record(const core::Context& ctx, std::string_view provider_key, std::string_view model,
            bool embedding, int64_t input_tokens, int64_t output_tokens,
            int64_t cached_input_tokens);

// Where Record writes: called at each recorded call. Without a source Record writes nothing.
void SetExecerSource(std::function<db::Execer&()> source);

// A token count for texts whose provider reported none: every code point of the Han, Hiragana,
// Katakana or Hangul scripts counts 1; all other code points together count their number divided
// by 4, rounded up. Example: "中文汉字abcde" gives 4 + 2 = 6.
int64_t EstimateTokens(std::span<const std::string> texts);

// Copies the (provider key, display name) pairs into the table of display names (a key given
// again overwrites) and then switches metering on. Called once at start-up, after the model hooks
// are filled.
void Enable(std::span<const std::pair<std::string, std::string>> display_names);
void Enable(const std::map<std::string, std::string>& display_names);
bool Enabled();

// The display name of a provider key, or empty when none is known ("jina" is known from the
// start as "Jina AI").
std::string DisplayName(std::string_view provider_key);
// True for the providers that run on the user's own machine ("ollama", "lmstudio").
bool IsLocalProvider(std::string_view provider_key);

// Tests: metering off and the display names as at process start.
void ResetForTesting();

}  // namespace navoq::usage
