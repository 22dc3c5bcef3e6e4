/*
 * Reads one database result row into each of the four row records, scanning the columns in the
 * same order as the matching column list in rows.h. TRY hands any scan error back unchanged.
 */
#include "internal/kb/rows.h"

namespace navoq::kb {

// The Scan arguments follow kKBColumns one for one. A field added to the record or to the list
// must be added to both at the same position, or values land in the wrong members.
core::Result<KBRow> scanKB(const db::Row& row) {
  KBRow r;
  TRY(row.Scan(r.ID, r.UserID, r.Name, r.Description, r.CreatedAt, r.UpdatedAt));
  return r;
}

core::Result<NodeRow> scanNode(const db::Row& row) {
  NodeRow r;
  TRY(row.Scan(r.ID, r.UserID, r.KnowledgeBaseID, r.ParentID, r.Type, r.Name, r.SortOrder,
               r.CreatedAt, r.UpdatedAt));
  return r;
}

core::Result<ArticleRow> scanArticleRows(const db::Row& row) {
  ArticleRow r;
  TRY(row.Scan(r.ID, r.UserID, r.KnowledgeBaseID, r.NodeID, r.Title, r.ContentMd, r.ContentJson,
               r.ContentMetaJson, r.AiSummary, r.AiSummaryContentHash, r.AiSummaryGeneratedAt,
               r.MindmapJson, r.MindmapContentHash, r.MindmapGeneratedAt, r.MindmapKgJson,
               r.MindmapKgContentHash, r.MindmapKgGeneratedAt, r.CreatedAt, r.UpdatedAt));
  return r;
}

core::Result<WikiPageRow> scanWikiPageRows(const db::Row& row) {
  WikiPageRow r;
  TRY(row.Scan(r.ID, r.UserID, r.KnowledgeBaseID, r.PageKey, r.Title, r.Kind, r.ContentMd,
               r.FrontmatterJson, r.Summary, r.ContentHash, r.Version, r.ArchivedAt, r.CreatedAt,
               r.UpdatedAt));
  return r;
}

}  // namespace navoq::kb
