// The wiki store: the part that deletes pages with everything hanging on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/db.h"

namespace navoq::kb {

struct wikiPageRef {
  int64_t ID = 0;
  std::string PageKey;
};

// Deletes the pages of the user's knowledge base with what hangs on them, in this order: event
// rows of the pages keep their row with page_id NULL; links from the pages or to their keys go;
// their source references and heading-tree rows go; pending patches for their keys become
// "REJECTED"; the pages go. Returns the number of pages deleted; an empty list touches nothing.
// Stops at the first failing statement with its error.
[[nodiscard]] core::Result<int64_t> deleteWikiPagesCascade(const core::Context& ctx, db::Execer& ex,
                                                           int64_t user_id,
                                                           int64_t knowledge_base_id,
                                                           const std::vector<wikiPageRef>& pages);

}  // namespace navoq::kb
