// OpenDocument text, presentation and spreadsheet packages (odt, odp, ods).
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

#include "converter/src/docengine/readers.h"
#include "internal/core/error.h"
#include "internal/core/text.h"

namespace navoq::converter::docengine {
namespace {

// A named style as read from the XML. bold and italic stay empty when its text properties don't
// set them, so lookups fall through to the parent; outline is the default outline level, 0 when
// absent.
struct OdfStyle {
  std::string parent;
  std::optional<bool> bold, italic;
  int outline = 0;
};

// Reads one package. Styles from styles.xml and then content.xml fill styles_ and list_styles_,
// and the office body of the requested kind is turned into blocks and notes in out_. Read moves
// out_ away, so each reader serves one call.
class OdfReader {
 public:
  explicit OdfReader(const Package& pkg) : pkg_(pkg) {}

  Result<Document> Read(DocKind kind) {
    if (pkg_.Has("META-INF/manifest.xml")) {
      auto m = TRY(pkg_.ReadXml("META-INF/manifest.xml"));
      // Any encryption-data element found in the manifest fails the package; a missing manifest is
      // not an error.
      if (m.Find(m.Root(), Ns::kManifest, "encryption-data") != kNoNode) {
        return Error(FailureKind::kEncrypted, "encrypted package");
      }
    }
    if (pkg_.Has("styles.xml")) {
      auto s = TRY(pkg_.ReadXml("styles.xml"));
      // styles.xml is read first and content.xml's styles after it, so a name defined in both
      // takes the content.xml definition.
      ReadStyles(s);
    }
    auto content = pkg_.ReadXml("content.xml");
    if (!content) return std::unexpected(content.error());
    const XmlDoc& d = *content;
    if (!d.Is(d.Root(), Ns::kOffice, "document-content")) {
      return Error(FailureKind::kMalformed, "not an OpenDocument");
    }
    ReadStyles(d);
    NodeId body = d.Child(d.Root(), Ns::kOffice, "body");
    if (body == kNoNode) return Error(FailureKind::kMissingPart, "document body");
    switch (kind) {
      case DocKind::kOpenDocumentText: {
        NodeId text = d.Child(body, Ns::kOffice, "text");
        if (text == kNoNode) return Error(FailureKind::kMalformed, "not a text document");
        TextBlocks(d, text, out_.blocks, 0, {});
        break;
      }
      case DocKind::kOpenDocumentPresentation: {
        NodeId pres = d.Child(body, Ns::kOffice, "presentation");
        if (pres == kNoNode) return Error(FailureKind::kMalformed, "not a presentation");
        Presentation(d, pres);
        break;
      }
      // Any kind other than text or presentation is read as a spreadsheet.
      default: {
        NodeId sheet = d.Child(body, Ns::kOffice, "spreadsheet");
        if (sheet == kNoNode) return Error(FailureKind::kMalformed, "not a spreadsheet");
        TRY(Spreadsheet(d, sheet));
      }
    }
    return std::move(out_);
  }

 private:
  void ReadStyles(const XmlDoc& d) {
    // Only direct children of office:styles and office:automatic-styles are read. A list style
    // maps each level number to whether it is ordered: a number level with a non-empty num-format
    // is ordered, a bullet level is unordered, and other level kinds leave the entry unset. A
    // missing level attribute counts as level 1.
    for (NodeId group : d.Children(d.Root())) {
      if (!d.Is(group, Ns::kOffice, "styles") && !d.Is(group, Ns::kOffice, "automatic-styles")) {
        continue;
      }
      for (NodeId s : d.Children(group)) {
        if (d.Is(s, Ns::kText, "list-style")) {
          auto& levels = list_styles_[std::string(d.AttrOr(s, Ns::kStyle, "name"))];
          for (NodeId l : d.Children(s)) {
            int level = std::atoi(std::string(d.AttrOr(l, Ns::kText, "level", "1")).c_str());
            if (d.Is(l, Ns::kText, "list-level-style-number")) {
              levels[level] = !d.AttrOr(l, Ns::kStyle, "num-format").empty();
            } else if (d.Is(l, Ns::kText, "list-level-style-bullet")) {
              levels[level] = false;
            }
          }
          continue;
        }
        if (!d.Is(s, Ns::kStyle, "style")) continue;
        OdfStyle st;
        st.parent = d.AttrOr(s, Ns::kStyle, "parent-style-name");
        st.outline =
            std::atoi(std::string(d.AttrOr(s, Ns::kStyle, "default-outline-level", "0")).c_str());
        NodeId tp = d.Child(s, Ns::kStyle, "text-properties");
        // Any present font-weight other than bold, 700, 800 or 900 (e.g. "normal" or "600") sets
        // bold to false explicitly, which stops bold being inherited from a parent; font-style
        // works the same way for italic.
        if (auto w = d.Attr(tp, Ns::kFo, "font-weight"))
          st.bold = *w == "bold" || *w == "700" || *w == "800" || *w == "900";
        if (auto i = d.Attr(tp, Ns::kFo, "font-style"))
          st.italic = *i == "italic" || *i == "oblique";
        styles_[std::string(d.AttrOr(s, Ns::kStyle, "name"))] = std::move(st);
      }
    }
  }

