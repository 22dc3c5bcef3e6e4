// Markdown rendering of the document model.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "converter/src/docengine/engine.h"
#include "internal/core/text.h"

namespace navoq::converter::docengine {

void InlineBuilder::Text(std::string_view text, const Style& style) {
  // Empty text adds nothing. Text merges into the last run only when that run is ordinary text
  // (not a note reference or line break) with the same bold, italic, code and href. So Text("a",
  // bold) followed by Text("b", bold) leaves one run "ab".
  if (text.empty()) return;
  if (!out_.empty()) {
    Run& last = out_.back();
    if (last.note < 0 && !last.line_break && last.bold == style.bold &&
        last.italic == style.italic && last.code == style.code && last.href == style.href) {
      last.text.append(text);
      return;
    }
  }
  Run r;
  r.text = std::string(text);
  r.bold = style.bold;
  r.italic = style.italic;
  r.code = style.code;
  r.href = style.href;
  out_.push_back(std::move(r));
}

void InlineBuilder::LineBreak() {
  // A break is always its own run with empty text. Text never merges into it, so text after a
  // break starts a new run.
  Run r;
  r.line_break = true;
  out_.push_back(std::move(r));
}

void InlineBuilder::NoteRef(int note) {
  // The number is an index into Document::notes; the run holds no text.
  Run r;
  r.note = note;
  out_.push_back(std::move(r));
}

bool IsBlank(const Inlines& inlines) {
  // A line-break run has empty text and so never makes the list non-blank, while any note
  // reference does; an empty list is blank.
  for (const Run& r : inlines) {
    if (r.note >= 0) return false;
    if (!core::TrimSpace(r.text).empty()) return false;
  }
  return true;
}

std::string CollapseSpace(std::string_view s) {
  // Each stretch of space, tab, CR or LF becomes one blank, ends included: "a \n\t b" gives "a b"
  // and "\n x" gives " x". All other characters, other white space included, are copied unchanged.
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      if (!space) out += ' ';
      space = true;
    } else {
      out += c;
      space = false;
    }
  }
  return out;
}

namespace {

// Any byte of 0x80 or above counts as a word byte, so underscores between UTF-8 letters are left
// unescaped.
bool IsWordByte(unsigned char c) { return c >= 0x80 || std::isalnum(c) != 0; }

// Escapes the characters that would otherwise start Markdown syntax inside running text.
void AppendEscaped(std::string& out, std::string_view s, bool in_table) {
  // An underscore is escaped unless it sits between two word bytes: "snake_case" stays, "_x"
  // becomes "\_x". A pipe is escaped only in table cells. Characters that matter only at a line
  // start ('#', '>', '-', digits) are left to GuardLineStart.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\':
      case '*':
      case '`':
      case '[':
      case ']':
      case '<':
        out += '\\';
        out += c;
        break;
      case '_': {
        bool before = i > 0 && IsWordByte(static_cast<unsigned char>(s[i - 1]));
        bool after = i + 1 < s.size() && IsWordByte(static_cast<unsigned char>(s[i + 1]));
        if (!(before && after)) out += '\\';
        out += c;
        break;
      }
      case '|':
        if (in_table) out += '\\';
        out += c;
        break;
      case '\n':
      case '\r':
      case '\t':
      case '\v':
      case '\f':
        out += ' ';
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) break;  // other control characters are dropped
        out += c;
    }
  }
}

// Protects a line start that Markdown would read as a heading, quote, list item or rule.
std::string GuardLineStart(std::string s) {
  // Leading blanks are removed first, so the checks see the first visible character and the text
  // loses its indentation. Only the start of the string is guarded, not later lines.
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  s.erase(0, i);
  if (s.empty()) return s;
  char c = s[0];
  if (c == '#' || c == '>' || c == '=') return "\\" + s;
  // '-' or '+' is escaped when alone, followed by a blank, or doubled: "- x" gives "\- x" and "--"
  // gives "\--", while "-5" stays. '*' needs no check because AppendEscaped escapes it everywhere.
  if ((c == '-' || c == '+') && (s.size() == 1 || s[1] == ' ' || s[1] == c)) return "\\" + s;
  size_t d = 0;
  while (d < s.size() && d < 9 && std::isdigit(static_cast<unsigned char>(s[d])) != 0) ++d;
  // Up to nine leading digits followed by '.' or ')' and then a blank or the end look like an
  // ordered-list marker: "12. Title" becomes "12\. Title", while "3.5" stays.
  if (d > 0 && d < s.size() && (s[d] == '.' || s[d] == ')') &&
      (d + 1 == s.size() || s[d + 1] == ' ')) {
    return s.substr(0, d) + "\\" + s.substr(d);
  }
  return s;
}

// Renders blocks in order into one string. list_stack_ holds one Level per open list depth and is
// cleared whenever a non-list block or a top-level list of the other kind appears. Notes are
// numbered on first reference and written as definitions at the end.
class Renderer {
 public:
  explicit Renderer(const Document& doc) : doc_(doc) {}

