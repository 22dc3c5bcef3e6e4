/*
 * Answers a request to locate a passage of an article in its source. It needs the article id and
 * at least one of quote, node key, chunk id or block index. The current Markdown is split into
 * blocks, which are chosen by index or through selectSourceBlocks. If nothing matches, older
 * revisions are searched from newest to oldest. Articles without a source, or with an epub source,
 * get a Markdown answer from markdownLocateResult. Other sources resolve stored locators into
 * targets, may refine PDF rectangles, mark one focus target and rate the precision with
 * sourcePrecision.
 */
#include "internal/kb/source_locate.h"

#include <cstdlib>

#include "internal/core/text.h"
#include "internal/core/time.h"
#include "internal/kb/helpers.h"

namespace navoq::kb {
namespace {

// Upper bound, in runes, on the text sent back with each target.
constexpr size_t kTargetTextRunes = 2000;
// A quote (or context) whose key is shorter than this is not precise enough to replace the text
// of the block in focus.
constexpr size_t kMinQuoteKeyRunes = 4;
// A context or quote whose match key is shorter than this cannot move the focus or replace a
// target's text in refineQuotedTargets.
constexpr size_t kMinRefineKeyRunes = 8;

// Scoped to the article and user, so a chunk id of another article yields no row and so empty
// text.
constexpr std::string_view kSelectChunkText =
    "SELECT content_md FROM kestrabel_kb_article_chunk "
    "WHERE id = $1 AND article_id = $2 AND user_id = $3";

constexpr std::string_view kSelectTreeNodeText =
    "SELECT content_md FROM kestrabel_kb_wiki_tree_node "
    "WHERE node_key = $1 AND article_id = $2 AND user_id = $3 LIMIT 1";

// A single block chosen by index is refined to the quote's own rectangles on its page only when it
// is long enough for the quote to be a part of it.
constexpr size_t kMinRefinedBlockRunes = 36;

// Newest revision first, so the most recent revision that matches answers.
constexpr std::string_view kSelectRevisionNumbers =
    "SELECT revision_no FROM kestrabel_kb_article_revision WHERE article_id = $1 AND user_id = $2 "
    "ORDER BY revision_no DESC";

constexpr std::string_view kSelectArticleText =
    "SELECT title, content_md FROM kestrabel_kb_article WHERE id = $1 AND user_id = $2";

std::string cutText(std::string_view s) {
  return std::string(core::TruncateRunes(s, kTargetTextRunes));
}

// The text of the first row, or "" when there is none.
core::Result<std::string> firstText(const core::Context& ctx, db::Queryer& q, std::string_view sql,
                                    const auto&... args) {
  // Returns on the first row; any further rows are ignored.
  auto rows = TRY(q.Query(ctx, sql, args...));
  for (const db::Row& row : rows) {
    std::string text;
    TRY(row.Scan(text));
    return text;
  }
  return std::string();
}

core::Json targetsJSON(const std::vector<sourceTarget>& targets) {
  core::Json out = core::Json::array();
  for (const sourceTarget& t : targets) out.push_back(core::Json(sourceTargetJSON(t)));
  return out;
}

// The quote's own rectangles on the page of the one block chosen by index, when the page's text
// layer has them; otherwise the stored locator stays.
void refineOnPDFPage(const core::Context& ctx, std::string_view object_key,
                     const sourcemap::Block& block, std::string_view quote, sourceTarget& target) {
  // Skipped without a positive page or when the block has 36 runes or fewer. For example, a
  // 36-rune block keeps its stored locator, while a 37-rune block is tried.
  if (!target.Locator || target.Locator->Page <= 0) return;
  if (core::RuneCount(block.Plain) <= kMinRefinedBlockRunes) return;
  int page = target.Locator->Page;
  auto layouts = PDFPageLayouts(ctx, object_key, {page});
  auto it = layouts.find(page);
  if (it == layouts.end()) return;
  const sourcemap::PageLayout& layout = it->second;
  std::vector<sourcemap::Rect> rects = sourcemap::LocateQuote(
      layout.Lines, block.Key, sourcemap::MatchKey(quote), layout.Width, layout.Height);
  if (rects.empty()) return;
  // Copies the stored locator and replaces only its rectangles, so page and other fields stay as
  // stored.
  sourcemap::Locator refined = *target.Locator;
  refined.Rects = std::move(rects);
  target.Locator = std::move(refined);
}

}  // namespace

// For each selected block, picks the snapshot block with the same hash at the nearest index, and
// the lower index on a tie. For a block at index 5 with same-hash snapshots at 3 and 7, both are 2
// away, so 3 wins. A block with no match gets a target without a locator; a locator that fails to
// parse fails the whole call.
core::Result<std::vector<sourceTarget>> revisionTargets(
    const std::vector<revisionBlock>& snapshot, const std::vector<sourcemap::Block>& selected) {
  std::vector<sourceTarget> out;
  for (const sourcemap::Block& b : selected) {
    sourceTarget t;
    t.BlockIndex = b.Index;
    t.Text = cutText(b.Plain);
    const revisionBlock* best = nullptr;
    for (const revisionBlock& s : snapshot) {
      if (s.BlockHash != b.Hash) continue;
      if (!best || std::abs(s.BlockIndex - b.Index) < std::abs(best->BlockIndex - b.Index) ||
          (std::abs(s.BlockIndex - b.Index) == std::abs(best->BlockIndex - b.Index) &&
           s.BlockIndex < best->BlockIndex)) {
        best = &s;
      }
    }
    if (best) t.Locator = TRY(sourcemap::LocatorFromJSON(core::WriteJSON(best->Locator)));
    out.push_back(std::move(t));
  }
  return out;
}

core::Result<std::optional<core::Json>> locateInRevisions(const core::Context& ctx, db::Queryer& q,
                                                          int64_t user_id, int64_t article_id,
                                                          std::optional<int64_t> chunk_id,
                                                          std::string_view node_key,
                                                          std::string_view quote,
                                                          std::string_view context) {
  std::vector<int32_t> numbers;
  // All revision numbers are read before any revision is loaded.
  for (const db::Row& row : TRY(q.Query(ctx, kSelectRevisionNumbers, article_id, user_id))) {
    int32_t n = 0;
    TRY(row.Scan(n));
    numbers.push_back(n);
  }
  for (int32_t n : numbers) {
    std::optional<articleRevision> rev = TRY(loadArticleRevision(ctx, q, user_id, article_id, n));
    // A revision that cannot be loaded ends the search with no answer; older revisions are not
    // tried.
    if (!rev) return std::optional<core::Json>();
    std::vector<sourcemap::Block> blocks = sourcemap::Split(rev->ContentMd);
    std::vector<sourcemap::Block> selection =
        TRY(selectSourceBlocks(ctx, q, user_id, article_id, blocks, chunk_id, node_key, quote));
    // A revision in which nothing matches is skipped in favour of the next older one.
    if (selection.empty()) continue;
    core::Json revision{
        {"revisionNo", n}, {"current", false}, {"replacedAt", localTime(rev->ReplacedAt)}};
    // Mirrors the current-article path: no source or an epub source gives the Markdown answer,
    // tagged with the revision.
    if (!rev->Source || readsAsMarkdown(rev->Source->SourceType)) {
      core::Json answer =
          markdownLocateResult(rev->Title, rev->ContentMd, selection, quote, context);
      answer["revision"] = std::move(revision);
      return std::optional<core::Json>(std::move(answer));
    }
    int focus = sourcemap::Focus(selection, context);
    std::vector<sourceTarget> targets = TRY(revisionTargets(rev->Blocks, selection));
    // Only a focus index inside targets marks a target, so a negative result from Focus marks
    // none.
    if (focus >= 0 && focus < static_cast<int>(targets.size())) {
      targets[static_cast<size_t>(focus)].Focus = true;
    }
    return std::optional<core::Json>(core::Json{
        {"source", revisionSourceResponse(article_id, n, *rev->Source, rev->Blocks.size())},
        {"precision", sourcePrecision(sourcemap::Kind(rev->Source->SourceType), targets)},
        {"targets", targetsJSON(targets)},
        {"revision", std::move(revision)}});
  }
  return std::optional<core::Json>();
}

// Tries the chunk's text first, then the tree node's text, then the quote. An earlier one wins
// whenever it selects any block, and the quote's result is returned even when empty.
core::Result<std::vector<sourcemap::Block>> selectSourceBlocks(
    const core::Context& ctx, db::Queryer& q, int64_t user_id, int64_t article_id,
    const std::vector<sourcemap::Block>& blocks, std::optional<int64_t> chunk_id,
    std::string_view node_key, std::string_view quote) {
  if (chunk_id) {
    std::string text = TRY(firstText(ctx, q, kSelectChunkText, *chunk_id, article_id, user_id));
    auto selected = sourcemap::Select(blocks, text);
    if (!selected.empty()) return selected;
  }
  if (!node_key.empty()) {
    std::string text = TRY(firstText(ctx, q, kSelectTreeNodeText, node_key, article_id, user_id));
    auto selected = sourcemap::Select(blocks, text);
    if (!selected.empty()) return selected;
  }
  return sourcemap::Select(blocks, quote);
}

void refineQuotedTargets(std::vector<sourceTarget>& targets,
                         const std::vector<sourcemap::Block>& selected, std::string_view quote,
                         std::string_view context) {
  // The context is tried before the quote, and the first of the two that finds a block settles the
  // result.
  for (std::string_view candidate : {context, quote}) {
    std::string joined;
    for (const sourcemap::Block& b : sourcemap::Split(candidate)) {
      if (!joined.empty()) joined += ' ';
      joined += b.Plain;
    }
    std::string key = sourcemap::MatchKey(joined);
    // The joined plain text is reduced to a match key; keys under 8 runes are too vague and are
    // skipped.
    if (core::RuneCount(key) < kMinRefineKeyRunes) continue;
    int chosen = -1;
    // Among the blocks whose key contains the match key, the focused one wins; otherwise the first
    // such block is chosen.
    for (size_t i = 0; i < selected.size() && i < targets.size(); ++i) {
      if (selected[i].Key.find(key) == std::string::npos) continue;
      if (chosen < 0) chosen = static_cast<int>(i);
      if (targets[i].Focus) {
        chosen = static_cast<int>(i);
        break;
      }
    }
    if (chosen < 0) continue;
    // Exactly one target ends up focused, and its text becomes the matched passage cut to the
    // limit.
    for (size_t i = 0; i < targets.size(); ++i) targets[i].Focus = static_cast<int>(i) == chosen;
    targets[chosen].Text = cutText(joined);
    return;
  }
}

// Precision is "document" when no block was selected and "text" otherwise; source is null because
// the answer refers to the Markdown itself.
core::Json markdownLocateResult(std::string_view title, std::string_view markdown,
                                const std::vector<sourcemap::Block>& selected,
                                std::string_view quote, std::string_view context) {
  int focus = sourcemap::Focus(selected, context);
  std::vector<sourceTarget> targets;
  for (size_t i = 0; i < selected.size(); ++i) {
    sourceTarget t;
    t.BlockIndex = selected[i].Index;
    t.Text = cutText(selected[i].Plain);
    t.Focus = static_cast<int>(i) == focus;
    targets.push_back(std::move(t));
  }
  refineQuotedTargets(targets, selected, quote, context);
  return core::Json{{"source", nullptr},
                    {"markdown", {{"title", title}, {"content", markdown}}},
                    {"precision", targets.empty() ? "document" : "text"},
                    {"targets", targetsJSON(targets)}};
}

// An empty kind with any target text gives "text". Otherwise rectangles give "region" and a row
// gives "row", both returning at once. A page sets "page", and a sheet sets "sheet" only while
// nothing better was found. For example, targets [page 3, sheet "S1"] give "page", since the sheet
// cannot lower it.
std::string sourcePrecision(std::string_view kind, const std::vector<sourceTarget>& targets) {
  std::string precision = "document";
  for (const sourceTarget& t : targets) {
    if (kind.empty() && !t.Text.empty()) return "text";
    if (!t.Locator) continue;
    if (!t.Locator->Rects.empty()) return "region";
    if (t.Locator->Row > 0) return "row";
    if (t.Locator->Page > 0) {
      precision = "page";
    } else if (!t.Locator->Sheet.empty() && precision == "document") {
      precision = "sheet";
    }
  }
  return precision;
}

// A missing, non-integer or negative value gives nullopt; 0 is accepted.
std::optional<int64_t> parseOptionalNonNegInt(const core::Json& body, std::string_view key) {
  const core::Json* v = field(body, key);
  if (v == nullptr) return std::nullopt;
  std::optional<int64_t> n = integerValue(*v);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// Only "epub", in any letter case, is read as Markdown.
bool readsAsMarkdown(std::string_view source_type) {
  return core::ToLowerASCII(source_type) == "epub";
}

LibraryResult LocateArticleSource(httpx::Request& req, httpx::ResponseWriter&) {
  const core::Context& ctx = req.Context();
  core::Json body = TRY(readBody(req));
  int64_t id = TRY(reqID(field(body, "articleId"), kMsgBadID));
  std::string quote = trimmedString(body, "quote");
  std::string node_key = trimmedString(body, "nodeKey");
  std::optional<int64_t> chunk_id = parseOptionalID(body, "chunkId");
  std::optional<int64_t> block_index = parseOptionalNonNegInt(body, "blockIndex");
  // A request naming none of the four ways to find the passage is rejected before any query runs.
  if (quote.empty() && node_key.empty() && !chunk_id && !block_index) {
    return core::Fail(badReq(kMsgLocateNeedsTarget));
  }
  int64_t user = currentUser(req).ID;
  db::ConnPool& pool = db::Pool();
  std::optional<articleSourceRow> source = TRY(loadArticleSource(ctx, pool, user, id));
  std::string title;
  std::string markdown;
  {
    auto rows = TRY(pool.Query(ctx, kSelectArticleText, id, user));
    bool found = false;
    for (const db::Row& row : rows) {
      TRY(row.Scan(title, markdown));
      found = true;
    }
    // The article is looked up by id and user, so another user's article reads as not found.
    if (!found) return core::Fail(notFoundErr(kMsgArticleNotFound));
  }
  std::vector<sourcemap::Block> blocks = sourcemap::Split(markdown);

  std::vector<sourcemap::Block> selection;
  bool by_index = false;
  // An index past the last block is not an error; it falls back to the other selectors. With 3
  // blocks, index 3 falls back, while index 2 picks the last block.
  if (block_index && *block_index < static_cast<int64_t>(blocks.size())) {
    selection.push_back(blocks[static_cast<size_t>(*block_index)]);
    by_index = true;
  } else {
    selection = TRY(selectSourceBlocks(ctx, pool, user, id, blocks, chunk_id, node_key, quote));
  }
  std::string context = trimmedString(body, "context");
  // Only an empty selection consults revisions. If none of them answers, the current article still
  // answers, with no targets.
  if (selection.empty()) {
    std::optional<core::Json> older =
        TRY(locateInRevisions(ctx, pool, user, id, chunk_id, node_key, quote, context));
    if (older) return std::move(*older);
  }

  if (!source || readsAsMarkdown(source->SourceType)) {
    core::Json answer = markdownLocateResult(title, markdown, selection, quote, context);
    core::Json& targets = answer["targets"];
    // A block chosen by index is focused and rated "text". Its text becomes the quote only when
    // the quote's match key has at least 4 runes.
    if (by_index && targets.size() == 1) {
      targets[0]["focus"] = true;
      if (core::RuneCount(sourcemap::MatchKey(quote)) >= kMinQuoteKeyRunes) {
        targets[0]["text"] = cutText(quote);
      }
      answer["precision"] = "text";
    }
    return answer;
  }

  std::string kind(sourcemap::Kind(source->SourceType));
  int focus = sourcemap::Focus(selection, context);
  std::vector<sourceTarget> targets = TRY(resolveSourceTargets(ctx, pool, id, selection));
  // PDF rectangle refinement is tried only for a single block chosen by index together with a
  // quote.
  if (by_index && !quote.empty() && kind == "pdf" && targets.size() == 1) {
    refineOnPDFPage(ctx, source->ObjectKey, selection[0], quote, targets[0]);
  }
  // A focus found from the context wins; otherwise a single block chosen by index is focused.
  if (focus >= 0 && focus < static_cast<int>(targets.size())) {
    targets[static_cast<size_t>(focus)].Focus = true;
  } else if (by_index && targets.size() == 1) {
    targets[0].Focus = true;
  }
  return core::Json{{"source", core::Json(articleSourceResponse(*source))},
                    {"precision", sourcePrecision(kind, targets)},
                    {"targets", targetsJSON(targets)}};
}

}  // namespace navoq::kb
