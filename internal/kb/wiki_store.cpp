/*
 * Removes wiki pages together with their dependent rows. Events are detached, then links, source
 * references, tree rows and pending patches are cleared, and the pages are deleted last, so no
 * remaining row points at a removed page. All statements go through the caller's executor.
 */
#include "internal/kb/wiki_store.h"

#include "internal/core/text.h"

namespace navoq::kb {
namespace {

constexpr std::string_view kDetachEvents =
    "UPDATE kestrabel_kb_wiki_event_log SET page_id = NULL WHERE page_id = ANY($1::bigint[])";
constexpr std::string_view kDeleteLinks =
    "DELETE FROM kestrabel_kb_wiki_link WHERE user_id = $1 AND knowledge_base_id = $2 "
    "AND (from_page_id = ANY($3::bigint[]) OR to_page_key = ANY($4::text[]))";
constexpr std::string_view kDeleteSourceRefs =
    "DELETE FROM kestrabel_kb_wiki_source_ref WHERE page_id = ANY($1::bigint[])";
constexpr std::string_view kDeleteTreeNodes =
    "DELETE FROM kestrabel_kb_wiki_tree_node WHERE page_id = ANY($1::bigint[])";
constexpr std::string_view kRejectPatches =
    "UPDATE kestrabel_kb_wiki_patch SET status = 'REJECTED', updated_at = now() "
    "WHERE user_id = $1 AND knowledge_base_id = $2 AND page_key = ANY($3::text[]) "
    "AND status = 'PENDING'";
constexpr std::string_view kDeletePages =
    "DELETE FROM kestrabel_kb_wiki_page WHERE user_id = $1 AND knowledge_base_id = $2 "
    "AND id = ANY($3::bigint[])";

}  // namespace

core::Result<int64_t> deleteWikiPagesCascade(const core::Context& ctx, db::Execer& ex,
                                             int64_t user_id, int64_t knowledge_base_id,
                                             const std::vector<wikiPageRef>& pages) {
  // An empty list returns 0 without running any statement.
  if (pages.empty()) return 0;
  std::vector<int64_t> ids;
  std::vector<std::string> keys;
  for (const wikiPageRef& p : pages) {
    ids.push_back(p.ID);
    // Blank keys are left out, so an empty key cannot match links or patches. If every key is
    // blank, the patch step is skipped and links match by page id only.
    if (!core::TrimSpace(p.PageKey).empty()) keys.push_back(p.PageKey);
  }
  // Event rows are kept, only unlinked, before their pages disappear.
  TRY(ex.Exec(ctx, kDetachEvents, ids));
  TRY(ex.Exec(ctx, kDeleteLinks, user_id, knowledge_base_id, ids, keys));
  TRY(ex.Exec(ctx, kDeleteSourceRefs, ids));
  TRY(ex.Exec(ctx, kDeleteTreeNodes, ids));
  if (!keys.empty()) TRY(ex.Exec(ctx, kRejectPatches, user_id, knowledge_base_id, keys));
  auto tag = TRY(ex.Exec(ctx, kDeletePages, user_id, knowledge_base_id, ids));
  // The count covers deleted pages only, not the links, references or patches removed with them.
  return tag.RowsAffected();
}

}  // namespace navoq::kb