  std::string Run() {
    std::string out;
    bool prev_list = false;
    for (const Block& b : doc_.blocks) {
      bool list = b.kind == BlockKind::kListItem;
      // A top-level item of the other kind starts a new list.
      bool new_list = list && prev_list && b.level == 0 && !list_stack_.empty() &&
                      list_stack_[0].ordered != b.ordered;
      if (!list || new_list) list_stack_.clear();
      std::string text = RenderBlock(b);
      // A block that renders empty emits nothing and leaves prev_list as it was, although a
      // non-list block has already cleared the stack above.
      if (text.empty()) continue;
      // Items of one list are joined by a single newline; all other neighbours are separated by a
      // blank line.
      if (!out.empty()) out += (list && prev_list && !new_list) ? "\n" : "\n\n";
      out += text;
      prev_list = list;
    }
    if (!note_order_.empty()) {
      // Notes referenced from inside other notes get numbers while this loop runs.
      for (size_t i = 0; i < note_order_.size(); ++i) {
        int note = note_order_[i];
        // Flat mode turns hard breaks into blanks so each definition stays on one line.
        std::string body =
            GuardLineStart(Inline(doc_.notes[static_cast<size_t>(note)], Mode::kFlat));
        if (!out.empty()) out += i == 0 ? "\n\n" : "\n";
        out += "[^" + std::to_string(i + 1) + "]: " + body;
      }
    }
    if (!out.empty()) out += '\n';
    return core::ToValidUTF8(out);
  }

 private:
  // kParagraph writes a hard break as backslash-newline, kTable writes it as <br>, and kFlat
  // writes it as a blank.
  enum class Mode { kParagraph, kFlat, kTable };

  std::string RenderBlock(const Block& b) {
    switch (b.kind) {
      case BlockKind::kHeading: {
        std::string text = std::string(core::TrimSpace(Inline(b.inlines, Mode::kFlat)));
        if (text.empty()) return {};
        // Levels outside 1 to 6 are clamped, e.g. 9 gives "######".
        int level = std::clamp(b.level, 1, 6);
        return std::string(static_cast<size_t>(level), '#') + " " + text;
      }
      case BlockKind::kParagraph:
      case BlockKind::kQuote: {
        std::string text =
            GuardLineStart(std::string(core::TrimSpace(Inline(b.inlines, Mode::kParagraph))));
        if (text.empty()) return {};
        // Hard breaks inside the quote were rendered as backslash-newline, so every following line
        // gets its own "> " prefix too.
        if (b.kind == BlockKind::kQuote) text = "> " + core::ReplaceAll(text, "\n", "\n> ");
        return text;
      }
      case BlockKind::kListItem:
        return ListItem(b);
      case BlockKind::kTable:
        return Table(b);
      case BlockKind::kCode: {
        if (b.code.empty()) return {};
        std::string fence = "```";
        while (b.code.find(fence) != std::string::npos) fence += '`';
        std::string code = b.code;
        // The code is non-empty here, so back() is valid; a final newline puts the closing fence
        // on its own line.
        if (code.back() != '\n') code += '\n';
        return fence + "\n" + code + fence;
      }
    }
    return {};
  }

  std::string ListItem(const Block& b) {
    std::string text =
        GuardLineStart(std::string(core::TrimSpace(Inline(b.inlines, Mode::kParagraph))));
    if (text.empty()) return {};
    // Depth is first clamped to 0–9. Resizing the stack to depth + 1 then drops deeper levels, so
    // returning to a shallower depth forgets their counters.
    int depth = std::clamp(b.level, 0, 9);
    // Nesting beyond the open levels is clamped to one more than the deepest open level.
    if (static_cast<size_t>(depth) > list_stack_.size())
      depth = static_cast<int>(list_stack_.size());
    list_stack_.resize(static_cast<size_t>(depth) + 1);
    Level& level = list_stack_.back();
    // Switching between ordered and unordered at the same depth restarts the count.
    if (level.ordered != b.ordered) level.counter = 0;
    level.ordered = b.ordered;
    ++level.counter;
    size_t indent = 0;
    // Each item is indented by the marker widths of the enclosing levels: under "10. " (width 4) a
    // nested item gets four spaces. Continuation lines align with the text after the marker.
    for (size_t i = 0; i + 1 < list_stack_.size(); ++i) indent += list_stack_[i].width;
    std::string marker = b.ordered ? std::to_string(level.counter) + ". " : "- ";
    level.width = marker.size();
    std::string pad(indent, ' ');
    std::string cont(indent + marker.size(), ' ');
    return pad + marker + core::ReplaceAll(text, "\n", "\n" + cont);
  }

