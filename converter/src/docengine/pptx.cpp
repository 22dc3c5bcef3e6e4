// PowerPoint XML presentations (pptx, pptm, ppsx, ppsm): one section per slide in slide order.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "converter/src/docengine/readers.h"
#include "internal/core/error.h"
#include "internal/core/text.h"

namespace navoq::converter::docengine {
namespace {

// Turns an opened package into a Document. Read resolves the slide list, ReadSlide handles one
// slide part, Shapes walks its shape tree, and TextBody and ParagraphRuns turn DrawingML
// paragraphs into blocks and inlines, all appending to the single out_.
class PptxReader {
 public:
  explicit PptxReader(const Package& pkg) : pkg_(pkg) {}

  // Fails with kMalformed when the main part's root is not p:presentation. Slides are then read in
  // sldIdLst order; a slide id whose r:id has no internal relationship fails the whole read with
  // kMissingPart instead of being skipped.
  Result<Document> Read() {
    auto main_part = TRY(pkg_.MainPart("ppt/presentation.xml"));
    const std::string& main = main_part;
    auto pres = pkg_.ReadXml(main);
    if (!pres) return std::unexpected(pres.error());
    if (!pres->Is(pres->Root(), Ns::kP, "presentation")) {
      return Error(FailureKind::kMalformed, "not a presentation");
    }
    auto rels = pkg_.Relationships(main);
    if (!rels) return std::unexpected(rels.error());
    // Only internal relationships are kept, so a slide id pointing at an external relationship
    // falls into the kMissingPart case below.
    std::unordered_map<std::string, std::string> targets;
    for (const Relationship& r : *rels) {
      if (!r.external) targets[r.id] = r.target;
    }
    // A presentation without sldIdLst gives a document with no blocks, as the tests expect.
    NodeId list = pres->Child(pres->Root(), Ns::kP, "sldIdLst");
    int number = 0;
    for (NodeId s : pres->Children(list)) {
      if (!pres->Is(s, Ns::kP, "sldId")) continue;
      auto it = targets.find(std::string(pres->AttrOr(s, Ns::kR, "id")));
      if (it == targets.end()) return Error(FailureKind::kMissingPart, "slide relationship");
      ++number;
      TRY(ReadSlide(it->second, number));
    }
    // out_ is moved out, so each reader serves one Read; ReadPptx builds a fresh one per call.
    return std::move(out_);
  }

 private:
  // Emits a level-2 heading for the slide and then the slide's blocks; the heading is the first
  // non-blank title placeholder text that Shapes finds, or "Slide N".
  Result<bool> ReadSlide(const std::string& part, int number) {
    auto d = TRY(pkg_.ReadXml(part));
    auto rels = pkg_.Relationships(part);
    if (!rels) return std::unexpected(rels.error());
    // Relationship ids are per part, so the hyperlink map is rebuilt for each slide before Shapes
    // reads it; only external hyperlinks get an href, and links inside the presentation stay plain
    // text.
    links_.clear();
    for (const Relationship& r : *rels) {
      if (r.type == "hyperlink" && r.external) links_[r.id] = r.target;
    }
    NodeId tree = d.Find(d.Root(), Ns::kP, "spTree");
    std::vector<Block> blocks;
    std::string title;
    // A slide without spTree still produces its heading.
    if (tree != kNoNode) Shapes(d, tree, blocks, title);
    Block heading;
    heading.kind = BlockKind::kHeading;
    heading.level = 2;
    // For example, the second slide id whose title is absent or blank gets "Slide 2".
    std::string text = title.empty() ? "Slide " + std::to_string(number) : title;
    InlineBuilder(heading.inlines).Text(text, Style{});
    // The heading goes first even when the title shape comes after other shapes in the tree.
    out_.blocks.push_back(std::move(heading));
    for (Block& b : blocks) out_.blocks.push_back(std::move(b));
    return true;
  }

