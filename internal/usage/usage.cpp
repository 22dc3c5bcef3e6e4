/*
 * Keeps the process-wide metering state: an on/off flag, a table of provider display names behind
 * a shared mutex, and a replaceable source of the database execer. Callers put a Scope into
 * contexts; Record combines that scope with the call's token counts into one insert. Enable writes
 * the names before storing the flag with release order, and Record and Enabled read the flag with
 * acquire order, so a reader that sees metering on also sees the names.
 */
#include "internal/usage/usage.h"

#include <unicode/uscript.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/db/db.h"

namespace navoq::usage {
namespace {

// The key under which WithCategory and WithKnowledgeBase store a Scope value in contexts.
const core::ContextKey<Scope> kScopeKey{"navoq.usage-scope"};

std::atomic<bool> g_enabled{false};

// Written before metering is switched on, read afterwards; the lock only keeps tests honest.
std::shared_mutex g_names_mu;
// Allocated once and never destroyed, so the table outlives other statics; it starts with the jina
// entry, which ResetForTesting restores.
std::map<std::string, std::string, std::less<>>& names() {
  static auto* table = new std::map<std::string, std::string, std::less<>>{{"jina", "Jina AI"}};
  return *table;
}

constexpr std::chrono::seconds kRecordTimeout{3};

std::shared_mutex g_execer_mu;
// Record copies the function under a shared lock and calls it with the lock released, so
// SetExecerSource never waits for a database write.
std::function<db::Execer&()> g_execer_source;  // guarded by g_execer_mu

constexpr std::string_view kInsertUsage = R"sql(
INSERT INTO navoq_model_usage
    (category, provider_key, model, knowledge_base_id, input_tokens, output_tokens,
     cached_input_tokens)
VALUES ($1::text, $2::text, $3::text, $4, $5, $6, $7))sql";

}  // namespace

// Copies the present scope first, so setting the category keeps the knowledge base, and the
// reverse in the next function.
core::Context WithCategory(const core::Context& ctx, std::string category) {
  Scope scope = ScopeOf(ctx);
  scope.category = std::move(category);
  return core::WithValue(ctx, kScopeKey, std::move(scope));
}

core::Context WithKnowledgeBase(const core::Context& ctx, int64_t knowledge_base_id) {
  Scope scope = ScopeOf(ctx);
  scope.knowledgeBaseID = knowledge_base_id;
  return core::WithValue(ctx, kScopeKey, std::move(scope));
}

bool HasCategory(const core::Context& ctx) {
  const Scope* scope = ctx.Value(kScopeKey);
  return scope != nullptr && !scope->category.empty();
}

Scope ScopeOf(const core::Context& ctx) {
  const Scope* scope = ctx.Value(kScopeKey);
  return scope ? *scope : Scope{};
}

void Record(const core::Context& ctx, std::string_view provider_key, std::string_view model,
            bool embedding, int64_t input_tokens, int64_t output_tokens,
            int64_t cached_input_tokens) {
  if (!g_enabled.load(std::memory_order_acquire)) return;
  int64_t total = 0;
  // On overflow both counts have the sign of the true sum.
  const bool overflow = __builtin_add_overflow(input_tokens, output_tokens, &total);
  // Input 5 and output -5 give 0 and are skipped; input INT64_MAX with output 1 overflows with a
  // non-negative input, so it is recorded.
  if (overflow ? input_tokens < 0 : total <= 0) return;

  const Scope scope = ScopeOf(ctx);
  // An embedding is always "embed", whatever category the scope carries.
  std::string category = embedding ? "embed" : !scope.category.empty() ? scope.category : "other";
  std::optional<int64_t> kb;
  // An id of 0, the scope's default, or a negative id becomes NULL.
  if (scope.knowledgeBaseID >= 1) kb = scope.knowledgeBaseID;
  // Cached 50 with input 30 becomes 30; a negative input makes the bound 0, so cached becomes 0.
  const int64_t cached =
      std::clamp<int64_t>(cached_input_tokens, 0, std::max<int64_t>(input_tokens, 0));

  // A call that ends with a cancelled request still counts.
  std::function<db::Execer&()> source;
  {
    std::shared_lock lock(g_execer_mu);
    source = g_execer_source;
  }
  if (!source) return;
  // The write keeps the context's values but drops its cancellation, then gets a 3-second deadline
  // of its own; cancel releases that deadline once the write returns.
  auto [write_ctx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), kRecordTimeout);
  auto st = source().Exec(write_ctx, kInsertUsage, category, provider_key, model, kb, input_tokens,
                          output_tokens, cached);
  cancel();
  if (!st) {
    core::LogWarn("写入模型用量失败",
                  {{"err", st.error()}, {"category", category}, {"model", model}});
  }
}

void SetExecerSource(std::function<db::Execer&()> source) {
  std::unique_lock lock(g_execer_mu);
  g_execer_source = std::move(source);
}

int64_t EstimateTokens(std::span<const std::string> texts) {
  int64_t cjk = 0;
  int64_t other = 0;
  for (const std::string& text : texts) {
    std::string_view rest = text;
    while (!rest.empty()) {
      auto [rune, size] = core::DecodeRune(rest);
      rest.remove_prefix(size);
      UErrorCode status = U_ZERO_ERROR;
      // A lookup error counts the code point as other.
      const UScriptCode script = uscript_getScript(static_cast<UChar32>(rune), &status);
      if (U_SUCCESS(status) && (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA ||
                                script == USCRIPT_KATAKANA || script == USCRIPT_HANGUL)) {
        ++cjk;
      } else {
        ++other;
      }
    }
  }
  // Five other code points give (5 + 3) / 4 = 2.
  return cjk + (other + 3) / 4;
}

void Enable(std::span<const std::pair<std::string, std::string>> display_names) {
  {
    std::unique_lock lock(g_names_mu);
    for (const auto& [key, name] : display_names) names()[key] = name;
  }
  // Stored only after the names are written, so Record never sees metering on with a half-filled
  // table.
  g_enabled.store(true, std::memory_order_release);
}

void Enable(const std::map<std::string, std::string>& display_names) {
  const std::vector<std::pair<std::string, std::string>> pairs(display_names.begin(),
                                                               display_names.end());
  Enable(pairs);
}

bool Enabled() { return g_enabled.load(std::memory_order_acquire); }

std::string DisplayName(std::string_view provider_key) {
  std::shared_lock lock(g_names_mu);
  auto it = names().find(provider_key);
  return it == names().end() ? std::string() : it->second;
}

bool IsLocalProvider(std::string_view provider_key) {
  return provider_key == "ollama" || provider_key == "lmstudio";
}

// Restores the flag and the names only; a source set with SetExecerSource stays in place.
void ResetForTesting() {
  g_enabled.store(false, std::memory_order_release);
  std::unique_lock lock(g_names_mu);
  names() = {{"jina", "Jina AI"}};
}

}  // namespace navoq::usage
