/*
 * Parses XML with expat in namespace mode into an XmlDoc of flat arrays: nodes linked by parent,
 * first-child, last-child and next-sibling indices, names interned once with their namespace
 * mapped to an Ns, and attribute values and text kept in one shared byte buffer. XmlBuilder
 * receives expat's callbacks, tracks the open element and the nesting depth, and records the first
 * failure while stopping the parser. Parse sets the handlers, can insert a DOCTYPE so that HTML
 * entity names reach the skipped-entity handler, then returns the document or the failure. The
 * query methods read the arrays; Find and InnerText walk below a node without recursion.
 */
#include "converter/src/container/xml.h"

#include <expat.h>

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/text.h"

namespace navoq::converter::container {
namespace {

// Separator that expat puts between namespace URI and local name; a control character cannot occur
// in either, so the first one splits them.
constexpr char kSep = '\x01';

// Strict and Transitional spellings of a namespace map to one Ns; any URI not listed is kOther.
Ns NamespaceOf(std::string_view uri) {
  static const std::unordered_map<std::string_view, Ns> kKnown = {
      {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", Ns::kW},
      {"http://purl.oclc.org/ooxml/wordprocessingml/main", Ns::kW},
      {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", Ns::kR},
      {"http://purl.oclc.org/ooxml/officeDocument/relationships", Ns::kR},
      {"http://schemas.openxmlformats.org/package/2006/relationships", Ns::kRel},
      {"http://schemas.openxmlformats.org/drawingml/2006/main", Ns::kA},
      {"http://purl.oclc.org/ooxml/drawingml/main", Ns::kA},
      {"http://schemas.openxmlformats.org/presentationml/2006/main", Ns::kP},
      {"http://purl.oclc.org/ooxml/presentationml/main", Ns::kP},
      {"http://schemas.openxmlformats.org/spreadsheetml/2006/main", Ns::kS},
      {"http://purl.oclc.org/ooxml/spreadsheetml/main", Ns::kS},
      {"http://schemas.openxmlformats.org/markup-compatibility/2006", Ns::kMc},
      {"urn:oasis:names:tc:opendocument:xmlns:office:1.0", Ns::kOffice},
      {"urn:oasis:names:tc:opendocument:xmlns:text:1.0", Ns::kText},
      {"urn:oasis:names:tc:opendocument:xmlns:table:1.0", Ns::kTable},
      {"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0", Ns::kDraw},
      {"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0", Ns::kPresentation},
      {"urn:oasis:names:tc:opendocument:xmlns:style:1.0", Ns::kStyle},
      {"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0", Ns::kFo},
      {"http://www.w3.org/1999/xlink", Ns::kXlink},
      {"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0", Ns::kManifest},
      {"http://www.w3.org/1999/xhtml", Ns::kXhtml},
      {"http://www.idpf.org/2007/opf", Ns::kOpf},
      {"urn:oasis:names:tc:opendocument:xmlns:container", Ns::kContainer},
      {"http://www.w3.org/2001/04/xmlenc#", Ns::kEnc},
  };
  auto it = kKnown.find(uri);
  return it == kKnown.end() ? Ns::kOther : it->second;
}

// HTML named references that XHTML content documents use without declaring them.
const std::unordered_map<std::string_view, char32_t>& HtmlEntities() {
  static const std::unordered_map<std::string_view, char32_t> kMap = {
      {"nbsp", 0xA0},     {"ensp", 0x2002},   {"emsp", 0x2003},   {"thinsp", 0x2009},
      {"ndash", 0x2013},  {"mdash", 0x2014},  {"lsquo", 0x2018},  {"rsquo", 0x2019},
      {"ldquo", 0x201C},  {"rdquo", 0x201D},  {"sbquo", 0x201A},  {"bdquo", 0x201E},
      {"hellip", 0x2026}, {"middot", 0xB7},   {"bull", 0x2022},   {"copy", 0xA9},
      {"reg", 0xAE},      {"trade", 0x2122},  {"deg", 0xB0},      {"plusmn", 0xB1},
      {"times", 0xD7},    {"divide", 0xF7},   {"laquo", 0xAB},    {"raquo", 0xBB},
      {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"sect", 0xA7},     {"para", 0xB6},
      {"iexcl", 0xA1},    {"iquest", 0xBF},   {"cent", 0xA2},     {"pound", 0xA3},
      {"yen", 0xA5},      {"euro", 0x20AC},   {"shy", 0xAD},      {"zwj", 0x200D},
      {"zwnj", 0x200C},   {"larr", 0x2190},   {"rarr", 0x2192},   {"uarr", 0x2191},
      {"darr", 0x2193},   {"hearts", 0x2665}, {"dagger", 0x2020}, {"Dagger", 0x2021},
      {"prime", 0x2032},  {"Prime", 0x2033},  {"frac12", 0xBD},   {"frac14", 0xBC},
      {"frac34", 0xBE},   {"sup2", 0xB2},     {"sup3", 0xB3},     {"micro", 0xB5},
      {"eacute", 0xE9},   {"egrave", 0xE8},   {"agrave", 0xE0},   {"aacute", 0xE1},
      {"uuml", 0xFC},     {"ouml", 0xF6},     {"auml", 0xE4},     {"szlig", 0xDF},
      {"ccedil", 0xE7},   {"ntilde", 0xF1},   {"Uuml", 0xDC},     {"Ouml", 0xD6},
      {"Auml", 0xC4},
  };
  return kMap;
}

}  // namespace

// Lets the name table be searched with the raw name from expat, without building a string.
struct NameHash {
  using is_transparent = void;
  // With is_transparent and std::equal_to<>, interned.find accepts a string_view.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct XmlBuilder {
  XmlDoc doc;
  // Raw expat name, URI plus separator plus local name, to its index in doc.names_.
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> interned;
  // The element whose children are being added; kNoNode before the root opens and after it closes.
  NodeId current = kNoNode;
  XmlOptions options;
  int depth = 0;
  std::size_t elements = 0;
  std::optional<Failure> failure;
  XML_Parser parser = nullptr;

  // Keeps only the first failure and stops expat without resuming, so XML_Parse returns an error
  // that Parse sets aside for this failure.
  void Fail(FailureKind kind, std::string message) {
    if (!failure) failure = Failure{kind, std::move(message)};
    XML_StopParser(parser, XML_FALSE);
  }

  std::uint32_t Intern(const char* raw) {
    std::string_view s(raw);
    auto it = interned.find(s);
    if (it != interned.end()) return it->second;
    XmlDoc::Name name;
    size_t sep = s.find(kSep);
    if (sep == std::string_view::npos) {
      name.ns = Ns::kNone;
      name.local = std::string(s);
    } else {
      name.ns = NamespaceOf(s.substr(0, sep));
      name.local = std::string(s.substr(sep + 1));
    }
    auto id = static_cast<std::uint32_t>(doc.names_.size());
    doc.names_.push_back(std::move(name));
    interned.emplace(std::string(s), id);
    return id;
  }

  // Links the node as its parent's last child in constant time through the parent's last index;
  // the new id is the vector size before the push. A node appended with no open element gets no
  // parent.
  NodeId Append(XmlDoc::Node node) {
    auto id = static_cast<NodeId>(doc.nodes_.size());
    node.parent = current;
    if (current != kNoNode) {
      XmlDoc::Node& p = doc.nodes_[current];
      if (p.last == kNoNode) {
        p.first = id;
      } else {
        doc.nodes_[p.last].next = id;
      }
      p.last = id;
    }
    doc.nodes_.push_back(node);
    return id;
  }

  void Start(const char* name, const char** atts) {
    if (failure) return;
    // After any failure End returns early, so depth is never lowered again; nothing reads it
    // afterwards.
    if (++depth > options.max_depth)
      return Fail(FailureKind::kResourceLimit, "xml nesting too deep");
    // A max_elements of 0 means no element limit, and elements are then not counted.
    if (options.max_elements != 0 && ++elements > options.max_elements) {
      return Fail(FailureKind::kResourceLimit, "too many xml elements");
    }
    XmlDoc::Node node;
    node.name = Intern(name);
    node.attr_begin = static_cast<std::uint32_t>(doc.attrs_.size());
    // expat passes attributes as name, value pairs ending with a null name; values go into text_,
    // and the attributes of one node are contiguous from attr_begin.
    for (const char** a = atts; a[0] != nullptr; a += 2) {
      XmlDoc::Attribute attr;
      attr.name = Intern(a[0]);
      attr.value_off = static_cast<std::uint32_t>(doc.text_.size());
      std::string_view v(a[1]);
      attr.value_len = static_cast<std::uint32_t>(v.size());
      doc.text_.append(v);
      doc.attrs_.push_back(attr);
      ++node.attr_count;
    }
    if (options.strict && HasRepeatedAttribute(node)) {
      return Fail(FailureKind::kMalformed, "attribute given twice");
    }
    NodeId id = Append(node);
    // The first element opened becomes the root.
    if (doc.root_ == kNoNode) doc.root_ = id;
    current = id;
  }

  // Two attributes of one known namespace and local name: expat refuses repeated names, but the
  // Strict and Transitional forms of a namespace are one here.
  bool HasRepeatedAttribute(const XmlDoc::Node& node) const {
    std::vector<std::pair<Ns, std::string_view>> known;
    for (std::uint32_t i = 0; i < node.attr_count; ++i) {
      const XmlDoc::Name& n = doc.names_[doc.attrs_[node.attr_begin + i].name];
      // Names with no namespace or an unlisted one keep their distinct raw names, which expat
      // already checks; kOther alone would lump different URIs together.
      if (n.ns == Ns::kNone || n.ns == Ns::kOther) continue;
      for (const auto& [ns, local] : known) {
        if (ns == n.ns && local == n.local) return true;
      }
      known.emplace_back(n.ns, n.local);
    }
    return false;
  }

  void End() {
    if (failure) return;
    --depth;
    // Back to the parent; for the root this is kNoNode.
    if (current != kNoNode) current = doc.nodes_[current].parent;
  }

  void Chars(std::string_view s) {
    // Text outside the root element, including whitespace around it, is dropped.
    if (failure || current == kNoNode || s.empty()) return;
    XmlDoc::Node& p = doc.nodes_[current];
    // expat can deliver one run of text in several calls. When the last child is text whose bytes
    // end text_, the new piece extends it, so "a&amp;b" ends as one node "a&b" even if it arrives
    // in three parts.
    if (p.last != kNoNode && doc.nodes_[p.last].name == XmlDoc::kTextName) {
      XmlDoc::Node& t = doc.nodes_[p.last];
      if (t.text_off + t.text_len == doc.text_.size()) {
        doc.text_.append(s);
        t.text_len += static_cast<std::uint32_t>(s.size());
        return;
      }
    }
    XmlDoc::Node node;
    node.text_off = static_cast<std::uint32_t>(doc.text_.size());
    node.text_len = static_cast<std::uint32_t>(s.size());
    doc.text_.append(s);
    Append(node);
  }
};

Result<XmlDoc> XmlDoc::Parse(std::string_view data, const XmlOptions& options) {
  // XML_Parse takes the length as an int.
  if (data.size() > 0x7fffffffu) return ResourceLimit("xml too large");
  const bool html_entities = options.html_entities;
  XmlBuilder b;
  b.options = options;
  // Markup is mostly tags: about one node per 40 bytes, and less text than input.
  b.doc.nodes_.reserve(data.size() / 40 + 16);
  b.doc.text_.reserve(data.size() / 2 + 16);
  // Frees the parser on every return path.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, kSep), &XML_ParserFree);
  if (!parser) return ResourceLimit("xml parser");
  b.parser = parser.get();
  XML_SetUserData(parser.get(), &b);
  // Captureless lambdas convert to the plain function pointers expat expects; each forwards to the
  // builder passed as user data.
  XML_SetElementHandler(
      parser.get(),
      [](void* u, const XML_Char* name, const XML_Char** atts) {
        static_cast<XmlBuilder*>(u)->Start(name, atts);
      },
      [](void* u, const XML_Char*) { static_cast<XmlBuilder*>(u)->End(); });
  XML_SetCharacterDataHandler(parser.get(), [](void* u, const XML_Char* s, int len) {
    static_cast<XmlBuilder*>(u)->Chars(std::string_view(s, static_cast<size_t>(len)));
  });
  // In strict mode any document type declaration fails the parse as unsupported, as soon as its
  // start is seen.
  if (options.strict) {
    XML_SetStartDoctypeDeclHandler(
        parser.get(), [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
          static_cast<XmlBuilder*>(u)->Fail(FailureKind::kUnsupported, "document type declaration");
        });
  }
  if (html_entities) {
    XML_SetSkippedEntityHandler(parser.get(), [](void* u, const XML_Char* name, int is_param) {
      // Parameter entities and names not in the table produce no text.
      if (is_param) return;
      auto& map = HtmlEntities();
      auto it = map.find(name);
      if (it == map.end()) return;
      std::string s;
      core::AppendRune(s, it->second);
      static_cast<XmlBuilder*>(u)->Chars(s);
    });
  }
  // A document without a DOCTYPE may not use undeclared entities; XHTML content often does.
  // Declaring an external subset (never loaded) makes expat hand them to the handler above.
  std::string prefixed;
  std::string_view input = data;
  // Only a document with no DOCTYPE of its own and at least one ampersand gets the inserted
  // declaration.
  if (html_entities && data.find("<!DOCTYPE") == std::string_view::npos &&
      data.find('&') != std::string_view::npos) {
    size_t start = 0;
    // A UTF-8 byte order mark and the XML declaration must stay in front of the inserted DOCTYPE.
    if (data.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
    size_t decl_end = 0;
    if (data.substr(start, 5) == "<?xml") {
      size_t e = data.find("?>", start);
      if (e != std::string_view::npos) decl_end = e + 2;
    }
    size_t root = data.find('<', decl_end);
    // Skips comments and processing instructions before the root: for "<?xml version="1.0"?><!-- c
    // --><html>", root ends at the "<html>" tag.
    while (root != std::string_view::npos && root + 1 < data.size() &&
           (data[root + 1] == '!' || data[root + 1] == '?')) {
      size_t e = data.find('>', root);
      root = e == std::string_view::npos ? e : data.find('<', e);
    }
    // Without a root tag the input is parsed unchanged.
    if (root != std::string_view::npos) {
      prefixed.reserve(data.size() + 64);
      prefixed.append(data.substr(0, root));
      prefixed.append("<!DOCTYPE html SYSTEM \"about:legacy-compat\">");
      prefixed.append(data.substr(root));
      input = prefixed;
    }
  }
  // The whole input is one final chunk.
  XML_Status st = XML_Parse(parser.get(), input.data(), static_cast<int>(input.size()), XML_TRUE);
  // The builder's failure comes first, since stopping the parser also makes XML_Parse fail.
  if (b.failure) return std::unexpected(std::move(*b.failure));
  if (st != XML_STATUS_OK) return Malformed(XML_ErrorString(XML_GetErrorCode(parser.get())));
  if (b.doc.root_ == kNoNode) return Malformed("empty xml");
  return std::move(b.doc);
}

bool XmlDoc::Is(NodeId n, Ns ns, std::string_view local) const {
  const Node* node = At(n);
  // Text nodes carry kTextName and no element name, so they match nothing.
  if (node == nullptr || node->name == kTextName) return false;
  std::uint32_t name = node->name;
  return names_[name].ns == ns && names_[name].local == local;
}

Ns XmlDoc::NsOf(NodeId n) const {
  const Node* node = At(n);
  if (node == nullptr || node->name == kTextName) return Ns::kNone;
  return names_[node->name].ns;
}

std::string_view XmlDoc::Local(NodeId n) const {
  const Node* node = At(n);
  if (node == nullptr || node->name == kTextName) return {};
  return names_[node->name].local;
}

std::string_view XmlDoc::Text(NodeId n) const {
  const Node* node = At(n);
  if (node == nullptr || node->name != kTextName) return {};
  return std::string_view(text_).substr(node->text_off, node->text_len);
}

// Scans the node's attributes in order and returns the first with this namespace and local name,
// as a view into text_.
std::optional<std::string_view> XmlDoc::Attr(NodeId n, Ns ns, std::string_view local) const {
  const Node* node = At(n);
  if (node == nullptr) return std::nullopt;
  for (std::uint32_t i = 0; i < node->attr_count; ++i) {
    const Attribute& a = attrs_[node->attr_begin + i];
    const Name& name = names_[a.name];
    if (name.ns == ns && name.local == local) {
      return std::string_view(text_).substr(a.value_off, a.value_len);
    }
  }
  return std::nullopt;
}

std::string_view XmlDoc::AttrOr(NodeId n, Ns ns, std::string_view local,
                                std::string_view fallback) const {
  auto v = Attr(n, ns, local);
  return v ? *v : fallback;
}

// First direct child element with this name; deeper elements are not searched.
NodeId XmlDoc::Child(NodeId n, Ns ns, std::string_view local) const {
  for (NodeId c = FirstChild(n); c != kNoNode; c = Next(c)) {
    if (Is(c, ns, local)) return c;
  }
  return kNoNode;
}

// Pre-order search of the descendants of n, excluding n. For n with children a (holding b) and c,
// it visits a, b, then climbs from b to a and moves to c; climbing back to n ends the search.
// Being iterative, it needs no call stack for deep documents.
NodeId XmlDoc::Find(NodeId n, Ns ns, std::string_view local) const {
  if (At(n) == nullptr) return kNoNode;
  // Iterative pre-order walk below n.
  NodeId c = FirstChild(n);
  while (c != kNoNode) {
    if (Is(c, ns, local)) return c;
    if (FirstChild(c) != kNoNode) {
      c = FirstChild(c);
      continue;
    }
    while (c != kNoNode && Next(c) == kNoNode) {
      c = Parent(c);
      if (c == n) return kNoNode;
    }
    if (c != kNoNode) c = Next(c);
  }
  return kNoNode;
}

// Only text nodes that are direct children, so text inside child elements is left out.
std::string XmlDoc::OwnText(NodeId n) const {
  std::string out;
  for (NodeId c : Children(n)) {
    if (IsText(c)) out.append(Text(c));
  }
  return out;
}

// All descendant text in document order, by the same walk as Find; a text node gives its own text.
std::string XmlDoc::InnerText(NodeId n) const {
  std::string out;
  if (At(n) == nullptr) return out;
  if (IsText(n)) return std::string(Text(n));
  NodeId c = FirstChild(n);
  while (c != kNoNode) {
    if (IsText(c)) out.append(Text(c));
    if (FirstChild(c) != kNoNode) {
      c = FirstChild(c);
      continue;
    }
    while (c != kNoNode && Next(c) == kNoNode) {
      c = Parent(c);
      if (c == n) return out;
    }
    if (c != kNoNode) c = Next(c);
  }
  return out;
}

}  // namespace navoq::converter::container
