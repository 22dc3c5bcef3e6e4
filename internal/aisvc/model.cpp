/*
 * Serves the model endpoints over a user's providers: listing what a provider offers next to what
 * is already saved, saving the ticked models, listing and switching saved models, and measuring an
 * embedding model's width. Each handler hands the request body to one plain function over a query
 * handle. That function validates through the shared readers, runs fixed SQL with bound parameters
 * and answers through buildModelResponse, so every endpoint returns models in one shape. Probing
 * makes one embedding call, writes the width to the model row, then creates a partial HNSW index
 * for that width on each embedding table.
 */
#include "internal/aisvc/model.h"

#include <map>
#include <set>

#include "internal/aicore/apikey.h"
#include "internal/aisvc/catalog.h"
#include "internal/aisvc/discovery.h"
#include "internal/aisvc/handler.h"
#include "internal/aisvc/model_discovery.h"
#include "internal/aisvc/provider.h"
#include "internal/aisvc/readers.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::aisvc {

using core::Fail;
using core::Json;

namespace {

// The fixed output order of capabilities. parseCapabilities drops any name not in this list.
constexpr std::string_view kCapabilityOrder[] = {"tools", "vision", "reasoning", "json"};

// Ids go out as decimal text in every response.
std::string idText(int64_t id) { return std::to_string(id); }

// A missing value becomes JSON null rather than an omitted key.
Json optionalInt(const std::optional<int32_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// The columns must come in the order of kSelectProviderModels and of kToggleModel's RETURNING
// list. LoadModelList scans by hand because its query adds two provider columns after these.
core::Status modelRowFull::scanInto(const db::Row& row) {
  return row.Scan(ID, UserID, ProviderID, ModelID, DisplayName, Kind, ContextWindow, Dimensions,
                  CapabilitiesJSON, Enabled, CreatedAt, UpdatedAt);
}

// Accepts an array or a string holding JSON array text, which is how capabilities_json is stored.
// A set removes duplicates and unknown names: ["json","tools","x","tools"] gives ["tools","json"].
// Anything that is not an array after parsing gives an empty list.
std::vector<std::string> parseCapabilities(const Json& value) {
  const Json* list = &value;
  Json parsed;
  if (value.is_string()) {
    // parsed owns the parsed value, so list can point at it until the function returns.
    parsed = core::ParseJSON(value.get<std::string>());
    list = &parsed;
  }
  std::set<std::string> present;
  if (list->is_array()) {
    for (const Json& m : *list) {
      if (m.is_string()) present.insert(m.get<std::string>());
    }
  }
  std::vector<std::string> out;
  for (std::string_view name : kCapabilityOrder) {
    if (present.count(std::string(name))) out.emplace_back(name);
  }
  return out;
}

// A null column gives no capabilities. Otherwise the text is wrapped as a JSON string and goes
// through the string branch above.
std::vector<std::string> parseCapabilities(const std::optional<std::string>& stored) {
  if (!stored) return {};
  return parseCapabilities(Json(*stored));
}

// ModelID and Kind are trimmed, and Kind must match exactly, so "language" is refused with a 400.
// ContextWindow keeps only a positive integer.
core::Result<modelInput> validateModelInput(const Json& value) {
  static const Json empty = Json::object();
  const Json& v = value.is_object() ? value : empty;
  modelInput in;
  in.ModelID = std::string(core::TrimSpace(flexToString(member(v, "modelId"))));
  if (in.ModelID.empty()) return Fail(httpx::NewHttpError(400, "模型 ID 不能为空"));
  in.Kind = std::string(core::TrimSpace(flexToString(member(v, "kind"))));
  if (in.Kind != "LANGUAGE" && in.Kind != "EMBEDDING") {
    return Fail(httpx::NewHttpError(400, "模型类型应为 LANGUAGE 或 EMBEDDING"));
  }
  in.DisplayName = optionalString(member(v, "displayName"));
  in.ContextWindow = positiveIntegerOrNil(member(v, "contextWindow"));
  in.Capabilities = parseCapabilities(member(v, "capabilities"));
  const Json& enabled = member(v, "enabled");
  // A missing or null enabled counts as true; any other value goes through truthy.
  in.Enabled = enabled.is_null() ? true : truthy(enabled);
  return in;
}

// Only LoadModelList passes the provider name and key, because only its query joins the provider
// table.
Json buildModelResponse(const modelRowFull& row, const std::optional<std::string>& provider_name,
                        const std::optional<std::string>& provider_key) {
  Json j = Json::object();
  j["id"] = idText(row.ID);
  j["providerId"] = idText(row.ProviderID);
  j["providerName"] = optionalText(provider_name);
  j["providerKey"] = optionalText(provider_key);
  j["modelId"] = row.ModelID;
  j["displayName"] = optionalText(row.DisplayName);
  j["kind"] = row.Kind;
  j["contextWindow"] = optionalInt(row.ContextWindow);
  j["dimensions"] = optionalInt(row.Dimensions);
  // Capabilities are filtered again on the way out, so stored names outside kCapabilityOrder never
  // reach the client.
  j["capabilities"] = parseCapabilities(row.CapabilitiesJSON);
  j["enabled"] = row.Enabled;
  j["createdAt"] = httpx::FormatISO(row.CreatedAt);
  j["updatedAt"] = httpx::FormatISO(row.UpdatedAt);
  return j;
}

// Fetching.

constexpr std::string_view kSelectSavedModels = R"sql(
SELECT model_id, enabled, dimensions FROM kestrabel_ai_model WHERE provider_id = $1)sql";

// Builds the provider's context from the body, then discovers its models, live or from the
// built-in list. Each discovered id is marked with its saved state, but only when the draft has a
// provider id; otherwise every item reads unsaved.
core::Result<Json> FetchModels(const core::Context& ctx, db::Querier& q, int64_t user_id,
                               const Json& body) {
  draftContext draft = TRY(resolveDraftContext(ctx, q, user_id, body));
  // When the draft has no base URL, a null Json is passed and ResolveBaseURL works from the
  // definition.
  std::optional<std::string> base_url =
      ResolveBaseURL(draft.def, draft.baseURL ? Json(*draft.baseURL) : Json());
  discoveryResult found =
      discoverProviderModels(ctx, *draft.def, base_url, draft.apiKey, draft.headers);

  struct savedModel {
    bool enabled = false;
    std::optional<int32_t> dimensions;
  };
  // Keyed by model id so that each discovered id can be looked up directly.
  std::map<std::string, savedModel> saved;
  if (draft.providerID) {
    db::Rows rows = TRY(q.Query(ctx, kSelectSavedModels, *draft.providerID));
    for (const db::Row& r : rows) {
      std::string model_id;
      savedModel s;
      TRY(r.Scan(model_id, s.enabled, s.dimensions));
      saved[model_id] = s;
    }
  }
  Json items = Json::array();
  for (const discoveredModel& m : found.models) {
    auto it = saved.find(m.ID);
    // Items follow discovery order. A saved model that discovery no longer returns is not listed
    // here.
    items.push_back(
        {{"modelId", m.ID},
         {"kind", m.Kind},
         {"label", optionalText(m.Label)},
         {"contextWindow", m.ContextWindow},
         {"preset", m.Preset},
         {"saved", it != saved.end()},
         {"enabled", it != saved.end() && it->second.enabled},
         {"dimensions", it != saved.end() ? optionalInt(it->second.dimensions) : Json(nullptr)}});
  }
  // fetched is false whenever the built-in list was returned, and the warning then says why.
  return Json{{"fetched", found.fetched},
              {"warning", optionalText(found.warning)},
              {"items", std::move(items)}};
}

// Syncing.

constexpr std::string_view kSelectProviderModelIDs = R"sql(
SELECT id, model_id FROM kestrabel_ai_model WHERE provider_id = $1)sql";

