/*
 * Serves the provider routes: list, create, update and delete of a user's configured model
 * providers. Create and update both validate a form against the catalogue entry, check that the
 * credential belongs to the user, and enforce unique names before writing. Update first overlays
 * the request body on the stored row with mergeProviderUpdate, so omitted members keep their
 * values. The list joins each credential's name and adds per-provider model counts from two
 * grouped queries. Delete refuses while any of the provider's models is bound to a purpose.
 */
#include "internal/aisvc/provider.h"

#include <fmt/format.h>

#include "internal/aisvc/catalog.h"
#include "internal/aisvc/credential.h"
#include "internal/aisvc/handler.h"
#include "internal/aisvc/readers.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::aisvc {
namespace {

// The name limit is counted in code points through runeLen, not bytes, so 64 CJK characters pass.
constexpr size_t kMaxProviderNameRunes = 64;
constexpr std::string_view kProviderIDLabel = "供应商 ID";
constexpr std::string_view kCredentialIDLabel = "凭证 ID";

core::Error badRequest(std::string message) { return httpx::NewHttpError(400, std::move(message)); }

core::Json optionalText(const std::optional<std::string>& s) {
  return s ? core::Json(*s) : core::Json(nullptr);
}

core::Json stringMapJSON(const std::map<std::string, std::string>& m) {
  core::Json j = core::Json::object();
  for (const auto& [key, value] : m) j[key] = value;
  return j;
}

core::Json protocolList(const std::vector<std::string>& protocols) {
  core::Json j = core::Json::array();
  for (const std::string& p : protocols) j.push_back(p);
  return j;
}

// The "options" member: an object as given; otherwise its text, trimmed, read as an object
// (blank, invalid or not an object gives none).
core::Json formOptions(const core::Json& value) {
  if (value.is_object()) return value;
  const std::string text = flexToString(value);
  return parseJSONObjectText(core::TrimSpace(text));
}

// Model counts per provider; a failing query or row leaves the counts concerned at 0.
std::map<int64_t, int64_t> modelCounts(const core::Context& ctx, db::Queryer& q, int64_t user_id,
                                       std::string_view sql) {
  std::map<int64_t, int64_t> counts;
  auto rows = q.Query(ctx, sql, user_id);
  if (!rows) return counts;
  for (const db::Row& row : *rows) {
    int64_t provider_id = 0, count = 0;
    if (row.Scan(provider_id, count)) counts[provider_id] = count;
  }
  return counts;
}

// A provider with no model rows has no group in the count query, so its count reads as 0.
int64_t countOf(const std::map<int64_t, int64_t>& counts, int64_t id) {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

// The scan order must match the column lists of kSelectOwnedProvider, both RETURNING clauses and
// kSelectProviders. The latter adds c.name at index 14, which is read separately.
core::Status providerRow::scanInto(const db::Row& row) {
  return row.Scan(ID, UserID, ProviderKey, Name, BaseURL, CredentialID, Enabled, HeadersJSON,
                  OptionsJSON, LastCheckedAt, LastCheckStatus, LastCheckMessage, CreatedAt,
                  UpdatedAt);
}

// Loose truthiness. Null and discarded are false, numbers are true when non-zero, and strings are
// true when non-empty, so "no", "0" and "false" are all true. Arrays and objects are true even
// when empty.
bool truthy(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::null:
    case core::Json::value_t::discarded:
      return false;
    case core::Json::value_t::boolean:
      return value.get<bool>();
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
    case core::Json::value_t::number_float:
      return value.get<double>() != 0;
    case core::Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return true;
  }
}

std::optional<std::string> normalizeBaseURLInput(const core::Json& value) {
  const std::string text = flexToString(value);
  std::string_view url = core::TrimSpace(text);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

// Checks run in order: provider key, name, base URL, credential id, options, enabled, headers. The
// first failure is returned.
core::Result<providerForm> validateProviderForm(const core::Json& form) {
  const ProviderDef* def = FindProvider(member(form, "providerKey"));
  if (def == nullptr) return core::Fail(badRequest("请选择供应商"));
  providerForm out;
  // The catalogue's own spelling, so model calls find the entry by the exact stored key.
  out.providerKey = def->Key;

  const std::string name = flexToString(member(form, "name"));
  out.name = std::string(core::TrimSpace(name));
  // A blank name takes the catalogue name, and the length limit is checked after that default.
  if (out.name.empty()) out.name = def->Name;
  if (runeLen(out.name) > kMaxProviderNameRunes) {
    return core::Fail(badRequest("供应商名称不能超过 64 个字符"));
  }

  out.baseURL = normalizeBaseURLInput(member(form, "baseUrl"));
  TRY(AssertBaseURLSatisfied(*def, out.baseURL));

  out.credentialID = TRY(requireID(member(form, "credentialId"), kCredentialIDLabel));

  core::Json options = formOptions(member(form, "options"));
  // Whatever apiProtocol the options carried is replaced by the one ResolveAPIProtocol settles on
  // for this entry.
  options["apiProtocol"] = ResolveAPIProtocol(def, member(options, "apiProtocol"));
  out.options = std::move(options);

  const core::Json& enabled = member(form, "enabled");
  // Null or absent enabled means true. On update, mergeProviderUpdate has already filled in the
  // stored value.
  out.enabled = enabled.is_null() ? true : truthy(enabled);

  out.headers = parseStringMap(member(form, "headers"));
  return out;
}

constexpr std::string_view kSelectOwnedProvider = R"sql(
SELECT id, user_id, provider_key, name, base_url, credential_id, enabled, headers_json,
       options_json, last_checked_at, last_check_status, last_check_message, created_at,
       updated_at
FROM kestrabel_ai_provider
WHERE id = $1 AND user_id = $2)sql";

// The user id is part of the query, so another user's provider gives the same 404 as a missing
// one.
core::Result<providerRow> findOwnedProvider(const core::Context& ctx, db::RowQueryer& q,
                                            int64_t user_id, int64_t provider_id) {
  auto row = q.QueryRow(ctx, kSelectOwnedProvider, provider_id, user_id);
  if (!row) {
    if (core::Is(row.error(), db::kErrNoRows)) {
      return core::Fail(httpx::NewHttpError(404, "供应商不存在"));
    }
    return core::Fail(row.error());
  }
  providerRow out;
  TRY(out.scanInto(*row));
  return out;
}

// Two rows are enough: if two rows share the name, at least one of them is not the excluded id.
constexpr std::string_view kSelectProviderIDsByName = R"sql(
SELECT id FROM kestrabel_ai_provider WHERE user_id = $1 AND name = $2::text LIMIT 2)sql";

