// Word XML documents (docx, docm).
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "converter/src/container/utf16.h"
#include "converter/src/docengine/encoding.h"
#include "converter/src/docengine/readers.h"
#include "internal/core/error.h"
#include "internal/core/text.h"

namespace navoq::converter::docengine {

// Any value other than the four listed ones counts as on, so an empty value also reads as on.
bool OnOff(std::string_view v) { return !(v == "0" || v == "false" || v == "off" || v == "none"); }

namespace {

// Holds only what a style states itself. Unset optionals are filled by walking based_on through
// StyleChain. name is lower-cased, so HeadingLevel's comparisons with "title" and "heading "
// ignore case.
struct StyleInfo {
  std::string name;
  std::string based_on;
  std::optional<int> outline;  // 0-based outline level
  std::optional<std::string> num_id;
  std::optional<int> ilvl;
  std::optional<bool> bold, italic;
};

// Tracks a complex field across the runs of one paragraph. in_instr is true between a begin and a
// separate fldChar, while instrText collects in instr. href then holds the HYPERLINK target until
// the end fldChar. Each caller creates a fresh one per paragraph, so a field never carries into
// the next paragraph.
struct FieldState {
  bool in_instr = false;
  std::string instr;
  std::string href;
};

// Read must run once per instance, because it moves out_ away when it returns.
class DocxReader {
 public:
  explicit DocxReader(const Package& pkg) : pkg_(pkg) {}

  // Order matters here. Relationships give the part names, and styles, numbering and notes are
  // loaded before the body is walked. That way paragraphs can resolve style chains, list kinds and
  // note references. A missing optional part is skipped. A part that is listed and present but
  // fails to read aborts the whole read through TRY.
  Result<Document> Read() {
    auto main_part = TRY(pkg_.MainPart("word/document.xml"));
    const std::string& main = main_part;
    auto doc = pkg_.ReadXml(main);
    if (!doc) return std::unexpected(doc.error());
    auto rels = pkg_.Relationships(main);
    if (!rels) return std::unexpected(rels.error());
    std::string styles, numbering, footnotes, endnotes;
    for (const Relationship& r : *rels) {
      // External hyperlinks are the only external relationships kept. The continue below keeps an
      // external styles, numbering or notes target from being read as a package part.
      if (r.type == "hyperlink" && r.external) links_[r.id] = r.target;
      if (r.external) continue;
      if (r.type == "styles") styles = r.target;
      if (r.type == "numbering") numbering = r.target;
      if (r.type == "footnotes") footnotes = r.target;
      if (r.type == "endnotes") endnotes = r.target;
    }
    if (!styles.empty() && pkg_.Has(styles)) {
      auto s = TRY(pkg_.ReadXml(styles));
      ReadStyles(s);
    }
    if (!numbering.empty() && pkg_.Has(numbering)) {
      auto n = TRY(pkg_.ReadXml(numbering));
      ReadNumbering(n);
    }
    // Footnotes are read first, then endnotes, each into its own id map. Both append to the same
    // out_.notes, so endnote indices come after every footnote.
    for (auto [part, map] : {std::pair{&footnotes, &footnote_ids_}, {&endnotes, &endnote_ids_}}) {
      if (part->empty() || !pkg_.Has(*part)) continue;
      auto n = TRY(pkg_.ReadXml(*part));
      ReadNotes(n, *map);
    }
    NodeId body = doc->Child(doc->Root(), Ns::kW, "body");
    // The root check runs before the body is used. A root that is not w:document fails as
    // malformed even if a w:body child exists.
    if (!doc->Is(doc->Root(), Ns::kW, "document")) {
      return Error(FailureKind::kMalformed, "not a word document");
    }
    // A document with no body yields an empty block list, not an error.
    if (body != kNoNode) BodyBlocks(*doc, body, out_.blocks);
    return std::move(out_);
  }