constexpr std::string_view kSelectBoundModelIDs = R"sql(
SELECT model_ref_id FROM kestrabel_ai_binding WHERE user_id = $1)sql";

constexpr std::string_view kDeleteModels = R"sql(
DELETE FROM kestrabel_ai_model WHERE id = ANY($1))sql";

constexpr std::string_view kUpdateSyncedModel = R"sql(
UPDATE kestrabel_ai_model
   SET display_name = $2::text, kind = $3::text, context_window = $4::bigint,
       capabilities_json = $5::text, enabled = $6, updated_at = $7
 WHERE id = $1)sql";

constexpr std::string_view kInsertSyncedModel = R"sql(
INSERT INTO kestrabel_ai_model
       (user_id, provider_id, model_id, display_name, kind, context_window, capabilities_json,
        enabled, updated_at)
VALUES ($1, $2, $3::text, $4::text, $5::text, $6::bigint, $7::text, $8, $9))sql";

constexpr std::string_view kSelectProviderModels = R"sql(
SELECT id, user_id, provider_id, model_id, display_name, kind, context_window, dimensions,
       capabilities_json, enabled, created_at, updated_at
  FROM kestrabel_ai_model
 WHERE provider_id = $1
 ORDER BY kind, model_id)sql";

// Makes the provider's saved models match the ticked list. Every input is validated before any
// write. Then unticked models that no binding uses are deleted, the rest are updated or inserted,
// and the full list is read back. Example: saved {a, b, c}, ticked {a, d}, c bound: b is deleted,
// a updated, d inserted, and c stays.
core::Result<Json> SyncModels(const core::Context& ctx, db::Querier& q, int64_t user_id,
                              const Json& body) {
  int64_t provider_id = TRY(requireID(member(body, "providerId"), "供应商 ID"));
  providerRow provider = TRY(findOwnedProvider(ctx, q, user_id, provider_id));
  std::vector<modelInput> inputs;
  if (const Json& models = member(body, "models"); models.is_array()) {
    // The first invalid model returns its 400 here, before anything is written.
    for (const Json& m : models) inputs.push_back(TRY(validateModelInput(m)));
  }
  // A missing, non-array or empty models list is refused before any query runs.
  if (inputs.empty()) return Fail(httpx::NewHttpError(400, "请至少勾选一个模型"));

  // Maps this provider's saved model ids to their row ids.
  std::map<std::string, int64_t> existing;
  db::Rows rows = TRY(q.Query(ctx, kSelectProviderModelIDs, provider.ID));
  for (const db::Row& r : rows) {
    int64_t id = 0;
    std::string model_id;
    TRY(r.Scan(id, model_id));
    existing[model_id] = id;
  }
  // Holds the user's bindings across all providers. Only ids of this provider's rows are looked up
  // in it, so the rest do no harm.
  std::set<int64_t> bound;
  db::Rows bound_rows = TRY(q.Query(ctx, kSelectBoundModelIDs, user_id));
  for (const db::Row& r : bound_rows) {
    int64_t id = 0;
    TRY(r.Scan(id));
    bound.insert(id);
  }

  std::set<std::string> submitted;
  for (const auto& in : inputs) submitted.insert(in.ModelID);
  std::vector<int64_t> stale;
  for (const auto& [model_id, id] : existing) {
    // A model bound to a purpose stays even when it was not ticked: the binding still needs it.
    if (!submitted.count(model_id) && !bound.count(id)) stale.push_back(id);
  }
  // ANY($1) takes the whole id list in one statement; nothing is sent when there is nothing stale.
  if (!stale.empty()) TRY(q.Exec(ctx, kDeleteModels, stale));

  core::Time now = core::Time::Now();
  for (const modelInput& in : inputs) {
    // Stored as JSON text of the filtered list, which parseCapabilities reads back.
    std::string capabilities = core::WriteJSON(Json(in.Capabilities));
    // An existing row is updated in place, keeping its id, created_at and any probed dimensions,
    // so bindings that point at the row stay valid.
    if (auto it = existing.find(in.ModelID); it != existing.end()) {
      TRY(q.Exec(ctx, kUpdateSyncedModel, it->second, in.DisplayName, in.Kind, in.ContextWindow,
                 capabilities, in.Enabled, now));
    } else {
      TRY(q.Exec(ctx, kInsertSyncedModel, user_id, provider.ID, in.ModelID, in.DisplayName, in.Kind,
                 in.ContextWindow, capabilities, in.Enabled, now));
    }
  }

  Json items = Json::array();
  // Read back after the writes, ordered by kind then model id, so kept bound models appear too.
  db::Rows all = TRY(q.Query(ctx, kSelectProviderModels, provider.ID));
  for (const db::Row& r : all) {
    modelRowFull row;
    TRY(row.scanInto(r));
    items.push_back(buildModelResponse(row));
  }
  return Json{{"items", std::move(items)}};
}

