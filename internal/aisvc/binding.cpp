/*
 * Serves the purpose-binding endpoints, which list the four purposes with their bindings, bind a
 * purpose to one of the user's models, or remove a binding. bindingPurposes is the one table of
 * purposes and required model kinds, so it fixes both the listing order and the kind check.
 * Request options are normalized through parseGenerationOptionsRaw and
 * storedGenerationOptionsJSON, stored as text, and read back through
 * aicore::parseGenerationOptions, the same decoder that model resolution uses. Binding an
 * EMBEDDING purpose also probes the model's vector width when it is still unknown.
 */
#include "internal/aisvc/binding.h"

#include <cmath>
#include <map>

#include "internal/aicore/apikey.h"
#include "internal/aicore/resolve.h"
#include "internal/aisvc/handler.h"
#include "internal/aisvc/model.h"
#include "internal/aisvc/readers.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::aisvc {

using core::Fail;
using core::Json;

// This order is the order of items in the listing, and a purpose missing from this table is
// rejected by parsePurpose.
const std::vector<std::pair<std::string, std::string>>& bindingPurposes() {
  static const std::vector<std::pair<std::string, std::string>> purposes = {
      {"CHAT", "LANGUAGE"},
      {"VISION", "LANGUAGE"},
      {"DOC_QA", "LANGUAGE"},
      {"EMBEDDING", "EMBEDDING"}};
  return purposes;
}

std::string purposeModelKind(std::string_view purpose) {
  for (const auto& [p, kind] : bindingPurposes()) {
    if (p == purpose) return kind;
  }
  // An unknown purpose gives "", which parsePurpose treats as invalid.
  return "";
}

std::optional<std::string> normalizeThinking(const Json& value) {
  // Accepts {"type": ...} objects, booleans and text. For example, true gives "enabled" and "
  // Disabled " gives "disabled"; anything else leaves thinking unset.
  if (value.is_object()) return normalizeThinking(member(value, "type"));
  if (value.is_boolean()) return value.get<bool>() ? "enabled" : "disabled";
  std::string text = core::ToLowerASCII(core::TrimSpace(flexToString(value)));
  if (text == "enabled" || text == "disabled") return text;
  return std::nullopt;
}

aicore::GenerationOptions parseGenerationOptionsRaw(const Json& value) {
  static const Json empty = Json::object();
  const Json& o = value.is_object() ? value : empty;
  aicore::GenerationOptions opts;
  const Json& max_tokens = member(o, "maxTokens");
  // maxTokens takes precedence; max_tokens is read only when maxTokens is null.
  opts.MaxTokens =
      positiveIntegerOrNil(max_tokens.is_null() ? member(o, "max_tokens") : max_tokens);
  if (hasMember(o, "temperature")) opts.Temperature = numberOrNil(member(o, "temperature"));
  const Json& thinking = member(o, "thinking");
  // deepSeekThinking is read only when thinking is null.
  opts.Thinking = normalizeThinking(thinking.is_null() ? member(o, "deepSeekThinking") : thinking);
  // Defaults to true, matching the default in parseGenerationOptions.
  opts.DisableThinkingForTools = booleanOrDefault(member(o, "disableThinkingForTools"), true);
  // JSON mode is never taken from stored options.
  opts.JSONMode = false;
  return opts;
}

aicore::GenerationOptions parseStoredGenerationOptions(const std::optional<std::string>& text) {
  return aicore::parseGenerationOptions(text);
}

namespace {

core::OrderedJson optionsObject(const aicore::GenerationOptions& opts) {
  core::OrderedJson j;
  j["temperature"] = opts.Temperature ? core::OrderedJson(*opts.Temperature) : nullptr;
  j["maxTokens"] = opts.MaxTokens ? core::OrderedJson(*opts.MaxTokens) : nullptr;
  j["thinking"] = opts.Thinking ? core::OrderedJson(*opts.Thinking) : nullptr;
  // Every key is written, with absent values as null, so stored text always has the same four
  // keys. An absent DisableThinkingForTools is written as true.
  j["disableThinkingForTools"] = opts.DisableThinkingForTools.value_or(true);
  return j;
}

}  // namespace

std::string storedGenerationOptionsJSON(const aicore::GenerationOptions& opts) {
  // A NaN or infinite temperature cannot be a JSON number, so the whole options text becomes "",
  // which parseGenerationOptions later reads as defaults.
  if (opts.Temperature && !std::isfinite(*opts.Temperature)) return "";
  return core::WriteJSON(optionsObject(opts));
}

std::optional<std::string> parsePurpose(const Json& value) {
  // Matching is exact after trimming: " CHAT " is accepted as "CHAT", but "chat" is not.
  std::string text(core::TrimSpace(flexToString(value)));
  if (purposeModelKind(text).empty()) return std::nullopt;
  return text;
}

core::Result<std::string> requirePurpose(const Json& value) {
  auto purpose = parsePurpose(value);
  if (!purpose) {
    return Fail(
        httpx::NewHttpError(400, "用途不能为空，应为 CHAT / VISION / DOC_QA / EMBEDDING 之一"));
  }
  return *purpose;
}

