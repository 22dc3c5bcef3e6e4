// Model discovery: the service's own model list, bounded in time and merged with the catalogue
// entry's preset models, for the fetch-models route.
//
//   auto found = discoverProviderModels(ctx, *def, base_url, api_key, headers);
//   // found.models: listed models first (in listing order), then presets the listing lacked;
//   // found.fetched: the listing was used; found.warning: why it was not.
//
// Discovery never fails: a missing Gemini key, a status from the service, a broken connection, a
// malformed answer, the time limit and a cancelled request all give the presets with a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/aicore/catalog.h"
#include "internal/aicore/list_models.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace navoq::aisvc {

struct remoteModel {
  std::string ID;             // as listed, not trimmed
  int64_t ContextWindow = 0;  // 0: the listing gave none
};

struct discoveredModel {
  std::string ID;
  std::string Kind;  // "LANGUAGE" or "EMBEDDING"
  std::optional<std::string> Label;
  int64_t ContextWindow = 0;
  bool Preset = false;  // from the entry's presets rather than the service's listing
};

struct discoveryResult {
  std::vector<discoveredModel> models;
  bool fetched = false;
  std::optional<std::string> warning;
};

// The whole listing, all pages, is bounded by this.
inline constexpr std::chrono::seconds kModelListingTimeout{15};

// A positive number's integer part (towards zero); a text read as a base-10 64-bit integer above
// 0; everything else 0.
int64_t positiveInt64(const core::Json& value);

// The first positive value under "context_length", "context_window", "contextWindow",
// "contextLength", "max_model_len", "max_context_length", "max_context_tokens",
// "max_input_tokens", "inputTokenLimit"; then the same search inside "top_provider", "metadata",
// "limits" and "info" (when objects); else 0.
int64_t remoteContextWindow(const core::Json& metadata);

// ListModels under a deadline of `bound` from now (15 s in service), with the trimmed API key and
// the headers; no extra fields, protocol or quirks.
[[nodiscard]] core::Result<std::vector<remoteModel>> fetchRemoteModels(
    const core::Context& ctx, const std::string& provider_key,
    const std::optional<std::string>& base_url, const std::string& api_key,
    const std::map<std::string, std::string>& headers,
    std::chrono::milliseconds bound = kModelListingTimeout);

std::vector<discoveredModel> toPresetModels(const aicore::ProviderDef& def);

// Listed models (trimmed ids, blanks and repeats dropped; kind, label and context window from the
// entry's preset of that id, else guessed; a listed window of 1 or more wins), then the presets
// whose ids the listing lacked.
std::vector<discoveredModel> mergeWithPresets(const aicore::ProviderDef& def,
                                              const std::vector<remoteModel>& listed,
                                              const std::vector<discoveredModel>& presets);

// "拉取模型列表超时" for a passed deadline, a cancellation or a network time-out; else the error's
// text, or "拉取模型列表失败" when it has none.
std::string describeDiscoveryError(const core::Error& err);

discoveryResult discoverProviderModels(const core::Context& ctx, const aicore::ProviderDef& def,
                                       const std::optional<std::string>& base_url,
                                       const std::string& api_key,
                                       const std::map<std::string, std::string>& headers,
                                       std::chrono::milliseconds bound = kModelListingTimeout);

}  // namespace navoq::aisvc
