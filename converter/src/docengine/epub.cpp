// EPUB books: the content documents of the spine, in reading order, read as XHTML.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "converter/src/docengine/readers.h"
#include "internal/core/error.h"
#include "internal/core/text.h"

namespace navoq::converter::docengine {
namespace {

bool IsExternalLink(std::string_view href) {
  size_t colon = href.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : href.substr(0, colon)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Walks one XHTML content document and appends its blocks to a Document that may already hold
// earlier spine documents. Text met outside any block element is held in pending_ until the next
// block boundary turns it into a paragraph.
class XhtmlReader {
 public:
  XhtmlReader(const XmlDoc& d, Document& out) : d_(d), out_(out) {}

  void Read() {
    // Falls back to the root when no body element is found, so a document without one is still
    // read.
    NodeId body = d_.Find(d_.Root(), Ns::kXhtml, "body");
    if (body == kNoNode) body = d_.Root();
    Blocks(body, 0);
    // Emits any loose text left after the last block element.
    Flush();
  }

 private:
  bool Html(NodeId n, std::string_view name) const {
    // Text nodes never match; elements in the XHTML namespace or in no namespace match by local
    // name.
    return !d_.IsText(n) && (d_.NsOf(n) == Ns::kXhtml || d_.NsOf(n) == Ns::kNone) &&
           d_.Local(n) == name;
  }
  std::string_view Name(NodeId n) const {
    // Text nodes give an empty name and elements of any other namespace give "?", which matches no
    // tag below, so such elements act as plain inline containers whose text is kept.
    if (d_.IsText(n)) return {};
    Ns ns = d_.NsOf(n);
    return ns == Ns::kXhtml || ns == Ns::kNone ? d_.Local(n) : std::string_view("?");
  }

  static bool IsBlockName(std::string_view n) {
    static const std::unordered_set<std::string_view> kBlocks = {
        "p",       "div",  "h1",     "h2",         "h3",  "h4",      "h5",      "h6",     "ul",
        "ol",      "li",   "table",  "blockquote", "pre", "section", "article", "header", "footer",
        "aside",   "nav",  "figure", "figcaption", "dl",  "dt",      "dd",      "hr",     "main",
        "address", "body", "tr",     "td",         "th",  "thead",   "tbody"};
    return kBlocks.contains(n);
  }

  // Text met directly inside a container collects into a pending paragraph.
  void Flush() {
    // Runs holding only blanks are discarded; pending_ is reset either way so the next loose text
    // starts a fresh paragraph block.
    if (!IsBlank(pending_.inlines)) out_.blocks.push_back(std::move(pending_));
    pending_ = Block{};
  }

  void Blocks(NodeId parent, int list_depth) {
    // Each block element flushes pending_ first, so loose text before it becomes its own paragraph
    // and document order is kept.
    for (NodeId c : d_.Children(parent)) {
      std::string_view name = Name(c);
      if (d_.IsText(c) || !IsBlockName(name)) {
        // head is not a block name, so it is dropped here together with script and style instead
        // of having its text read as inline content.
        if (name == "script" || name == "style" || name == "head") continue;
        InlineNode(c, pending_.inlines, Style{});
        continue;
      }
      Flush();
      // For "h1" to "h6" the digit gives the level, e.g. "h4" gives '4' - '0' = 4.
      if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        Block b;
        b.kind = BlockKind::kHeading;
        b.level = name[1] - '0';
        Inlines(c, b.inlines, Style{});
        out_.blocks.push_back(std::move(b));
      } else if (name == "p" || name == "dt" || name == "dd" || name == "figcaption" ||
                 name == "address") {
        // These elements become one paragraph each; block elements nested inside them are read
        // inline by InlineNode and become line breaks.
        Block b;
        Inlines(c, b.inlines, Style{});
        out_.blocks.push_back(std::move(b));
      } else if (name == "ul" || name == "ol") {
        ListAt(c, list_depth);
      } else if (name == "table") {
        Block t;
        t.kind = BlockKind::kTable;
        Rows(c, t.rows);
        // Tables whose rows came out empty add nothing.
        if (!t.rows.empty()) out_.blocks.push_back(std::move(t));
      } else if (name == "pre") {
        Block b;
        b.kind = BlockKind::kCode;
        // Preformatted text is taken raw, without collapsing blanks; trailing line ends are
        // stripped because the renderer adds exactly one before the closing fence.
        b.code = d_.InnerText(c);
        while (!b.code.empty() && (b.code.back() == '\n' || b.code.back() == '\r'))
          b.code.pop_back();
        out_.blocks.push_back(std::move(b));
      } else if (name == "blockquote") {
        // Marks where the quote's blocks start. After its contents and loose text are flushed,
        // only the paragraphs among them become quotes; headings, lists, tables and code keep
        // their kind.
        size_t first = out_.blocks.size();
        Blocks(c, list_depth);
        Flush();
        for (size_t i = first; i < out_.blocks.size(); ++i) {
          if (out_.blocks[i].kind == BlockKind::kParagraph) out_.blocks[i].kind = BlockKind::kQuote;
        }
      } else if (name == "hr") {
        // A rule emits nothing; the flush above already ended the paragraph before it.
        continue;
      } else {
        // Any other block element (div, section, or a li, tr or td found outside its list or
        // table) is a transparent container; the flush keeps its loose text apart from what
        // follows.
        Blocks(c, list_depth);
        Flush();
      }
    }
  }

  // A nested list or block inside a list item, one level deeper.
  void WrapOne(NodeId x, int depth) {
    // Only the children of x are read through Blocks, so x's own kind is not kept: a heading,
    // table or pre here comes out as the paragraphs and blocks of its contents.
    std::string_view xn = Name(x);
    if (xn == "ul" || xn == "ol") {
      ListAt(x, depth);
      return;
    }
    Blocks(x, depth);
    Flush();
  }

  void ListAt(NodeId list, int depth) {
    std::string_view name = Name(list);
    // Each li child becomes one item; anything else directly in the list, text included, is
    // skipped.
    for (NodeId li : d_.Children(list)) {
      if (!Html(li, "li")) continue;
      Block item;
      item.kind = BlockKind::kListItem;
      item.level = depth;
      item.ordered = name == "ol";
      // Content goes into the item's text until the first block element other than p. From then on
      // every child, p and text included, is deferred to rest and emitted after the item one level
      // deeper. Example: <li>Intro<p>More</p><ul>…</ul>tail</li> gives the item "Intro", a line
      // break, "More", then the nested list at depth + 1, while "tail" is dropped as a text node.
      std::vector<NodeId> rest;
      for (NodeId x : d_.Children(li)) {
        std::string_view xn = Name(x);
        if (!rest.empty() || (!d_.IsText(x) && IsBlockName(xn) && xn != "p")) {
          rest.push_back(x);
        } else if (xn == "p") {
          // Several p elements in one item are joined by hard line breaks, but no break is added
          // before the first visible text.
          if (!IsBlank(item.inlines)) InlineBuilder(item.inlines).LineBreak();
          Inlines(x, item.inlines, Style{});
        } else {
          InlineNode(x, item.inlines, Style{});
        }
      }
      out_.blocks.push_back(std::move(item));
      for (NodeId x : rest) {
        if (!d_.IsText(x)) WrapOne(x, depth + 1);
      }
    }
  }

  void Rows(NodeId parent, std::vector<std::vector<docengine::Inlines>>& rows) {
    // thead, tbody and tfoot are flattened so their rows keep document order; only td and th count
    // as cells.
    for (NodeId c : d_.Children(parent)) {
      std::string_view name = Name(c);
      if (name == "thead" || name == "tbody" || name == "tfoot") {
        Rows(c, rows);
      } else if (name == "tr") {
        std::vector<docengine::Inlines> row;
        for (NodeId cell : d_.Children(c)) {
          std::string_view cn = Name(cell);
          if (cn != "td" && cn != "th") continue;
          docengine::Inlines in;
          Inlines(cell, in, Style{});
          row.push_back(std::move(in));
          // colspan adds empty cells after the cell so later columns stay aligned: colspan="3"
          // gives the cell and two blanks. Missing or non-numeric values parse to 0 or 1 and
          // become 1; large ones are capped at 64.
          int span = std::clamp(
              std::atoi(std::string(d_.AttrOr(cell, Ns::kNone, "colspan", "1")).c_str()), 1, 64);
          for (int i = 1; i < span; ++i) row.emplace_back();
        }
        // A tr with no cells still adds an empty row; the renderer pads short rows to the widest.
        rows.push_back(std::move(row));
      }
    }
  }

  void Inlines(NodeId parent, docengine::Inlines& out, const Style& style) {
    for (NodeId c : d_.Children(parent)) InlineNode(c, out, style);
  }

  void InlineNode(NodeId c, docengine::Inlines& out, const Style& style) {
    // The style is copied per element and only ever gains attributes, so <b><i>x</i></b> gives a
    // bold italic run. Text goes through InlineBuilder::Text, which merges it into the previous
    // run when the style is the same.
    InlineBuilder b(out);
    if (d_.IsText(c)) {
      b.Text(CollapseSpace(d_.Text(c)), style);
      return;
    }
    std::string_view name = Name(c);
    Style s = style;
    if (name == "b" || name == "strong") {
      s.bold = true;
    } else if (name == "i" || name == "em" || name == "cite" || name == "var") {
      s.italic = true;
    } else if (name == "code" || name == "kbd" || name == "samp" || name == "tt") {
      s.code = true;
    } else if (name == "a") {
      std::string_view href = d_.AttrOr(c, Ns::kNone, "href");
      // Only links with a scheme keep their target; internal links keep their text as plain runs.
      if (IsExternalLink(href)) s.href = href;
    } else if (name == "br") {
      b.LineBreak();
      return;
    } else if (name == "script" || name == "style" || name == "rt" || name == "rp") {
      return;
    } else if (name == "img") {
      return;
    } else if (IsBlockName(name)) {
      // A block inside inline context (a div inside a table cell): keep its text on a new line.
      if (!IsBlank(out)) b.LineBreak();
    }
    // Unrecognised elements such as span fall through to here and pass the current style on to
    // their children.
    Inlines(c, out, s);
  }

  const XmlDoc& d_;
  Document& out_;
  Block pending_;
};

}  // namespace

Result<Document> ReadEpub(const Package& pkg) {
  // Reads META-INF/container.xml for the package document path, maps manifest ids to part names,
  // then reads the document of each spine itemref in order into one Document. A part that fails to
  // read, a missing rootfile, manifest or spine, or an unknown idref ends the whole conversion
  // with an error.
  if (pkg.Has("META-INF/encryption.xml")) {
    auto enc = pkg.ReadXml("META-INF/encryption.xml");
    if (!enc) return std::unexpected(enc.error());
    // Font obfuscation also lists entries here; only encrypted content documents stop us.
    for (NodeId data = enc->FirstChild(enc->Root()); data != kNoNode; data = enc->Next(data)) {
      if (!enc->Is(data, Ns::kEnc, "EncryptedData")) continue;
      NodeId method = enc->Child(data, Ns::kEnc, "EncryptionMethod");
      std::string_view alg = enc->AttrOr(method, Ns::kNone, "Algorithm");
      if (alg.find("obfuscation") != std::string_view::npos ||
          alg.find("font") != std::string_view::npos) {
        continue;
      }
      NodeId ref = enc->Find(data, Ns::kEnc, "CipherReference");
      std::string_view uri = enc->AttrOr(ref, Ns::kNone, "URI");
      std::string lower = core::ToLowerASCII(uri);
      if (lower.ends_with(".ttf") || lower.ends_with(".otf") || lower.ends_with(".woff") ||
          lower.ends_with(".woff2")) {
        continue;
      }
      return Error(FailureKind::kEncrypted, "encrypted content");
    }
  }
  auto container = TRY(pkg.ReadXml("META-INF/container.xml"));
  NodeId rootfile = container.Find(container.Root(), Ns::kContainer, "rootfile");
  if (rootfile == kNoNode) return Error(FailureKind::kMissingPart, "no rootfile");
  // The rootfile path is resolved with an empty base part name.
  std::string opf_path = ResolvePartName("", container.AttrOr(rootfile, Ns::kNone, "full-path"));
  auto opf = pkg.ReadXml(opf_path);
  if (!opf) return std::unexpected(opf.error());
  NodeId manifest = opf->Child(opf->Root(), Ns::kOpf, "manifest");
  NodeId spine = opf->Child(opf->Root(), Ns::kOpf, "spine");
  if (manifest == kNoNode || spine == kNoNode)
    return Error(FailureKind::kMalformed, "package document");
  std::unordered_map<std::string, std::string> items;
  for (NodeId it : opf->Children(manifest)) {
    if (!opf->Is(it, Ns::kOpf, "item")) continue;
    // Duplicate ids keep the last href; each href is resolved relative to the package document's
    // own path.
    items[std::string(opf->AttrOr(it, Ns::kNone, "id"))] =
        ResolvePartName(opf_path, opf->AttrOr(it, Ns::kNone, "href"));
  }
  Document doc;
  for (NodeId ref : opf->Children(spine)) {
    if (!opf->Is(ref, Ns::kOpf, "itemref")) continue;
    // An idref missing from the manifest fails the book rather than being skipped; a document
    // listed twice in the spine is read twice.
    auto it = items.find(std::string(opf->AttrOr(ref, Ns::kNone, "idref")));
    if (it == items.end()) return Error(FailureKind::kMalformed, "spine item");
    // Documents are parsed with the html_entities flag set; each one's blocks are appended after
    // those of the previous document.
    auto x = TRY(pkg.ReadXml(it->second, /*html_entities=*/true));
    XhtmlReader(x, doc).Read();
  }
  return doc;
}

}  // namespace navoq::converter::docengine