  std::string Table(const Block& b) {
    size_t cols = 0;
    // The widest row sets the column count; shorter rows are padded with empty cells.
    for (const auto& row : b.rows) cols = std::max(cols, row.size());
    if (cols == 0) return {};
    std::string out;
    auto row_line = [&](const std::vector<Inlines>* row) {
      out += '|';
      for (size_t c = 0; c < cols; ++c) {
        std::string cell;
        if (row != nullptr && c < row->size()) {
          cell = std::string(core::TrimSpace(Inline((*row)[c], Mode::kTable)));
        }
        out += ' ';
        out += cell;
        out += " |";
      }
      out += '\n';
    };
    // The first row always becomes the header row, since a Markdown table needs one before the
    // delimiter line.
    row_line(&b.rows[0]);
    out += '|';
    for (size_t c = 0; c < cols; ++c) out += " --- |";
    out += '\n';
    for (size_t r = 1; r < b.rows.size(); ++r) row_line(&b.rows[r]);
    // Drops the newline after the last row; the caller adds the separators.
    out.pop_back();
    return out;
  }

  int NoteNumber(int note) {
    // The first reference to a note takes the next number, counting from 1, and repeats reuse it.
    // References to notes 4, 1, 4 print [^1], [^2], [^1], and the definitions list note 4 and then
    // note 1.
    auto it = note_numbers_.find(note);
    if (it != note_numbers_.end()) return it->second;
    note_order_.push_back(note);
    int n = static_cast<int>(note_order_.size());
    note_numbers_.emplace(note, n);
    return n;
  }

  std::string Inline(const Inlines& runs, Mode mode) {
    std::string out;
    for (const docengine::Run& r : runs) {
      if (r.line_break) {
        if (mode == Mode::kParagraph) {
          out += "\\\n";
        } else if (mode == Mode::kTable) {
          out += "<br>";
        } else {
          out += ' ';
        }
        continue;
      }
      if (r.note >= 0) {
        // References to indexes outside doc_.notes are dropped.
        if (static_cast<size_t>(r.note) < doc_.notes.size()) {
          out += "[^" + std::to_string(NoteNumber(r.note)) + "]";
        }
        continue;
      }
      if (r.text.empty()) continue;
      // Markers go around the text itself; surrounding blanks stay outside them.
      std::string_view text = r.text;
      // Blanks and tabs at either end of a run are pulled outside the markers and shrunk to one
      // blank each, so a bold " bold " gives " **bold** ". A run of only blanks gives one blank.
      size_t lead = 0;
      while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t')) ++lead;
      size_t trail = text.size();
      while (trail > lead && (text[trail - 1] == ' ' || text[trail - 1] == '\t')) --trail;
      if (lead > 0) out += ' ';
      if (lead == text.size()) continue;
      std::string_view core_text = text.substr(lead, trail - lead);
      std::string body;
      if (r.code) {
        // The backtick fence grows past every backtick sequence in the text, e.g. "a`b" becomes
        // "``a`b``". Line ends and tabs become blanks so the span stays on one line, and in tables
        // pipes are escaped even inside the span.
        std::string tick = "`";
        while (core_text.find(tick) != std::string_view::npos) tick += '`';
        body = tick + std::string(core_text) + tick;
        for (char& c : body) {
          if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        }
        if (mode == Mode::kTable) body = core::ReplaceAll(body, "|", "\\|");
      } else {
        AppendEscaped(body, core_text, mode == Mode::kTable);
      }
      // Bold and italic together use three asterisks; the markers wrap the escaped text or the
      // code span.
      std::string marks = r.bold && r.italic ? "***" : r.bold ? "**" : r.italic ? "*" : "";
      body = marks + body + marks;
      if (!r.href.empty()) {
        std::string url;
        // Blanks and parentheses are percent-encoded so the URL cannot end the link early, and
        // pipes are encoded too inside tables; control characters are dropped.
        for (char c : r.href) {
          if (c == ' ') {
            url += "%20";
          } else if (c == '(' || c == ')') {
            url += c == '(' ? "%28" : "%29";
          } else if (c == '|' && mode == Mode::kTable) {
            url += "%7C";
          } else if (static_cast<unsigned char>(c) >= 0x20) {
            url += c;
          }
        }
        body = "[" + body + "](" + url + ")";
      }
      out += body;
      if (trail < text.size()) out += ' ';
    }
    return out;
  }

  struct Level {
    // One open list depth: its kind, the last number used and the width of its last marker, which
    // sets the indent of deeper levels; the default of 2 matches "- ".
    bool ordered = false;
    int counter = 0;
    size_t width = 2;
  };

  const Document& doc_;
  std::vector<Level> list_stack_;
  std::vector<int> note_order_;
  std::unordered_map<int, int> note_numbers_;
};

}  // namespace

// Uses a new Renderer per call, so list and note numbering never carry over between documents.
std::string Render(const Document& doc) { return Renderer(doc).Run(); }

}  // namespace navoq::converter::docengine
