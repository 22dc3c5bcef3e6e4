// Markdown layout of a page's words: lines from word positions, paragraphs from line gaps,
// headings from font sizes.
#pragma once

#include <string>
#include <vector>

namespace navoq::converter::pdf {

// One word as the text library gives it, in reading order. Coordinates in points with the
// origin at the top left of the page (y grows downwards).
struct TextWord {
  std::string text;  // UTF-8
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double font_size = 0;  // 0 when unknown: the box height stands in
  bool space_after = false;
};

// Lays the words out as Markdown: words of one line joined by a blank where the library saw
// one (never between CJK characters), lines of one paragraph joined the same way, paragraphs
// separated by an empty line and started where the vertical gap to the line before exceeds
// about half a line, where the text moves back up (a new column) or where the font size
// changes. Lines with right-to-left script are put in the order they are read, not the order
// they stand on the page. A short paragraph set clearly larger than the page's body text
// becomes a heading: "# " from 1.8 times the body size, "## " from 1.4, "### " from 1.15. The
// result ends with one line feed, or is empty when no word holds visible text.
std::string LayoutMarkdown(const std::vector<TextWord>& words);

}  // namespace navoq::converter::pdf