 private:
  // A later style with the same styleId replaces the earlier one. outlineLvl and ilvl go through
  // atoi, so a non-numeric value becomes 0.
  void ReadStyles(const XmlDoc& d) {
    for (NodeId s : d.Children(d.Root())) {
      if (!d.Is(s, Ns::kW, "style")) continue;
      StyleInfo info;
      info.name = core::ToLowerASCII(d.AttrOr(d.Child(s, Ns::kW, "name"), Ns::kW, "val"));
      info.based_on = d.AttrOr(d.Child(s, Ns::kW, "basedOn"), Ns::kW, "val");
      NodeId ppr = d.Child(s, Ns::kW, "pPr");
      if (auto o = d.Attr(d.Child(ppr, Ns::kW, "outlineLvl"), Ns::kW, "val")) {
        info.outline = std::atoi(std::string(*o).c_str());
      }
      NodeId num = d.Child(ppr, Ns::kW, "numPr");
      if (num != kNoNode) {
        if (auto id = d.Attr(d.Child(num, Ns::kW, "numId"), Ns::kW, "val")) info.num_id = *id;
        if (auto l = d.Attr(d.Child(num, Ns::kW, "ilvl"), Ns::kW, "val")) {
          info.ilvl = std::atoi(std::string(*l).c_str());
        }
      }
      NodeId rpr = d.Child(s, Ns::kW, "rPr");
      // bold and italic stay unset when the element is absent, letting StyleChain fall through to
      // the based-on style. An explicit val of 0, false, off or none records false, and that false
      // also stops inheritance.
      if (NodeId b = d.Child(rpr, Ns::kW, "b"); b != kNoNode)
        info.bold = OnOff(d.AttrOr(b, Ns::kW, "val"));
      if (NodeId i = d.Child(rpr, Ns::kW, "i"); i != kNoNode)
        info.italic = OnOff(d.AttrOr(i, Ns::kW, "val"));
      styles_[std::string(d.AttrOr(s, Ns::kW, "styleId"))] = std::move(info);
    }
  }

  // Runs in two passes. First, each abstractNum maps every level to an ordered flag. Then each num
  // copies the level map of the abstractNum it names, keyed by its numId. A num naming an
  // undefined abstractNum gets no entry, and Paragraph then leaves ordered untouched for its
  // items.
  void ReadNumbering(const XmlDoc& d) {
    std::unordered_map<std::string, std::map<int, bool>> abstract;  // ordered flag per level
    for (NodeId a : d.Children(d.Root())) {
      if (!d.Is(a, Ns::kW, "abstractNum")) continue;
      auto& levels = abstract[std::string(d.AttrOr(a, Ns::kW, "abstractNumId"))];
      for (NodeId l : d.Children(a)) {
        if (!d.Is(l, Ns::kW, "lvl")) continue;
        // A level with no numFmt counts as a bullet. Any format other than bullet or none, such as
        // decimal, marks the level ordered.
        std::string_view fmt = d.AttrOr(d.Child(l, Ns::kW, "numFmt"), Ns::kW, "val", "bullet");
        levels[std::atoi(std::string(d.AttrOr(l, Ns::kW, "ilvl")).c_str())] =
            fmt != "bullet" && fmt != "none";
      }
    }
    for (NodeId n : d.Children(d.Root())) {
      if (!d.Is(n, Ns::kW, "num")) continue;
      std::string abs(d.AttrOr(d.Child(n, Ns::kW, "abstractNumId"), Ns::kW, "val"));
      auto it = abstract.find(abs);
      // The map is copied, so numbering_ stays valid after the local abstract map is destroyed.
      if (it != abstract.end()) numbering_[std::string(d.AttrOr(n, Ns::kW, "numId"))] = it->second;
    }
  }

  // Only notes whose type is normal or absent are kept; any other type attribute drops the note. A
  // note's non-blank paragraphs are joined with single spaces, and the note's id maps to its index
  // in out_.notes.
  void ReadNotes(const XmlDoc& d, std::unordered_map<std::string, int>& ids) {
    for (NodeId n : d.Children(d.Root())) {
      if (!d.Is(n, Ns::kW, "footnote") && !d.Is(n, Ns::kW, "endnote")) continue;
      std::string_view type = d.AttrOr(n, Ns::kW, "type", "normal");
      if (type != "normal") continue;
      Inlines note;
      for (NodeId p : d.Children(n)) {
        if (!d.Is(p, Ns::kW, "p")) continue;
        Inlines para;
        FieldState field;
        ParagraphRuns(d, p, para, field);
        if (IsBlank(para)) continue;
        if (!note.empty()) InlineBuilder(note).Text(" ", Style{});
        note.insert(note.end(), para.begin(), para.end());
      }
      // A duplicate id overwrites the earlier mapping, while both notes stay in out_.notes.
      ids[std::string(d.AttrOr(n, Ns::kW, "id"))] = static_cast<int>(out_.notes.size());
      out_.notes.push_back(std::move(note));
    }
  }

