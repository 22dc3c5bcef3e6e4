// The search box of the interface: one short query matched against the titles of the user's
// articles, wiki pages, assistant threads and knowledge bases, each hit with the link of the
// interface that opens it. A case-insensitive substring test, ranked by prefix match, trigram
// similarity and recency, at most 8 hits of each kind, in one statement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/httpx/request.h"

namespace navoq::quicksearch {

inline constexpr int kPerKind = 8;
inline constexpr size_t kMaxQueryRunes = 100;

struct Result {
  std::string Kind;  // "article", "wiki", "thread" or "knowledge_base"
  std::string ID;    // decimal text
  std::string Title;
  std::string Subtitle;
  std::string Link;
  std::string KnowledgeBaseID;  // wiki pages only, else empty
  std::string PageKey;          // wiki pages only, else empty

  // {"kind", "id", "title", "subtitle", "link"} and "knowledgeBaseId", "pageKey" when not empty.
  core::OrderedJson ToJSON() const;
};

// `text` with "\", "%" and "_" each preceded by "\", for a LIKE pattern whose escape is "\".
std::string escapeLike(std::string_view text);

// The hits of the trimmed query (its first 100 code points) among the user's rows: the
// articles, then the wiki pages (entity, concept, comparison and answer pages not archived), the
// threads (not deleted) and the knowledge bases, at most 8 of each. A blank query reads nothing
// and gives none. Database errors are returned.
[[nodiscard]] core::Result<std::vector<Result>> Search(const core::Context& ctx, db::Queryer& q,
                                                       int64_t user_id, std::string_view query);

// POST /api/search/quick {"query"} → 200 {"results": [...]} (never null), or the error through
// the common mapping.
void Handle(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::quicksearch