// Listing and toggling.

constexpr std::string_view kSelectUserModels = R"sql(
SELECT m.id, m.user_id, m.provider_id, m.model_id, m.display_name, m.kind, m.context_window,
       m.dimensions, m.capabilities_json, m.enabled, m.created_at, m.updated_at,
       p.name, p.provider_key
  FROM kestrabel_ai_model m
  JOIN kestrabel_ai_provider p ON p.id = m.provider_id
 WHERE m.user_id = $1)sql";

core::Result<Json> LoadModelList(const core::Context& ctx, db::Querier& q, int64_t user_id,
                                 const Json& body) {
  // Only fixed fragments are appended; every value is a bound parameter.
  std::string sql(kSelectUserModels);
  std::vector<db::Arg> args{db::Arg(user_id)};
  // A present providerId must be a valid id, or the request fails. Its placeholder number is the
  // argument count after the push, for example $2 right after the user id.
  if (const Json& p = member(body, "providerId"); !p.is_null()) {
    int64_t provider_id = TRY(requireID(p, "供应商 ID"));
    args.emplace_back(provider_id);
    sql += fmt::format(" AND m.provider_id = ${}", args.size());
  }
  std::string kind(core::TrimSpace(flexToString(member(body, "kind"))));
  // Any other kind, empty included, adds no filter.
  if (kind == "LANGUAGE" || kind == "EMBEDDING") {
    args.emplace_back(kind);
    sql += fmt::format(" AND m.kind = ${}::text", args.size());
  }
  // A literal condition: it carries no value, so no parameter is needed.
  if (hasMember(body, "enabledOnly") && truthy(member(body, "enabledOnly"))) {
    sql += " AND m.enabled = true";
  }
  sql += " ORDER BY p.name, m.kind, m.model_id";
  db::Rows rows = TRY(q.QueryArgs(ctx, sql, args));
  Json items = Json::array();
  for (const db::Row& r : rows) {
    modelRowFull row;
    std::string provider_name, provider_key;
    // Fourteen columns: the twelve model columns in scanInto's order, then the provider name and
    // key.
    TRY(r.Scan(row.ID, row.UserID, row.ProviderID, row.ModelID, row.DisplayName, row.Kind,
               row.ContextWindow, row.Dimensions, row.CapabilitiesJSON, row.Enabled, row.CreatedAt,
               row.UpdatedAt, provider_name, provider_key));
    items.push_back(buildModelResponse(row, provider_name, provider_key));
  }
  return Json{{"items", std::move(items)}};
}

