// PDF page layouts and quote location.
//
// The PDF renderer's "layout" command prints, for a range of pages, every page with its lines and
// words and each word's box. `ParseLayout` reads that output; a page text model turns a page's
// words into one comparison key (MatchKey word by word) with a map from each key character back
// to its word, so that a key found in the page key becomes rectangles on the page.
// `LocateQuote` finds a quote on a page, preferring the span of the block that holds it; `Focus`
// picks the block of an article that a quote most likely comes from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/sourcemap/blocks.h"

namespace navoq::sourcemap {

// Layout output the reader cannot get through (cut off inside a tag or with elements still open
// at the end). The error's text says where: "XML syntax error on line 3: unexpected EOF".
inline constexpr core::ErrorId kErrLayoutSyntax{"XML syntax error"};

// One word with its box in the page coordinates of the layout output; YMin is the top edge.
struct Word {
  std::string Text;
  double XMin = 0;
  double YMin = 0;
  double XMax = 0;
  double YMax = 0;

  bool operator==(const Word&) const = default;
};

// A line of words, in reading order as printed.
using Line = std::vector<Word>;

struct PageLayout {
  double Width = 0;
  double Height = 0;
  std::vector<Line> Lines;

  bool operator==(const PageLayout&) const = default;
};

// A rectangle on a page: [left, top, width, height], each a fraction of the page width or height
// in [0, 1], rounded to 4 decimal places.
using Rect = std::array<double, 4>;

// Reads layout output: the pages in the order of the output (the caller numbers them: the i-th
// page is the first page of the requested range plus i). Lenient: unquoted attribute values,
// undefined entities and unmatched end tags are tolerated, HTML void elements ("br", "img",
// "meta", ...) need no end tag and HTML named references are decoded. Elements "page" (width,
// height), "line" and "word" (xMin, yMin, xMax, yMax) are recognised by exact lower-case local
// name, everything else is ignored; a number is the first attribute of that name that reads as
// a finite number, else 0. A "line" before any "page" and a "word" outside a line are dropped.
// Empty input gives no pages; input cut off inside markup or with open elements gives
// kErrLayoutSyntax and no pages.
[[nodiscard]] core::Result<std::vector<PageLayout>> ParseLayout(std::string_view data);

// The rectangles of a quote on one page (empty when not found). `block_key` is the MatchKey of
// the block that holds the quote ("" when unknown), `quote_key` the MatchKey of the quote. The
// quote is searched inside the span of the block on the page first, then, when it has more than
// 3 characters, anywhere on the page.
std::vector<Rect> LocateQuote(const std::vector<Line>& lines, std::string_view block_key,
                              std::string_view quote_key, double width, double height);

// The position in `blocks` of the block that `quote` points at, or -1: the first block whose key
// contains the quote's key, else the block with the best bigram Dice score above 0.2 (the earlier
// on ties). Fewer than 2 blocks, or a quote key of 3 bigrams or fewer, give -1.
int Focus(const std::vector<Block>& blocks, std::string_view quote);

namespace detail {

// Where one character of a page key comes from.
struct charPos {
  int line = 0;
  int word = 0;
  int pos = 0;    // position of the character within its word's key
  int count = 0;  // number of characters of the word's key
};

struct box {
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;
};

// A character range [start, end) of a page key.
struct span {
  int start = 0;
  int end = 0;
};

// The text model of one page. It refers to the lines it was built from, which must outlive it.
class pageText {
 public:
  // Number of key characters.
  int size() const { return static_cast<int>(chars.size()); }
  // The first match of `k` at or after character `from`, as a character index; -1 when none.
  int indexFrom(std::string_view k, int from) const;
  // indexFrom(k, s) when `k` occurs within the characters [s, e); else -1.
  int indexWithin(std::string_view k, int s, int e) const;
  // The range of `k`: exact from the cursor, then from 0; for keys of 24 characters or more
  // also loosely by their first and last 12 characters, in order and close enough together.
  std::optional<span> find(std::string_view k) const;
  // find, then the cursor moves past the range; the range's rectangles (none when not found).
  std::vector<Rect> locate(std::string_view k);
  // The rectangles of the characters [start, end): one per layout line in the order first met,
  // or one bounding them all when more than 40 lines are met.
  std::vector<Rect> rects(int start, int end) const;

  const std::vector<Line>* lines = nullptr;
  double width = 0;
  double height = 0;
  std::string key;
  std::vector<uint32_t> starts;  // byte offset in `key` of each character
  std::vector<charPos> chars;
  int cursor = 0;
};

pageText newPageText(const std::vector<Line>& lines, double width, double height);
// [x0/W, y0/H, (x1-x0)/W, (y1-y0)/H] clamped to [0, 1] and rounded to 4 decimals (halves away
// from zero); [0, 0, 0, 0] when W or H is not positive.
Rect normalize(const box& b, double width, double height);
// The distinct pairs of adjacent characters of a key, each packed into 64 bits, sorted.
std::vector<uint64_t> keyBigrams(std::string_view key);
// The byte offset of the first `needle` in `haystack`, or npos; linear time, unlike the
// standard library's search.
size_t indexOf(std::string_view haystack, std::string_view needle);
inline bool contains(std::string_view haystack, std::string_view needle) {
  return indexOf(haystack, needle) != std::string_view::npos;
}

}  // namespace detail
}  // namespace navoq::sourcemap
