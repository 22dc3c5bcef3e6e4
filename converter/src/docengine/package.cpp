/*
 * Exposes an in-memory ZIP archive as a Package of named parts, forwarding lookups and reads to
 * container::ZipPackage and wrapping its errors as engine errors. ReadXml parses what Read
 * returns, and Relationships reads a part's .rels file through ReadXml. Relationships also
 * resolves internal targets with ResolvePartName. MainPart applies Relationships to the package
 * root. Impl keeps the archive type out of the header.
 */
#include "converter/src/docengine/package.h"

#include "converter/src/container/zip_package.h"
#include "internal/core/error.h"

namespace navoq::converter::docengine {

struct Package::Impl {
  container::ZipPackage zip;
};

Package::Package(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

namespace {

constexpr std::string_view kRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Strict type URIs are rewritten to this Transitional prefix, so MainPart's single comparison
// matches officeDocument relationships from both kinds of package.
constexpr std::string_view kStrictRelationships =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";

// Gives -1 for a non-hex character, so ResolvePartName copies a bad escape such as "%G1"
// unchanged.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Package> Package::Open(std::string_view data) {
  auto zip = container::ZipPackage::Open(data);
  if (!zip) return std::unexpected(EngineError(zip.error()));
  return Package(std::make_unique<Impl>(Impl{std::move(*zip)}));
}

bool Package::Has(std::string_view name) const { return impl_->zip.Has(name); }

Result<std::string> Package::Read(std::string_view name) const {
  auto bytes = impl_->zip.Read(name);
  if (!bytes) return std::unexpected(EngineError(bytes.error()));
  return std::move(*bytes);
}

Result<XmlDoc> Package::ReadXml(std::string_view name, bool html_entities) const {
  auto bytes = TRY(Read(name));
  return XmlDoc::Parse(bytes, html_entities);
}

Result<std::vector<Relationship>> Package::Relationships(std::string_view part) const {
  std::string rels;
  size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) {
    // The package root "" maps to "_rels/.rels", which is how MainPart finds the package-level
    // relationships.
    rels = "_rels/" + std::string(part) + ".rels";
  } else {
    rels = std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) +
           ".rels";
  }
  std::vector<Relationship> out;
  // A part with no relationship part yields an empty list, not an error.
  if (!Has(rels)) return out;
  auto doc = ReadXml(rels);
  if (!doc) return std::unexpected(doc.error());
  for (NodeId c : doc->Children(doc->Root())) {
    if (!doc->Is(c, Ns::kRel, "Relationship")) continue;
    Relationship r;
    r.id = doc->AttrOr(c, Ns::kNone, "Id");
    std::string_view type = doc->AttrOr(c, Ns::kNone, "Type");
    size_t s = type.rfind('/');
    r.type = s == std::string_view::npos ? type : type.substr(s + 1);
    r.type_uri = type;
    // Searching resumes after the inserted text, so each Strict occurrence is replaced once.
    for (size_t at = 0; (at = r.type_uri.find(kStrictRelationships, at)) != std::string::npos;) {
      r.type_uri.replace(at, kStrictRelationships.size(), kRelationships);
      at += kRelationships.size();
    }
    std::string_view target = doc->AttrOr(c, Ns::kNone, "Target");
    r.external = doc->AttrOr(c, Ns::kNone, "TargetMode") == "External";
    // Internal targets are resolved relative to `part`: "word/document.xml" with "media/a.png"
    // gives "word/media/a.png".
    r.target = r.external ? std::string(target) : ResolvePartName(part, target);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::string> Package::MainPart(std::string_view fallback) const {
  auto rels = Relationships("");
  if (!rels) return std::unexpected(rels.error());
  const std::string type = std::string(kRelationships) + "/officeDocument";
  const Relationship* main = nullptr;
  for (const Relationship& r : *rels) {
    // Ids compare as byte strings, so "rId10" wins over "rId2". On equal Ids the first one listed
    // is kept.
    if (r.type_uri == type && (main == nullptr || r.id < main->id)) main = &r;
  }
  if (main == nullptr) return std::string(fallback);
  if (main->external) return Error(FailureKind::kMalformed, "external main part");
  return main->target;
}

std::string ResolvePartName(std::string_view base, std::string_view ref) {
  size_t cut = ref.find_first_of("#?");
  if (cut != std::string_view::npos) ref = ref.substr(0, cut);
  std::string decoded;
  for (size_t i = 0; i < ref.size(); ++i) {
    // A '%' needs two following characters to be decoded; "%4" at the end is kept literally.
    if (ref[i] == '%' && i + 2 < ref.size()) {
      int hi = HexValue(ref[i + 1]), lo = HexValue(ref[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    decoded += ref[i];
  }
  std::vector<std::string> parts;
  std::string_view path = decoded;
  // A leading '/' ignores `base` and starts from the package root.
  if (!path.empty() && path[0] == '/') {
    path.remove_prefix(1);
  } else {
    size_t slash = base.rfind('/');
    if (slash != std::string_view::npos) {
      std::string_view dir = base.substr(0, slash);
      size_t start = 0;
      while (start <= dir.size()) {
        size_t e = dir.find('/', start);
        if (e == std::string_view::npos) e = dir.size();
        // Empty segments from doubled slashes in `base` are skipped.
        if (e > start) parts.emplace_back(dir.substr(start, e - start));
        start = e + 1;
      }
    }
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t e = path.find('/', start);
    if (e == std::string_view::npos) e = path.size();
    std::string_view seg = path.substr(start, e - start);
    if (seg == "..") {
      // ".." past the root is dropped rather than failing: "a/b.xml" with "../../c.xml" gives
      // "c.xml".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    start = e + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace navoq::converter::docengine
