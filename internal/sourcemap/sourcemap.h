// Source maps: where each block of an imported article lies in its source file, and which
// blocks hold a quoted passage.
//
// For a PDF a block's place is its page and its rectangles on the page; for a spreadsheet the
// sheet, the row and the number of cells. `BuildPDF` and `BuildSheet` turn the blocks of an
// article (Split) into one `Entry` per located block, which the library stores one row per entry
// with the locator as JSON (LocatorJSON); `Select` answers the reverse question.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/sourcemap/blocks.h"
#include "internal/sourcemap/layout.h"

namespace navoq::sourcemap {

// A stored locator that is not the JSON object LocatorJSON writes.
inline constexpr core::ErrorId kErrLocatorInvalid{"源映射定位数据无效"};

// One page of a converted PDF, as the import kept it.
struct Page {
  int No = 0;  // from 1
  std::string Markdown;
};

// The place of a block in its source file; zero and empty members are absent.
struct Locator {
  int Page = 0;             // PDF page, from 1
  std::vector<Rect> Rects;  // on that page, [left, top, width, height] fractions
  std::string Sheet;        // the sheet name: plain text of the heading above the table
  int Row = 0;              // row of the table, from 1 (1 is the header row)
  int Cols = 0;             // number of cells of the row

  bool operator==(const Locator&) const = default;
};

struct Entry {
  int Index = 0;  // the block's Index
  std::string Hash;
  sourcemap::Locator Locator;

  bool operator==(const Entry&) const = default;
};

// "pdf" for "pdf", "sheet" for "xls", "xlsx", "xlsm", "xlsb", "csv" and "ods" (any letter case),
// "" for anything else (no source map).
std::string_view Kind(std::string_view file_type);

// The locator as a JSON object with the keys "page", "rects", "sheet", "row" and "cols" in this
// order, each left out when zero or empty; numbers in their shortest form:
// {"page":3,"rects":[[0.1,0.2,0.5,0.02]]}, {"sheet":"Q1","row":2,"cols":6}.
core::OrderedJson ToJSON(const Locator& l);
// ToJSON written by the system's JSON writer, as stored.
std::string LocatorJSON(const Locator& l);
// Reads a stored locator back; absent and null members stay zero, unknown members are ignored.
// Anything but an object of those members with numbers, rectangles of four numbers and a text
// gives kErrLocatorInvalid.
[[nodiscard]] core::Result<Locator> LocatorFromJSON(std::string_view json);

// The entries of a PDF article: each block is matched by hash against the blocks of the page
// Markdowns in order (at most 8 page blocks ahead of the last match); a matched block with a hash
// gets {page} and, when `layouts` holds that page, the rectangles of its key on the page (none
// when not found there). Unmatched blocks and blocks without a hash get no entry.
std::vector<Entry> BuildPDF(const std::vector<Block>& blocks, const std::vector<Page>& pages,
                            const std::map<int, PageLayout>& layouts);

// The entries of a spreadsheet or CSV article, for blocks with a hash: a table row gets {sheet =
// its Heading, row = TableRow + 1, cols = Cells} (no sheet for CSV); a heading gets {sheet = its
// Plain}, except for CSV; other blocks get none. `source_type` "csv" in any case marks CSV.
std::vector<Entry> BuildSheet(const std::vector<Block>& blocks, std::string_view source_type);

// The blocks that hold `quote`, in document order (empty when none), compared by MatchKey: the
// first block containing it alone; else the blocks its first occurrence spans in the
// concatenated keys; else the longest run of blocks contained in it; else the first block
// containing a prefix of it (12 characters down to 4). Quotes of 3 characters or fewer are only
// answered by a contained run.
std::vector<Block> Select(const std::vector<Block>& blocks, std::string_view quote);

namespace detail {

// The page of each article block (0 when it has none), matched by hash against the blocks of
// the pages' Markdown in order, looking at most 8 page blocks ahead of the last match.
std::vector<int> assignPages(const std::vector<Block>& blocks, const std::vector<Page>& pages);
// The position of the first block whose key is not empty and contains `key`, or -1.
int firstContaining(const std::vector<Block>& blocks, std::string_view key);
// The positions of the blocks with a key that the first occurrence of `key` in the concatenated
// keys overlaps.
std::vector<size_t> spanningBlocks(const std::vector<Block>& blocks, std::string_view key);
// The positions of the longest run of blocks whose keys (2 characters or more) each occur in
// `key`; blocks with an empty key are passed over. The first of equally long runs.
std::vector<size_t> longestContainedRun(const std::vector<Block>& blocks, std::string_view key);

}  // namespace detail
}  // namespace navoq::sourcemap