  // Returns null for an unknown id, which StyleChain treats as the end of the chain.
  const StyleInfo* FindStyle(std::string_view id) const {
    auto it = styles_.find(std::string(id));
    return it == styles_.end() ? nullptr : &it->second;
  }

  // Walks a style and the styles it is based on, calling f until it returns true.
  template <typename F>
  void StyleChain(std::string_view id, F f) const {
    // The 16-step guard ends a cycle such as A based on B based on A. An empty based_on or an
    // unknown id also ends the walk.
    for (int guard = 0; guard < 16 && !id.empty(); ++guard) {
      const StyleInfo* s = FindStyle(id);
      if (s == nullptr || f(*s)) return;
      id = s->based_on;
    }
  }

  // A direct outlineLvl on the paragraph wins outright, even over a heading style. For example,
  // val 0 gives level 1, and values outside 0-8 give 0, meaning not a heading. Otherwise the
  // nearest style in the chain decides: one named title, one named heading N with N from 1 to 9,
  // or one with an outline level.
  int HeadingLevel(const XmlDoc& d, NodeId ppr, std::string_view style) const {
    if (auto o = d.Attr(d.Child(ppr, Ns::kW, "outlineLvl"), Ns::kW, "val")) {
      int lvl = std::atoi(std::string(*o).c_str());
      return lvl >= 0 && lvl < 9 ? lvl + 1 : 0;
    }
    int level = 0;
    StyleChain(style, [&](const StyleInfo& s) {
      if (s.name == "title") {
        level = 1;
        return true;
      }
      if (s.name.starts_with("heading ")) {
        // Skips the 8 characters of "heading ", so "heading 3" parses to 3. "heading x" parses to
        // 0 and falls through to the outline check.
        int n = std::atoi(s.name.c_str() + 8);
        if (n >= 1 && n <= 9) {
          level = n;
          return true;
        }
      }
      if (s.outline) {
        // An out-of-range outline still returns true. The walk ends with level 0, so based-on
        // styles cannot turn the paragraph into a heading.
        level = *s.outline >= 0 && *s.outline < 9 ? *s.outline + 1 : 0;
        return true;
      }
      return false;
    });
    return level;
  }

  // Content controls, custom XML and inserted or moved-to revisions are unwrapped, so their
  // paragraphs land in the same list. Any other child, such as a section break or a deleted
  // revision, contributes nothing.
  void BodyBlocks(const XmlDoc& d, NodeId parent, std::vector<Block>& blocks) {
    for (NodeId c : d.Children(parent)) {
      if (d.Is(c, Ns::kW, "p")) {
        Paragraph(d, c, blocks);
      } else if (d.Is(c, Ns::kW, "tbl")) {
        Block t;
        t.kind = BlockKind::kTable;
        TableRows(d, c, t.rows);
        // A table with no w:tr is dropped, but a row with no cells is kept as an empty row.
        if (!t.rows.empty()) blocks.push_back(std::move(t));
      } else if (d.Is(c, Ns::kW, "sdt")) {
        NodeId content = d.Child(c, Ns::kW, "sdtContent");
        if (content != kNoNode) BodyBlocks(d, content, blocks);
      } else if (d.Is(c, Ns::kW, "customXml") || d.Is(c, Ns::kW, "ins") ||
                 d.Is(c, Ns::kW, "moveTo")) {
        BodyBlocks(d, c, blocks);
      }
    }
  }

