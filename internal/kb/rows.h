// The row records of the library (knowledge bases, tree nodes, articles, wiki pages), the column
// lists their queries select, and the scanners that read one result row into a record.
//
//   auto row = TRY(q.QueryRow(ctx, "SELECT " + std::string(kKBColumns) + " FROM ...", id));
//   KBRow kb = TRY(scanKB(row));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/db/db.h"

namespace navoq::kb {

inline constexpr std::string_view kTypeFolder = "FOLDER";
inline constexpr std::string_view kTypeArticle = "ARTICLE";

struct KBRow {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Name;
  std::optional<std::string> Description;
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

struct NodeRow {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t KnowledgeBaseID = 0;
  std::optional<int64_t> ParentID;  // absent: the node lies at the root
  std::string Type;                 // "FOLDER" or "ARTICLE"
  std::string Name;
  int32_t SortOrder = 0;  // 1-based position among siblings (not necessarily dense)
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

struct ArticleRow {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t KnowledgeBaseID = 0;
  int64_t NodeID = 0;
  std::string Title;
  std::string ContentMd;
  std::optional<std::string> ContentJson;
  std::optional<std::string> ContentMetaJson;
  std::optional<std::string> AiSummary;
  std::optional<std::string> AiSummaryContentHash;
  std::optional<core::Time> AiSummaryGeneratedAt;
  std::optional<std::string> MindmapJson;
  std::optional<std::string> MindmapContentHash;
  std::optional<core::Time> MindmapGeneratedAt;
  std::optional<std::string> MindmapKgJson;
  std::optional<std::string> MindmapKgContentHash;
  std::optional<core::Time> MindmapKgGeneratedAt;
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

struct WikiPageRow {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t KnowledgeBaseID = 0;
  std::string PageKey;
  std::string Title;
  std::string Kind;
  std::string ContentMd;
  std::optional<std::string> FrontmatterJson;
  std::optional<std::string> Summary;
  std::string ContentHash;
  int32_t Version = 0;
  std::optional<core::Time> ArchivedAt;
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

// The select lists, in scan order.
inline constexpr std::string_view kKBColumns =
    "id, user_id, name, description, created_at, updated_at";
inline constexpr std::string_view kNodeColumns =
    "id, user_id, knowledge_base_id, parent_id, type, name, sort_order, created_at, updated_at";
inline constexpr std::string_view kArticleColumns =
    "id, user_id, knowledge_base_id, node_id, title, content_md, content_json, content_meta_json, "
    "ai_summary, ai_summary_content_hash, ai_summary_generated_at, mindmap_json, "
    "mindmap_content_hash, mindmap_generated_at, mindmap_kg_json, mindmap_kg_content_hash, "
    "mindmap_kg_generated_at, created_at, updated_at";
inline constexpr std::string_view kWikiPageColumns =
    "id, user_id, knowledge_base_id, page_key, title, kind, content_md, frontmatter_json, "
    "summary, content_hash, version, archived_at, created_at, updated_at";

// Each reads one row selected with its column list; a scan error is returned unchanged.
[[nodiscard]] core::Result<KBRow> scanKB(const db::Row& row);
[[nodiscard]] core::Result<NodeRow> scanNode(const db::Row& row);
[[nodiscard]] core::Result<ArticleRow> scanArticleRows(const db::Row& row);
[[nodiscard]] core::Result<WikiPageRow> scanWikiPageRows(const db::Row& row);

}  // namespace navoq::kb