// Create passes 0 as excluded_id. Update passes its own id so that its own row is not counted as a
// clash.
core::Status ensureUniqueProviderName(const core::Context& ctx, db::Queryer& q, int64_t user_id,
                                      std::string_view name, int64_t excluded_id) {
  auto rows = TRY(q.Query(ctx, kSelectProviderIDsByName, user_id, name));
  for (const db::Row& row : rows) {
    int64_t id = 0;
    TRY(row.Scan(id));
    if (id != excluded_id) return core::Fail(badRequest("已存在同名供应商，请换一个名称"));
  }
  return core::Ok();
}

// A key without a catalogue entry still renders: the raw key serves as providerName, the accent is
// "slate", kinds are empty and listing is unsupported. Ids are sent as text.
core::Json buildProviderResponse(const providerRow& row,
                                 const std::optional<std::string>& credential_name,
                                 int64_t model_count, int64_t enabled_model_count) {
  const ProviderDef* def = FindProvider(core::Json(row.ProviderKey));
  core::Json j;
  j["id"] = std::to_string(row.ID);
  j["providerKey"] = row.ProviderKey;
  j["providerName"] = def ? def->Name : row.ProviderKey;
  j["accent"] = def ? def->Accent : "slate";
  j["name"] = row.Name;
  j["baseUrl"] = optionalText(row.BaseURL);
  j["effectiveBaseUrl"] = def ? optionalText(ResolveBaseURL(def, optionalText(row.BaseURL)))
                              : optionalText(row.BaseURL);
  j["supportsModelListing"] = def != nullptr && def->Listing != "none";
  j["kinds"] = def ? protocolList(def->Kinds) : core::Json::array();
  j["apiProtocols"] = protocolList(SupportedAPIProtocols(def));
  j["apiProtocol"] = ProviderAPIProtocol(row.ProviderKey, row.OptionsJSON);
  j["credentialId"] = std::to_string(row.CredentialID);
  j["credentialName"] = optionalText(credential_name);
  j["enabled"] = row.Enabled;
  j["headers"] = stringMapJSON(parseStringMap(optionalText(row.HeadersJSON)));
  j["options"] = storedJSONObject(row.OptionsJSON);
  j["modelCount"] = model_count;
  j["enabledModelCount"] = enabled_model_count;
  j["lastCheckedAt"] =
      row.LastCheckedAt ? core::Json(httpx::FormatISO(*row.LastCheckedAt)) : core::Json(nullptr);
  j["lastCheckStatus"] = optionalText(row.LastCheckStatus);
  j["lastCheckMessage"] = optionalText(row.LastCheckMessage);
  j["createdAt"] = httpx::FormatISO(row.CreatedAt);
  j["updatedAt"] = httpx::FormatISO(row.UpdatedAt);
  return j;
}

