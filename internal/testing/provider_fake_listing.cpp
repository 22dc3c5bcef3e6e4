// The model listings of the Anthropic and Gemini APIs, shaped as those services send them.
#include <fmt/format.h>

#include "internal/testing/provider_fake.h"

namespace navoq::testing {

// Gemini paths are served under the fake's root with the v1beta segment added, e.g. RootURL() +
// "/v1beta".
std::string ProviderFake::GeminiBaseURL() const { return RootURL() + "/v1beta"; }

// Each id becomes one entry whose display name is "Model " plus the id. has_more is passed through
// unchanged, so a caller can build a listing that spans several pages.
FakeReply ProviderFake::AnthropicModelsPage(const std::vector<std::string>& ids, bool has_more) {
  core::OrderedJson data = core::OrderedJson::array();
  for (const auto& id : ids) {
    data.push_back({{"type", "model"},
                    {"id", id},
                    {"display_name", "Model " + id},
                    {"created_at", "2025-02-19T00:00:00Z"}});
  }
  // For an empty page, first_id and last_id are JSON null. Otherwise they echo the ends of the
  // page, e.g. ids {"a","b"} give "a" and "b".
  core::OrderedJson body = {
      {"data", data},
      {"has_more", has_more},
      {"first_id", ids.empty() ? core::OrderedJson() : core::OrderedJson(ids.front())},
      {"last_id", ids.empty() ? core::OrderedJson() : core::OrderedJson(ids.back())}};
  FakeReply r;
  r.body = body.dump();
  return r;
}

// Each (name, limit) pair becomes one entry with that input token limit and a fixed output limit.
FakeReply ProviderFake::GeminiModelsPage(const std::vector<std::pair<std::string, int64_t>>& models,
                                         const std::string& next_page_token) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& [name, limit] : models) {
    list.push_back({{"name", name},
                    {"version", "001"},
                    {"displayName", name},
                    {"inputTokenLimit", limit},
                    {"outputTokenLimit", 8192},
                    {"supportedGenerationMethods", {"generateContent", "countTokens"}}});
  }
  core::OrderedJson body = {{"models", list}};
  // An empty token leaves nextPageToken out entirely, which is how the last page is marked.
  if (!next_page_token.empty()) body["nextPageToken"] = next_page_token;
  FakeReply r;
  r.body = body.dump();
  return r;
}

}  // namespace navoq::testing