  // Always pushes exactly one block per w:p, even for an empty paragraph. Runs are read before the
  // kind is chosen, so a heading can clear their emphasis afterwards. Heading levels 7 to 9 are
  // capped at 6.
  void Paragraph(const XmlDoc& d, NodeId p, std::vector<Block>& blocks) {
    NodeId ppr = d.Child(p, Ns::kW, "pPr");
    std::string_view style = d.AttrOr(d.Child(ppr, Ns::kW, "pStyle"), Ns::kW, "val");
    Block b;
    FieldState field;
    ParagraphRuns(d, p, b.inlines, field);
    int heading = HeadingLevel(d, ppr, style);
    if (heading > 0) {
      b.kind = BlockKind::kHeading;
      b.level = std::min(heading, 6);
      for (Run& r : b.inlines) r.bold = r.italic = false;
    } else {
      std::optional<std::string> num_id;
      std::optional<int> ilvl;
      NodeId num = d.Child(ppr, Ns::kW, "numPr");
      if (num != kNoNode) {
        if (auto id = d.Attr(d.Child(num, Ns::kW, "numId"), Ns::kW, "val")) num_id = *id;
        if (auto l = d.Attr(d.Child(num, Ns::kW, "ilvl"), Ns::kW, "val")) {
          ilvl = std::atoi(std::string(*l).c_str());
        }
      }
      // Direct numPr values win. A missing numId or ilvl is taken from the nearest style that has
      // it, and the walk stops once both are known.
      StyleChain(style, [&](const StyleInfo& s) {
        if (!num_id && s.num_id) num_id = s.num_id;
        if (!ilvl && s.ilvl) ilvl = s.ilvl;
        return num_id.has_value() && ilvl.has_value();
      });
      // A numId of "0" is never a list item. Set directly, it also stops the style's numId from
      // being used, since num_id is already filled.
      if (num_id && *num_id != "0") {
        b.kind = BlockKind::kListItem;
        // The level is clamped to 0-8, and the ordered lookup uses the clamped level. A level
        // missing from the num's map counts as unordered.
        b.level = std::clamp(ilvl.value_or(0), 0, 8);
        auto it = numbering_.find(*num_id);
        if (it != numbering_.end()) {
          auto lv = it->second.find(b.level);
          b.ordered = lv != it->second.end() && lv->second;
        }
      }
    }
    blocks.push_back(std::move(b));
    // Text boxes anchored in the paragraph follow it, each as blocks of its own.
    std::vector<NodeId> boxes;
    TextBoxes(d, p, boxes);
    for (NodeId box : boxes) BodyBlocks(d, box, blocks);
  }

  // The text-box contents below `n`, in document order, without those nested in another text
  // box (its own paragraphs find them). A drawing is written twice, as DrawingML for readers
  // that know it and as VML for older ones: only the first choice of each alternative is read.
  static void TextBoxes(const XmlDoc& d, NodeId n, std::vector<NodeId>& out) {
    for (NodeId c : d.Children(n)) {
      if (d.IsText(c)) continue;
      if (d.Is(c, Ns::kW, "txbxContent")) {
        out.push_back(c);
      } else if (d.Is(c, Ns::kMc, "AlternateContent")) {
        NodeId choice = d.Child(c, Ns::kMc, "Choice");
        // Choice is preferred and Fallback is read only when there is no Choice. Each text box is
        // therefore collected once, not twice.
        TextBoxes(d, choice != kNoNode ? choice : d.Child(c, Ns::kMc, "Fallback"), out);
      } else {
        TextBoxes(d, c, out);
      }
    }
  }

  // A cell spanning n grid columns is followed by n-1 empty cells, so rows keep one entry per grid
  // column. For example, gridSpan 3 gives the cell plus two blanks. Spans are clamped to 1-64, so
  // a value of 0 or junk counts as 1.
  void TableRows(const XmlDoc& d, NodeId tbl, std::vector<std::vector<Inlines>>& rows) {
    for (NodeId tr : d.Children(tbl)) {
      if (!d.Is(tr, Ns::kW, "tr")) continue;
      std::vector<Inlines> row;
      for (NodeId tc : d.Children(tr)) {
        // A cell wrapped in a content control is located with Find, so its w:tc is read like a
        // direct cell.
        if (d.Is(tc, Ns::kW, "sdt")) tc = d.Find(tc, Ns::kW, "tc");
        if (!d.Is(tc, Ns::kW, "tc")) continue;
        Inlines cell;
        CellContent(d, tc, cell);
        row.push_back(std::move(cell));
        NodeId tcpr = d.Child(tc, Ns::kW, "tcPr");
        if (auto span = d.Attr(d.Child(tcpr, Ns::kW, "gridSpan"), Ns::kW, "val")) {
          int n = std::clamp(std::atoi(std::string(*span).c_str()), 1, 64);
          for (int i = 1; i < n; ++i) row.emplace_back();
        }
      }
      rows.push_back(std::move(row));
    }
  }

