// The built-in provider catalogue: the thirty language-model services the system knows out of
// the box, as one read-only table.
//
// Both views of the catalogue are made from this one table, so they cannot disagree:
//   - aisvc's providerCatalog (the whole entries, for the configuration handlers) is
//     ProviderDefs() itself;
//   - sdkCatalog() here (protocol family and default base URL per key) serves the model calls.
//
//   aicore::SdkKind sdk = aicore::effectiveSDK(provider_key);   // exact stored key
//   std::string root = aicore::DefaultBaseURL(provider_key);    // "" when the key has none
//
// The tables are built on first use (before any request, since start-up reads them) and never
// change afterwards; any number of threads read them without locking.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace navoq::aicore {

// The client protocol family of an entry. No model call serves the last three.
using SdkKind = std::string;
inline constexpr std::string_view kSdkOpenAI = "openai";
inline constexpr std::string_view kSdkAnthropic = "anthropic";
inline constexpr std::string_view kSdkGoogle = "google";
inline constexpr std::string_view kSdkOpenAICompatible = "openai-compatible";
inline constexpr std::string_view kSdkGoogleVertex = "google-vertex";
inline constexpr std::string_view kSdkAzure = "azure";
inline constexpr std::string_view kSdkAmazonBedrock = "amazon-bedrock";

// An extra field a credential of the entry needs besides its API key.
struct CredentialField {
  std::string Key;
  std::string Label;
  std::optional<std::string> Placeholder;
  bool Required = false;
  bool Secret = false;  // the value is a secret
};

// A preset model of an entry.
struct CatalogModel {
  std::string ID;
  std::string Kind;  // "LANGUAGE" or "EMBEDDING"
  std::optional<std::string> Label;
  std::optional<int64_t> ContextWindow;
  std::vector<std::string> Capabilities;  // of "tools", "vision", "reasoning", "json"
};

// One catalogue entry.
struct ProviderDef {
  std::string Key;
  std::string Name;
  std::string Description;
  std::string Accent;                         // colour token of the interface
  std::optional<std::string> DefaultBaseURL;  // no trailing "/"
  bool BaseURLRequired = false;
  bool APIKeyOptional = false;
  SdkKind Sdk;
  std::vector<std::string> Kinds;         // "LANGUAGE" and/or "EMBEDDING"
  std::vector<std::string> APIProtocols;  // the entry's own list; most have none
  std::string Listing;                    // "openai", "anthropic", "google", "cohere" or "none"
  std::vector<CredentialField> CredentialFields;
  std::vector<CatalogModel> Models;
  std::string DocURL;
};

// The thirty entries in catalogue order (the order of every list answer).
const std::vector<ProviderDef>& ProviderDefs();

// What a model call needs of a key: its protocol family and default base URL ("" when none).
struct catalogEntry {
  SdkKind Sdk;
  std::string DefaultBaseURL;
};

// The model-call view: key -> catalogEntry, for the thirty keys of ProviderDefs().
const std::map<std::string, catalogEntry, std::less<>>& sdkCatalog();

// The `Sdk` of the exact key, or "openai-compatible" for a key the catalogue does not hold.
SdkKind effectiveSDK(std::string_view provider_key);
// The default base URL of the exact key; "" for a key without one or not in the catalogue.
std::string DefaultBaseURL(std::string_view provider_key);

}  // namespace navoq::aicore
