// RTF documents: paragraphs, headings (outline levels and "heading N" styles), bold and italic,
// lists, tables, hyperlink fields and footnotes.
#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "converter/src/container/utf16.h"
#include "converter/src/docengine/encoding.h"
#include "converter/src/docengine/readers.h"
#include "internal/core/text.h"

namespace navoq::converter::docengine {
namespace {

// Deepest group nesting accepted; a '{' at this depth fails with kResourceLimit, which bounds
// stack_.
constexpr int kMaxGroupDepth = 1024;

// Where the current group's text goes: kSkip drops text and every control word, kListText collects
// the list marker, and the font and style tables only feed their maps.
enum class Dest { kBody, kSkip, kFontTable, kStyleSheet, kFieldInst, kFootnote, kListText };

// Group-scoped state: each '{' pushes a copy of the enclosing state and each '}' pops it, so
// formatting, font, uc and destination set inside a group end with it.
struct GroupState {
  Dest dest = Dest::kBody;
  bool bold = false, italic = false;
  // Number of fallback characters to drop after a u control word, set by uc and clamped to 0..8.
  int uc = 1;
  // -1 until an f control word selects a font.
  int font = -1;
  // Target of the enclosing HYPERLINK field, set on the field's group when its fldinst group
  // closes and inherited by groups opened after that inside the field.
  std::string href;
  bool starts_dest = false;  // this group opened its destination
};

// Maps an fcharset value to a Windows code page; 0 means no mapping, and FlushBytes then keeps the
// document's ansicpg page.
int CharsetCodePage(int charset) {
  switch (charset) {
    case 128:
      return 932;
    case 129:
      return 949;
    case 134:
      return 936;
    case 136:
      return 950;
    case 161:
      return 1253;
    case 162:
      return 1254;
    case 163:
      return 1258;
    case 177:
      return 1255;
    case 178:
      return 1256;
    case 186:
      return 1257;
    case 204:
      return 1251;
    case 222:
      return 874;
    case 238:
      return 1250;
    default:
      return 0;
  }
}

// Single-pass RTF parser. Read scans the bytes, ControlWord parses each control sequence and Word
// applies it. Text bytes are buffered, decoded by FlushBytes and routed by Emit to the current
// destination, while paragraph, cell and row words close blocks into doc_.
class RtfReader {
 public:
  explicit RtfReader(std::string_view data) : s_(data) {}

  // Rejects input not starting with {\rtf. The pushed base state keeps stack_ non-empty, so the
  // document group's closing brace ends the read and any bytes after it are ignored; input without
  // that brace ends at the data's end.
  Result<Document> Read() {
    if (!s_.starts_with("{\\rtf")) return Error(FailureKind::kMalformed, "not rtf");
    stack_.push_back(GroupState{});
    size_t i = 0;
    while (i < s_.size()) {
      char c = s_[i];
      if (c == '{') {
        // Pending bytes are decoded before the group changes, since the new group may switch font
        // or destination.
        FlushBytes();
        if (stack_.size() >= kMaxGroupDepth)
          return Error(FailureKind::kResourceLimit, "rtf nesting");
        GroupState g = stack_.back();
        // A child group inherits the destination but does not own it, so only the group that named
        // the destination runs its closing work in PopGroup.
        g.starts_dest = false;
        stack_.push_back(g);
        ++i;
        // Opening a group ends any pending u fallback count.
        skip_ = 0;
      } else if (c == '}') {
        FlushBytes();
        if (stack_.size() <= 1) {
          ++i;
          break;  // end of the document group
        }
        PopGroup();
        ++i;
      } else if (c == '\\') {
        i = ControlWord(i);
      } else if (c == '\r' || c == '\n') {
        ++i;
      } else {
        // A plain character may be one of the fallback characters after a u value, and is then
        // dropped.
        if (skip_ > 0) {
          --skip_;
        } else {
          bytes_ += c;
        }
        ++i;
      }
      if (failed_) return Error(FailureKind::kMalformed, "rtf");
    }
    // Closes whatever is still open: pending bytes, the last paragraph, and a table not yet
    // followed by a paragraph.
    FlushBytes();
    EndParagraph();
    FlushTable();
    return std::move(doc_);
  }