  // Walks the shape tree in document order, descending into group shapes so their contents land in
  // place. Text shapes become paragraphs or list items, and graphic frames holding a DrawingML
  // table become table blocks; any other child is ignored.
  void Shapes(const XmlDoc& d, NodeId tree, std::vector<Block>& blocks, std::string& title) {
    for (NodeId sp : d.Children(tree)) {
      if (d.Is(sp, Ns::kP, "grpSp")) {
        Shapes(d, sp, blocks, title);
      } else if (d.Is(sp, Ns::kP, "sp")) {
        NodeId ph = d.Find(d.Child(sp, Ns::kP, "nvSpPr"), Ns::kP, "ph");
        // A shape with no placeholder gets an empty type and plain paragraphs; a placeholder
        // without a type attribute counts as "body", whose paragraphs default to bullets.
        std::string_view type = d.AttrOr(ph, Ns::kNone, "type", ph == kNoNode ? "" : "body");
        NodeId body = d.Child(sp, Ns::kP, "txBody");
        if (body == kNoNode) continue;
        // Only the first title with text becomes the heading: its non-blank paragraphs are trimmed
        // and joined by one space, so "Q3" and "Results" give "Q3 Results". A later title, or a
        // blank one, falls through to ordinary unbulleted paragraphs.
        if ((type == "title" || type == "ctrTitle") && title.empty()) {
          std::string t;
          for (NodeId p : d.Children(body)) {
            if (!d.Is(p, Ns::kA, "p")) continue;
            std::string line(core::TrimSpace(d.InnerText(p)));
            if (line.empty()) continue;
            if (!t.empty()) t += ' ';
            t += line;
          }
          title = t;
          if (!title.empty()) continue;
        }
        // Slide number, date, footer and header placeholders are left out of the text.
        if (type == "sldNum" || type == "dt" || type == "ftr" || type == "hdr") continue;
        TextBody(d, body, blocks, type == "body" || type == "obj");
      } else if (d.Is(sp, Ns::kP, "graphicFrame")) {
        NodeId tbl = d.Find(sp, Ns::kA, "tbl");
        if (tbl == kNoNode) continue;
        Block t;
        t.kind = BlockKind::kTable;
        for (NodeId tr : d.Children(tbl)) {
          if (!d.Is(tr, Ns::kA, "tr")) continue;
          std::vector<Inlines> row;
          for (NodeId tc : d.Children(tr)) {
            if (!d.Is(tc, Ns::kA, "tc")) continue;
            Inlines cell;
            // A cell covered by a horizontal or vertical merge still yields an empty cell, so the
            // following cells keep their column positions; both attributes default to off.
            if (OnOff(d.AttrOr(tc, Ns::kNone, "hMerge", "0")) ||
                OnOff(d.AttrOr(tc, Ns::kNone, "vMerge", "0"))) {
              row.emplace_back();
              continue;
            }
            NodeId body = d.Child(tc, Ns::kA, "txBody");
            // A cell without txBody gives an empty cell. Blank paragraphs are dropped and the rest
            // are joined by line breaks.
            for (NodeId p : d.Children(body)) {
              if (!d.Is(p, Ns::kA, "p")) continue;
              Inlines para;
              ParagraphRuns(d, p, para);
              if (IsBlank(para)) continue;
              if (!cell.empty()) InlineBuilder(cell).LineBreak();
              cell.insert(cell.end(), para.begin(), para.end());
            }
            row.push_back(std::move(cell));
          }
          t.rows.push_back(std::move(row));
        }
        // A table without rows adds no block.
        if (!t.rows.empty()) blocks.push_back(std::move(t));
      }
    }
  }

  // Paragraphs of a text body; in body placeholders they are bullets unless marked otherwise.
  void TextBody(const XmlDoc& d, NodeId body, std::vector<Block>& blocks, bool bulleted) {
    for (NodeId p : d.Children(body)) {
      if (!d.Is(p, Ns::kA, "p")) continue;
      Block b;
      ParagraphRuns(d, p, b.inlines);
      if (IsBlank(b.inlines)) continue;
      // lvl is read with atoi, so a missing or non-numeric value gives 0, and it is clamped to
      // 0..8. buNone always turns list marking off; otherwise buAutoNum makes a numbered item,
      // buChar a bullet, and a body or obj placeholder makes every paragraph a bullet.
      NodeId ppr = d.Child(p, Ns::kA, "pPr");
      int level = std::atoi(std::string(d.AttrOr(ppr, Ns::kNone, "lvl", "0")).c_str());
      bool none = d.Child(ppr, Ns::kA, "buNone") != kNoNode;
      bool number = d.Child(ppr, Ns::kA, "buAutoNum") != kNoNode;
      bool bullet = d.Child(ppr, Ns::kA, "buChar") != kNoNode;
      if (!none && (number || bullet || bulleted)) {
        b.kind = BlockKind::kListItem;
        b.level = std::clamp(level, 0, 8);
        b.ordered = number;
      }
      blocks.push_back(std::move(b));
    }
  }

  // Appends one paragraph's content: a:r and a:fld runs give styled text, a:br gives a line break,
  // and other children are ignored. Bold and italic come from rPr with off as the default, and an
  // href only when the hlinkClick r:id is in the current slide's links_.
  void ParagraphRuns(const XmlDoc& d, NodeId p, Inlines& out) {
    InlineBuilder b(out);
    for (NodeId r : d.Children(p)) {
      if (d.Is(r, Ns::kA, "br")) {
        b.LineBreak();
        continue;
      }
      if (!d.Is(r, Ns::kA, "r") && !d.Is(r, Ns::kA, "fld")) continue;
      NodeId rpr = d.Child(r, Ns::kA, "rPr");
      Style style;
      style.bold = OnOff(d.AttrOr(rpr, Ns::kNone, "b", "0"));
      style.italic = OnOff(d.AttrOr(rpr, Ns::kNone, "i", "0"));
      if (NodeId link = d.Child(rpr, Ns::kA, "hlinkClick"); link != kNoNode) {
        auto it = links_.find(std::string(d.AttrOr(link, Ns::kR, "id")));
        if (it != links_.end()) style.href = it->second;
      }
      // A run without a:t adds no text, as the test data expects.
      b.Text(d.InnerText(d.Child(r, Ns::kA, "t")), style);
    }
  }

  // The package must outlive the reader; ReadPptx keeps both within one call.
  const Package& pkg_;
  Document out_;
  std::unordered_map<std::string, std::string> links_;
};

}  // namespace

Result<Document> ReadPptx(const Package& pkg) { return PptxReader(pkg).Read(); }

}  // namespace navoq::converter::docengine