  template <typename F>
  void StyleChain(std::string_view name, F f) const {
    // Starting at name, visits the style and then its parents until f returns true, the name is
    // empty or unknown, or 16 steps pass; the step limit ends a chain that loops back on itself.
    for (int guard = 0; guard < 16 && !name.empty(); ++guard) {
      auto it = styles_.find(std::string(name));
      if (it == styles_.end() || f(it->second)) return;
      name = it->second.parent;
    }
  }

  int OutlineOf(std::string_view style) const {
    int level = 0;
    // The first style in the chain with a positive outline level decides; with none the result is
    // 0 (not a heading). Example: a style with no level whose parent has level 2 gives 2.
    StyleChain(style, [&](const OdfStyle& s) {
      level = s.outline;
      return level > 0;
    });
    return level;
  }

  Style TextStyle(std::string_view name, Style base) const {
    std::optional<bool> bold, italic;
    // Bold and italic are resolved independently, each from the nearest style that sets it. An
    // unset attribute keeps base, so a span inside a bold span stays bold unless its own chain
    // says otherwise.
    StyleChain(name, [&](const OdfStyle& s) {
      if (!bold) bold = s.bold;
      if (!italic) italic = s.italic;
      return bold.has_value() && italic.has_value();
    });
    if (bold) base.bold = *bold;
    if (italic) base.italic = *italic;
    return base;
  }

  // Block content: paragraphs, headings, lists, tables and sections. `list_depth` and
  // `list_style` describe the enclosing list, if any (depth 0 = none).
  void TextBlocks(const XmlDoc& d, NodeId parent, std::vector<Block>& blocks, int list_depth,
                  const std::string& list_style) {
    for (NodeId c : d.Children(parent)) {
      if (d.Is(c, Ns::kText, "h") || d.Is(c, Ns::kText, "p")) {
        Block b;
        Inlines& in = b.inlines;
        Runs(d, c, in, Style{});
        std::string_view style = d.AttrOr(c, Ns::kText, "style-name");
        int level = 0;
        // A heading takes text:outline-level, with a missing or non-positive value giving 1; a
        // paragraph takes its style's outline level.
        if (d.Is(c, Ns::kText, "h")) {
          level = std::atoi(std::string(d.AttrOr(c, Ns::kText, "outline-level", "1")).c_str());
          if (level <= 0) level = 1;
        } else {
          level = OutlineOf(style);
        }
        // Inside a list, a non-heading paragraph becomes an item at Block level list_depth - 1,
        // since list_depth counts from 1. Its ordered flag comes from the list style's entry for
        // list_depth; an unknown style or level gives an unordered item. Headings inside lists
        // stay headings.
        if (list_depth > 0 && level == 0) {
          b.kind = BlockKind::kListItem;
          b.level = list_depth - 1;
          auto it = list_styles_.find(list_style);
          if (it != list_styles_.end()) {
            auto lv = it->second.find(list_depth);
            b.ordered = lv != it->second.end() && lv->second;
          }
        } else if (level > 0) {
          b.kind = BlockKind::kHeading;
          // Levels above 6 are capped, and bold and italic are cleared on the heading's runs.
          b.level = std::min(level, 6);
          for (Run& r : in) r.bold = r.italic = false;
        }
        blocks.push_back(std::move(b));
        // Frames anchored in the paragraph (text boxes, captioned pictures) follow it.
        std::vector<NodeId> frames;
        InlineFrames(d, c, frames);
        // Frames are read at the paragraph's list depth and style, so inside a list their
        // paragraphs also become items.
        for (NodeId f : frames) Frame(d, f, blocks, list_depth, list_style);
      } else if (d.Is(c, Ns::kText, "list")) {
        // A list without its own style-name uses the enclosing list's style, looked up at its own
        // deeper level.
        std::string style(d.AttrOr(c, Ns::kText, "style-name", list_style));
        for (NodeId item : d.Children(c)) {
          if (!d.Is(item, Ns::kText, "list-item") && !d.Is(item, Ns::kText, "list-header"))
            continue;
          size_t first = blocks.size();
          TextBlocks(d, item, blocks, list_depth + 1, style);
          // Later paragraphs of one item continue it rather than starting new items.
          for (size_t i = first + 1; i < blocks.size(); ++i) {
            Block& b = blocks[i];
            // Only the block right after the item's first block is merged, and only when both are
            // items at this level. Erasing it and stepping i back makes the next block first + 1
            // again, so paragraphs A, B, C become one item "A⏎B⏎C". A nested list's items sit one
            // level deeper and stop the merging, and nothing merges when the item starts with a
            // heading.
            if (b.kind == BlockKind::kListItem && b.level == list_depth &&
                blocks[first].kind == BlockKind::kListItem && blocks[first].level == list_depth &&
                i == first + 1) {
              InlineBuilder(blocks[first].inlines).LineBreak();
              blocks[first].inlines.insert(blocks[first].inlines.end(), b.inlines.begin(),
                                           b.inlines.end());
              blocks.erase(blocks.begin() + static_cast<long>(i));
              --i;
            }
          }
        }
      } else if (d.Is(c, Ns::kTable, "table")) {
        Block t;
        t.kind = BlockKind::kTable;
        TableRows(d, c, t.rows);
        // Tables without rows add nothing.
        if (!t.rows.empty()) blocks.push_back(std::move(t));
      } else if (d.Is(c, Ns::kText, "section") || d.Is(c, Ns::kText, "index-body") ||
                 d.Is(c, Ns::kText, "index-title")) {
        // Sections, index bodies and index titles are read as transparent containers at the same
        // list depth.
        TextBlocks(d, c, blocks, list_depth, list_style);
      } else if (IsDrawing(d, c)) {
        Frame(d, c, blocks, list_depth, list_style);
      }
    }
  }

