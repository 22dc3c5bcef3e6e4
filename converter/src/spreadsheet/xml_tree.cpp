/*
 * Builds an owned tree of Node objects from XML using expat's namespace mode, with the Start, End
 * and Text callbacks sharing one Builder. Open elements sit on the Builder's stack, and End
 * attaches each closed element to its parent or makes it the root. The first failure any callback
 * records stops the parser, and ParseXmlTree returns that failure in preference to expat's own
 * error. Input is fed in 1 MiB slices, and at the end an unclosed element or a missing root counts
 * as malformed.
 */
#include "converter/src/spreadsheet/xml_tree.h"

#include <expat.h>

#include <optional>

#include "converter/src/container/bytes.h"
#include "internal/core/text.h"

namespace navoq::spreadsheet {
namespace {

using converter::FailureKind;

// Passed to expat so that namespaced names arrive as the URI, this byte, then the local name.
constexpr char kSep = '\x01';
// Start refuses a new element once 128 are open, so trees have at most 128 levels.
constexpr std::size_t kMaxOpen = 128;
constexpr std::size_t kMaxElements = 1'000'000;

struct Builder {
  XML_Parser parser = nullptr;
  std::vector<std::unique_ptr<Node>> stack;
  std::unique_ptr<Node> root;
  std::size_t count = 0;
  std::optional<Failure> failure;

  // Only the first failure is kept, and stopping the parser makes the running XML_Parse call
  // return an error.
  void Fail(FailureKind kind, std::string msg) {
    if (!failure) failure = Failure{kind, std::move(msg)};
    XML_StopParser(parser, XML_FALSE);
  }
};

// Splits an expat name "uri\x01local" (or "local") into its namespace and local parts.
bool SplitName(Builder* b, std::string_view name, std::string* ns, std::string* local) {
  // Names without the separator have no namespace, so unprefixed attributes get an empty
  // namespace, which matches lookups such as Attr("", "r").
  const auto sep = name.find(kSep);
  std::string_view raw_ns, raw_local = name;
  if (sep != std::string_view::npos) {
    raw_ns = name.substr(0, sep);
    raw_local = name.substr(sep + 1);
  }
  auto n = NormalizeNamespace(raw_ns);
  if (!n) {
    b->Fail(n.error().kind, n.error().message);
    return false;
  }
  if (!IsValidUtf8(raw_local)) {
    b->Fail(FailureKind::kMalformed, "local name is not UTF-8");
    return false;
  }
  *ns = std::move(*n);
  *local = std::string(raw_local);
  return true;
}

void XMLCALL Start(void* ud, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<Builder*>(ud);
  if (b->failure) return;
  // All limits are checked before the node is built, and count grows only once the element is
  // accepted.
  if (b->stack.size() >= kMaxOpen)
    return b->Fail(FailureKind::kResourceLimit, "elements nested too deep");
  if (b->count + 1 > kMaxElements) return b->Fail(FailureKind::kResourceLimit, "too many elements");
  // An empty stack with a root already set means the document element has closed and another
  // element is starting.
  if (b->stack.empty() && b->root) return b->Fail(FailureKind::kMalformed, "second root");
  auto node = std::make_unique<Node>();
  if (!SplitName(b, name, &node->ns, &node->local)) return;
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    NameKey key;
    if (!SplitName(b, attrs[i], &key.ns, &key.local)) return;
    // Keys are compared after namespace normalization. So an attribute in the Strict relationships
    // namespace and one with the same local name in the Transitional namespace count as
    // duplicates.
    if (!node->attributes.emplace(std::move(key), attrs[i + 1]).second) {
      return b->Fail(FailureKind::kMalformed, "duplicate attribute");
    }
  }
  ++b->count;
  b->stack.push_back(std::move(node));
}

void XMLCALL End(void* ud, const XML_Char*) {
  auto* b = static_cast<Builder*>(ud);
  if (b->failure) return;
  if (b->stack.empty()) return b->Fail(FailureKind::kMalformed, "end tag without element");
  std::unique_ptr<Node> node = std::move(b->stack.back());
  b->stack.pop_back();
  if (b->stack.empty()) {
    b->root = std::move(node);
  } else {
    Node* parent = b->stack.back().get();
    // This is recorded before the push so that text_at[i] always pairs with children[i].
    parent->text_at.push_back(parent->text.size());
    parent->children.push_back(std::move(node));
  }
}

void XMLCALL Text(void* ud, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(ud);
  if (b->failure) return;
  if (b->stack.empty()) {
    // Only space, tab, CR and LF may appear outside the root.
    for (int i = 0; i < len; ++i) {
      const char c = s[i];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
        return b->Fail(FailureKind::kMalformed, "text outside the root");
    }
    return;
  }
  // Expat may deliver one run of text in several calls, and each piece is appended untrimmed.
  b->stack.back()->text.append(s, static_cast<std::size_t>(len));
}

void XMLCALL Doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Any document type declaration is refused, so no declared entities are ever expanded.
  static_cast<Builder*>(ud)->Fail(FailureKind::kUnsupported, "document type declaration");
}