// Builds a full form for validateProviderForm from the body and the stored row. For the first four
// members, a null or absent value keeps the stored one, so sending "enabled": null leaves enabled
// unchanged.
core::Json mergeProviderUpdate(const core::Json& body, const providerRow& stored) {
  core::Json form = core::Json::object();
  auto given_or = [&](std::string_view key, core::Json stored_value) {
    const core::Json& v = member(body, key);
    form[std::string(key)] = v.is_null() ? std::move(stored_value) : v;
  };
  given_or("providerKey", stored.ProviderKey);
  given_or("name", stored.Name);
  given_or("credentialId", stored.CredentialID);
  given_or("enabled", stored.Enabled);
  // Present keys win even when null: null clears the base URL, headers and options.
  auto present_or = [&](std::string_view key, core::Json stored_value) {
    form[std::string(key)] = hasMember(body, key) ? member(body, key) : std::move(stored_value);
  };
  present_or("baseUrl", optionalText(stored.BaseURL));
  // Stored headers and options go in as their JSON text, which validation parses again. A missing
  // column becomes "", which parses to none.
  present_or("headers", stored.HeadersJSON.value_or(""));
  present_or("options", stored.OptionsJSON.value_or(""));
  return form;
}

constexpr std::string_view kCountModels = R"sql(
SELECT provider_id, count(*) FROM kestrabel_ai_model WHERE user_id = $1 GROUP BY provider_id)sql";

constexpr std::string_view kCountEnabledModels = R"sql(
SELECT provider_id, count(*) FROM kestrabel_ai_model WHERE user_id = $1 AND enabled = true GROUP BY provider_id)sql";

constexpr std::string_view kSelectProviders = R"sql(
SELECT p.id, p.user_id, p.provider_key, p.name, p.base_url, p.credential_id, p.enabled,
       p.headers_json, p.options_json, p.last_checked_at, p.last_check_status,
       p.last_check_message, p.created_at, p.updated_at, c.name
FROM kestrabel_ai_provider p
JOIN kestrabel_ai_credential c ON c.id = p.credential_id
WHERE p.user_id = $1
ORDER BY p.updated_at DESC, p.id DESC)sql";

core::Result<core::Json> LoadProviderList(const core::Context& ctx, db::Queryer& q,
                                          int64_t user_id) {
  // The counts are queried first and never fail the list. Only the provider query and its rows do.
  const auto models = modelCounts(ctx, q, user_id, kCountModels);
  const auto enabled_models = modelCounts(ctx, q, user_id, kCountEnabledModels);
  auto rows = TRY_WRAP(q.Query(ctx, kSelectProviders, user_id), "读取供应商列表失败");
  core::Json items = core::Json::array();
  for (const db::Row& row : rows) {
    providerRow p;
    TRY_WRAP(p.scanInto(row), "读取供应商列表失败");
    // Column 14 is c.name from the credential join.
    const std::string credential_name = TRY_WRAP(row.Get<std::string>(14), "读取供应商列表失败");
    items.push_back(buildProviderResponse(p, credential_name, countOf(models, p.ID),
                                          countOf(enabled_models, p.ID)));
  }
  return core::Json{{"items", std::move(items)}};
}

constexpr std::string_view kInsertProvider = R"sql(
INSERT INTO kestrabel_ai_provider
    (user_id, provider_key, name, base_url, credential_id, enabled, headers_json, options_json)
VALUES ($1, $2::text, $3::text, $4::text, $5, $6, $7::text, $8::text)
RETURNING id, user_id, provider_key, name, base_url, credential_id, enabled, headers_json,
          options_json, last_checked_at, last_check_status, last_check_message, created_at,
          updated_at)sql";

core::Result<core::Json> CreateProviderRecord(const core::Context& ctx, db::Querier& q,
                                              int64_t user_id, const core::Json& body) {
  const providerForm form = TRY(validateProviderForm(body));
  // The credential must be the user's own before anything is written.
  TRY(findOwnedCredential(ctx, q, user_id, form.credentialID));
  TRY(ensureUniqueProviderName(ctx, q, user_id, form.name, 0));
  auto row = TRY_WRAP(
      q.QueryRow(ctx, kInsertProvider, user_id, form.providerKey, form.name, form.baseURL,
                 form.credentialID, form.enabled, core::WriteJSON(stringMapJSON(form.headers)),
                 core::WriteJSON(form.options)),
      "保存供应商失败");
  providerRow created;
  TRY_WRAP(created.scanInto(row), "保存供应商失败");
  // A new provider has no models, so both counts are 0. credentialName is left null in the answer.
  return buildProviderResponse(created, std::nullopt, 0, 0);
}