  // Drawn objects that can hold text: frames, shapes and their groups.
  static bool IsDrawing(const XmlDoc& d, NodeId n) {
    // Only these draw elements count; images and other drawing elements give no text here.
    if (d.NsOf(n) != Ns::kDraw) return false;
    std::string_view name = d.Local(n);
    return name == "frame" || name == "g" || name == "a" || name == "custom-shape" ||
           name == "rect" || name == "ellipse" || name == "polygon" || name == "path";
  }

  // The drawn objects inside a paragraph's runs, in document order (those inside a text box are
  // found by the text box's own paragraphs).
  static void InlineFrames(const XmlDoc& d, NodeId n, std::vector<NodeId>& out) {
    // Recurses through text-namespace elements such as spans and links, but not into notes and not
    // into a drawing itself, whose inner drawings Frame reaches.
    for (NodeId c : d.Children(n)) {
      if (d.IsText(c)) continue;
      if (IsDrawing(d, c)) {
        out.push_back(c);
      } else if (d.NsOf(c) == Ns::kText && d.Local(c) != "note") {
        InlineFrames(d, c, out);
      }
    }
  }

  // The text of a drawn object: a frame's text box and table, a shape's own paragraphs, and the
  // objects of a group or a link.
  void Frame(const XmlDoc& d, NodeId f, std::vector<Block>& blocks, int list_depth,
             const std::string& list_style) {
    // Text boxes are read first. The second pass over f's own children picks up a shape's
    // paragraphs, a frame's table, and the nested drawings of a group or link; draw:text-box is
    // not a drawing name, so boxes are not read twice.
    for (NodeId c : d.Children(f)) {
      if (d.Is(c, Ns::kDraw, "text-box")) TextBlocks(d, c, blocks, list_depth, list_style);
    }
    TextBlocks(d, f, blocks, list_depth, list_style);
  }