constexpr std::string_view kToggleModel = R"sql(
UPDATE kestrabel_ai_model SET enabled = $3, updated_at = now()
 WHERE id = $1 AND user_id = $2
RETURNING id, user_id, provider_id, model_id, display_name, kind, context_window, dimensions,
          capabilities_json, enabled, created_at, updated_at)sql";

// The WHERE clause includes the user, so another user's model and a missing one both give the same
// 404.
core::Result<Json> ToggleModelRecord(const core::Context& ctx, db::Querier& q, int64_t user_id,
                                     const Json& body) {
  int64_t id = TRY(requireID(member(body, "id"), "模型 ID"));
  bool enabled = truthy(member(body, "enabled"));
  auto row = q.QueryRow(ctx, kToggleModel, id, user_id, enabled);
  if (!row) {
    if (core::Is(row.error(), db::kErrNoRows)) {
      return Fail(httpx::NewHttpError(404, "模型不存在"));
    }
    return Fail(row.error());
  }
  modelRowFull m;
  TRY(m.scanInto(*row));
  return buildModelResponse(m);
}

// Embedding dimensions.

bool isValidDimensions(int64_t width) { return width >= kMinDimensions && width <= kMaxDimensions; }

namespace {

core::Error badDimensions(int64_t width) {
  return httpx::NewHttpError(400, fmt::format("模型返回的向量维度异常：{}", width));
}

}  // namespace