 private:
  GroupState& Top() { return stack_.back(); }

  // Restores the enclosing state and finishes the work of any destination that the closed group
  // owned.
  void PopGroup() {
    GroupState closed = stack_.back();
    stack_.pop_back();
    // Each style entry is a child group of the stylesheet group. For example, {\s2 Heading 2;}
    // sets entry_style_ to 2 and collects "Heading 2;", which is stored as "heading 2" after
    // trimming and lowercasing so EndParagraph can match it; an entry without s is dropped.
    if (closed.dest == Dest::kStyleSheet && !closed.starts_dest) {
      // One style entry ended: its text is the style name.
      std::string name = core::ToLowerASCII(core::TrimSpace(entry_text_));
      while (!name.empty() && (name.back() == ';' || name.back() == ' ')) name.pop_back();
      if (entry_style_ >= 0) style_names_[entry_style_] = name;
      entry_text_.clear();
      entry_style_ = -1;
      return;
    }
    // A child group inside a field instruction or footnote closes without side effects.
    if (!closed.starts_dest) return;
    switch (closed.dest) {
      // For example, HYPERLINK "abc" \o "tip" yields href abc, the text between the first pair of
      // quotes. Another field type or an unclosed quote leaves href cleared. After the pop, Top()
      // is the field's group.
      case Dest::kFieldInst: {
        std::string_view instr = core::TrimSpace(field_instr_);
        Top().href.clear();
        if (instr.starts_with("HYPERLINK")) {
          size_t q = instr.find('"');
          size_t e = q == std::string_view::npos ? q : instr.find('"', q + 1);
          if (e != std::string_view::npos) Top().href = instr.substr(q + 1, e - q - 1);
        }
        field_instr_.clear();
        break;
      }
      // The finished note is stored, and a reference with its 0-based index, such as 0 for the
      // first footnote, is added to the body paragraph being built.
      case Dest::kFootnote: {
        in_note_ = false;
        doc_.notes.push_back(std::move(note_));
        note_.clear();
        InlineBuilder(para_.inlines).NoteRef(static_cast<int>(doc_.notes.size()) - 1);
        break;
      }
      case Dest::kStyleSheet:
      case Dest::kFontTable:
        break;
      default:
        break;
    }
  }

  // Sets the destination on the current group and marks it as the owner, so PopGroup acts when
  // this group closes.
  void StartDest(Dest d) {
    Top().dest = d;
    Top().starts_dest = true;
  }

  // Decodes the pending bytes in the current font's code page.
  void FlushBytes() {
    if (bytes_.empty()) return;
    // The font's fcharset wins when it maps to a code page, so font 1 declared with fcharset 204
    // decodes in 1251; otherwise the ansicpg page is used, 1252 by default.
    int cp = codepage_;
    auto it = font_charset_.find(Top().font);
    if (it != font_charset_.end() && CharsetCodePage(it->second) != 0)
      cp = CharsetCodePage(it->second);
    std::string text = DecodeToUtf8(bytes_, CodePageCharset(cp));
    bytes_.clear();
    Emit(text);
  }

  // Routes decoded text by the current group's destination. Body text keeps bold, italic and href,
  // footnote text keeps bold and italic but no link, and font-table and skipped text are dropped.
  void Emit(std::string_view text) {
    if (text.empty()) return;
    GroupState& g = Top();
    switch (g.dest) {
      case Dest::kBody: {
        Style st;
        st.bold = g.bold;
        st.italic = g.italic;
        st.href = g.href;
        InlineBuilder(para_.inlines).Text(text, st);
        break;
      }
      case Dest::kFootnote: {
        Style st;
        st.bold = g.bold;
        st.italic = g.italic;
        InlineBuilder(note_).Text(text, st);
        break;
      }
      case Dest::kFieldInst:
        field_instr_.append(text);
        break;
      case Dest::kStyleSheet:
        entry_text_.append(text);
        break;
      case Dest::kFontTable:
        break;
      case Dest::kListText:
        list_text_.append(text);
        break;
      case Dest::kSkip:
        break;
    }
  }

