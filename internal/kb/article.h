// Articles: the six handlers of /api/kb/article/ and the small article operations other parts of
// the library reuse (loading one article row, the tags of many articles, node paths, the title
// field).
//
// An article is two rows, an ARTICLE node whose name is the title and the article row; every
// write here keeps the two names equal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/httpx/httpx.h"
#include "internal/kb/request.h"
#include "internal/kb/rows.h"
#include "internal/kb/tree.h"

namespace navoq::kb {

inline constexpr std::string_view kMsgTitleLength = "标题必须在 1 到 200 个字符之间";
inline constexpr std::string_view kMsgArticleNotFound = "文章不存在";
inline constexpr std::string_view kMsgBadKBID = "知识库ID非法";
inline constexpr std::string_view kMsgBriefTooMany = "一次最多查询 50 篇文章";
inline constexpr size_t kMaxTitleRunes = 200;
inline constexpr size_t kMaxBriefIDs = 50;

struct pathNode {
  int64_t ID = 0;
  std::optional<int64_t> ParentID;
  std::string Name;
};

// The trimmed "title"; fewer than 1 or more than `max_runes` code points is 400
// "标题必须在 1 到 200 个字符之间" (the same words for any maximum).
[[nodiscard]] core::Result<std::string> parseTitleField(const core::Json& body, size_t max_runes);
// "tags" normalised (normalizeTags) when it is a list; anything else gives no tags.
[[nodiscard]] core::Result<std::vector<std::string>> parseTagsField(const core::Json& body);
// Missing, null or an empty toStr gives none; otherwise toStr of the member (an object or a list
// therefore gives none).
std::optional<std::string> nullableString(const core::Json& body, std::string_view key);

// Runs an article SELECT of the article column list and returns its first row; no row gives none.
template <typename... A>
[[nodiscard]] core::Result<std::optional<ArticleRow>> queryArticle(const core::Context& ctx,
                                                                   db::Queryer& q,
                                                                   std::string_view sql,
                                                                   const A&... args) {
  std::vector<ArticleRow> rows = TRY(queryArticles(ctx, q, sql, args...));
  if (rows.empty()) return std::optional<ArticleRow>();
  return std::optional<ArticleRow>(std::move(rows.front()));
}
// The user's article by id; none is 404 "文章不存在".
[[nodiscard]] core::Result<ArticleRow> loadOwnedArticle(const core::Context& ctx, db::Queryer& q,
                                                        int64_t user_id, int64_t article_id);
// Article id → its tags in ascending order, in one query; an empty list reads nothing.
[[nodiscard]] core::Result<std::map<int64_t, std::vector<std::string>>> loadTagsByArticleIDs(
    const core::Context& ctx, db::Queryer& q, const std::vector<int64_t>& article_ids);
// Every node of the knowledge base by id.
[[nodiscard]] core::Result<std::map<int64_t, pathNode>> loadNodeMap(const core::Context& ctx,
                                                                    db::Queryer& q,
                                                                    int64_t knowledge_base_id);
// "/A/B/C" for the article node C under B under A. "/" for an id of 0 or less, an id not in the
// map, a cycle or a chain of more than 101 nodes; a parent missing from the map ends the walk.
std::string buildArticlePath(const std::map<int64_t, pathNode>& nodes, int64_t node_id);
// The article's tags, or an empty list.
std::vector<std::string> tagsOrEmpty(const std::map<int64_t, std::vector<std::string>>& tags,
                                     int64_t article_id);
// The trimmed summary, or null when absent or blank.
core::Json displaySummary(const std::optional<std::string>& summary);
// The trimmed summary when it is not blank and both hashes are present, not blank and equal
// after trimming; else "".
std::string resolveUsableAiSummary(const std::optional<std::string>& summary,
                                   const std::optional<std::string>& stored_hash,
                                   const std::optional<std::string>& current_hash);

// The fields an update writes: all of them, a missing one as empty.
struct articleUpdate {
  std::string Title;
  std::string ContentMd;
  std::optional<std::string> ContentJson;
  std::optional<std::string> ContentMetaJson;
  std::vector<std::string> Tags;
};
// Writes the article, its node's name and its tags in one transaction: a failure changes nothing.
// Returns the stored objects the edit dropped (owned keys of the old Markdown and editor JSON
// that the new ones no longer name); scheduling their clean-up is the caller's.
[[nodiscard]] core::Result<std::vector<std::string>> UpdateArticleRecord(
    const core::Context& ctx, db::ConnPool& pool, int64_t user_id, const ArticleRow& article,
    const articleUpdate& update);

// Handlers (POST).
// {"knowledgeBaseId", "title", "contentMd"?, "contentJson"?, "contentMetaJson"?, "parentId"?,
// "tags"?} → {"articleId", "nodeId"}; all or nothing.
LibraryResult CreateArticle(httpx::Request& req, httpx::ResponseWriter& w);
// {"articleId"} → the 17 keys of the article's detail.
LibraryResult DetailArticle(httpx::Request& req, httpx::ResponseWriter& w);
// {"articleId", "title", ...} → {"articleId", "nodeId"}; replaces every editable field.
LibraryResult UpdateArticle(httpx::Request& req, httpx::ResponseWriter& w);
// {"articleId"} → {"articleId", "nodeId", "trashItemId"}.
LibraryResult DeleteArticle(httpx::Request& req, httpx::ResponseWriter& w);
// {"knowledgeBaseId", "keyword"?, "tags"?} → {"items": [...]}, newest first.
LibraryResult SearchArticles(httpx::Request& req, httpx::ResponseWriter& w);
// {"articleIds": [...]} (at most 50) → {"items": [...]} in input order, each id once.
LibraryResult ArticleBrief(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::kb
