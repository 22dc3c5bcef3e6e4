// The original-file registry of articles: the reads the tree and the trash need.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/db.h"

namespace navoq::kb {

// Article id → source_type of its registration, for the user's articles among the ids (articles
// without one are absent). An empty id list reads nothing.
[[nodiscard]] core::Result<std::map<int64_t, std::string>> loadArticleSourceTypes(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<int64_t>& article_ids);
// The object keys of the registrations of the user's articles among the ids. An empty id list
// reads nothing.
[[nodiscard]] core::Result<std::vector<std::string>> loadArticleSourceKeys(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<int64_t>& article_ids);

}  // namespace navoq::kb
