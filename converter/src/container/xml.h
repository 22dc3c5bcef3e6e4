// The one XML tree of the converter: compact, read-only, built with expat (namespaces on), for
// every reader of package parts (the document engine, the spreadsheet preflight, the XLSB
// rewrite).
//
// Nodes live in one array and are addressed by index; element names are resolved to a known
// namespace (transitional and strict Office namespaces map to the same value) and a local name.
// Every accessor takes any NodeId, kNoNode included: an absent node has no name, text,
// attributes, parent, siblings or children, so readers may chain lookups of optional elements
// (Children(Child(n, ...))) without checking each step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "converter/src/container/failure.h"

namespace navoq::converter::container {

enum class Ns : std::uint8_t {
  kNone,
  kOther,
  kW,    // wordprocessingml
  kR,    // officeDocument relationships (attributes r:id)
  kRel,  // package relationships
  kA,    // drawingml
  kP,    // presentationml
  kS,    // spreadsheetml
  kMc,   // markup compatibility
  kOffice,
  kText,
  kTable,
  kDraw,
  kPresentation,
  kStyle,
  kFo,
  kXlink,
  kManifest,
  kXhtml,
  kOpf,
  kContainer,
  kEnc,
};

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0xffffffffu;

// How a part is parsed. The defaults suit the document engine; package parts that a check must
// read exactly as the engine will (the spreadsheet preflight, the XLSB rewrite) are parsed with
// kStrictXml.
struct XmlOptions {
  // The HTML named character references (&nbsp; ...) are accepted.
  bool html_entities = false;
  // Levels of nesting; one more is resourceLimit.
  int max_depth = 1024;
  // Elements of the document; one more is resourceLimit. 0: no bound.
  std::size_t max_elements = 0;
  // A document type declaration is unsupported, and an element that holds one attribute twice
  // (by namespace and local name, Strict and Transitional namespaces being one) is malformed.
  bool strict = false;
};
inline constexpr XmlOptions kStrictXml{false, 128, 1'000'000, true};

class XmlDoc {
 public:
  // Parses `data`. Malformed XML gives malformed; nesting deeper than the options allow, or more
  // elements, resourceLimit; see XmlOptions for the strict form.
  [[nodiscard]] static Result<XmlDoc> Parse(std::string_view data, const XmlOptions& options);
  [[nodiscard]] static Result<XmlDoc> Parse(std::string_view data, bool html_entities = false) {
    XmlOptions options;
    options.html_entities = html_entities;
    return Parse(data, options);
  }

  NodeId Root() const { return root_; }
  // A text node; false for kNoNode.
  bool IsText(NodeId n) const {
    const Node* node = At(n);
    return node != nullptr && node->name == kTextName;
  }
  bool Is(NodeId n, Ns ns, std::string_view local) const;
  Ns NsOf(NodeId n) const;
  std::string_view Local(NodeId n) const;
  // The character data of a text node.
  std::string_view Text(NodeId n) const;
  std::optional<std::string_view> Attr(NodeId n, Ns ns, std::string_view local) const;
  std::string_view AttrOr(NodeId n, Ns ns, std::string_view local,
                          std::string_view fallback = {}) const;

  NodeId FirstChild(NodeId n) const {
    const Node* node = At(n);
    return node == nullptr ? kNoNode : node->first;
  }
  NodeId Next(NodeId n) const {
    const Node* node = At(n);
    return node == nullptr ? kNoNode : node->next;
  }
  NodeId Parent(NodeId n) const {
    const Node* node = At(n);
    return node == nullptr ? kNoNode : node->parent;
  }
  // The first child element with that name, or kNoNode.
  NodeId Child(NodeId n, Ns ns, std::string_view local) const;
  // The first descendant element with that name (depth first), or kNoNode.
  NodeId Find(NodeId n, Ns ns, std::string_view local) const;
  // All character data below n, in document order.
  std::string InnerText(NodeId n) const;
  // The character data directly inside n (its text children), in document order.
  std::string OwnText(NodeId n) const;
  // Calls f(n) for every element in document order until f gives a failure, which is returned.
  template <class F>
  Status ForEachElement(const F& f) const {
    for (NodeId n = 0; n < nodes_.size(); ++n) {
      if (nodes_[n].name == kTextName) continue;
      if (auto st = f(n); !st) return st;
    }
    return {};
  }

  // Range over the children of a node: for (NodeId c : doc.Children(n)).
  class ChildRange {
   public:
    struct It {
      const XmlDoc* d;
      NodeId n;
      NodeId operator*() const { return n; }
      It& operator++() {
        n = d->Next(n);
        return *this;
      }
      bool operator!=(const It& o) const { return n != o.n; }
    };
    It begin() const { return {d_, first_}; }
    It end() const { return {d_, kNoNode}; }
    ChildRange(const XmlDoc* d, NodeId first) : d_(d), first_(first) {}

   private:
    const XmlDoc* d_;
    NodeId first_;
  };
  ChildRange Children(NodeId n) const { return ChildRange(this, FirstChild(n)); }

 private:
  static constexpr std::uint32_t kTextName = 0xffffffffu;
  struct Node {
    std::uint32_t name = kTextName;
    NodeId parent = kNoNode, first = kNoNode, last = kNoNode, next = kNoNode;
    std::uint32_t attr_begin = 0, attr_count = 0;
    std::uint32_t text_off = 0, text_len = 0;
  };
  struct Name {
    Ns ns;
    std::string local;
  };
  struct Attribute {
    std::uint32_t name;
    std::uint32_t value_off, value_len;
  };
  friend struct XmlBuilder;

  // The node, or nullptr for kNoNode and any other id outside the tree.
  const Node* At(NodeId n) const { return n < nodes_.size() ? &nodes_[n] : nullptr; }

  std::vector<Node> nodes_;
  std::vector<Name> names_;
  std::vector<Attribute> attrs_;
  std::string text_;
  NodeId root_ = kNoNode;
};

}  // namespace navoq::converter::container
