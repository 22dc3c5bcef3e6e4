#include "internal/aisvc/credential.h"

#include <fmt/format.h>

#include "internal/aicore/apikey.h"
#include "internal/aisvc/catalog.h"
#include "internal/aisvc/handler.h"
#include "internal/aisvc/readers.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::aisvc {
namespace {

constexpr size_t kMaxCredentialNameRunes = 64;
constexpr std::string_view kCredentialIDLabel = "凭证 ID";

core::Error badRequest(std::string message) { return httpx::NewHttpError(400, std::move(message)); }

core::Json optionalText(const std::optional<std::string>& s) {
  return s ? core::Json(*s) : core::Json(nullptr);
}

}  // namespace

core::Status credentialRow::scanInto(const db::Row& row) {
  return row.Scan(ID, Name, ProviderKey, APIKeyEnc, ExtraEnc, LastUsedAt, CreatedAt, UpdatedAt);
}

core::Result<credentialInput> validateCredentialInput(const core::Json& input, bool create) {
  credentialInput out;
  const std::string name = flexToString(member(input, "name"));
  out.name = std::string(core::TrimSpace(name));
  if (out.name.empty()) return core::Fail(badRequest("凭证名称不能为空"));
  if (runeLen(out.name) > kMaxCredentialNameRunes) {
    return core::Fail(badRequest("凭证名称不能超过 64 个字符"));
  }

  out.providerKey = optionalString(member(input, "providerKey"));
  const ProviderDef* def = nullptr;
  if (out.providerKey) {
    def = FindProvider(core::Json(*out.providerKey));
    if (def == nullptr) return core::Fail(badRequest("未知的供应商：" + *out.providerKey));
  }

  const std::string api_key = flexToString(member(input, "apiKey"));
  out.apiKey = std::string(core::TrimSpace(api_key));
  if (create && out.apiKey.empty()) {
    // A local runtime takes no key; its own key name stands in so the stored key is never empty.
    if (def == nullptr || !def->APIKeyOptional) return core::Fail(badRequest("API Key 不能为空"));
    out.apiKey = def->Key;
  }

  out.extra = parseStringMap(member(input, "extra"));
  return out;
}

core::Result<std::optional<std::string>> encodeExtra(
    const std::map<std::string, std::string>& extra) {
  aicore::ExtraFields kept;
  for (const auto& [key, value] : extra) {
    if (!core::TrimSpace(value).empty()) kept[key] = value;
  }
  if (kept.empty()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(aicore::EncodeExtra(kept)));
}

constexpr std::string_view kSelectOwnedCredential = R"sql(
SELECT id, name, provider_key, api_key_enc, extra_enc, last_used_at, created_at, updated_at
FROM kestrabel_ai_credential
WHERE id = $1 AND user_id = $2)sql";

core::Result<credentialRow> findOwnedCredential(const core::Context& ctx, db::RowQueryer& q,
                                                int64_t user_id, int64_t credential_id) {
  auto row = q.QueryRow(ctx, kSelectOwnedCredential, credential_id, user_id);
  if (!row) {
    if (core::Is(row.error(), db::kErrNoRows)) {
      return core::Fail(httpx::NewHttpError(404, "凭证不存在"));
    }
    return core::Fail(row.error());
  }
  credentialRow out;
  TRY(out.scanInto(*row));
  return out;
}

constexpr std::string_view kSelectCredentialIDsByName = R"sql(
SELECT id FROM kestrabel_ai_credential WHERE user_id = $1 AND name = $2::text LIMIT 2)sql";

core::Status ensureUniqueCredentialName(const core::Context& ctx, db::Queryer& q, int64_t user_id,
                                        std::string_view name, int64_t excluded_id) {
  auto rows = TRY(q.Query(ctx, kSelectCredentialIDsByName, user_id, name));
  for (const db::Row& row : rows) {
    int64_t id = 0;
    TRY(row.Scan(id));
    if (id != excluded_id) return core::Fail(badRequest("已存在同名凭证"));
  }
  return core::Ok();
}

