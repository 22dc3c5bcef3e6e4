// A strict, namespace-aware XML tree of one package part, with the bounds that keep a hostile
// part from exhausting memory: 64 MiB of XML, 128 levels, 1,000,000 elements. Strict
// SpreadsheetML and relationship namespaces are mapped to their Transitional names, so that
// checks and readers see one form.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "converter/src/container/failure.h"

namespace navoq::spreadsheet {

using converter::container::Failure;
using converter::container::Result;
using converter::container::Status;

inline constexpr std::string_view kSpreadsheetNs =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kStrictSpreadsheetNs =
    "http://purl.oclc.org/ooxml/spreadsheetml/main";
inline constexpr std::string_view kRelationshipsNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kStrictRelationshipsNs =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";
inline constexpr std::string_view kPackageRelationshipsNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kTableNs = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
inline constexpr std::string_view kOfficeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
inline constexpr std::string_view kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
inline constexpr std::string_view kManifestNs =
    "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";

struct NameKey {
  std::string ns;
  std::string local;
  friend bool operator==(const NameKey&, const NameKey&) = default;
};
struct NameKeyHash {
  std::size_t operator()(const NameKey& k) const {
    return std::hash<std::string>()(k.ns) * 31 + std::hash<std::string>()(k.local);
  }
};

struct Node {
  std::string ns;
  std::string local;
  std::unordered_map<NameKey, std::string, NameKeyHash> attributes;
  std::vector<std::unique_ptr<Node>> children;
  // Character data directly inside the element, untrimmed; `text_at[i]` is the length of `text`
  // when child i began, so readers can interleave text and child elements in document order.
  std::string text;
  std::vector<std::size_t> text_at;

  bool Is(std::string_view want_ns, std::string_view want_local) const {
    return ns == want_ns && local == want_local;
  }
  // The attribute value, or nullptr.
  const std::string* Attr(std::string_view attr_ns, std::string_view attr_local) const;
  // The first child with this name, or nullptr.
  const Node* Child(std::string_view child_ns, std::string_view child_local) const;
};

// Parses XML bytes into a tree. Failures: resourceLimit (more than 128 levels or 1,000,000
// elements), unsupported (a document type declaration), malformed (any syntax error, an
// undeclared prefix, invalid UTF-8 in a name or namespace, a duplicate attribute, an undefined
// entity, text outside the root, a second root or none).
[[nodiscard]] Result<std::unique_ptr<Node>> ParseXmlTree(std::string_view xml);

// The namespace text for a resolved namespace name: Strict SpreadsheetML and relationships names
// become their Transitional twins; malformed when the name is not valid UTF-8.
[[nodiscard]] Result<std::string> NormalizeNamespace(std::string_view resolved);

bool IsValidUtf8(std::string_view s);

}  // namespace navoq::spreadsheet
