/*
 * Serves the provider catalogue from the table that aicore::ProviderDefs() returns. It offers
 * look-ups by key and by preset model id, works out each entry's API protocol and base URL from
 * the input and the entry's defaults, guesses a model's kind and context window from its id, and
 * builds the ordered JSON for the catalogue endpoint. providerByKey indexes that table once and
 * hands out pointers into it. SupportedAPIProtocols feeds ResolveAPIProtocol, ProviderAPIProtocol
 * and the summaries, so all three agree on which protocol is the default.
 */
#include "internal/aisvc/catalog.h"

#include <fmt/format.h>
#include <algorithm>

#include "internal/aisvc/readers.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::aisvc {
namespace {

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view p) { return contains(s, p); });
}

// OrderedJson keeps the keys in insertion order; "placeholder" is written only when the field has
// one.
core::OrderedJson toJSON(const CredentialField& f) {
  core::OrderedJson j;
  j["key"] = f.Key;
  j["label"] = f.Label;
  if (f.Placeholder) j["placeholder"] = *f.Placeholder;
  j["required"] = f.Required;
  j["secret"] = f.Secret;
  return j;
}

// "label", "contextWindow" and "capabilities" are left out when absent or empty, rather than
// written as null.
core::OrderedJson toJSON(const CatalogModel& m) {
  core::OrderedJson j;
  j["id"] = m.ID;
  j["kind"] = m.Kind;
  if (m.Label) j["label"] = *m.Label;
  if (m.ContextWindow) j["contextWindow"] = *m.ContextWindow;
  if (!m.Capabilities.empty()) j["capabilities"] = m.Capabilities;
  return j;
}

}  // namespace

const std::vector<ProviderDef>& providerCatalog() { return aicore::ProviderDefs(); }

const std::map<std::string, const ProviderDef*, std::less<>>& providerByKey() {
  // A function-local static is built once, on first use, even when several threads reach it.
  // emplace does not overwrite, so if two entries shared a key, the earlier one in catalogue order
  // would be kept.
  static const auto* by_key = [] {
    auto* m = new std::map<std::string, const ProviderDef*, std::less<>>();
    for (const ProviderDef& d : providerCatalog()) m->emplace(d.Key, &d);
    return m;
  }();
  return *by_key;
}

// std::less<> lets the string_view key be looked up without building a std::string. For example, "
// x " is looked up as "x", while "X" does not match it.
const ProviderDef* FindProvider(const core::Json& value) {
  const std::string text = flexToString(value);
  const std::string_view key = core::TrimSpace(text);
  if (key.empty()) return nullptr;
  const auto& by_key = providerByKey();
  auto it = by_key.find(key);
  return it == by_key.end() ? nullptr : it->second;
}

// The SDK checks come before the entry's own list, so APIProtocols is read only for entries of
// other SDKs. Every branch returns a non-empty list, whose first item is the default.
std::vector<std::string> SupportedAPIProtocols(const ProviderDef* def) {
  if (def == nullptr) return {"chat"};
  if (def->Sdk == aicore::kSdkOpenAI || def->Sdk == aicore::kSdkOpenAICompatible) {
    return {"chat", "responses"};
  }
  if (def->Sdk == aicore::kSdkAnthropic) return {"messages"};
  if (def->Sdk == aicore::kSdkGoogle) return {"gemini"};
  if (!def->APIProtocols.empty()) return def->APIProtocols;
  return {"chat"};
}

// The supported list is never empty, so front() is always valid. On an entry of the first two
// SDKs, " Responses " gives "responses", while "messages" gives "chat". With a null def the result
// is always "chat".
std::string ResolveAPIProtocol(const ProviderDef* def, const core::Json& value) {
  const std::string text = flexToString(value);
  const std::string wanted = core::ToLowerASCII(core::TrimSpace(text));
  std::vector<std::string> supported = SupportedAPIProtocols(def);
  if (std::find(supported.begin(), supported.end(), wanted) != supported.end()) return wanted;
  return supported.front();
}

// Only "/" is stripped from the end, after the blanks are trimmed: "x/v1// " gives "x/v1". A value
// of nothing but slashes counts as empty and falls back to the default.
std::optional<std::string> ResolveBaseURL(const ProviderDef* def, const core::Json& value) {
  const std::string text = flexToString(value);
  std::string_view url = core::TrimSpace(text);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (!url.empty()) return std::string(url);
  if (def == nullptr) return std::nullopt;
  return def->DefaultBaseURL;
}

// The given URL is sent through ResolveBaseURL again, so blanks and bare slashes count as missing,
// while the entry's default can still meet the requirement.
core::Status AssertBaseURLSatisfied(const ProviderDef& def,
                                    const std::optional<std::string>& base_url) {
  if (!def.BaseURLRequired) return core::Ok();
  const core::Json given = base_url ? core::Json(*base_url) : core::Json(nullptr);
  std::optional<std::string> resolved = ResolveBaseURL(&def, given);
  if (!resolved || resolved->empty()) {
    return core::Fail(httpx::NewHttpError(400, fmt::format("{} 必须填写 BaseUrl", def.Name)));
  }
  return core::Ok();
}

