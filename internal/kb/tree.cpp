/*
 * Serves the knowledge-base tree reads. Each handler checks ownership, loads one knowledge base's
 * whole graph with a few queries, indexes it by node, article and page key, then builds a nested
 * answer from parent ids. loadKnowledgeBaseGraph must run before indexGraph, and indexGraph before
 * buildTree, because the tree reads article ids, source types and statuses from the index. The
 * roots and tree answers are then filtered by keyword, optionally stripped of children, and paged;
 * the child and detail answers skip filtering and paging. Cycle guards in buildLevel, buildPath
 * and isDescendantNode keep a looping parent chain from running forever.
 */
#include "internal/kb/tree.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "internal/core/text.h"
#include "internal/db/db.h"
#include "internal/kb/article_source.h"
#include "internal/kb/helpers.h"

namespace navoq::kb {
namespace {

// The limit counts code points, not bytes, so 200 CJK characters pass although they take 600 bytes
// in UTF-8.
constexpr size_t kMaxKeywordRunes = 200;

// sort_order then id is the sibling order that buildTree keeps when it groups by parent; equal
// sort orders fall back to id.
constexpr std::string_view kSelectKBNodes =
    "SELECT id, user_id, knowledge_base_id, parent_id, type, name, sort_order, created_at, "
    "updated_at FROM kestrabel_kb_node WHERE user_id = $1 AND knowledge_base_id = $2 "
    "ORDER BY sort_order ASC, id ASC";

// $2 is a vector of node ids cast to bigint[], so one statement fetches the articles of every
// article node.
constexpr std::string_view kSelectNodeArticles =
    "SELECT id, user_id, knowledge_base_id, node_id, title, content_md, content_json, "
    "content_meta_json, ai_summary, ai_summary_content_hash, ai_summary_generated_at, "
    "mindmap_json, mindmap_content_hash, mindmap_generated_at, mindmap_kg_json, "
    "mindmap_kg_content_hash, mindmap_kg_generated_at, created_at, updated_at "
    "FROM kestrabel_kb_article WHERE user_id = $1 AND node_id = ANY($2::bigint[])";

// Archived pages are returned too and only treated as absent in resolveArticleTreeStatus; an
// article with no matching page gets wiki status "none".
constexpr std::string_view kSelectSourcePages =
    "SELECT id, user_id, knowledge_base_id, page_key, title, kind, content_md, frontmatter_json, "
    "summary, content_hash, version, archived_at, created_at, updated_at "
    "FROM kestrabel_kb_wiki_page WHERE user_id = $1 AND knowledge_base_id = $2 "
    "AND page_key = ANY($3::text[])";

bool sameParent(const std::optional<int64_t>& a, const std::optional<int64_t>& b) { return a == b; }

// Only JSON numbers strictly above zero count; NaN fails the !(f > 0) test, and 0, -1 or "3" give
// nullopt so the later default applies. 2.9 becomes 2. Integers are read exactly instead of
// through double, and doubles at or above 2^63 clamp to INT64_MAX, where the cast could not hold
// them.
std::optional<int64_t> positiveWholeNumber(const core::Json& body, std::string_view key) {
  const core::Json* v = field(body, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  double f = v->get<double>();
  if (!(f > 0)) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (f >= 9223372036854775807.0) return INT64_MAX;
  return static_cast<int64_t>(std::trunc(f));
}

// Ids go out as decimal text rather than JSON numbers.
core::Json answerID(int64_t id) { return std::to_string(id); }

// The roots and tree handlers differ only in whether the roots keep their subtrees.
LibraryResult rootsOrTree(httpx::Request& req, bool shallow) {
  core::Json body = TRY(readBody(req));
  nodeTreeInput in = TRY(parseNodeTreeInput(body));
  const core::Context& ctx = req.Context();
  int64_t user_id = currentUser(req).ID;
  db::ConnPool& pool = db::Pool();
  // Ownership is checked before any tree query, so a foreign knowledge base fails without loading
  // its graph.
  TRY(assertKnowledgeBaseOwner(ctx, pool, user_id, in.KnowledgeBaseID));
  kbGraph graph = TRY(loadKnowledgeBaseGraph(ctx, pool, user_id, in.KnowledgeBaseID));
  graphIndex index = indexGraph(graph);
  // The whole forest is built first, because the keyword filter needs full subtrees to keep the
  // ancestors of deep matches; children are dropped for the shallow answer only afterwards.
  std::vector<treeNodeResponse> roots = buildTree(graph, index, std::nullopt, true);
  roots = filterTreeByKeyword(roots, in.Keyword);
  if (shallow) roots = shallowTreeNodes(roots);
  // total counts the roots left after filtering, before paging.
  auto [page, total] = paginateTreeNodes(roots, in);
  core::Json out = core::Json::object();
  out["knowledgeBaseId"] = answerID(in.KnowledgeBaseID);
  // These echo the parsed input, with defaults 1 and 20, not the values ResolvePagination resolved
  // for the actual slice.
  out["pageNum"] = pageNumOr(in.PageNum, 1);
  out["pageSize"] = pageNumOr(in.PageSize, 20);
  out["totalRootNodes"] = total;
  out["roots"] = nodesToMaps(page);
  return std::optional<core::Json>(std::move(out));
}

}  // namespace

core::Json treeNodeResponse::toMap() const {
  core::Json j = core::Json::object();
  j["id"] = std::to_string(ID);
  j["parentId"] = nullableIDString(ParentID);
  j["type"] = Type;
  j["name"] = Name;
  j["articleId"] = nullableIDString(ArticleID);
  j["sortOrder"] = SortOrder;
  j["hasChildren"] = HasChildren;
  j["children"] = nodesToMaps(Children);
  // status and sourceType are left out when unset, whereas parentId and articleId become null.
  if (Status) j["status"] = *Status;
  if (SourceType) j["sourceType"] = *SourceType;
  return j;
}

std::string buildArticleWikiSourcePageKey(int64_t article_id) {
  return "source-" + std::to_string(article_id);
}

std::string readFrontmatterSourceHash(const WikiPageRow& page) {
  auto fm = parseJSONObject(page.FrontmatterJson);
  if (!fm) return {};
  auto it = fm->find("sourceHash");
  if (it == fm->end() || !it->is_string()) return {};
  return trimSpace(it->get<std::string>());
}

core::Json resolveArticleTreeStatus(const ArticleRow& article, const WikiPageRow* source_page) {
  // Either a non-blank mindmap text or a generation time alone is enough for hasMindmap.
  bool has_mindmap = (article.MindmapJson && !core::TrimSpace(*article.MindmapJson).empty()) ||
                     article.MindmapGeneratedAt.has_value();
  std::string wiki = "none";
  // An archived source page counts as no page, giving "none".
  if (source_page != nullptr && !source_page->ArchivedAt) {
    wiki = "ready";
    // An empty or missing hash cannot be compared, so the status stays "ready".
    std::string hash = readFrontmatterSourceHash(*source_page);
    // The knowledge build stores this hash of the article when it builds it: a different one
    // means the article changed since.
    if (!hash.empty() && hash != sha256Hex(article.Title + "\n" + article.ContentMd)) {
      wiki = "stale";
    }
  }
  return core::Json{{"hasMindmap", has_mindmap}, {"wikiStatus", wiki}};
}

core::Result<std::vector<NodeRow>> queryNodesArgs(const core::Context& ctx, db::Queryer& q,
                                                  std::string_view sql,
                                                  std::span<const db::Arg> args) {
  // TRY returns the first failure, so one bad row fails the whole list.
  auto rows = TRY(q.QueryArgs(ctx, sql, args));
  std::vector<NodeRow> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) out.push_back(TRY(scanNode(row)));
  return out;
}

core::Result<std::vector<ArticleRow>> queryArticlesArgs(const core::Context& ctx, db::Queryer& q,
                                                        std::string_view sql,
                                                        std::span<const db::Arg> args) {
  auto rows = TRY(q.QueryArgs(ctx, sql, args));
  std::vector<ArticleRow> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) out.push_back(TRY(scanArticleRows(row)));
  return out;
}

