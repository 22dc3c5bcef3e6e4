// The original-file registry of articles: storing a registration, and the reads the tree and the
// trash need.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/db/db.h"
#include "internal/sourcemap/sourcemap.h"

namespace navoq::kb {

// A registration before it is stored.
struct articleSource {
  std::string ObjectKey;  // without the "s4key:" prefix
  std::string FileName;
  std::string SourceType;
  int64_t SizeBytes = 0;
  std::string SHA256;
  int32_t PageCount = 0;
  int64_t ImportJobID = 0;  // 0: none (stored as null)
  std::optional<std::string> OriginPath;
  std::optional<core::Time> OriginModifiedAt;
  std::optional<std::string> SourceURL;
  std::vector<sourcemap::Entry> Entries;  // the source map, one block row each
};

// Stores the registration of the article and its source map (one statement for all block rows)
// on the caller's querier; none stores nothing.
[[nodiscard]] core::Status insertArticleSource(const core::Context& ctx, db::Execer& ex,
                                               int64_t user_id, int64_t article_id,
                                               const std::optional<articleSource>& source);
// Inserts the block rows of an article from parallel lists (locators as JSON texts), in order.
[[nodiscard]] core::Status insertArticleSourceBlocks(const core::Context& ctx, db::Execer& ex,
                                                     int64_t article_id,
                                                     const std::vector<int64_t>& indexes,
                                                     const std::vector<std::string>& hashes,
                                                     const std::vector<std::string>& locators);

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