  void Runs(const XmlDoc& d, NodeId parent, Inlines& out, const Style& style) {
    InlineBuilder b(out);
    for (NodeId c : d.Children(parent)) {
      // Text nodes collapse white space. Elements outside the text namespace, drawings among them,
      // add nothing here; InlineFrames collects drawings separately.
      if (d.IsText(c)) {
        b.Text(CollapseSpace(d.Text(c)), style);
        continue;
      }
      Ns ns = d.NsOf(c);
      std::string_view name = d.Local(c);
      if (ns == Ns::kText) {
        if (name == "s") {
          // text:s stands for c spaces, clamped to 1–256: c="3" adds three blanks, and a missing c
          // adds one.
          int n =
              std::clamp(std::atoi(std::string(d.AttrOr(c, Ns::kText, "c", "1")).c_str()), 1, 256);
          b.Text(std::string(static_cast<size_t>(n), ' '), style);
        } else if (name == "tab") {
          // A tab is kept as a tab character, which the renderer treats as a blank.
          b.Text("\t", style);
        } else if (name == "line-break") {
          b.LineBreak();
        } else if (name == "span") {
          // The span's style is applied on top of the current one, so nested spans accumulate
          // formatting.
          Runs(d, c, out, TextStyle(d.AttrOr(c, Ns::kText, "style-name"), style));
        } else if (name == "a") {
          Style link = style;
          link.href = d.AttrOr(c, Ns::kXlink, "href");
          // Links to places in the same document ("#…") keep their text but lose the target.
          if (link.href.starts_with("#")) link.href.clear();
          Runs(d, c, out, link);
        } else if (name == "note") {
          // The note's paragraphs are joined by single blanks, with blank ones skipped. The result
          // is stored in Document::notes and referenced by its index from the current run list.
          NodeId body = d.Child(c, Ns::kText, "note-body");
          Inlines note;
          for (NodeId p : d.Children(body)) {
            if (!d.Is(p, Ns::kText, "p") && !d.Is(p, Ns::kText, "h")) continue;
            Inlines para;
            Runs(d, p, para, Style{});
            if (IsBlank(para)) continue;
            if (!note.empty()) InlineBuilder(note).Text(" ", Style{});
            note.insert(note.end(), para.begin(), para.end());
          }
          out_.notes.push_back(std::move(note));
          b.NoteRef(static_cast<int>(out_.notes.size()) - 1);
        } else if (name == "bookmark" || name == "bookmark-start" || name == "bookmark-end" ||
                   name == "soft-page-break" || name == "note-citation" ||
                   name == "reference-mark" || name == "toc-mark") {
          // These markers carry no display text.
          continue;
        } else {
          Runs(d, c, out, style);  // fields, metadata and ruby hold their display text
        }
      }
    }
  }

  void TableRows(const XmlDoc& d, NodeId parent, std::vector<std::vector<Inlines>>& rows) {
    // Row groups are flattened so rows keep document order. Covered cells, hidden under a span,
    // still take their column so later cells stay aligned.
    for (NodeId c : d.Children(parent)) {
      if (d.Is(c, Ns::kTable, "table-header-rows") || d.Is(c, Ns::kTable, "table-rows") ||
          d.Is(c, Ns::kTable, "table-row-group")) {
        TableRows(d, c, rows);
      } else if (d.Is(c, Ns::kTable, "table-row")) {
        std::vector<Inlines> row;
        for (NodeId cell : d.Children(c)) {
          if (!d.Is(cell, Ns::kTable, "table-cell") &&
              !d.Is(cell, Ns::kTable, "covered-table-cell"))
            continue;
          Inlines in;
          CellText(d, cell, in);
          // number-columns-repeated copies the cell's content into each repeated column, clamped
          // to 1–64 copies: 1000 repeats give 64, and a missing value gives 1.
          int rep = std::clamp(
              std::atoi(
                  std::string(d.AttrOr(cell, Ns::kTable, "number-columns-repeated", "1")).c_str()),
              1, 64);
          for (int i = 0; i < rep; ++i) row.push_back(in);
        }
        // A row with no cells still adds an empty row.
        rows.push_back(std::move(row));
      }
    }
  }

  void CellText(const XmlDoc& d, NodeId cell, Inlines& out) {
    // Lists in a cell are flattened into their paragraphs, and non-blank paragraphs are joined by
    // hard line breaks. The text boxes of drawings anchored in a paragraph follow that paragraph's
    // text.
    for (NodeId p : d.Children(cell)) {
      if (d.Is(p, Ns::kText, "list")) {
        CellText(d, p, out);
        continue;
      }
      if (d.Is(p, Ns::kText, "list-item")) {
        CellText(d, p, out);
        continue;
      }
      if (!d.Is(p, Ns::kText, "p") && !d.Is(p, Ns::kText, "h")) continue;
      Inlines para;
      Runs(d, p, para, Style{});
      if (!IsBlank(para)) {
        if (!out.empty()) InlineBuilder(out).LineBreak();
        out.insert(out.end(), para.begin(), para.end());
      }
      std::vector<NodeId> frames;
      InlineFrames(d, p, frames);
      for (NodeId f : frames) {
        for (NodeId box : d.Children(f)) {
          if (d.Is(box, Ns::kDraw, "text-box")) CellText(d, box, out);
        }
      }
    }
  }