core::Result<std::vector<NodeRow>> loadKnowledgeBaseNodes(const core::Context& ctx, db::Queryer& q,
                                                          int64_t user_id,
                                                          int64_t knowledge_base_id) {
  return queryNodes(ctx, q, kSelectKBNodes, user_id, knowledge_base_id);
}

core::Result<kbGraph> loadKnowledgeBaseGraph(const core::Context& ctx, db::Queryer& q,
                                             int64_t user_id, int64_t knowledge_base_id) {
  kbGraph g;
  g.nodes = TRY(loadKnowledgeBaseNodes(ctx, q, user_id, knowledge_base_id));
  std::vector<int64_t> article_nodes;
  for (const NodeRow& n : g.nodes) {
    if (n.Type == kTypeArticle) article_nodes.push_back(n.ID);
  }
  // With no article nodes, or no article rows, the remaining queries are skipped and sourceTypes
  // and wikiPages stay empty.
  if (article_nodes.empty()) return g;
  g.articles = TRY(queryArticles(ctx, q, kSelectNodeArticles, user_id, article_nodes));
  if (g.articles.empty()) return g;
  std::vector<int64_t> ids;
  std::vector<std::string> keys;
  for (const ArticleRow& a : g.articles) {
    ids.push_back(a.ID);
    keys.push_back(buildArticleWikiSourcePageKey(a.ID));
  }
  g.sourceTypes = TRY(loadArticleSourceTypes(ctx, q, user_id, ids));
  auto rows = TRY(q.Query(ctx, kSelectSourcePages, user_id, knowledge_base_id, keys));
  for (const db::Row& row : rows) g.wikiPages.push_back(TRY(scanWikiPageRows(row)));
  return g;
}