core::Json buildCredentialResponse(const credentialRow& row, int64_t usage_count) {
  core::Json provider_name = nullptr;
  if (row.ProviderKey) {
    if (const ProviderDef* def = FindProvider(core::Json(*row.ProviderKey))) {
      provider_name = def->Name;
    }
  }
  core::Json extra_keys = core::Json::array();
  for (const auto& [key, value] : aicore::DecodeExtra(row.ExtraEnc.value_or(""))) {
    extra_keys.push_back(key);  // the map keeps byte order
  }
  core::Json j;
  j["id"] = std::to_string(row.ID);
  j["name"] = row.Name;
  j["providerKey"] = optionalText(row.ProviderKey);
  j["providerName"] = std::move(provider_name);
  j["apiKeyMasked"] = aicore::MaskApiKey(aicore::DecodeApiKey(row.APIKeyEnc));
  j["extraKeys"] = std::move(extra_keys);
  j["usageCount"] = usage_count;
  j["lastUsedAt"] =
      row.LastUsedAt ? core::Json(httpx::FormatISO(*row.LastUsedAt)) : core::Json(nullptr);
  j["createdAt"] = httpx::FormatISO(row.CreatedAt);
  j["updatedAt"] = httpx::FormatISO(row.UpdatedAt);
  return j;
}

core::Json mergeCredentialUpdate(const core::Json& body, const credentialRow& stored) {
  core::Json merged = core::Json::object();
  const core::Json& name = member(body, "name");
  merged["name"] = name.is_null() ? core::Json(stored.Name) : name;
  merged["apiKey"] = member(body, "apiKey");
  merged["extra"] = member(body, "extra");
  merged["providerKey"] = hasMember(body, "providerKey") ? member(body, "providerKey")
                                                         : optionalText(stored.ProviderKey);
  return merged;
}

constexpr std::string_view kSelectCredentialUsage = R"sql(
SELECT credential_id, count(*) FROM kestrabel_ai_provider WHERE user_id = $1 GROUP BY credential_id)sql";

constexpr std::string_view kSelectCredentials = R"sql(
SELECT id, name, provider_key, api_key_enc, extra_enc, last_used_at, created_at, updated_at
FROM kestrabel_ai_credential
WHERE user_id = $1
ORDER BY updated_at DESC, id DESC)sql";

core::Result<core::Json> LoadCredentialList(const core::Context& ctx, db::Queryer& q,
                                            int64_t user_id) {
  std::map<int64_t, int64_t> usage;
  auto counts = TRY_WRAP(q.Query(ctx, kSelectCredentialUsage, user_id), "统计凭证引用失败");
  for (const db::Row& row : counts) {
    int64_t credential_id = 0, count = 0;
    TRY_WRAP(row.Scan(credential_id, count), "统计凭证引用失败");
    usage[credential_id] = count;
  }
  auto rows = TRY_WRAP(q.Query(ctx, kSelectCredentials, user_id), "读取凭证列表失败");
  core::Json items = core::Json::array();
  for (const db::Row& row : rows) {
    credentialRow c;
    TRY_WRAP(c.scanInto(row), "读取凭证列表失败");
    auto it = usage.find(c.ID);
    items.push_back(buildCredentialResponse(c, it == usage.end() ? 0 : it->second));
  }
  return core::Json{{"items", std::move(items)}};
}

constexpr std::string_view kInsertCredential = R"sql(
INSERT INTO kestrabel_ai_credential (user_id, name, provider_key, api_key_enc, extra_enc)
VALUES ($1, $2::text, $3::text, $4::text, $5::text)
RETURNING id, name, provider_key, api_key_enc, extra_enc, last_used_at, created_at, updated_at)sql";

core::Result<core::Json> CreateCredentialRecord(const core::Context& ctx, db::Querier& q,
                                                int64_t user_id, const core::Json& body) {
  credentialInput in = TRY(validateCredentialInput(body, /*create=*/true));
  TRY(ensureUniqueCredentialName(ctx, q, user_id, in.name, 0));
  const std::string api_key_enc = TRY_WRAP(aicore::EncodeApiKey(in.apiKey), "加密凭证失败");
  const std::optional<std::string> extra_enc = TRY_WRAP(encodeExtra(in.extra), "加密凭证失败");
  auto row = TRY_WRAP(
      q.QueryRow(ctx, kInsertCredential, user_id, in.name, in.providerKey, api_key_enc, extra_enc),
      "保存凭证失败");
  credentialRow created;
  TRY_WRAP(created.scanInto(row), "保存凭证失败");
  return buildCredentialResponse(created, 0);
}