// A single input is embedded and the width is the length of the first vector returned. An empty
// response reads as width 0 and fails the range check.
core::Result<int> probeEmbeddingDimensions(const core::Context& ctx,
                                           const aicore::RuntimeConfig& rc,
                                           const std::string& model_id) {
  auto vectors = aicore::Embeddings(ctx, rc, model_id, {"dimension probe"});
  if (!vectors) return Fail(vectors.error());
  int64_t width = vectors->empty() ? 0 : static_cast<int64_t>(vectors->front().size());
  if (!isValidDimensions(width)) return Fail(badDimensions(width));
  return static_cast<int>(width);
}

const std::vector<std::string>& vectorIndexTables() {
  static const std::vector<std::string> tables = {
      "kestrabel_kb_article_chunk_index", "kestrabel_kb_wiki_tree_node", "kestrabel_agent_memory",
      "kestrabel_assistant_message_embedding"};
  return tables;
}

// For example, kestrabel_agent_memory at width 1536 gives
// idx_navoq_kestrabel_agent_memory_embedding_d1536.
std::string vectorIndexName(std::string_view table, int64_t width) {
  return fmt::format("idx_navoq_{}_{}_d{}", table, "embedding", width);
}

// Widths outside 8..2000 return Ok with no index. Each index casts the column to vector(width) and
// covers only rows with that many dimensions, so rows of different widths in one column each get
// their own index. "if not exists" makes repeated calls for a width harmless.
core::Status ensureVectorIndexes(const core::Context& ctx, db::Execer& q, int64_t width) {
  if (width < kMinDimensions || width > kMaxIndexableDimensions) return core::Ok();
  constexpr std::string_view column = "embedding";
  for (const std::string& table : vectorIndexTables()) {
    // Built from the fixed table list and an integer only: nothing a request sends reaches it.
    std::string sql = fmt::format(
        "create index if not exists {} on {} using hnsw (({}::vector({})) vector_cosine_ops) "
        "where vector_dims({}) = {}",
        vectorIndexName(table, width), table, column, width, column, width);
    TRY(q.Exec(ctx, sql));
  }
  return core::Ok();
}

constexpr std::string_view kSetDimensions = R"sql(
UPDATE kestrabel_ai_model SET dimensions = $2::integer, updated_at = now() WHERE id = $1)sql";

core::Status persistDimensions(const core::Context& ctx, db::Execer& q, int64_t model_row_id,
                               int64_t width) {
  // The range is checked before the update, so a width outside 8..16000 is never stored.
  if (!isValidDimensions(width)) return Fail(badDimensions(width));
  TRY(q.Exec(ctx, kSetDimensions, model_row_id, width));
  // The width is already written when index creation runs, so an index failure returns an error
  // after the update.
  return ensureVectorIndexes(ctx, q, width);
}

