// The folder and article tree of a knowledge base: the graph of one knowledge base (nodes, their
// articles, original-file types and source wiki pages), the tree answer with each article's
// status, keyword filtering and paging of the roots, node paths, the small tree queries that
// moves and the trash share, and the four read handlers of /api/kb/node/.
//
// Siblings are ordered by sort_order, then id: sort orders may repeat or leave gaps.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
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

namespace navoq::kb {

inline constexpr std::string_view kMsgKeywordTooLong = "keyword 长度不能超过 200";

// Everything of one knowledge base that the tree shows.
struct kbGraph {
  std::vector<NodeRow> nodes;  // by sort_order, then id
  std::vector<ArticleRow> articles;
  std::map<int64_t, std::string> sourceTypes;  // article id → source type
  std::vector<WikiPageRow> wikiPages;          // existing source pages of the articles
};

struct graphIndex {
  std::map<int64_t, NodeRow> nodeByID;
  std::map<int64_t, ArticleRow> articleByNode;
  std::map<std::string, WikiPageRow> wikiPageByKey;
  std::map<int64_t, core::Json> statusByNode;  // article nodes with an article row
};

struct treeNodeResponse {
  int64_t ID = 0;
  std::optional<int64_t> ParentID;
  std::string Type;
  std::string Name;
  std::optional<int64_t> ArticleID;
  int32_t SortOrder = 0;
  bool HasChildren = false;
  std::vector<treeNodeResponse> Children;
  std::optional<core::Json> Status;
  std::optional<std::string> SourceType;

  // {"articleId", "children", "hasChildren", "id", "name", "parentId", "sortOrder", "type"}, plus
  // "status" and "sourceType" when set; ids as decimal texts or null.
  core::Json toMap() const;
};

// The tree query of the roots and tree handlers.
struct nodeTreeInput {
  std::optional<int64_t> PageNum;  // only a JSON number above 0, truncated
  std::optional<int64_t> PageSize;
  std::optional<std::string> IsAsc;  // only a JSON text; accepted, no effect on the order
  int64_t KnowledgeBaseID = 0;
  std::string Keyword;
};

// "source-<article id>".
std::string buildArticleWikiSourcePageKey(int64_t article_id);
// The trimmed "sourceHash" text of the page's front matter; "" when absent or not a text.
std::string readFrontmatterSourceHash(const WikiPageRow& page);
// {"hasMindmap", "wikiStatus": "none" | "ready" | "stale"} of an article and its source page.
core::Json resolveArticleTreeStatus(const ArticleRow& article, const WikiPageRow* source_page);

// Runs a SELECT of the node column list and scans every row.
[[nodiscard]] core::Result<std::vector<NodeRow>> queryNodesArgs(const core::Context& ctx,
                                                                db::Queryer& q,
                                                                std::string_view sql,
                                                                std::span<const db::Arg> args);
template <typename... A>
[[nodiscard]] core::Result<std::vector<NodeRow>> queryNodes(const core::Context& ctx,
                                                            db::Queryer& q, std::string_view sql,
                                                            const A&... args) {
  const std::array<db::Arg, sizeof...(A)> a{db::Arg(args)...};
  return queryNodesArgs(ctx, q, sql, a);
}
// Runs a SELECT of the article column list and scans every row.
[[nodiscard]] core::Result<std::vector<ArticleRow>> queryArticlesArgs(
    const core::Context& ctx, db::Queryer& q, std::string_view sql, std::span<const db::Arg> args);
template <typename... A>
[[nodiscard]] core::Result<std::vector<ArticleRow>> queryArticles(const core::Context& ctx,
                                                                  db::Queryer& q,
                                                                  std::string_view sql,
                                                                  const A&... args) {
  const std::array<db::Arg, sizeof...(A)> a{db::Arg(args)...};
  return queryArticlesArgs(ctx, q, sql, a);
}
// Every node of the user's knowledge base, by sort_order then id.
[[nodiscard]] core::Result<std::vector<NodeRow>> loadKnowledgeBaseNodes(const core::Context& ctx,
                                                                        db::Queryer& q,
                                                                        int64_t user_id,
                                                                        int64_t knowledge_base_id);

// Loads the graph in several statements (no transaction); the first failing query's error.
[[nodiscard]] core::Result<kbGraph> loadKnowledgeBaseGraph(const core::Context& ctx, db::Queryer& q,
                                                           int64_t user_id,
                                                           int64_t knowledge_base_id);
graphIndex indexGraph(const kbGraph& graph);
// The children of `parent` (none: the roots) with their subtrees, in sibling order.
std::vector<treeNodeResponse> buildTree(const kbGraph& graph, const graphIndex& index,
                                        std::optional<int64_t> parent, bool with_status);
// Keeps the nodes whose lower-cased name contains the lower-cased, trimmed keyword, and the
// ancestors of kept nodes (with only their kept children). A blank keyword keeps everything.
std::vector<treeNodeResponse> filterTreeByKeyword(const std::vector<treeNodeResponse>& nodes,
                                                  std::string_view keyword);
// Copies without children; hasChildren stays as it was.
std::vector<treeNodeResponse> shallowTreeNodes(const std::vector<treeNodeResponse>& nodes);
// One page (ResolvePagination: page 1, size 20, at most 100) and the count before paging.
std::pair<std::vector<treeNodeResponse>, int64_t> paginateTreeNodes(
    const std::vector<treeNodeResponse>& nodes, const nodeTreeInput& in);
core::Json nodesToMaps(const std::vector<treeNodeResponse>& nodes);

// The names from the topmost node down to `node_id` joined by " / "; stops at a root, a parent
// missing from the map or a node seen before. "" when `node_id` is not in the map.
std::string buildPath(const std::map<int64_t, NodeRow>& nodes, int64_t node_id);
// True when the walk up from `candidate` through the list reaches `ancestor` (the candidate
// itself included); false for no candidate, a missing id, a root or a cycle.
bool isDescendantNode(const std::vector<NodeRow>& nodes, int64_t ancestor,
                      std::optional<int64_t> candidate);
// The nodes under `parent` (none: the root), by sort_order then id.
std::vector<NodeRow> siblingsOf(const std::vector<NodeRow>& nodes, std::optional<int64_t> parent);

// "knowledgeBaseId" (reqID), "keyword" (at most 200 code points, else 400
// "keyword 长度不能超过 200"), "pageNum", "pageSize", "isAsc".
[[nodiscard]] core::Result<nodeTreeInput> parseNodeTreeInput(const core::Json& body);
int64_t pageNumOr(const std::optional<int64_t>& v, int64_t fallback);

// Handlers (POST).
// {"knowledgeBaseId", "keyword"?, "pageNum"?, "pageSize"?, "isAsc"?} → {"knowledgeBaseId",
// "pageNum", "pageSize", "roots" (shallow), "totalRootNodes"}.
LibraryResult RootNodes(httpx::Request& req, httpx::ResponseWriter& w);
// As RootNodes with every root's whole subtree.
LibraryResult TreeNodes(httpx::Request& req, httpx::ResponseWriter& w);
// {"knowledgeBaseId", "parentId"?} → {"knowledgeBaseId", "nodes" (shallow), "parentId"}.
LibraryResult ChildNodes(httpx::Request& req, httpx::ResponseWriter& w);
// {"knowledgeBaseId", "nodeId"} → {"articleId", "knowledgeBaseId", "name", "nodeId", "parentId",
// "path", "type"}.
LibraryResult DetailNode(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::kb
