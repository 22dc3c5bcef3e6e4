/*
 * Deletes the source wiki pages of a set of articles. The articles are grouped by knowledge base,
 * their "source-<id>" keys are looked up, and the found pages go to deleteWikiPagesCascade, whose
 * counts are summed.
 */
#include "internal/kb/wiki_index.h"

#include <map>
#include <set>
#include <string>

#include "internal/kb/wiki_store.h"

namespace navoq::kb {
namespace {

// No archived filter, so archived source pages are removed too.
constexpr std::string_view kSelectSourcePages =
    "SELECT id, page_key FROM kestrabel_kb_wiki_page WHERE user_id = $1 AND knowledge_base_id = $2 "
    "AND kind = 'source' AND page_key = ANY($3::text[])";

}  // namespace

core::Result<int64_t> deleteArticleWikiPages(const core::Context& ctx, db::Querier& q,
                                             int64_t user_id,
                                             const std::vector<ArticleRow>& articles,
                                             bool rebuild_index) {
  (void)rebuild_index;  // the index page is not written by this build yet (see the header)
  // The set drops duplicate articles. The map runs one lookup and one cascade per knowledge base.
  std::map<int64_t, std::set<int64_t>> by_kb;
  for (const ArticleRow& a : articles) by_kb[a.KnowledgeBaseID].insert(a.ID);
  int64_t total = 0;
  for (const auto& [kb_id, ids] : by_kb) {
    std::vector<std::string> keys;
    for (int64_t id : ids) keys.push_back("source-" + std::to_string(id));
    auto rows = TRY(q.Query(ctx, kSelectSourcePages, user_id, kb_id, keys));
    std::vector<wikiPageRef> pages;
    for (const db::Row& row : rows) {
      wikiPageRef ref;
      TRY(row.Scan(ref.ID, ref.PageKey));
      pages.push_back(std::move(ref));
    }
    // A failure returns at once and the running total is dropped.
    total += TRY(deleteWikiPagesCascade(ctx, q, user_id, kb_id, pages));
  }
  return total;
}

}  // namespace navoq::kb