constexpr std::string_view kSelectProbeTarget = R"sql(
SELECT m.model_id, m.kind, p.provider_key, p.base_url, p.headers_json, c.api_key_enc, c.extra_enc
  FROM kestrabel_ai_model m
  JOIN kestrabel_ai_provider p ON p.id = m.provider_id
  JOIN kestrabel_ai_credential c ON c.id = p.credential_id
 WHERE m.id = $1 AND m.user_id = $2)sql";

// Loads the model together with its provider and credential, limited to the user's rows; no row
// gives a 404. Only EMBEDDING models are probed. The stored key and extras are decoded into a
// runtime config. A width from 2001 to 16000 is still saved, but the answer marks it not indexable
// and adds a warning.
core::Result<Json> ProbeDimensions(const core::Context& ctx, db::Querier& q, int64_t user_id,
                                   const Json& body) {
  int64_t id = TRY(requireID(member(body, "id"), "模型 ID"));
  auto row = q.QueryRow(ctx, kSelectProbeTarget, id, user_id);
  if (!row) {
    if (core::Is(row.error(), db::kErrNoRows)) {
      return Fail(httpx::NewHttpError(404, "模型不存在"));
    }
    return Fail(row.error());
  }
  std::string model_id, kind, provider_key;
  std::optional<std::string> base_url, headers_json, extra_enc;
  std::string api_key_enc;
  TRY(row->Scan(model_id, kind, provider_key, base_url, headers_json, api_key_enc, extra_enc));
  if (kind != "EMBEDDING") return Fail(httpx::NewHttpError(400, "只有向量模型需要探测维度"));
  aicore::RuntimeConfig rc = aicore::BuildRuntimeConfig(
      provider_key, base_url.value_or(""), aicore::DecodeApiKey(api_key_enc),
      aicore::DecodeExtra(extra_enc.value_or("")),
      headers_json ? parseStringMap(Json(*headers_json)) : std::map<std::string, std::string>{},
      {});
  // Wraps any failure as a 400 with the probe prefix, using "调用失败" when the error has no text, and
  // keeps the cause in the message.
  auto probeFailed = [](const core::Error& err) {
    std::string text = err.Text();
    return httpx::NewHttpError(400,
                               fmt::format("探测维度失败：{}", text.empty() ? "调用失败" : text))
        .WithCauseInMessage(err);
  };
  auto width = probeEmbeddingDimensions(ctx, rc, model_id);
  if (!width) return Fail(probeFailed(width.error()));
  // A failure to store the width or to create its indexes is reported the same way as a failed
  // call.
  if (auto st = persistDimensions(ctx, q, id, *width); !st) return Fail(probeFailed(st.error()));
  Json warning = nullptr;
  if (*width > kMaxIndexableDimensions) {
    warning = fmt::format("该模型输出 {} 维，超过 pgvector HNSW 索引上限 {}，检索会退化为顺序扫描",
                          *width, kMaxIndexableDimensions);
  }
  return Json{{"id", idText(id)},
              {"modelId", model_id},
              {"dimensions", *width},
              {"indexable", *width <= kMaxIndexableDimensions},
              {"warning", warning}};
}

// Each handler is a thin wrapper that passes the body to the matching plain function.
void FetchProviderModels(httpx::Request& req, httpx::ResponseWriter& w) {
  serveBodyAction(req, w, FetchModels);
}
void SyncProviderModels(httpx::Request& req, httpx::ResponseWriter& w) {
  serveBodyAction(req, w, SyncModels);
}
void ListModels(httpx::Request& req, httpx::ResponseWriter& w) {
  serveBodyAction(req, w, LoadModelList);
}
void ToggleModel(httpx::Request& req, httpx::ResponseWriter& w) {
  serveBodyAction(req, w, ToggleModelRecord);
}
void ProbeModelDimensions(httpx::Request& req, httpx::ResponseWriter& w) {
  serveBodyAction(req, w, ProbeDimensions);
}

}  // namespace navoq::aisvc
