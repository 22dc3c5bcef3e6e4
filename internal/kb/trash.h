// The trash: moving a subtree (a folder or an article node with everything below it) into one
// trash item, which keeps a snapshot of every row of the subtree and the stored objects the
// snapshot refers to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/db.h"
#include "internal/kb/rows.h"

namespace navoq::kb {

// The tables of a snapshot, in the order it lists and restores them.
inline constexpr std::string_view kTrashTables[] = {
    "kestrabel_kb_node",
    "kestrabel_kb_article",
    "kestrabel_kb_article_tag",
    "kestrabel_kb_article_source",
    "kestrabel_kb_article_source_block",
    "kestrabel_kb_article_chunk",
    "kestrabel_kb_article_chunk_index",
    "kestrabel_kb_article_revision",
    "navoq_extract_result",
};

// Moves `node` and its subtree into a new trash item, on the caller's transaction (committing is
// the caller's): the snapshot {"version": 1, "tables": [...]} of the subtree's rows, the kept
// object keys, the path of the node's folder; then the articles' source wiki pages, chunks and
// articles go, then the nodes. Returns the trash item id; any failure returns its error and the
// caller's rollback undoes everything.
[[nodiscard]] core::Result<int64_t> moveSubtreeToTrash(const core::Context& ctx, db::Tx& tx,
                                                       int64_t user_id, const NodeRow& node);

// Moves the article's node (and anything below it) into the trash on the caller's transaction;
// the node must be the user's (404 "节点不存在"). Returns the trash item id.
[[nodiscard]] core::Result<int64_t> MoveArticleToTrashForAgent(const core::Context& ctx, db::Tx& tx,
                                                               int64_t user_id,
                                                               const ArticleRow& article);
// The same in a transaction of its own, committed here; rolled back on any failure.
[[nodiscard]] core::Result<int64_t> moveArticleToTrash(const core::Context& ctx, int64_t user_id,
                                                       const ArticleRow& article);

// The distinct stored-object keys the articles keep alive: the owned keys in their content; and,
// when there are articles, their original files and the content and original-file snapshot of
// their revisions. In no particular order.
[[nodiscard]] core::Result<std::vector<std::string>> retainedObjectKeys(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<ArticleRow>& articles);

}  // namespace navoq::kb