namespace {

std::string idText(int64_t id) { return std::to_string(id); }

template <typename T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The joined values of the binding answer.
struct bindingView {
  int64_t id = 0;
  std::string purpose;
  int64_t modelRefID = 0;
  std::optional<std::string> optionsJSON;
  core::Time updatedAt;
  // These fields are optional because the listing LEFT JOINs the model and provider, and a binding
  // can outlive its model.
  std::optional<std::string> modelID, modelDisplayName;
  std::optional<int64_t> contextWindow, dimensions;
  std::optional<int64_t> providerID;
  std::optional<std::string> providerName, providerKey;
};

// Options are decoded and re-encoded through the stored-options path, so the answer shows
// normalized values with defaults filled in, such as a missing disableThinkingForTools shown as
// true. The ordered JSON is re-parsed into Json to fit the object.
Json buildBindingResponse(const bindingView& b) {
  return Json{
      {"id", idText(b.id)},
      {"purpose", b.purpose},
      {"modelRefId", idText(b.modelRefID)},
      {"modelId", orNull(b.modelID)},
      {"modelDisplayName", orNull(b.modelDisplayName)},
      {"providerId", b.providerID ? Json(idText(*b.providerID)) : Json(nullptr)},
      {"providerName", orNull(b.providerName)},
      {"providerKey", orNull(b.providerKey)},
      {"contextWindow", orNull(b.contextWindow)},
      {"dimensions", orNull(b.dimensions)},
      {"options",
       Json::parse(core::WriteJSON(optionsObject(parseStoredGenerationOptions(b.optionsJSON))))},
      {"updatedAt", httpx::FormatISO(b.updatedAt)}};
}

}  // namespace

// The LEFT JOINs keep a binding whose model or provider was deleted and list it with null model
// and provider fields.
constexpr std::string_view kSelectBindings = R"sql(
SELECT b.id, b.purpose, b.model_ref_id, b.options_json, b.updated_at,
       m.model_id, m.display_name, m.context_window, m.dimensions,
       p.id, p.name, p.provider_key
  FROM kestrabel_ai_binding b
  LEFT JOIN kestrabel_ai_model m ON m.id = b.model_ref_id
  LEFT JOIN kestrabel_ai_provider p ON p.id = m.provider_id
 WHERE b.user_id = $1)sql";

core::Result<Json> LoadBindingList(const core::Context& ctx, db::Querier& q, int64_t user_id,
                                   const Json& /*body*/) {
  db::Rows rows = TRY(q.Query(ctx, kSelectBindings, user_id));
  std::map<std::string, Json> by_purpose;
  for (const db::Row& r : rows) {
    bindingView b;
    TRY(r.Scan(b.id, b.purpose, b.modelRefID, b.optionsJSON, b.updatedAt, b.modelID,
               b.modelDisplayName, b.contextWindow, b.dimensions, b.providerID, b.providerName,
               b.providerKey));
    // If a purpose has several rows, the last one scanned is shown.
    by_purpose[b.purpose] = buildBindingResponse(b);
  }
  Json items = Json::array();
  // Always yields four items in table order, with a null binding for unbound purposes; rows for
  // purposes outside the table are dropped.
  for (const auto& [purpose, kind] : bindingPurposes()) {
    auto it = by_purpose.find(purpose);
    items.push_back({{"purpose", purpose},
                     {"requiredKind", kind},
                     {"binding", it == by_purpose.end() ? Json(nullptr) : it->second}});
  }
  return Json{{"items", std::move(items)}};
}

// The inner joins and the user filter mean that another user's model, or one without a provider or
// credential, gives no row and the 404 below.
constexpr std::string_view kSelectBindableModel = R"sql(
SELECT m.model_id, m.display_name, m.kind, m.enabled, m.context_window, m.dimensions,
       p.id, p.name, p.provider_key, p.base_url, p.enabled, p.headers_json,
       c.api_key_enc, c.extra_enc
  FROM kestrabel_ai_model m
  JOIN kestrabel_ai_provider p ON p.id = m.provider_id
  JOIN kestrabel_ai_credential c ON c.id = p.credential_id
 WHERE m.id = $1 AND m.user_id = $2)sql";

constexpr std::string_view kSelectBindingID = R"sql(
SELECT id FROM kestrabel_ai_binding WHERE user_id = $1 AND purpose = $2 LIMIT 1)sql";

constexpr std::string_view kInsertBinding = R"sql(
INSERT INTO kestrabel_ai_binding (user_id, purpose, model_ref_id, options_json, updated_at)
VALUES ($1, $2::text, $3, $4::text, $5)
RETURNING id, purpose, model_ref_id, options_json, updated_at)sql";

constexpr std::string_view kUpdateBinding = R"sql(
UPDATE kestrabel_ai_binding SET model_ref_id = $2, options_json = $3::text, updated_at = $4
 WHERE id = $1
RETURNING id, purpose, model_ref_id, options_json, updated_at)sql";

