/*
 * Works out which models a provider offers. It lists them live through aicore::ListModels under a
 * time bound, reads a context window out of each entry's free-form metadata, and merges the live
 * list with the built-in models of the provider's definition. discoverProviderModels is the entry
 * point. It returns the built-in list with a warning when the provider has no listing, when the
 * call fails or times out, or when the list comes back empty. A live entry takes its kind and
 * label from the catalog only on an exact id match, and a window found in its metadata wins over
 * the catalog's or a guessed one.
 */
#include "internal/aisvc/model_discovery.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "internal/aisvc/catalog.h"
#include "internal/core/text.h"
#include "internal/httpx/client.h"

namespace navoq::aisvc {

using core::Json;

namespace {

// Tried in this order; the first key holding a positive value wins.
constexpr std::string_view kContextWindowKeys[] = {
    "context_length",     "context_window",   "contextWindow",
    "contextLength",      "max_model_len",    "max_context_length",
    "max_context_tokens", "max_input_tokens", "inputTokenLimit"};
// After the top-level keys, only these nested objects are searched, one level deep.
constexpr std::string_view kNestedMetadataKeys[] = {"top_provider", "metadata", "limits", "info"};

int64_t searchContextWindow(const Json& obj) {
  for (std::string_view key : kContextWindowKeys) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (int64_t v = positiveInt64(*it); v > 0) return v;
  }
  return 0;
}

}  // namespace

// Turns a number or a numeric string into a positive int64, and anything else into 0. Floats are
// truncated, so 4096.9 gives 4096 and -3.0 gives 0; too-large values clamp to INT64_MAX. A string
// must be a whole decimal after trimming: " 8192 " gives 8192 and "128k" gives 0.
int64_t positiveInt64(const Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return std::max<int64_t>(value.get<int64_t>(), 0);
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (!(d > 0)) return 0;
    // The constant is 2^63; at or above it the cast to int64_t would overflow, so the value clamps
    // instead.
    return d >= 9.2233720368547758e18 ? INT64_MAX : static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    std::string text(core::TrimSpace(value.get<std::string>()));
    if (text.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // errno catches out-of-range text, end catches trailing characters, and v <= 0 rejects zero
    // and negatives.
    if (errno != 0 || end != text.c_str() + text.size() || v <= 0) return 0;
    return v;
  }
  return 0;
}

int64_t remoteContextWindow(const Json& metadata) {
  if (!metadata.is_object()) return 0;
  if (int64_t v = searchContextWindow(metadata); v > 0) return v;
  for (std::string_view key : kNestedMetadataKeys) {
    auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_object()) continue;
    if (int64_t v = searchContextWindow(*it); v > 0) return v;
  }
  return 0;
}

// The bound is a timeout on a child context, and cancel runs right after the call. The key is
// trimmed and the protocol left empty, so the listing uses only the key, URL and headers given
// here.
core::Result<std::vector<remoteModel>> fetchRemoteModels(
    const core::Context& ctx, const std::string& provider_key,
    const std::optional<std::string>& base_url, const std::string& api_key,
    const std::map<std::string, std::string>& headers, std::chrono::milliseconds bound) {
  auto [bounded, cancel] = core::WithTimeout(ctx, bound);
  aicore::RuntimeConfig rc;
  rc.ProviderKey = provider_key;
  rc.BaseURL = base_url.value_or("");
  rc.APIKey = std::string(core::TrimSpace(api_key));
  rc.Headers = headers;
  rc.APIProtocol.clear();
  auto listed = aicore::ListModels(bounded, rc);
  cancel();
  if (!listed) return core::Fail(listed.error());
  std::vector<remoteModel> out;
  out.reserve(listed->size());
  for (const auto& m : *listed) out.push_back({m.ID, remoteContextWindow(m.Metadata)});
  return out;
}

// Built-in models are marked as presets. Their window comes from the catalog, or is guessed from
// the id when the catalog has none.
std::vector<discoveredModel> toPresetModels(const aicore::ProviderDef& def) {
  std::vector<discoveredModel> out;
  for (const auto& m : def.Models) {
    out.push_back(
        {m.ID, m.Kind, m.Label, m.ContextWindow.value_or(GuessContextWindow(m.ID)), true});
  }
  return out;
}

// Live ids are trimmed, and empty or repeated ones are skipped. Presets not already listed are
// appended afterwards. Example: live ["a", " a", "b"] and presets [a, c] give a and b as live
// entries, then c as a preset.
std::vector<discoveredModel> mergeWithPresets(const aicore::ProviderDef& def,
                                              const std::vector<remoteModel>& listed,
                                              const std::vector<discoveredModel>& presets) {
  std::set<std::string> taken;
  std::vector<discoveredModel> out;
  for (const auto& m : listed) {
    std::string id(core::TrimSpace(m.ID));
    if (id.empty() || !taken.insert(id).second) continue;
    discoveredModel d;
    d.ID = id;
    // FindCatalogModel's result is checked for an exact id match; without one, kind and window are
    // guessed from the id.
    if (const CatalogModel* preset = FindCatalogModel(def, id);
        preset != nullptr && preset->ID == id) {
      d.Kind = preset->Kind;
      d.Label = preset->Label;
      d.ContextWindow = preset->ContextWindow.value_or(GuessContextWindow(id));
    } else {
      d.Kind = GuessModelKind(id);
      d.ContextWindow = GuessContextWindow(id);
    }
    // A positive window from the live metadata replaces the catalog's or the guessed one.
    if (m.ContextWindow >= 1) d.ContextWindow = m.ContextWindow;
    d.Preset = false;
    out.push_back(std::move(d));
  }
  for (const auto& p : presets) {
    if (taken.count(p.ID) == 0) out.push_back(p);
  }
  return out;
}

// A deadline, a cancellation and a transport timeout all give the same timeout text; other errors
// keep their own text.
std::string describeDiscoveryError(const core::Error& err) {
  if (core::Is(err, core::kErrDeadlineExceeded) || core::Is(err, core::kErrCanceled)) {
    return "拉取模型列表超时";
  }
  if (const auto* t = core::As<httpx::TransportError>(err); t && t->Kind == "timeout") {
    return "拉取模型列表超时";
  }
  std::string text = err.Text();
  return text.empty() ? "拉取模型列表失败" : text;
}

discoveryResult discoverProviderModels(const core::Context& ctx, const aicore::ProviderDef& def,
                                       const std::optional<std::string>& base_url,
                                       const std::string& api_key,
                                       const std::map<std::string, std::string>& headers,
                                       std::chrono::milliseconds bound) {
  std::vector<discoveredModel> presets = toPresetModels(def);
  // A provider whose definition has Listing "none" gets its built-in list with no network call.
  if (def.Listing == "none") {
    return {
        presets, false,
        fmt::format("{} 没有公开的模型列表接口，已列出内置模型，可直接勾选或手动添加。", def.Name)};
  }
  auto listed = fetchRemoteModels(ctx, def.Key, base_url, api_key, headers, bound);
  if (!listed) {
    return {presets, false, describeDiscoveryError(listed.error()) + "，已回退到内置模型清单。"};
  }
  // An empty live list is treated like a failure, so the user still has the built-in models to
  // choose from.
  if (listed->empty()) {
    return {presets, false, std::string("接口返回的模型列表为空，已回退到内置模型清单。")};
  }
  return {mergeWithPresets(def, *listed, presets), true, std::nullopt};
}

}  // namespace navoq::aisvc