core::Json storedJSONObject(const std::optional<std::string>& text) {
  if (!text) return core::Json::object();
  return parseJSONObjectText(*text);
}

// The key is wrapped as JSON so that FindProvider's trimming applies. A missing or unsupported
// stored "apiProtocol" resolves to the entry's first protocol.
std::string ProviderAPIProtocol(std::string_view provider_key,
                                const std::optional<std::string>& options_json) {
  const ProviderDef* def = FindProvider(core::Json(std::string(provider_key)));
  if (def == nullptr) return "chat";
  const core::Json options = storedJSONObject(options_json);
  return ResolveAPIProtocol(def, member(options, "apiProtocol"));
}

// Only the queried id is trimmed; preset ids are compared as stored, and the first match in order
// wins.
const CatalogModel* FindCatalogModel(const ProviderDef& def, std::string_view model_id) {
  const std::string_view id = core::TrimSpace(model_id);
  for (const CatalogModel& m : def.Models) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

// The id is lower-cased first, so capitalised ids match the same substrings.
std::string GuessModelKind(std::string_view model_id) {
  const std::string id = core::ToLowerASCII(model_id);
  if (containsAny(id, {"embed", "bge-", "gte-", "e5-", "m3e", "jina-clip", "text2vec"})) {
    return "EMBEDDING";
  }
  return "LANGUAGE";
}

// The first matching rule wins, so a longer substring must stay above the shorter one it contains.
// For example, an id that matches both the 2000000 rule and the later 1000000 rule gets 2000000.
// The "o1" and "o3" tests match only at the start of the id.
int64_t GuessContextWindow(std::string_view model_id) {
  const std::string id = core::ToLowerASCII(model_id);
  if (contains(id, "claude")) return 200000;
  if (containsAny(id, {"gemini-2", "gemini-1.5-pro"})) return 2000000;
  if (containsAny(id, {"gemini", "deepseek-v4", "deepseek-chat", "deepseek-reasoner"})) {
    return 1000000;
  }
  if (containsAny(id, {"deepseek-r1", "deepseek-v3"})) return 64000;
  if (contains(id, "deepseek")) return 128000;
  if (containsAny(id, {"qwen3.6", "qwen-3.6"})) return 1000000;
  if (contains(id, "qwen")) return 128000;
  if (contains(id, "glm-5")) return 200000;
  if (containsAny(id, {"glm-4", "kimi", "moonshot"})) return 128000;
  if (contains(id, "grok")) return 256000;
  if (containsAny(id, {"gpt-5", "gpt-4.1"})) return 400000;
  if (containsAny(id, {"gpt-4o", "gpt-4-turbo"}) || id.starts_with("o1") || id.starts_with("o3")) {
    return 128000;
  }
  if (contains(id, "gpt-3.5")) return 16385;
  return 128000;
}

// "apiProtocols" shows the derived list from SupportedAPIProtocols, not the entry's raw list.
// "supportsModelListing" is true for every Listing value except "none". "defaultBaseUrl" is
// written as null when the entry has none.
core::OrderedJson toCatalogSummary(const ProviderDef& def) {
  core::OrderedJson fields = core::OrderedJson::array();
  for (const CredentialField& f : def.CredentialFields) fields.push_back(toJSON(f));
  core::OrderedJson models = core::OrderedJson::array();
  for (const CatalogModel& m : def.Models) models.push_back(toJSON(m));
  core::OrderedJson j;
  j["key"] = def.Key;
  j["name"] = def.Name;
  j["description"] = def.Description;
  j["accent"] = def.Accent;
  j["defaultBaseUrl"] =
      def.DefaultBaseURL ? core::OrderedJson(*def.DefaultBaseURL) : core::OrderedJson(nullptr);
  j["baseUrlRequired"] = def.BaseURLRequired;
  j["apiKeyOptional"] = def.APIKeyOptional;
  j["kinds"] = def.Kinds;
  j["apiProtocols"] = SupportedAPIProtocols(&def);
  j["supportsModelListing"] = def.Listing != "none";
  j["credentialFields"] = std::move(fields);
  j["presetModels"] = std::move(models);
  j["docUrl"] = def.DocURL;
  return j;
}

core::OrderedJson listCatalogSummaries() {
  core::OrderedJson items = core::OrderedJson::array();
  for (const ProviderDef& d : providerCatalog()) items.push_back(toCatalogSummary(d));
  return items;
}

std::vector<std::pair<std::string, std::string>> CatalogDisplayNames() {
  std::vector<std::pair<std::string, std::string>> names;
  names.reserve(providerCatalog().size());
  for (const ProviderDef& d : providerCatalog()) names.emplace_back(d.Key, d.Name);
  return names;
}

// The request body is never read; the answer depends only on the static table.
void ListProviderCatalog(httpx::Request& req, httpx::ResponseWriter& w) {
  core::OrderedJson body;
  body["items"] = listCatalogSummaries();
  httpx::OK(req, w, body);
}

}  // namespace navoq::aisvc