void XMLCALL Skipped(void* ud, const XML_Char*, int) {
  static_cast<Builder*>(ud)->Fail(FailureKind::kMalformed, "undefined entity");
}

}  // namespace

bool IsValidUtf8(std::string_view s) { return core::ValidUTF8(s); }

Result<std::string> NormalizeNamespace(std::string_view resolved) {
  if (!IsValidUtf8(resolved)) return converter::container::Malformed("namespace is not UTF-8");
  if (resolved == kStrictSpreadsheetNs) return std::string(kSpreadsheetNs);
  if (resolved == kStrictRelationshipsNs) return std::string(kRelationshipsNs);
  return std::string(resolved);
}

const std::string* Node::Attr(std::string_view attr_ns, std::string_view attr_local) const {
  // Builds an owning key just for this lookup.
  auto it = attributes.find(NameKey{std::string(attr_ns), std::string(attr_local)});
  return it == attributes.end() ? nullptr : &it->second;
}

const Node* Node::Child(std::string_view child_ns, std::string_view child_local) const {
  for (const auto& c : children) {
    if (c->Is(child_ns, child_local)) return c.get();
  }
  return nullptr;
}

Result<std::unique_ptr<Node>> ParseXmlTree(std::string_view xml) {
  Builder b;
  b.parser = XML_ParserCreateNS(nullptr, kSep);
  if (b.parser == nullptr) return converter::container::ResourceLimit("out of memory");
  // Frees the parser on every return path below.
  struct Free {
    XML_Parser p;
    ~Free() { XML_ParserFree(p); }
  } free_parser{b.parser};
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, Start, End);
  XML_SetCharacterDataHandler(b.parser, Text);
  XML_SetStartDoctypeDeclHandler(b.parser, Doctype);
  XML_SetSkippedEntityHandler(b.parser, Skipped);
  // Parse in slices: expat takes an int length.
  constexpr std::size_t kSlice = 1 << 20;
  std::size_t at = 0;
  do {
    // Slices of 1,048,576 bytes fit in an int. A 2.5 MiB part goes in as 1 MiB, 1 MiB and 0.5 MiB,
    // with the last slice flagged final, and empty input makes one zero-length final call.
    const std::size_t n = std::min(kSlice, xml.size() - at);
    const bool last = at + n == xml.size();
    const XML_Status st =
        XML_Parse(b.parser, xml.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    // The recorded failure takes precedence over the generic error expat reports after a stop.
    if (b.failure) return std::unexpected(*b.failure);
    if (st != XML_STATUS_OK)
      return converter::container::Malformed(XML_ErrorString(XML_GetErrorCode(b.parser)));
    at += n;
  } while (at < xml.size());
  if (xml.empty()) {
    if (XML_Parse(b.parser, "", 0, XML_TRUE) != XML_STATUS_OK)
      return converter::container::Malformed("empty part");
  }
  if (!b.stack.empty()) return converter::container::Malformed("unclosed element");
  if (!b.root) return converter::container::Malformed("no root element");
  return std::move(b.root);
}

}  // namespace navoq::spreadsheet
