// The wiki pages that hang on articles leaving their knowledge base.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/db.h"
#include "internal/kb/rows.h"

namespace navoq::kb {

// Removes the wiki pages of the articles, per knowledge base: the articles' source pages
// ("source-<article id>", archived or not) with their links, source references, heading-tree
// rows and pending patches (deleteWikiPagesCascade). Returns the number of pages changed; on an
// error the count so far is lost with the error and the caller's transaction rolls back.
//
// Not yet here (the knowledge build's page rendering and the wiki index page do not exist yet):
// detaching the articles' contributions from generated entity and concept pages, and the rewrite
// of the knowledge base's index page that `rebuild_index` asks for.
[[nodiscard]] core::Result<int64_t> deleteArticleWikiPages(const core::Context& ctx, db::Querier& q,
                                                           int64_t user_id,
                                                           const std::vector<ArticleRow>& articles,
                                                           bool rebuild_index);

}  // namespace navoq::kb
