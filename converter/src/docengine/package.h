// Reading parts of a ZIP package (Office Open XML, OpenDocument, EPUB) held in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "converter/src/container/xml.h"
#include "converter/src/docengine/engine.h"

namespace navoq::converter::docengine {

// The readers work on the converter's one XML tree.
using container::kNoNode;
using container::NodeId;
using container::Ns;
using container::XmlDoc;

struct Relationship {
  std::string id;
  std::string type;      // the last path segment of the relationship type URI, e.g. "hyperlink"
  std::string type_uri;  // the whole type, Strict namespaces written as their Transitional twins
  std::string target;    // a package path when internal, the raw target when external
  bool external = false;
};

class Package {
 public:
  // Opens the archive over `data`, which must outlive the package; a damaged archive gives
  // kMalformed, an unsupported one kUnsupported.
  [[nodiscard]] static Result<Package> Open(std::string_view data);

  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  // Part names follow the one rule of container::ZipPackage: ASCII case does not matter, and a
  // name that two entries share that way is found by neither (Read: kMalformed).
  bool Has(std::string_view name) const;
  // The bytes of a part: kMissingPart when absent, kEncrypted when it needs a password.
  [[nodiscard]] Result<std::string> Read(std::string_view name) const;
  [[nodiscard]] Result<XmlDoc> ReadXml(std::string_view name, bool html_entities = false) const;
  // The relationships of a part ("word/document.xml" reads "word/_rels/document.xml.rels");
  // none when the relationship part is absent. Internal targets are resolved to part names.
  [[nodiscard]] Result<std::vector<Relationship>> Relationships(std::string_view part) const;
  // The main part of an Office Open XML package, by the rule the spreadsheet preflight also
  // follows: of the package's officeDocument relationships, the one with the least Id (in byte
  // order). `fallback` when there is none; malformed when that one is external.
  [[nodiscard]] Result<std::string> MainPart(std::string_view fallback) const;

 private:
  struct Impl;
  explicit Package(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Resolves a relative reference against the directory of `base` ("a/b.xml" + "../c.xml" ->
// "c.xml"); a reference beginning with "/" is taken from the package root. %XX is decoded and a
// fragment or query is dropped.
std::string ResolvePartName(std::string_view base, std::string_view ref);

}  // namespace navoq::converter::docengine
