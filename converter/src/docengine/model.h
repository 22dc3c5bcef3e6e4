// The document model between the format readers and the Markdown renderer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace navoq::converter::docengine {

// A stretch of text with one formatting. A run with `note` >= 0 is a reference to
// Document::notes[note]; a run with `line_break` is a hard line break.
struct Run {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool code = false;
  std::string href;
  int note = -1;
  bool line_break = false;
};

using Inlines = std::vector<Run>;

enum class BlockKind { kParagraph, kHeading, kListItem, kTable, kCode, kQuote };

struct Block {
  BlockKind kind = BlockKind::kParagraph;
  // Heading level 1-6, or list depth from 0.
  int level = 0;
  bool ordered = false;
  Inlines inlines;
  // Table rows, each a list of cells.
  std::vector<std::vector<Inlines>> rows;
  // Text of a code block.
  std::string code;
};

struct Document {
  std::vector<Block> blocks;
  std::vector<Inlines> notes;
};

// Formatting applied to text appended through InlineBuilder.
struct Style {
  bool bold = false;
  bool italic = false;
  bool code = false;
  std::string href;
  bool operator==(const Style&) const = default;
};

// Appends text to a list of runs, merging with the last run when the formatting is the same.
class InlineBuilder {
 public:
  explicit InlineBuilder(Inlines& out) : out_(out) {}
  void Text(std::string_view text, const Style& style);
  void LineBreak();
  void NoteRef(int note);

 private:
  Inlines& out_;
};

// True when the runs hold no visible text and no note reference.
bool IsBlank(const Inlines& inlines);

// Collapses runs of white space (HTML rules) into single blanks; used for XHTML and ODF text.
std::string CollapseSpace(std::string_view s);

}  // namespace navoq::converter::docengine
