/*
 * Turns a user's purpose into a callable model. An optional override row is tried first, then the
 * stored binding; either way one query loads the model, provider and credential rows together and
 * folds them into runtime settings. loadResolvedModel leaves default options, which are then
 * replaced by the purpose's binding options, or defaults when no binding row matches. A missing
 * binding or a bound model that no longer loads becomes a 400 naming the purpose.
 */
#include "internal/aicore/resolve.h"

#include "internal/aicore/apikey.h"
#include "internal/aicore/catalog.h"
#include "internal/aicore/quirks.h"
#include "internal/core/text.h"
#include "internal/db/db.h"
#include "internal/httpx/httpx.h"

namespace navoq::aicore {

using core::Fail;
using core::Json;

namespace {

// An unknown purpose gives "", which then appears as an empty name inside the error texts.
std::string displayName(std::string_view purpose) {
  auto it = purposeDisplayNames().find(std::string(purpose));
  return it == purposeDisplayNames().end() ? "" : it->second;
}

}  // namespace

GenerationOptions parseGenerationOptions(const std::optional<std::string>& text) {
  GenerationOptions opts;
  opts.DisableThinkingForTools = true;
  if (text && !core::TrimSpace(*text).empty()) {
    Json j = core::ParseJSON(*text);
    if (!j.is_discarded() && j.is_object()) {
      from_json(j, opts);
    }
  }
  // Restores the default when decoding left the field absent, so stored options without the key
  // still read as true.
  if (!opts.DisableThinkingForTools) opts.DisableThinkingForTools = true;
  return opts;
}

std::string providerAPIProtocol(std::string_view provider_key,
                                const std::optional<std::string>& options_json) {
  SdkKind kind = effectiveSDK(provider_key);
  // Only OpenAI-family SDK kinds can use "responses"; every other kind falls back to "chat", as
  // does a missing, unparsable or unexpected option.
  if (kind != kSdkOpenAI && kind != kSdkOpenAICompatible) return "chat";
  if (!options_json) return "chat";
  Json j = core::ParseJSON(*options_json);
  if (j.is_discarded() || !j.is_object()) return "chat";
  auto v = j.find("apiProtocol");
  if (v == j.end() || !v->is_string()) return "chat";
  const std::string& p = v->get_ref<const std::string&>();
  return p == "chat" || p == "responses" ? p : "chat";
}

std::map<std::string, std::string> parseStringMap(const std::optional<std::string>& text) {
  std::map<std::string, std::string> out;
  if (!text || core::TrimSpace(*text).empty()) return out;
  Json j = core::ParseJSON(*text);
  if (j.is_discarded() || !j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    out[it.key()] = it->is_string() ? it->get<std::string>() : "";
  }
  return out;
}

std::string modelKindForPurpose(std::string_view purpose) {
  return purpose == "EMBEDDING" ? "EMBEDDING" : "LANGUAGE";
}

// The inner joins drop a model whose provider or credential row is gone, and the user_id filter
// stops a user from resolving another user's model. A NULL context window comes back as 0 and a
// NULL base URL as "".
constexpr std::string_view kSelectResolvedModel = R"sql(
SELECT m.id, m.user_id, m.model_id, m.kind, coalesce(m.context_window, 0), m.enabled,
       p.id, p.provider_key, coalesce(p.base_url, ''), p.enabled, p.headers_json, p.options_json,
       c.id, c.api_key_enc, c.extra_enc
  FROM kestrabel_ai_model m
  JOIN kestrabel_ai_provider p ON p.id = m.provider_id
  JOIN kestrabel_ai_credential c ON c.id = p.credential_id
 WHERE m.id = $1 AND m.user_id = $2
 LIMIT 1)sql";