  void Presentation(const XmlDoc& d, NodeId pres) {
    // Each draw:page gives a level 2 heading, either its title or "Slide N" with N counting pages
    // from 1, followed by its blocks. Blocks are gathered per page so the heading comes first even
    // when the title frame follows body frames.
    int number = 0;
    for (NodeId page : d.Children(pres)) {
      if (!d.Is(page, Ns::kDraw, "page")) continue;
      ++number;
      std::string title;
      std::vector<Block> blocks;
      for (NodeId f : d.Children(page)) {
        if (!d.Is(f, Ns::kDraw, "frame")) {
          // Frames inside a group are reached only one level deep.
          if (d.Is(f, Ns::kDraw, "g")) {
            // Groups hold frames of their own.
            for (NodeId g : d.Children(f)) {
              if (d.Is(g, Ns::kDraw, "frame")) FrameBlocks(d, g, blocks, title);
            }
          }
          continue;
        }
        FrameBlocks(d, f, blocks, title);
      }
      Block heading;
      heading.kind = BlockKind::kHeading;
      heading.level = 2;
      InlineBuilder(heading.inlines)
          .Text(title.empty() ? "Slide " + std::to_string(number) : title, Style{});
      out_.blocks.push_back(std::move(heading));
      for (Block& b : blocks) out_.blocks.push_back(std::move(b));
    }
  }

  void FrameBlocks(const XmlDoc& d, NodeId f, std::vector<Block>& blocks, std::string& title) {
    // Header, footer, date-time and page-number placeholders are skipped.
    std::string_view cls = d.AttrOr(f, Ns::kPresentation, "class");
    if (cls == "page-number" || cls == "footer" || cls == "date-time" || cls == "header") return;
    NodeId box = d.Child(f, Ns::kDraw, "text-box");
    // The first title frame with non-empty text sets the title and is not repeated as body text; a
    // later title frame, or one whose text is empty, is read as ordinary content.
    if (cls == "title" && title.empty() && box != kNoNode) {
      title = core::TrimSpace(CollapseSpace(d.InnerText(box)));
      if (!title.empty()) return;
    }
    // Body text boxes are read outside any list, at depth 0.
    if (box != kNoNode) TextBlocks(d, box, blocks, 0, {});
    NodeId tbl = d.Child(f, Ns::kTable, "table");
    // A frame holding a table adds it as a table block after the frame's text.
    if (tbl != kNoNode) {
      Block t;
      t.kind = BlockKind::kTable;
      TableRows(d, tbl, t.rows);
      if (!t.rows.empty()) blocks.push_back(std::move(t));
    }
  }

  Result<bool> Spreadsheet(const XmlDoc& d, NodeId sheet) {
    // Each table:table gives a level 2 heading with the sheet name and one table spanning the
    // bounding box of its non-blank cells. Example: non-blank cells at row 3 column 2 and row 5
    // column 4 give a 3 × 3 table with the other cells empty. A sheet without non-blank cells adds
    // only its heading.
    for (NodeId t : d.Children(sheet)) {
      if (!d.Is(t, Ns::kTable, "table")) continue;
      Block heading;
      heading.kind = BlockKind::kHeading;
      heading.level = 2;
      InlineBuilder(heading.inlines).Text(d.AttrOr(t, Ns::kTable, "name"), Style{});
      out_.blocks.push_back(std::move(heading));
      std::map<long, std::map<long, Inlines>> cells;
      // The row counter and column bounds start fresh for each sheet.
      long row = 0, min_col = -1, max_col = -1;
      // One count for the whole workbook: many sheets of repeated cells are as large as one.
      auto r = SheetRows(d, t, cells, row, min_col, max_col, expanded_cells_);
      if (!r) return r;
      if (cells.empty()) continue;
      long first_row = cells.begin()->first, last_row = cells.rbegin()->first;
      // cells is non-empty here, so min_col and max_col were set by at least one cell.
      size_t width = static_cast<size_t>(max_col - min_col + 1);
      size_t height = static_cast<size_t>(last_row - first_row + 1);
      // The table-cell budget is shared by all sheets. The sheet is compared against what remains,
      // with std::min keeping the subtraction from going below zero, and is rejected before its
      // table is allocated.
      if (width * height > kMaxTableCells - std::min(kMaxTableCells, table_cells_))
        return Error(FailureKind::kResourceLimit, "sheet too large");
      table_cells_ += width * height;
      Block tb;
      tb.kind = BlockKind::kTable;
      // The first row of the bounding box becomes the Markdown header row.
      tb.rows.resize(height, std::vector<Inlines>(width));
      for (auto& [rr, cols] : cells) {
        for (auto& [cc, in] : cols) {
          tb.rows[static_cast<size_t>(rr - first_row)][static_cast<size_t>(cc - min_col)] =
              std::move(in);
        }
      }
      out_.blocks.push_back(std::move(tb));
    }
    return true;
  }