graphIndex indexGraph(const kbGraph& graph) {
  graphIndex idx;
  // Each map keeps the last row per key; if two articles share a node, the later one wins.
  for (const NodeRow& n : graph.nodes) idx.nodeByID[n.ID] = n;
  for (const ArticleRow& a : graph.articles) idx.articleByNode[a.NodeID] = a;
  for (const WikiPageRow& p : graph.wikiPages) idx.wikiPageByKey[p.PageKey] = p;
  // Statuses exist only for nodes that have an article row; other nodes get no status.
  for (const auto& [node_id, article] : idx.articleByNode) {
    auto it = idx.wikiPageByKey.find(buildArticleWikiSourcePageKey(article.ID));
    idx.statusByNode[node_id] =
        resolveArticleTreeStatus(article, it == idx.wikiPageByKey.end() ? nullptr : &it->second);
  }
  return idx;
}

namespace {

using childrenByParent = std::map<std::optional<int64_t>, std::vector<const NodeRow*>>;

// path holds the ids on the current descent from the requested parent. A node whose parent chain
// never reaches that parent, such as one in a detached cycle or under a parent missing from the
// graph, never appears in the result.
std::vector<treeNodeResponse> buildLevel(const kbGraph& graph, const graphIndex& index,
                                         const childrenByParent& children,
                                         std::optional<int64_t> parent, bool with_status,
                                         std::set<int64_t>& path) {
  std::vector<treeNodeResponse> out;
  auto level = children.find(parent);
  if (level == children.end()) return out;
  for (const NodeRow* n : level->second) {
    // A parent chain that returns to itself would break the tree's invariant; stop there rather
    // than descend forever.
    if (!path.insert(n->ID).second) continue;
    treeNodeResponse t;
    t.ID = n->ID;
    t.ParentID = n->ParentID;
    t.Type = n->Type;
    t.Name = n->Name;
    t.SortOrder = n->SortOrder;
    t.Children = buildLevel(graph, index, children, n->ID, with_status, path);
    // Erasing after the recursion keeps only ancestors in path, so a node that is skipped as a
    // repeat is dropped together with its subtree.
    path.erase(n->ID);
    // hasChildren follows the children actually built, so a child skipped by the cycle guard does
    // not count.
    t.HasChildren = !t.Children.empty();
    // Any node type with an article row gets articleId and sourceType, but status is added only
    // for article-type nodes.
    if (auto a = index.articleByNode.find(n->ID); a != index.articleByNode.end()) {
      t.ArticleID = a->second.ID;
      if (auto st = graph.sourceTypes.find(a->second.ID); st != graph.sourceTypes.end()) {
        t.SourceType = st->second;
      }
    }
    if (with_status && n->Type == kTypeArticle) {
      if (auto st = index.statusByNode.find(n->ID); st != index.statusByNode.end()) {
        t.Status = st->second;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::vector<treeNodeResponse> buildTree(const kbGraph& graph, const graphIndex& index,
                                        std::optional<int64_t> parent, bool with_status) {
  // The graph's nodes are already in sibling order; grouping keeps that order.
  childrenByParent children;
  // The grouping stores pointers into graph.nodes, but buildLevel copies every field it needs, so
  // the result does not depend on graph afterwards.
  for (const NodeRow& n : graph.nodes) children[n.ParentID].push_back(&n);
  std::set<int64_t> path;
  // Seeding path with the requested parent stops a subtree that loops back to it.
  if (parent) path.insert(*parent);
  return buildLevel(graph, index, children, parent, with_status, path);
}

namespace {

// Children are filtered before their parent, so one deep match keeps its whole ancestor chain. A
// matching node keeps only its matching descendants: a folder named "net" whose children don't
// match comes back with no children.
std::vector<treeNodeResponse> filterLowered(const std::vector<treeNodeResponse>& nodes,
                                            const std::string& keyword) {
  std::vector<treeNodeResponse> out;
  for (const treeNodeResponse& n : nodes) {
    std::vector<treeNodeResponse> kept = filterLowered(n.Children, keyword);
    bool match = lowerText(n.Name).find(keyword) != std::string::npos;
    if (!match && kept.empty()) continue;
    treeNodeResponse copy = n;
    // hasChildren is recomputed so it agrees with the filtered children.
    copy.HasChildren = !kept.empty();
    copy.Children = std::move(kept);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

std::vector<treeNodeResponse> filterTreeByKeyword(const std::vector<treeNodeResponse>& nodes,
                                                  std::string_view keyword) {
  // filterLowered expects an already lower-cased, trimmed keyword; both are done here once instead
  // of per node.
  std::string k = trimSpace(lowerText(keyword));
  if (k.empty()) return nodes;
  return filterLowered(nodes, k);
}

std::vector<treeNodeResponse> shallowTreeNodes(const std::vector<treeNodeResponse>& nodes) {
  // hasChildren is kept so clients still know a shallow node can be expanded.
  std::vector<treeNodeResponse> out = nodes;
  for (treeNodeResponse& n : out) n.Children.clear();
  return out;
}

std::pair<std::vector<treeNodeResponse>, int64_t> paginateTreeNodes(
    const std::vector<treeNodeResponse>& nodes, const nodeTreeInput& in) {
  // isAsc is passed on, but the slice below takes the nodes in their existing order.
  httpx::Pagination p = httpx::ResolvePagination(in.PageNum, in.PageSize, in.IsAsc);
  const auto count = static_cast<int64_t>(nodes.size());
  // With 45 roots, page 3 of size 20 gives offset 40 and end 45, so 5 roots; page 4 gives start 45
  // and an empty page, while total stays 45.
  int64_t start = std::min(count, p.offset);
  int64_t end = std::min(count, start + p.limit);
  return {std::vector<treeNodeResponse>(nodes.begin() + start, nodes.begin() + end), count};
}

core::Json nodesToMaps(const std::vector<treeNodeResponse>& nodes) {
  core::Json out = core::Json::array();
  for (const treeNodeResponse& n : nodes) out.push_back(n.toMap());
  return out;
}

// Names are collected walking upward and then reversed, so C under B under A gives "A / B / C".
std::string buildPath(const std::map<int64_t, NodeRow>& nodes, int64_t node_id) {
  std::vector<std::string> names;
  std::set<int64_t> seen;
  std::optional<int64_t> cur = node_id;
  while (cur) {
    auto it = nodes.find(*cur);
    if (it == nodes.end() || !seen.insert(*cur).second) break;
    names.push_back(it->second.Name);
    cur = it->second.ParentID;
  }
  std::reverse(names.begin(), names.end());
  return core::Join(names, " / ");
}

bool isDescendantNode(const std::vector<NodeRow>& nodes, int64_t ancestor,
                      std::optional<int64_t> candidate) {
  // A candidate equal to ancestor returns true on the first step of the walk.
  if (!candidate) return false;
  std::map<int64_t, const NodeRow*> by_id;
  for (const NodeRow& n : nodes) by_id[n.ID] = &n;
  std::set<int64_t> seen;
  std::optional<int64_t> cur = candidate;
  while (cur) {
    if (*cur == ancestor) return true;
    auto it = by_id.find(*cur);
    if (it == by_id.end() || !seen.insert(*cur).second) return false;
    cur = it->second->ParentID;
  }
  return false;
}

std::vector<NodeRow> siblingsOf(const std::vector<NodeRow>& nodes, std::optional<int64_t> parent) {
  std::vector<NodeRow> out;
  for (const NodeRow& n : nodes) {
    if (sameParent(n.ParentID, parent)) out.push_back(n);
  }
  // The sort uses id as a tie-break, so the result does not depend on the input order.
  std::stable_sort(out.begin(), out.end(), [](const NodeRow& a, const NodeRow& b) {
    if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
    return a.ID < b.ID;
  });
  return out;
}

core::Result<nodeTreeInput> parseNodeTreeInput(const core::Json& body) {
  nodeTreeInput in;
  // The keyword is trimmed before the length check, so surrounding spaces do not count toward the
  // 200.
  in.KnowledgeBaseID = TRY(reqID(field(body, "knowledgeBaseId"), kMsgBadID));
  if (const core::Json* k = field(body, "keyword")) {
    in.Keyword = trimSpace(toStr(*k));
    if (core::RuneCount(in.Keyword) > kMaxKeywordRunes) {
      return core::Fail(badReq(kMsgKeywordTooLong));
    }
  }
  in.PageNum = positiveWholeNumber(body, "pageNum");
  in.PageSize = positiveWholeNumber(body, "pageSize");
  // A non-text isAsc is ignored rather than rejected.
  if (const core::Json* a = field(body, "isAsc"); a != nullptr && a->is_string()) {
    in.IsAsc = a->get<std::string>();
  }
  return in;
}

int64_t pageNumOr(const std::optional<int64_t>& v, int64_t fallback) { return v ? *v : fallback; }

LibraryResult RootNodes(httpx::Request& req, httpx::ResponseWriter&) {
  return rootsOrTree(req, true);
}

LibraryResult TreeNodes(httpx::Request& req, httpx::ResponseWriter&) {
  return rootsOrTree(req, false);
}

LibraryResult ChildNodes(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t kb_id = TRY(reqID(field(body, "knowledgeBaseId"), kMsgBadID));
  // An absent parentId leaves parent empty, which makes buildTree return the roots.
  std::optional<int64_t> parent = parseOptionalID(body, "parentId");
  const core::Context& ctx = req.Context();
  int64_t user_id = currentUser(req).ID;
  db::ConnPool& pool = db::Pool();
  TRY(assertKnowledgeBaseOwner(ctx, pool, user_id, kb_id));
  TRY(assertFolderParent(ctx, pool, user_id, kb_id, parent));
  kbGraph graph = TRY(loadKnowledgeBaseGraph(ctx, pool, user_id, kb_id));
  graphIndex index = indexGraph(graph);
  // The parent's children are built with full subtrees and then stripped to one level.
  std::vector<treeNodeResponse> nodes = shallowTreeNodes(buildTree(graph, index, parent, true));
  core::Json out = core::Json::object();
  out["knowledgeBaseId"] = answerID(kb_id);
  out["parentId"] = nullableIDString(parent);
  out["nodes"] = nodesToMaps(nodes);
  return std::optional<core::Json>(std::move(out));
}

LibraryResult DetailNode(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t kb_id = TRY(reqID(field(body, "knowledgeBaseId"), kMsgBadID));
  int64_t node_id = TRY(reqID(field(body, "nodeId"), kMsgBadID));
  const core::Context& ctx = req.Context();
  int64_t user_id = currentUser(req).ID;
  db::ConnPool& pool = db::Pool();
  TRY(assertKnowledgeBaseOwner(ctx, pool, user_id, kb_id));
  NodeRow node = TRY(assertNodeOwner(ctx, pool, user_id, node_id));
  // A node from another knowledge base gets the same not-found answer as a missing node.
  if (node.KnowledgeBaseID != kb_id) return core::Fail(notFoundErr(kMsgNodeNotFound));
  // The whole graph is loaded only to find the node's article id and to walk its path.
  kbGraph graph = TRY(loadKnowledgeBaseGraph(ctx, pool, user_id, kb_id));
  graphIndex index = indexGraph(graph);
  std::optional<int64_t> article_id;
  if (auto a = index.articleByNode.find(node.ID); a != index.articleByNode.end()) {
    article_id = a->second.ID;
  }
  core::Json out = core::Json::object();
  out["knowledgeBaseId"] = answerID(kb_id);
  out["nodeId"] = answerID(node.ID);
  out["parentId"] = nullableIDString(node.ParentID);
  out["type"] = node.Type;
  out["name"] = node.Name;
  out["path"] = buildPath(index.nodeByID, node.ID);
  out["articleId"] = nullableIDString(article_id);
  return std::optional<core::Json>(std::move(out));
}

}  // namespace navoq::kb