std::optional<ResolvedModel> loadResolvedModel(const core::Context& ctx, int64_t user_id,
                                               int64_t model_row_id, std::string_view purpose) {
  auto row = db::Pool().QueryRow(ctx, kSelectResolvedModel, model_row_id, user_id);
  if (!row) return std::nullopt;
  ModelRow m;
  ProviderRow p;
  CredentialRow c;
  if (!row->Scan(m.ID, m.UserID, m.ModelID, m.Kind, m.ContextWindow, m.Enabled, p.ID, p.ProviderKey,
                 p.BaseURLStr, p.Enabled, p.HeadersJSON, p.OptionsJSON, c.ID, c.APIKeyEnc,
                 c.ExtraEnc)) {
    return std::nullopt;
  }
  // The kind check keeps an EMBEDDING model bound to CHAT from resolving, because CHAT needs
  // LANGUAGE.
  if (!m.Enabled || !p.Enabled || m.Kind != modelKindForPurpose(purpose)) return std::nullopt;
  ResolvedModel r;
  r.ModelID = m.ID;
  r.UserID = m.UserID;
  r.ModelRef = m.ModelID;
  r.Kind = m.Kind;
  r.ContextWindow = m.ContextWindow;
  r.ProviderID = p.ID;
  r.ProviderKey = p.ProviderKey;
  r.CredentialID = c.ID;
  // These are defaults only; both callers overwrite Options with the binding's stored options.
  r.Options = parseGenerationOptions(std::nullopt);
  r.Runtime = BuildRuntimeConfig(
      p.ProviderKey, p.BaseURLStr, DecodeApiKey(c.APIKeyEnc.value_or("")),
      DecodeExtra(c.ExtraEnc.value_or("")), parseStringMap(p.HeadersJSON),
      ResolveQuirks(p.ProviderKey, m.ModelID), providerAPIProtocol(p.ProviderKey, p.OptionsJSON));
  return r;
}

// Finds options only when the purpose's binding points at the override model; otherwise no row is
// found and the override keeps default options.
constexpr std::string_view kSelectOverrideOptions = R"sql(
SELECT options_json FROM kestrabel_ai_binding WHERE user_id=$1 AND purpose=$2 AND model_ref_id=$3)sql";

constexpr std::string_view kSelectBinding = R"sql(
SELECT model_ref_id, options_json FROM kestrabel_ai_binding
 WHERE user_id = $1 AND purpose = $2 LIMIT 1)sql";

core::Result<ResolvedModel> ResolveModelForPurpose(const core::Context& ctx, int64_t user_id,
                                                   std::string_view purpose,
                                                   std::optional<int64_t> override_model_id) {
  std::string purpose_text(purpose);
  // An id of 0 or below is ignored, and so is one that loadResolvedModel rejects; resolution then
  // continues with the binding below.
  if (override_model_id && *override_model_id > 0) {
    if (auto m = loadResolvedModel(ctx, user_id, *override_model_id, purpose)) {
      std::optional<std::string> options;
      if (auto row = db::Pool().QueryRow(ctx, kSelectOverrideOptions, user_id, purpose_text,
                                         *override_model_id)) {
        // A failed scan leaves no options, which parseGenerationOptions turns into defaults.
        if (!row->Scan(options)) options.reset();
      }
      m->Options = parseGenerationOptions(options);
      return std::move(*m);
    }
  }
  auto row = db::Pool().QueryRow(ctx, kSelectBinding, user_id, purpose_text);
  std::string name = displayName(purpose);
  if (!row) {
    // Only the no-rows case maps to the 400 for an unbound purpose.
    if (core::Is(row.error(), db::kErrNoRows)) {
      return Fail(httpx::NewHttpError(
          400,
          fmt::format("未配置{}模型，请前往「模型配置 → 用途绑定」为{}选择一个模型", name, name)));
    }
    return Fail(row.error());
  }
  int64_t model_ref_id = 0;
  std::optional<std::string> options;
  TRY(row->Scan(model_ref_id, options));
  auto m = loadResolvedModel(ctx, user_id, model_ref_id, purpose);
  // The binding row exists but its model no longer loads, for example because the provider is
  // disabled or the model's kind no longer fits the purpose.
  if (!m) {
    return Fail(httpx::NewHttpError(
        400, name + "绑定的模型已失效（模型或供应商被删除、停用），请重新绑定"));
  }
  m->Options = parseGenerationOptions(options);
  return std::move(*m);
}

}  // namespace navoq::aicore