constexpr std::string_view kUpdateProvider = R"sql(
UPDATE kestrabel_ai_provider
SET provider_key = $3::text, name = $4::text, base_url = $5::text, credential_id = $6,
    enabled = $7, headers_json = $8::text, options_json = $9::text, updated_at = now()
WHERE id = $1 AND user_id = $2
RETURNING id, user_id, provider_key, name, base_url, credential_id, enabled, headers_json,
          options_json, last_checked_at, last_check_status, last_check_message, created_at,
          updated_at)sql";

core::Result<core::Json> UpdateProviderRecord(const core::Context& ctx, db::Querier& q,
                                              int64_t user_id, const core::Json& body) {
  const int64_t id = TRY(requireID(member(body, "id"), kProviderIDLabel));
  const providerRow stored = TRY(findOwnedProvider(ctx, q, user_id, id));
  // The merged form is validated as a whole, so changing only the provider key also re-checks the
  // stored base URL and options against the new entry.
  const providerForm form = TRY(validateProviderForm(mergeProviderUpdate(body, stored)));
  TRY(findOwnedCredential(ctx, q, user_id, form.credentialID));
  // The name clash check runs only when the name changes.
  if (form.name != stored.Name) TRY(ensureUniqueProviderName(ctx, q, user_id, form.name, id));
  auto row = TRY_WRAP(
      q.QueryRow(ctx, kUpdateProvider, id, user_id, form.providerKey, form.name, form.baseURL,
                 form.credentialID, form.enabled, core::WriteJSON(stringMapJSON(form.headers)),
                 core::WriteJSON(form.options)),
      "更新供应商失败");
  providerRow updated;
  TRY_WRAP(updated.scanInto(row), "更新供应商失败");
  return buildProviderResponse(updated, std::nullopt, 0, 0);
}

// Counts bindings across all of the provider's models, so a single bound model blocks deletion.
constexpr std::string_view kCountProviderBindings = R"sql(
SELECT count(*)
FROM kestrabel_ai_binding b
JOIN kestrabel_ai_model m ON m.id = b.model_ref_id
WHERE b.user_id = $1 AND m.provider_id = $2)sql";

constexpr std::string_view kDeleteProvider = R"sql(
DELETE FROM kestrabel_ai_provider WHERE id = $1 AND user_id = $2)sql";

core::Status DeleteProviderRecord(const core::Context& ctx, db::Querier& q, int64_t user_id,
                                  const core::Json& body) {
  const int64_t id = TRY(requireID(member(body, "id"), kProviderIDLabel));
  // Ownership is checked first, so a missing or foreign id gives 404 before any counting.
  TRY(findOwnedProvider(ctx, q, user_id, id));
  auto count_row =
      TRY_WRAP(q.QueryRow(ctx, kCountProviderBindings, user_id, id), "统计供应商绑定失败");
  int64_t bound = 0;
  TRY_WRAP(count_row.Scan(bound), "统计供应商绑定失败");
  if (bound > 0) {
    // The refusal message includes the number of bound models, for example "该供应商下有 2 个模型…".
    return core::Fail(
        badRequest(fmt::format("该供应商下有 {} 个模型正被用途绑定使用，请先改绑其它模型", bound)));
  }
  TRY_WRAP(q.Exec(ctx, kDeleteProvider, id, user_id), "删除供应商失败");
  return core::Ok();
}

void ListProviders(httpx::Request& req, httpx::ResponseWriter& w) {
  auto user_id = currentUserID(req, w);
  // currentUserID is given the writer; when it yields no user, the handler simply returns.
  if (!user_id) return;
  auto out = LoadProviderList(req.Context(), db::Pool(), *user_id);
  if (!out) return httpx::HandleError(req, w, out.error());
  httpx::OK(req, w, *out);
}

void CreateProvider(httpx::Request& req, httpx::ResponseWriter& w) {
  serveBodyAction(req, w, CreateProviderRecord);
}

void UpdateProvider(httpx::Request& req, httpx::ResponseWriter& w) {
  serveBodyAction(req, w, UpdateProviderRecord);
}

void DeleteProvider(httpx::Request& req, httpx::ResponseWriter& w) {
  serveDeleteAction(req, w, DeleteProviderRecord);
}

}  // namespace navoq::aisvc
