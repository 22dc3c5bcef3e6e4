// Markdown blocks and match keys: the base of source maps.
//
// `Split` cuts Markdown into a flat list of blocks (headings, paragraphs, list items, quotes,
// code blocks and table rows), each with a plain text, a comparison key and a short hash.
// `MatchKey` turns any text into the comparison key that every matching in the system uses, so
// that a quote, a block and the words of a PDF page compare equal whatever their width forms,
// letter case, punctuation and spacing. A block's hash identifies it across versions of an
// article and is stored with its locator.
//
// Both are linear in the length of the text and never fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace navoq::sourcemap {

// "heading", "paragraph", "list_item", "quote", "code" or "table_row".
using BlockKind = std::string;
inline constexpr std::string_view kBlockHeading = "heading";
inline constexpr std::string_view kBlockParagraph = "paragraph";
inline constexpr std::string_view kBlockListItem = "list_item";
inline constexpr std::string_view kBlockQuote = "quote";
inline constexpr std::string_view kBlockCode = "code";
inline constexpr std::string_view kBlockTableRow = "table_row";

// One block of a Markdown text.
struct Block {
  // Position of the block in the list, from 0.
  int Index = 0;
  BlockKind Kind;
  // The inline text without Markdown marks, link targets, HTML tags and escapes, character
  // references decoded, white space collapsed (for code: only the white space collapsed).
  std::string Plain;
  // MatchKey(Plain).
  std::string Key;
  // The first 8 bytes of SHA-256 of Key as 16 lower-case hexadecimal digits; empty when Key is.
  std::string Hash;
  // Plain of the nearest heading before this block ("" before the first heading); for a heading,
  // the heading before it.
  std::string Heading;
  // A table row's number: 0 for the header row, then 1, 2, ...; -1 for every other kind.
  int TableRow = -1;
  // A table row's number of cells; 0 otherwise.
  int Cells = 0;
  // A table row's cells as plain text, in order; empty otherwise.
  std::vector<std::string> CellTexts;

  bool operator==(const Block&) const = default;
};

// The blocks of `markdown` in document order. CR LF counts as LF; blank lines, HTML comments and
// thematic breaks give no block; each table row is its own block, and so is each list item
// (nesting is not represented). Example: "# A\n\nx *y*\n" gives a heading "A" and a paragraph
// "x y" whose Heading is "A".
std::vector<Block> Split(std::string_view markdown);

// The comparison key of a text: width forms folded (full-width ASCII to ASCII, half-width Kana
// and Hangul to full width), then only Unicode letters and decimal digits (Nd) kept, each with
// its simple lower-case mapping. White space, punctuation, symbols, other numerics such as
// superscripts and invalid bytes are dropped: "Ｈｅｌｌｏ, 世界 ²" gives "hello世界".
std::string MatchKey(std::string_view text);

namespace detail {

// The plain form of inline Markdown: images to their alternative text, links to their text,
// autolinks to their address, line break tags to a blank, other tags removed, emphasis and code
// marks removed, backslashes removed, character references decoded, white space collapsed.
std::string inlinePlain(std::string_view text);
// Every run of ASCII white space replaced by one blank, leading and trailing ones removed.
std::string collapseSpace(std::string_view text);
// The cells of a table line, untrimmed: outer bars removed, "\|" kept as a bar inside a cell.
std::vector<std::string> tableCells(std::string_view line);
// The first 8 bytes of SHA-256 of `key` as 16 lower-case hexadecimal digits.
std::string hashKey(std::string_view key);
// "```" or "~~~" when the trimmed line `t` opens a fence, else "".
std::string_view fenceMarker(std::string_view t);

}  // namespace detail
}  // namespace navoq::sourcemap