  Result<bool> SheetRows(const XmlDoc& d, NodeId parent,
                         std::map<long, std::map<long, Inlines>>& cells, long& row, long& min_col,
                         long& max_col, size_t& expanded) {
    // Row and column counters advance by number-rows-repeated and number-columns-repeated, with
    // values below 1 counting as 1. Only non-blank cells are stored, so long repeated blank
    // stretches only move the counters.
    for (NodeId r : d.Children(parent)) {
      if (d.Is(r, Ns::kTable, "table-header-rows") || d.Is(r, Ns::kTable, "table-rows") ||
          d.Is(r, Ns::kTable, "table-row-group")) {
        auto x = SheetRows(d, r, cells, row, min_col, max_col, expanded);
        if (!x) return x;
        continue;
      }
      if (!d.Is(r, Ns::kTable, "table-row")) continue;
      long rep_rows = std::max(
          1L, std::atol(std::string(d.AttrOr(r, Ns::kTable, "number-rows-repeated", "1")).c_str()));
      long col = 0;
      std::vector<std::pair<long, Inlines>> row_cells;
      for (NodeId c : d.Children(r)) {
        if (!d.Is(c, Ns::kTable, "table-cell") && !d.Is(c, Ns::kTable, "covered-table-cell"))
          continue;
        long rep = std::max(
            1L, std::atol(
                    std::string(d.AttrOr(c, Ns::kTable, "number-columns-repeated", "1")).c_str()));
        Inlines in;
        CellText(d, c, in);
        if (!IsBlank(in)) {
          // A single non-blank cell repeated more times than the whole budget is rejected before
          // any copy is made.
          if (static_cast<size_t>(rep) > kMaxTableCells)
            return Error(FailureKind::kResourceLimit, "cells");
          for (long i = 0; i < rep; ++i) row_cells.emplace_back(col + i, in);
        }
        col += rep;
        // Checked after each cell, blank repeats included, so a row stops with an error once its
        // column counter passes 2^24.
        if (col > (1L << 24)) return Error(FailureKind::kResourceLimit, "columns");
      }
      if (!row_cells.empty()) {
        // Every stored copy counts, repeated rows included: two non-blank cells in a row repeated
        // 3 times add 6. The budget is checked before the copies are written.
        expanded += row_cells.size() * static_cast<size_t>(rep_rows);
        if (expanded > kMaxTableCells) return Error(FailureKind::kResourceLimit, "cells");
        for (long i = 0; i < rep_rows; ++i) {
          for (auto& [cc, in] : row_cells) {
            // A position written twice keeps the last content.
            cells[row + i][cc] = in;
            if (min_col < 0 || cc < min_col) min_col = cc;
            max_col = std::max(max_col, cc);
          }
        }
      }
      row += rep_rows;
      if (row > (1L << 24)) return Error(FailureKind::kResourceLimit, "rows");
    }
    return true;
  }

  // Held by reference, so the package must outlive the reader.
  const Package& pkg_;
  Document out_;
  // Cells of all sheets: expanded from repetitions, and of the tables built from them.
  size_t expanded_cells_ = 0, table_cells_ = 0;
  // Named styles, with content.xml entries replacing those from styles.xml.
  std::unordered_map<std::string, OdfStyle> styles_;
  // List style name mapped to level number (from 1) and then to whether that level is ordered.
  std::unordered_map<std::string, std::map<int, bool>> list_styles_;
};

}  // namespace

// Uses a fresh reader per call, so styles and the cell budgets never carry over between packages.
Result<Document> ReadOdf(const Package& pkg, DocKind kind) { return OdfReader(pkg).Read(kind); }

}  // namespace navoq::converter::docengine
