// Model listing: one pass over a provider's model-list API, chosen by the provider key's protocol
// family, returning every listed model's id and metadata in the service's order.
//
//   auto listed = aicore::ListModels(ctx, rc);   // rc: key, base URL, API key, headers
//   if (!listed) ...                             // sdkError's mapping: 502, "模型连接失败: ..."
//
// OpenAI families: GET <base>/models, one page. Anthropic: GET v1/models with 1,000 models a page,
// following "has_more" / "last_id". Google Gemini: GET <version>/models following every
// "nextPageToken"; ids lose their "models/" prefix and the metadata holds only
// "inputTokenLimit". Nothing is filtered; an error of any page ends the listing and no entry read
// before it is returned. The API protocol of the configuration plays no part.
#pragma once

#include <string>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace navoq::aicore {

struct ListedModel {
  std::string ID;
  core::Json Metadata = core::Json::object();  // always an object
};

[[nodiscard]] core::Result<std::vector<ListedModel>> ListModels(const core::Context& ctx,
                                                                const RuntimeConfig& rc);

// Page size of the Anthropic listing.
inline constexpr int kAnthropicListPageSize = 1000;

}  // namespace navoq::aicore