core::Result<Json> SetBindingRecord(const core::Context& ctx, db::Querier& q, int64_t user_id,
                                    const Json& body) {
  std::string purpose = TRY(requirePurpose(member(body, "purpose")));
  int64_t model_ref_id = TRY(requireID(member(body, "modelRefId"), "模型 ID"));

  auto row = q.QueryRow(ctx, kSelectBindableModel, model_ref_id, user_id);
  bindingView b;
  std::string kind, provider_key;
  bool model_enabled = false, provider_enabled = false;
  std::optional<std::string> base_url, headers_json, extra_enc;
  std::string api_key_enc;
  int64_t provider_id = 0;
  std::string provider_name;
  if (!row || !row->Scan(b.modelID, b.modelDisplayName, kind, model_enabled, b.contextWindow,
                         b.dimensions, provider_id, provider_name, provider_key, base_url,
                         provider_enabled, headers_json, api_key_enc, extra_enc)) {
    return Fail(httpx::NewHttpError(404, "模型不存在"));
  }
  b.providerID = provider_id;
  b.providerName = provider_name;
  b.providerKey = provider_key;
  if (!model_enabled) return Fail(httpx::NewHttpError(400, "该模型已停用，请先在供应商下启用它"));
  if (!provider_enabled) return Fail(httpx::NewHttpError(400, "该模型所属的供应商已停用"));
  // For example, binding a LANGUAGE model to EMBEDDING, or an EMBEDDING model to CHAT, is refused
  // with 400.
  if (kind != purposeModelKind(purpose)) {
    return Fail(httpx::NewHttpError(
        400, purpose == "EMBEDDING" ? "向量嵌入用途只能绑定向量模型" : "该用途只能绑定语言模型"));
  }
  const Json& options = member(body, "options");
  // A missing or non-object options value is replaced by null, which parseGenerationOptionsRaw
  // reads as an empty object, giving all defaults.
  std::string options_json = storedGenerationOptionsJSON(
      parseGenerationOptionsRaw(options.is_object() ? options : Json()));

  core::Time now = core::Time::Now();
  // Updates the purpose's existing row when one is found and otherwise inserts; a failed scan of
  // this lookup also leads to an insert.
  auto existing = q.QueryRow(ctx, kSelectBindingID, user_id, purpose);
  int64_t existing_id = 0;
  bool found = existing && existing->Scan(existing_id).has_value();
  auto written =
      found ? q.QueryRow(ctx, kUpdateBinding, existing_id, model_ref_id, options_json, now)
            : q.QueryRow(ctx, kInsertBinding, user_id, purpose, model_ref_id, options_json, now);
  if (!written) return Fail(written.error());
  // The written row supplies the id, purpose, options and time, while the model and provider
  // fields come from the earlier model lookup.
  TRY(written->Scan(b.id, b.purpose, b.modelRefID, b.optionsJSON, b.updatedAt));

  // Only an EMBEDDING binding whose model has no stored dimensions probes, using a runtime config
  // built with default quirks ({}).
  if (purpose == "EMBEDDING" && !b.dimensions) {
    aicore::RuntimeConfig rc = aicore::BuildRuntimeConfig(
        provider_key, base_url.value_or(""), aicore::DecodeApiKey(api_key_enc),
        aicore::DecodeExtra(extra_enc.value_or("")),
        headers_json ? parseStringMap(Json(*headers_json)) : std::map<std::string, std::string>{},
        {});
    auto width = probeEmbeddingDimensions(ctx, rc, *b.modelID);
    // Probe and storage failures collapse into one status, so both end in the same warning.
    core::Status stored = width ? persistDimensions(ctx, q, model_ref_id, *width)
                                : core::Status(core::Fail(width.error()));
    // A failed probe does not fail the request: the binding is already written and is returned
    // with null dimensions.
    if (stored) {
      b.dimensions = *width;
    } else {
      core::LogWarn("[ai] 绑定向量模型时探测维度失败，将在首次调用时重试",
                    {{"err", stored.error()}});
    }
  }
  return buildBindingResponse(b);
}

constexpr std::string_view kDeleteBinding = R"sql(
DELETE FROM kestrabel_ai_binding WHERE user_id = $1 AND purpose = $2)sql";

core::Status ClearBindingRecord(const core::Context& ctx, db::Querier& q, int64_t user_id,
                                const Json& body) {
  std::string purpose = TRY(requirePurpose(member(body, "purpose")));
  // Deleting a purpose that has no binding still succeeds.
  TRY(q.Exec(ctx, kDeleteBinding, user_id, purpose));
  return core::Ok();
}

void ListBindings(httpx::Request& req, httpx::ResponseWriter& w) {
  auto user_id = currentUserID(req, w);
  if (!user_id) return;
  auto out = LoadBindingList(req.Context(), db::Pool(), *user_id, Json::object());
  if (!out) return httpx::HandleError(req, w, out.error());
  httpx::OK(req, w, *out);
}

void SetBinding(httpx::Request& req, httpx::ResponseWriter& w) {
  serveBodyAction(req, w, SetBindingRecord);
}

void ClearBinding(httpx::Request& req, httpx::ResponseWriter& w) {
  serveDeleteAction(req, w, ClearBindingRecord);
}

}  // namespace navoq::aisvc