constexpr std::string_view kUpdateCredential = R"sql(
UPDATE kestrabel_ai_credential
SET name = $3::text, provider_key = $4::text, api_key_enc = $5::text, extra_enc = $6::text,
    updated_at = now()
WHERE id = $1 AND user_id = $2
RETURNING id, name, provider_key, api_key_enc, extra_enc, last_used_at, created_at, updated_at)sql";

core::Result<core::Json> UpdateCredentialRecord(const core::Context& ctx, db::Querier& q,
                                                int64_t user_id, const core::Json& body) {
  const int64_t id = TRY(requireID(member(body, "id"), kCredentialIDLabel));
  const credentialRow stored = TRY(findOwnedCredential(ctx, q, user_id, id));
  credentialInput in =
      TRY(validateCredentialInput(mergeCredentialUpdate(body, stored), /*create=*/false));
  if (in.name != stored.Name) TRY(ensureUniqueCredentialName(ctx, q, user_id, in.name, id));

  // New fields replace the stored ones entirely; none given keeps them (re-encrypted).
  std::map<std::string, std::string> extra = in.extra;
  if (extra.empty()) extra = aicore::DecodeExtra(stored.ExtraEnc.value_or(""));
  const std::optional<std::string> extra_enc = TRY_WRAP(encodeExtra(extra), "加密凭证失败");
  std::string api_key_enc = stored.APIKeyEnc;
  if (!in.apiKey.empty()) api_key_enc = TRY_WRAP(aicore::EncodeApiKey(in.apiKey), "加密凭证失败");

  auto row = TRY_WRAP(q.QueryRow(ctx, kUpdateCredential, id, user_id, in.name, in.providerKey,
                                 api_key_enc, extra_enc),
                      "更新凭证失败");
  credentialRow updated;
  TRY_WRAP(updated.scanInto(row), "更新凭证失败");
  return buildCredentialResponse(updated, 0);
}

constexpr std::string_view kCountCredentialProviders = R"sql(
SELECT count(*) FROM kestrabel_ai_provider WHERE user_id = $1 AND credential_id = $2)sql";

constexpr std::string_view kDeleteCredential = R"sql(
DELETE FROM kestrabel_ai_credential WHERE id = $1 AND user_id = $2)sql";

core::Status DeleteCredentialRecord(const core::Context& ctx, db::Querier& q, int64_t user_id,
                                    const core::Json& body) {
  const int64_t id = TRY(requireID(member(body, "id"), kCredentialIDLabel));
  TRY(findOwnedCredential(ctx, q, user_id, id));
  auto count_row =
      TRY_WRAP(q.QueryRow(ctx, kCountCredentialProviders, user_id, id), "统计凭证引用失败");
  int64_t in_use = 0;
  TRY_WRAP(count_row.Scan(in_use), "统计凭证引用失败");
  if (in_use > 0) {
    return core::Fail(
        badRequest(fmt::format("该凭证正被 {} 个供应商使用，请先解除引用再删除", in_use)));
  }
  TRY_WRAP(q.Exec(ctx, kDeleteCredential, id, user_id), "删除凭证失败");
  return core::Ok();
}

void ListCredentials(httpx::Request& req, httpx::ResponseWriter& w) {
  auto user_id = currentUserID(req, w);
  if (!user_id) return;
  auto out = LoadCredentialList(req.Context(), db::Pool(), *user_id);
  if (!out) return httpx::HandleError(req, w, out.error());
  httpx::OK(req, w, *out);
}

void CreateCredential(httpx::Request& req, httpx::ResponseWriter& w) {
  serveBodyAction(req, w, CreateCredentialRecord);
}

void UpdateCredential(httpx::Request& req, httpx::ResponseWriter& w) {
  serveBodyAction(req, w, UpdateCredentialRecord);
}

void DeleteCredential(httpx::Request& req, httpx::ResponseWriter& w) {
  serveDeleteAction(req, w, DeleteCredentialRecord);
}

}  // namespace navoq::aisvc
