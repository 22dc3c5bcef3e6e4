// Locating a passage: the blocks of an article that hold a quote, a knowledge chunk, a node of the
// heading tree or a given block, and where those blocks lie in the article's original (a PDF page
// with rectangles, a sheet and row) or, for articles shown as Markdown, which blocks to highlight.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/httpx/httpx.h"
#include "internal/kb/article.h"
#include "internal/kb/article_revision.h"
#include "internal/kb/article_source.h"
#include "internal/kb/request.h"
#include "internal/sourcemap/sourcemap.h"

namespace navoq::kb {

inline constexpr std::string_view kMsgLocateNeedsTarget =
    "quote、nodeKey、chunkId 与 blockIndex 不能同时为空";

// POST /api/kb/article/source/locate.
LibraryResult LocateArticleSource(httpx::Request& req, httpx::ResponseWriter& w);

// The blocks the chunk's text selects, else those the heading-tree node's text selects, else
// those the quote selects (possibly none). A chunk or node that is not the user's article's counts
// as an empty text.
[[nodiscard]] core::Result<std::vector<sourcemap::Block>> selectSourceBlocks(
    const core::Context& ctx, db::Queryer& q, int64_t user_id, int64_t article_id,
    const std::vector<sourcemap::Block>& blocks, std::optional<int64_t> chunk_id,
    std::string_view node_key, std::string_view quote);

// The answer of Markdown mode: {"source": null, "markdown": {title, content}, "precision",
// "targets"}.
core::Json markdownLocateResult(std::string_view title, std::string_view markdown,
                                const std::vector<sourcemap::Block>& selected,
                                std::string_view quote, std::string_view context);

// Gives focus to the selected block that holds the context (else the quote), when its key has
// at least 8 characters, and makes that block's text the candidate's plain text.
void refineQuotedTargets(std::vector<sourceTarget>& targets,
                         const std::vector<sourcemap::Block>& selected, std::string_view quote,
                         std::string_view context);

// The answer from the newest revision of the article whose text still selects blocks (by the same
// chunk, heading-tree node and quote), with its "revision" object; none when no revision does.
[[nodiscard]] core::Result<std::optional<core::Json>> locateInRevisions(
    const core::Context& ctx, db::Queryer& q, int64_t user_id, int64_t article_id,
    std::optional<int64_t> chunk_id, std::string_view node_key, std::string_view quote,
    std::string_view context);

// One target per selected block with the locator of the revision's snapshot block of the same
// hash nearest to it (the lower index on equal distance). A snapshot locator that does not decode
// is an error.
[[nodiscard]] core::Result<std::vector<sourceTarget>> revisionTargets(
    const std::vector<revisionBlock>& snapshot, const std::vector<sourcemap::Block>& selected);

// "document", "page", "sheet", "row", "region" or "text": how exact the targets are.
std::string sourcePrecision(std::string_view kind, const std::vector<sourceTarget>& targets);

// A whole non-negative JSON number, or a trimmed decimal text of one; anything else gives none.
std::optional<int64_t> parseOptionalNonNegInt(const core::Json& body, std::string_view key);

// Originals shown as Markdown rather than as themselves: EPUB.
bool readsAsMarkdown(std::string_view source_type);

}  // namespace navoq::kb