  // A cell's paragraphs (and those of tables nested in it) separated by line breaks.
  void CellContent(const XmlDoc& d, NodeId parent, Inlines& cell) {
    for (NodeId c : d.Children(parent)) {
      if (d.Is(c, Ns::kW, "p")) {
        Inlines para;
        FieldState field;
        ParagraphRuns(d, c, para, field);
        // A blank paragraph adds no line break, so empty paragraphs leave no blank lines in the
        // cell.
        if (!IsBlank(para)) {
          if (!cell.empty()) InlineBuilder(cell).LineBreak();
          cell.insert(cell.end(), para.begin(), para.end());
        }
        std::vector<NodeId> boxes;
        TextBoxes(d, c, boxes);
        // Text boxes in a cell paragraph are folded into the same cell instead of becoming
        // separate blocks.
        for (NodeId box : boxes) CellContent(d, box, cell);
      } else if (d.Is(c, Ns::kW, "tbl") || d.Is(c, Ns::kW, "tr") || d.Is(c, Ns::kW, "tc") ||
                 d.Is(c, Ns::kW, "sdt") || d.Is(c, Ns::kW, "sdtContent")) {
        CellContent(d, c, cell);
      }
    }
  }

  // href is passed down, so runs inside a w:hyperlink or fldSimple get that target, and a wrapper
  // without its own target keeps the outer one. field is shared by reference through the
  // recursion. A complex field begun in one run and ended in a later one, even under another
  // wrapper, therefore still applies.
  void ParagraphRuns(const XmlDoc& d, NodeId parent, Inlines& out, FieldState& field,
                     const std::string& href = {}) {
    for (NodeId c : d.Children(parent)) {
      if (d.Is(c, Ns::kW, "r")) {
        RunContent(d, c, out, field, href);
      } else if (d.Is(c, Ns::kW, "hyperlink")) {
        std::string link = href;
        if (auto id = d.Attr(c, Ns::kR, "id")) {
          // An r:id with no external hyperlink relationship leaves the outer link unchanged.
          auto it = links_.find(std::string(*id));
          if (it != links_.end()) link = it->second;
        }
        ParagraphRuns(d, c, out, field, link);
      } else if (d.Is(c, Ns::kW, "fldSimple")) {
        std::string link = href;
        // Only HYPERLINK instructions change the target. Other simple fields contribute their
        // result runs with the outer link.
        if (auto url = HyperlinkTarget(d.AttrOr(c, Ns::kW, "instr"))) link = *url;
        ParagraphRuns(d, c, out, field, link);
      } else if (d.Is(c, Ns::kW, "ins") || d.Is(c, Ns::kW, "moveTo") ||
                 d.Is(c, Ns::kW, "smartTag") || d.Is(c, Ns::kW, "customXml")) {
        ParagraphRuns(d, c, out, field, href);
      } else if (d.Is(c, Ns::kW, "sdt")) {
        NodeId content = d.Child(c, Ns::kW, "sdtContent");
        if (content != kNoNode) ParagraphRuns(d, content, out, field, href);
      }
    }
  }

  // The character of a w:sym element: a symbol font's private-use code mapped to Unicode; a
  // code outside the private-use area is already Unicode. 0 for a code that maps to nothing.
  static char32_t SymbolChar(std::string_view font, std::string_view hex) {
    std::uint32_t code = 0;
    // The whole string must be hex: "F0B7" parses to 0xF0B7, while "F0B7x" gives 0.
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
    if (ec != std::errc() || end != hex.data() + hex.size()) return 0;
    // The font table is tried first, so a Symbol or Wingdings code in the private-use range
    // resolves before the rejection below.
    if (char32_t r = SymbolFontChar(font, code)) return r;
    // Otherwise private-use codes, controls below 0x20, values above U+10FFFF and surrogates give
    // 0. Only a valid, non-control scalar value passes through unchanged.
    if ((code >= 0xE000 && code <= 0xF8FF) || code < 0x20 || code > 0x10FFFF ||
        container::IsSurrogate(code)) {
      return 0;
    }
    return code;
  }

  // Leading and trailing space is trimmed, and the prefix match is case-sensitive. The first
  // double-quoted string is taken, so HYPERLINK "target" \o "tip" yields target. An unclosed quote
  // yields nothing.
  static std::optional<std::string> HyperlinkTarget(std::string_view instr) {
    std::string_view s = core::TrimSpace(instr);
    if (!s.starts_with("HYPERLINK")) return std::nullopt;
    size_t q = s.find('"');
    if (q == std::string_view::npos) return std::nullopt;
    size_t e = s.find('"', q + 1);
    if (e == std::string_view::npos) return std::nullopt;
    return std::string(s.substr(q + 1, e - q - 1));
  }