  // Pending bytes are flushed first, so the rune lands after the text that preceded it.
  void EmitRune(char32_t c) {
    FlushBytes();
    std::string s;
    core::AppendRune(s, c);
    Emit(s);
  }

  // Parses the control sequence at the backslash at i and returns the index after it. A control
  // symbol is a backslash plus one non-letter; a control word is up to 32 letters with an optional
  // signed parameter of up to 10 digits.
  size_t ControlWord(size_t i) {
    ++i;  // backslash
    if (i >= s_.size()) return i;
    char c = s_[i];
    if (std::isalpha(static_cast<unsigned char>(c)) == 0) {
      // Control symbol.
      ++i;
      // \'hh is one byte in hex, so \'e9 gives 14*16+9 = 233. It counts as one fallback character
      // and is dropped in the font table, and malformed hex is consumed without output; with fewer
      // than two characters left, only the quote is consumed.
      if (c == '\'') {
        if (i + 2 <= s_.size()) {
          int hi = Hex(s_[i]), lo = Hex(s_[i + 1]);
          i += 2;
          if (hi >= 0 && lo >= 0) {
            if (skip_ > 0) {
              --skip_;
            } else if (Top().dest == Dest::kFontTable) {
            } else {
              bytes_ += static_cast<char>(hi * 16 + lo);
            }
          }
        }
        return i;
      }
      // Any other control symbol also counts as one fallback character.
      if (skip_ > 0) {
        --skip_;
        return i;
      }
      switch (c) {
        case '\\':
        case '{':
        case '}':
          // Escaped braces and backslashes are literal text.
          bytes_ += c;
          break;
        case '~':
          EmitRune(0xA0);
          break;
        case '_':
          EmitRune(0x2011);
          break;
        case '*':
          // Marks the next control word as an ignorable destination; the next control word parsed
          // consumes the flag.
          pending_star_ = true;
          return i;
        case '\r':
        // A backslash before a raw line break is a paragraph mark.
        case '\n':
          FlushBytes();
          Paragraph();
          break;
        case '\t':
          EmitRune('\t');
          break;
        default:
          break;
      }
      return i;
    }
    size_t start = i;
    while (i < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i])) != 0 && i - start < 32)
      ++i;
    std::string word(s_.substr(start, i - start));
    bool has_param = false;
    long param = 0;
    bool neg = false;
    if (i < s_.size() && s_[i] == '-') {
      neg = true;
      ++i;
    }
    size_t digits = i;
    while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i])) != 0 &&
           i - digits < 10) {
      param = param * 10 + (s_[i] - '0');
      ++i;
    }
    has_param = i > digits;
    if (neg) param = -param;
    // One space after a control word is its delimiter, not text, so "\b bold" gives word b without
    // a parameter and the text "bold".
    if (i < s_.size() && s_[i] == ' ') ++i;
    // bin N is followed by N raw bytes, which are skipped without output, clamped to the data's
    // end, and not counted against the fallback.
    if (word == "bin" && has_param && param > 0) {
      size_t n = static_cast<size_t>(param);
      return std::min(s_.size(), i + n);
    }
    // The star applies only to the word right after it.
    bool star = pending_star_;
    pending_star_ = false;
    // While fallback characters remain, a control word counts as one of them, except a new u,
    // which is applied and restarts the count.
    if (skip_ > 0 && word != "u") {
      --skip_;
      return i;
    }
    Word(word, has_param, param, star);
    return i;
  }

  // Value of one hex digit, or -1 when c is not one.
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Applies one control word. Destination words are checked first, then font- and style-table
  // entries, then u, then character, paragraph and table words.
  void Word(const std::string& w, bool has_param, long param, bool star) {
    // Destinations whose content is not part of the output: metadata, pictures, headers and
    // footers, list, color and revision tables, annotations and the like.
    static const std::unordered_set<std::string> kSkipped = {"colortbl",
                                                             "info",
                                                             "pict",
                                                             "object",
                                                             "header",
                                                             "headerl",
                                                             "headerr",
                                                             "headerf",
                                                             "footer",
                                                             "footerl",
                                                             "footerr",
                                                             "footerf",
                                                             "listtable",
                                                             "listoverridetable",
                                                             "rsidtbl",
                                                             "generator",
                                                             "themedata",
                                                             "colorschememapping",
                                                             "datastore",
                                                             "latentstyles",
                                                             "pgdsctbl",
                                                             "xmlnstbl",
                                                             "mmathPr",
                                                             "bkmkstart",
                                                             "bkmkend",
                                                             "annotation",
                                                             "atnid",
                                                             "atnauthor",
                                                             "atndate",
                                                             "atnref",
                                                             "revtbl",
                                                             "fldtype",
                                                             "ftnsep",
                                                             "ftnsepc",
                                                             "aftnsep",
                                                             "aftnsepc",
                                                             "pntxta",
                                                             "pntxtb",
                                                             "shppict",
                                                             "nonshppict",
                                                             "userprops",
                                                             "operator",
                                                             "title",
                                                             "subject",
                                                             "author",
                                                             "company",
                                                             "keywords",
                                                             "comment",
                                                             "doccomm",
                                                             "xe",
                                                             "tc",
                                                             "template",
                                                             "filetbl",
                                                             "protusertbl",
                                                             "wgrffmtfilter",
                                                             "private"};
    GroupState& g = Top();
    // Inside a skipped destination every control word, including par, is ignored until the group
    // closes.
    if (g.dest == Dest::kSkip) return;
    if (kSkipped.contains(w)) {
      // Pending body text is flushed first, so it is not lost into the skipped destination.
      FlushBytes();
      StartDest(Dest::kSkip);
      return;
    }
    if (w == "fonttbl") {
      StartDest(Dest::kFontTable);
      return;
    }
    if (w == "stylesheet") {
      StartDest(Dest::kStyleSheet);
      return;
    }
    if (w == "fldinst") {
      FlushBytes();
      field_instr_.clear();
      StartDest(Dest::kFieldInst);
      return;
    }
    if (w == "footnote") {
      FlushBytes();
      // A footnote inside a footnote is skipped; in_note_ stays set until the outer note closes.
      if (in_note_) {
        StartDest(Dest::kSkip);
        return;
      }
      in_note_ = true;
      note_.clear();
      StartDest(Dest::kFootnote);
      // Note text starts plain, whatever formatting surrounded the anchor.
      g.bold = g.italic = false;
      return;
    }
    if (w == "listtext" || w == "pntext") {
      FlushBytes();
      list_text_.clear();
      // The marker text, such as "1." or a bullet, makes the current paragraph a list item, and
      // its first character decides whether the item is ordered.
      has_list_text_ = true;
      StartDest(Dest::kListText);
      return;
    }
    // An ignorable destination not handled above is skipped along with its content.
    if (star && w != "fldinst") {
      // An ignorable destination this reader does not know.
      FlushBytes();
      StartDest(Dest::kSkip);
      return;
    }
    // In the font table, f names the font being declared and fcharset its charset, so
    // {\f1\fcharset204 Name;} records charset 204 for font 1; everything else is ignored.
    if (g.dest == Dest::kFontTable) {
      if (w == "f" && has_param) current_font_ = static_cast<int>(param);
      if (w == "fcharset" && has_param) font_charset_[current_font_] = static_cast<int>(param);
      return;
    }
    if (g.dest == Dest::kStyleSheet) {
      // In the style sheet only the style number is kept; PopGroup turns the entry's text into its
      // name.
      if (w == "s" && has_param) entry_style_ = static_cast<int>(param);
      return;
    }
    if (w == "u" && has_param) {
      // The parameter is a signed 16-bit value, so negatives wrap by 65536: -4064 gives 61472. A
      // high surrogate waits for the next u, a low one after it is combined into one rune, and any
      // other value drops a waiting high surrogate.
      long v = param < 0 ? param + 65536 : param;
      char32_t c = static_cast<char32_t>(v);
      if (container::IsHighSurrogate(c)) {
        high_surrogate_ = c;
      } else if (container::IsLowSurrogate(c) && high_surrogate_ != 0) {
        EmitRune(container::CombineSurrogates(high_surrogate_, c));
        high_surrogate_ = 0;
      } else {
        high_surrogate_ = 0;
        EmitRune(c);
      }
      // The next uc characters are the non-Unicode fallback and are skipped.
      skip_ = g.uc;
      return;
    }
    // Flushing before a formatting change keeps earlier bytes in the earlier formatting.
    FlushBytes();
    // uc and ilvl are clamped to 0..8. b and i switch on when bare or nonzero, so b0 turns bold
    // off, and plain resets both. par and sect end the paragraph, and chftn adds nothing, since
    // PopGroup places the note reference.
    if (w == "uc" && has_param)
      g.uc = static_cast<int>(std::clamp(param, 0L, 8L));
    else if (w == "ansicpg" && has_param)
      codepage_ = static_cast<int>(param);
    else if (w == "f" && has_param)
      g.font = static_cast<int>(param);
    else if (w == "b")
      g.bold = !has_param || param != 0;
    else if (w == "i")
      g.italic = !has_param || param != 0;
    else if (w == "plain")
      g.bold = g.italic = false;
    else if (w == "par" || w == "sect")
      Paragraph();
    else if (w == "line")
      LineBreak();
    else if (w == "tab")
      Emit("\t");
    else if (w == "emdash")
      EmitRune(0x2014);
    else if (w == "endash")
      EmitRune(0x2013);
    else if (w == "lquote")
      EmitRune(0x2018);
    else if (w == "rquote")
      EmitRune(0x2019);
    else if (w == "ldblquote")
      EmitRune(0x201C);
    else if (w == "rdblquote")
      EmitRune(0x201D);
    else if (w == "bullet")
      EmitRune(0x2022);
    else if (w == "pard") {
      // Paragraph properties are reset only here, so consecutive paragraphs without pard share
      // table, heading, style and list settings.
      intbl_ = false;
      outline_ = -1;
      style_ = -1;
      list_ = 0;
      ilvl_ = 0;
    } else if (w == "intbl")
      intbl_ = true;
    else if (w == "outlinelevel" && has_param)
      outline_ = static_cast<int>(param);
    else if (w == "s" && has_param)
      style_ = static_cast<int>(param);
    else if (w == "ls" && has_param)
      list_ = static_cast<int>(param);
    else if (w == "ilvl" && has_param)
      ilvl_ = static_cast<int>(std::clamp(param, 0L, 8L));
    else if (w == "cell")
      EndCell();
    else if (w == "row")
      EndRow();
    else if (w == "chftn")
      return;
  }

  // Breaks a body line; inside a footnote, which is kept as one run of inline text, it becomes a
  // space.
  void LineBreak() {
    if (Top().dest == Dest::kBody) InlineBuilder(para_.inlines).LineBreak();
    if (Top().dest == Dest::kFootnote) InlineBuilder(note_).Text(" ", Style{});
  }

  // Footnote paragraphs collapse to spaces, other non-body destinations ignore the mark, and body
  // paragraphs are finished by EndParagraph.
  void Paragraph() {
    if (Top().dest == Dest::kFootnote) {
      InlineBuilder(note_).Text(" ", Style{});
      return;
    }
    if (Top().dest != Dest::kBody) return;
    EndParagraph();
  }

  void EndParagraph() {
    // Inside a table the paragraph joins the current cell, separated from earlier paragraphs by a
    // line break, and the table stays open.
    if (intbl_) {
      if (!IsBlank(para_.inlines)) {
        if (!cell_.empty()) InlineBuilder(cell_).LineBreak();
        cell_.insert(cell_.end(), para_.inlines.begin(), para_.inlines.end());
      }
      para_ = Block{};
      has_list_text_ = false;
      return;
    }
    // A paragraph outside a table first closes any pending table, so blocks keep their order.
    FlushTable();
    Block b = std::move(para_);
    para_ = Block{};
    int heading = 0;
    // Outline levels 0..8 give headings 1..9, later capped at 6. Otherwise a style named "title"
    // gives 1 and "heading N" gives N via atoi after the 8-character prefix, so "heading 3" gives
    // 3 and "heading x" gives 0, which means no heading.
    if (outline_ >= 0 && outline_ < 9) heading = outline_ + 1;
    if (heading == 0 && style_ >= 0) {
      auto it = style_names_.find(style_);
      if (it != style_names_.end()) {
        if (it->second == "title") heading = 1;
        if (it->second.starts_with("heading ")) heading = std::atoi(it->second.c_str() + 8);
      }
    }
    if (heading > 0) {
      b.kind = BlockKind::kHeading;
      b.level = std::min(heading, 6);
      // Heading text drops bold and italic.
      for (Run& r : b.inlines) r.bold = r.italic = false;
    } else if (list_ > 0 || has_list_text_) {
      b.kind = BlockKind::kListItem;
      b.level = ilvl_;
      std::string_view t = core::TrimSpace(list_text_);
      b.ordered = !t.empty() && std::isalnum(static_cast<unsigned char>(t[0])) != 0;
    }
    has_list_text_ = false;
    list_text_.clear();
    // Blank paragraphs add no block.
    if (!IsBlank(b.inlines)) doc_.blocks.push_back(std::move(b));
  }

  // Ends the current paragraph into the cell and appends the cell to the row even when it is
  // empty, keeping later cells in their columns.
  void EndCell() {
    if (!IsBlank(para_.inlines)) {
      if (!cell_.empty()) InlineBuilder(cell_).LineBreak();
      cell_.insert(cell_.end(), para_.inlines.begin(), para_.inlines.end());
    }
    para_ = Block{};
    row_.push_back(std::move(cell_));
    cell_.clear();
  }

  void EndRow() {
    // An open cell is closed only if it holds text, so the usual cell word right before row adds
    // no extra empty cell.
    if (!cell_.empty() || !IsBlank(para_.inlines)) EndCell();
    table_.rows.push_back(std::move(row_));
    row_.clear();
    // Tells FlushTable that table_ has rows to emit.
    in_table_ = true;
  }

  // Emits the table being built once a row has been finished; a row left open without a row word
  // is finished first.
  void FlushTable() {
    if (!row_.empty()) EndRow();
    if (!in_table_) return;
    table_.kind = BlockKind::kTable;
    doc_.blocks.push_back(std::move(table_));
    table_ = Block{};
    in_table_ = false;
  }

  // The input is only viewed, so it must outlive the reader; ReadRtf keeps both within one call.
  std::string_view s_;
  Document doc_;
  std::vector<GroupState> stack_;
  // Raw text bytes, decoded together by FlushBytes so multi-byte characters stay whole.
  std::string bytes_;
  // Fallback characters still to drop after a u value.
  int skip_ = 0;
  bool pending_star_ = false;
  bool failed_ = false;
  // Document code page from ansicpg, used when the font's charset maps to none.
  int codepage_ = 1252;
  // Font being declared in the font table, distinct from the font in use held in GroupState.
  int current_font_ = -1;
  std::unordered_map<int, int> font_charset_;
  std::unordered_map<int, std::string> style_names_;
  // Text and style number of the style-sheet entry being read.
  std::string entry_text_;
  int entry_style_ = -1;
  std::string field_instr_;
  // High surrogate waiting for its low half; 0 when none.
  char32_t high_surrogate_ = 0;
  bool in_note_ = false;
  Inlines note_;
  Block para_;
  bool intbl_ = false;
  // Paragraph properties from outlinelevel, s, ls and ilvl; -1 or 0 mean unset.
  int outline_ = -1, style_ = -1, list_ = 0, ilvl_ = 0;
  std::string list_text_;
  bool has_list_text_ = false;
  // The table under construction: cell_ collects the current cell's inlines, row_ holds the
  // finished cells, and table_ holds the finished rows.
  Inlines cell_;
  std::vector<Inlines> row_;
  Block table_;
  bool in_table_ = false;
};

}  // namespace

// Each call parses with a fresh reader.
Result<Document> ReadRtf(std::string_view data) { return RtfReader(data).Read(); }

}  // namespace navoq::converter::docengine
