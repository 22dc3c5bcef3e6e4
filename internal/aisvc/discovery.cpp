/*
 * Turns a provider form into connection settings and runs a one-message connection test with them.
 * resolveDraftContext reads either a saved provider, with form fields overriding its stored ones,
 * or an unsaved draft made of a catalog key and a credential id. In both cases the provider and
 * credential are read only through the user's own rows. RunProviderTest picks a model, sends a
 * single "ping" and times it. It stores the outcome on a saved provider through recordCheck and
 * reports it in the answer, so a failing model call still ends in 200. TestProvider hands
 * RunProviderTest to serveBodyAction, which supplies the user id, the shared pool and the body
 * object.
 */
#include "internal/aisvc/discovery.h"

#include <chrono>

#include "internal/aicore/apikey.h"
#include "internal/aisvc/catalog.h"
#include "internal/aisvc/credential.h"
#include "internal/aisvc/handler.h"
#include "internal/aisvc/provider.h"
#include "internal/aisvc/readers.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::aisvc {

using core::Json;

aicore::RuntimeConfig draftContext::runtime() const {
  aicore::RuntimeConfig rc = aicore::BuildRuntimeConfig(def->Key, baseURL.value_or(""), apiKey,
                                                        extra, headers, {}, apiProtocol);
  // The entry's default is used only when neither the form nor the stored row gave a base URL (an
  // absent one arrives as "") and BuildRuntimeConfig set none; an entry without a default keeps
  // the empty URL.
  if (rc.BaseURL.empty() && def->DefaultBaseURL) {
    rc.BaseURL = aicore::effectiveBaseURL(rc, *def->DefaultBaseURL);
  }
  return rc;
}

core::Result<draftContext> resolveDraftContext(const core::Context& ctx, db::RowQueryer& q,
                                               int64_t user_id, const Json& form) {
  draftContext d;
  int64_t credential_id = 0;
  // An "id" of null counts as absent, so the form is read as an unsaved draft.
  bool saved = hasMember(form, "id") && !member(form, "id").is_null();
  if (saved) {
    int64_t id = TRY(requireID(member(form, "id"), "供应商 ID"));
    providerRow row = TRY(findOwnedProvider(ctx, q, user_id, id));
    credential_id = row.CredentialID;
    credentialRow cred = TRY(findOwnedCredential(ctx, q, user_id, credential_id));
    d.def = FindProvider(Json(row.ProviderKey));
    if (!d.def) return core::Fail(httpx::NewHttpError(400, "请选择供应商"));
    d.providerID = row.ID;
    // Only the presence of a key decides: a form that sends "baseUrl" replaces the stored URL with
    // its normalized value, and only an absent key keeps row.BaseURL. The same holds for headers
    // and apiProtocol below.
    d.baseURL =
        hasMember(form, "baseUrl") ? normalizeBaseURLInput(member(form, "baseUrl")) : row.BaseURL;
    d.headers = hasMember(form, "headers") ? parseStringMap(member(form, "headers"))
                                           : parseStringMap(storedJSONObject(row.HeadersJSON));
    d.apiProtocol = hasMember(form, "apiProtocol")
                        ? ResolveAPIProtocol(d.def, member(form, "apiProtocol"))
                        : ProviderAPIProtocol(row.ProviderKey, row.OptionsJSON);
    d.apiKey = aicore::DecodeApiKey(cred.APIKeyEnc);
    d.extra = aicore::DecodeExtra(cred.ExtraEnc.value_or(""));
    return d;
  }
  const Json& key = member(form, "providerKey");
  // A string key is trimmed, so " openai " finds openai; any other JSON is looked up as it is.
  d.def = FindProvider(key.is_string() ? Json(std::string(core::TrimSpace(key.get<std::string>())))
                                       : key);
  if (!d.def) return core::Fail(httpx::NewHttpError(400, "请选择供应商"));
  credential_id = TRY(requireID(member(form, "credentialId"), "凭证 ID"));
  credentialRow cred = TRY(findOwnedCredential(ctx, q, user_id, credential_id));
  // Unlike the saved path, nothing is inherited here: URL, headers and protocol come only from the
  // form.
  d.baseURL = normalizeBaseURLInput(member(form, "baseUrl"));
  d.headers = parseStringMap(member(form, "headers"));
  d.apiProtocol = ResolveAPIProtocol(d.def, member(form, "apiProtocol"));
  d.apiKey = aicore::DecodeApiKey(cred.APIKeyEnc);
  d.extra = aicore::DecodeExtra(cred.ExtraEnc.value_or(""));
  return d;
}

constexpr const char* kRecordCheck = R"(
UPDATE kestrabel_ai_provider
   SET last_checked_at = now(), updated_at = now(), last_check_status = $1,
       last_check_message = $2
 WHERE id = $3)";

void recordCheck(const core::Context& ctx, db::Execer& q, std::optional<int64_t> provider_id,
                 const std::string& status, const std::string& message) {
  if (!provider_id) return;
  // The outcome is a convenience for the provider list; a failed write must not turn the test's
  // answer into an error.
  (void)q.Exec(ctx, kRecordCheck, status, message, *provider_id);
}

core::Result<Json> RunProviderTest(const core::Context& ctx, db::Querier& q, int64_t user_id,
                                   const Json& body) {
  draftContext draft = TRY(resolveDraftContext(ctx, q, user_id, body));
  const Json& requested = member(body, "modelId");
  std::string model =
      requested.is_string() ? std::string(core::TrimSpace(requested.get<std::string>())) : "";
  if (model.empty()) {
    for (const auto& m : draft.def->Models) {
      if (m.Kind == "LANGUAGE") {
        model = m.ID;
        break;
      }
    }
  }
  if (model.empty()) {
    return core::Fail(httpx::NewHttpError(
        400, fmt::format("{} 没有内置可用于测试的模型，请先点「获取模型列表」并选择一个测试用模型",
                         draft.def->Name)));
  }
  aicore::ChatMessage ping;
  ping.Role = "user";
  ping.Content = "ping";
  aicore::GenerationOptions opts;
  opts.MaxTokens = 16;
  auto started = std::chrono::steady_clock::now();
  aicore::ChatOutcome out = aicore::Chat(ctx, draft.runtime(), model, {ping}, opts);
  int64_t latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  if (out.Err) {
    std::string text = out.Err->Text();
    // Only the stored copy is cut to 500 runes; the answer carries the full error text.
    recordCheck(ctx, q, draft.providerID, "FAILED", std::string(core::TruncateRunes(text, 500)));
    return Json{
        {"status", "FAILED"}, {"latencyMs", latency}, {"message", text}, {"sample", nullptr}};
  }
  std::string message = fmt::format("连通正常，耗时 {}ms", latency);
  recordCheck(ctx, q, draft.providerID, "OK", message);
  // Trimmed before truncating, so a reply of "  pong\n" becomes "pong"; a missing Result gives an
  // empty sample.
  std::string answer = out.Result ? std::string(core::TrimSpace(out.Result->Answer)) : "";
  return Json{{"status", "OK"},
              {"latencyMs", latency},
              {"message", message},
              {"sample", std::string(core::TruncateRunes(answer, 200))}};
}

void TestProvider(httpx::Request& req, httpx::ResponseWriter& w) {
  serveBodyAction(req, w, RunProviderTest);
}

}  // namespace navoq::aisvc
