// The configuration side of the provider catalogue: look-ups over the entries of
// aicore::ProviderDefs(), protocol and base-URL resolution, guesses from a model id, and the
// catalogue answer of POST /api/ai/provider/catalog.
//
//   const ProviderDef* def = FindProvider(member(body, "providerKey"));   // nullptr: none
//   std::string protocol = ResolveAPIProtocol(def, member(options, "apiProtocol"));
//   TRY(AssertBaseURLSatisfied(*def, base_url));   // 400 "<Name> 必须填写 BaseUrl"
//
// Everything here reads the read-only tables only; no database access, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/aicore/catalog.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/httpx/request.h"

namespace navoq::aisvc {

using aicore::CatalogModel;
using aicore::CredentialField;
using aicore::ProviderDef;

// The thirty entries in catalogue order: the same table the model calls read.
const std::vector<ProviderDef>& providerCatalog();
// Key -> entry of providerCatalog().
const std::map<std::string, const ProviderDef*, std::less<>>& providerByKey();

// The entry whose key equals flexToString(value) without surrounding blanks (exact,
// case-sensitive); nullptr when that text is empty or names no entry.
const ProviderDef* FindProvider(const core::Json& value);

// The protocols a provider of `def` can use, first the default: ["chat"] without an entry;
// ["chat", "responses"] for the OpenAI families; ["messages"] for Anthropic; ["gemini"] for
// Google; else the entry's own list, or ["chat"] when it has none.
std::vector<std::string> SupportedAPIProtocols(const ProviderDef* def);

// The value's text, trimmed and lower-cased, when it is a supported protocol of `def`; else the
// first supported protocol.
std::string ResolveAPIProtocol(const ProviderDef* def, const core::Json& value);

// The value's text without surrounding blanks and then every trailing "/"; when that is empty,
// the entry's default base URL (absent when it has none or there is no entry).
std::optional<std::string> ResolveBaseURL(const ProviderDef* def, const core::Json& value);

// For an entry that requires a base URL: HttpError 400 "<Name> 必须填写 BaseUrl" when neither
// `base_url` nor a default gives one.
[[nodiscard]] core::Status AssertBaseURLSatisfied(const ProviderDef& def,
                                                  const std::optional<std::string>& base_url);

// The options text of a stored provider as a JSON object: empty for an absent, blank or invalid
// text.
core::Json storedJSONObject(const std::optional<std::string>& text);

// The API protocol of a stored provider: "chat" for a key not in the catalogue, else the stored
// "apiProtocol" option resolved against the entry's protocols.
std::string ProviderAPIProtocol(std::string_view provider_key,
                                const std::optional<std::string>& options_json);

// The first preset of `def` whose id equals `model_id` without surrounding blanks; else nullptr.
const CatalogModel* FindCatalogModel(const ProviderDef& def, std::string_view model_id);

// "EMBEDDING" when the lower-cased id holds "embed", "bge-", "gte-", "e5-", "m3e", "jina-clip"
// or "text2vec"; else "LANGUAGE".
std::string GuessModelKind(std::string_view model_id);

// The context window a model id suggests (first matching rule of a fixed list; 128000 when none
// matches). Used for models that come without one.
int64_t GuessContextWindow(std::string_view model_id);

// The catalogue answer of one entry: {"key", "name", "description", "accent", "defaultBaseUrl",
// "baseUrlRequired", "apiKeyOptional", "kinds", "apiProtocols", "supportsModelListing",
// "credentialFields", "presetModels", "docUrl"} in this order.
core::OrderedJson toCatalogSummary(const ProviderDef& def);
// The summaries of all entries in catalogue order.
core::OrderedJson listCatalogSummaries();

// (key, display name) of every entry, for the usage metering's provider names.
std::vector<std::pair<std::string, std::string>> CatalogDisplayNames();

// POST /api/ai/provider/catalog: 200 {"items": listCatalogSummaries()}; the body is ignored.
void ListProviderCatalog(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::aisvc