  // Direct b and i win, then the rStyle chain fills whichever is unset, and anything still unset
  // is false. Only the run style chain is consulted here.
  void RunContent(const XmlDoc& d, NodeId r, Inlines& out, FieldState& field,
                  const std::string& href) {
    Style style;
    NodeId rpr = d.Child(r, Ns::kW, "rPr");
    std::string_view rstyle = d.AttrOr(d.Child(rpr, Ns::kW, "rStyle"), Ns::kW, "val");
    std::optional<bool> bold, italic;
    if (NodeId b = d.Child(rpr, Ns::kW, "b"); b != kNoNode)
      bold = OnOff(d.AttrOr(b, Ns::kW, "val"));
    if (NodeId i = d.Child(rpr, Ns::kW, "i"); i != kNoNode)
      italic = OnOff(d.AttrOr(i, Ns::kW, "val"));
    StyleChain(rstyle, [&](const StyleInfo& s) {
      if (!bold && s.bold) bold = s.bold;
      if (!italic && s.italic) italic = s.italic;
      return bold.has_value() && italic.has_value();
    });
    style.bold = bold.value_or(false);
    style.italic = italic.value_or(false);
    // An active complex-field link overrides the w:hyperlink target passed in.
    style.href = field.href.empty() ? href : field.href;
    InlineBuilder b(out);
    for (NodeId c : d.Children(r)) {
      // Non-w: children such as mc:AlternateContent are skipped, and unmatched w: names such as
      // drawing add nothing. Text-box text is gathered by TextBoxes instead.
      if (d.IsText(c) || d.NsOf(c) != Ns::kW) continue;
      std::string_view name = d.Local(c);
      if (name == "fldChar") {
        std::string_view type = d.AttrOr(c, Ns::kW, "fldCharType");
        if (type == "begin") {
          field.in_instr = true;
          field.instr.clear();
        } else if (type == "separate") {
          field.in_instr = false;
          if (auto url = HyperlinkTarget(field.instr)) field.href = *url;
        } else if (type == "end") {
          field.in_instr = false;
          field.href.clear();
        }
        // Refreshes the style, so text later in this same run follows the link state this fldChar
        // set.
        style.href = field.href.empty() ? href : field.href;
        continue;
      }
      if (name == "instrText") {
        if (field.in_instr) field.instr += d.InnerText(c);
        continue;
      }
      // Between begin and separate, everything except instrText belongs to the instruction and is
      // dropped.
      if (field.in_instr) continue;
      if (name == "t") {
        b.Text(d.InnerText(c), style);
      } else if (name == "tab" || name == "ptab") {
        b.Text("\t", style);
      } else if (name == "br") {
        // Only text-wrapping breaks, the default when type is absent, become line breaks. Page and
        // column breaks are dropped.
        std::string_view type = d.AttrOr(c, Ns::kW, "type", "textWrapping");
        if (type == "textWrapping") b.LineBreak();
      } else if (name == "cr") {
        b.LineBreak();
      } else if (name == "noBreakHyphen") {
        b.Text("-", style);
      } else if (name == "sym") {
        std::string rune;
        if (char32_t r = SymbolChar(d.AttrOr(c, Ns::kW, "font"), d.AttrOr(c, Ns::kW, "char"))) {
          core::AppendRune(rune, r);
          b.Text(rune, style);
        }
      } else if (name == "footnoteReference" || name == "endnoteReference") {
        // A reference to a note that was never read, because its type was not normal or its part
        // was absent, adds nothing.
        auto& ids = name == "footnoteReference" ? footnote_ids_ : endnote_ids_;
        auto it = ids.find(std::string(d.AttrOr(c, Ns::kW, "id")));
        if (it != ids.end()) b.NoteRef(it->second);
      }
    }
  }

  // Held by reference, so the Package must outlive the reader.
  const Package& pkg_;
  Document out_;
  // Maps r:id to the external hyperlink target. Read fills it before the body is walked.
  std::unordered_map<std::string, std::string> links_;
  std::unordered_map<std::string, StyleInfo> styles_;
  // Maps numId to a level-to-ordered map, filled by ReadNumbering.
  std::unordered_map<std::string, std::map<int, bool>> numbering_;
  // Maps a note's id to its index in out_.notes, one map per note kind.
  std::unordered_map<std::string, int> footnote_ids_, endnote_ids_;
};

}  // namespace

// The reader is a temporary, so its maps and package reference live only for this call.
Result<Document> ReadDocx(const Package& pkg) { return DocxReader(pkg).Read(); }

}  // namespace navoq::converter::docengine
