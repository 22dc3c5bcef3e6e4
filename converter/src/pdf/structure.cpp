#include "converter/src/pdf/structure.h"

#include <poppler/Object.h>
#include <poppler/XRef.h>

#include <cmath>
#include <exception>
#include <optional>
#include <unordered_set>
#include <vector>

#include "converter/src/pdf/limits.h"

namespace navoq::converter::pdf {
namespace {

struct Stop {
  PdfFailure failure;
  std::string message;
};

std::string Id(Ref r) { return std::to_string(r.num) + " " + std::to_string(r.gen); }

struct RefHash {
  size_t operator()(Ref r) const {
    return std::hash<long long>()((static_cast<long long>(r.num) << 32) ^ r.gen);
  }
};

// Walks the page tree exactly as far as the bounds allow; the first failure ends the walk.
class PageTreeWalk {
 public:
  explicit PageTreeWalk(XRef& xref) : xref_(xref) {}

  // Whether `r` names an object of the cross-reference table: in range, in use, and of that
  // generation.
  bool Exists(Ref r) const {
    if (r.num < 0 || r.num >= xref_.getNumObjects() || r.gen < 0) return false;
    XRefEntry* e = xref_.getEntry(r.num, false);
    if (e == nullptr || e->type == xrefEntryFree || e->type == xrefEntryNone) return false;
    if (e->type == xrefEntryCompressed) return r.gen == 0;
    return e->gen == r.gen;
  }

  // Resolves a value: while it is a reference, looks the object up; a chain that names a missing
  // object, comes back to an object already followed, or is longer than the bound fails.
  std::optional<Object> Resolve(const Object& value) const {
    if (!value.isRef()) return value.copy();
    std::unordered_set<Ref, RefHash> followed;
    Object current = value.copy();
    while (current.isRef()) {
      Ref r = current.getRef();
      if (followed.size() >= static_cast<size_t>(kMaxReferencesFollowed) ||
          !followed.insert(r).second || !Exists(r)) {
        return std::nullopt;
      }
      current = xref_.fetch(r);
    }
    return current;
  }

  // Returns the node's page count, or throws the failure that ends the walk.
  long long Walk(Ref id, std::optional<Ref> parent, bool has_box, int depth) {
    if (depth > kMaxPageTreeDepth) throw Stop{PdfFailure::kMalformed, "page tree too deep"};
    if (!visited_.insert(id).second) {
      throw Stop{PdfFailure::kMalformed, "page tree node " + Id(id) + " reached twice"};
    }
    if (visited_.size() > static_cast<size_t>(kMaxPageTreeNodes)) {
      throw Stop{PdfFailure::kResourceLimit, "page tree has too many nodes"};
    }
    if (!Exists(id)) throw Stop{PdfFailure::kMalformed, "missing page tree node"};
    Object node = xref_.fetch(id);
    if (!node.isDict()) throw Stop{PdfFailure::kMalformed, "page tree node is no dictionary"};

    if (parent) {
      const Object& p = node.dictLookupNF("Parent");
      if (!p.isRef() || p.getRef() != *parent) {
        throw Stop{PdfFailure::kMalformed, "page tree node with a wrong /Parent"};
      }
    } else if (Has(node, "Parent") || !node.dictLookup("Type").isName("Pages")) {
      throw Stop{PdfFailure::kMalformed, "page tree root is no parentless /Pages node"};
    }

    if (Has(node, "MediaBox")) {
      if (!ValidBox(node.dictLookupNF("MediaBox"))) {
        throw Stop{PdfFailure::kMalformed, "invalid /MediaBox"};
      }
      has_box = true;
    }

    Object type = node.dictLookup("Type");
    if (!type.isName()) throw Stop{PdfFailure::kMalformed, "page tree node without a /Type name"};
    if (type.isName("Pages")) {
      if (Has(node, "Contents") || Has(node, "Annots")) {
        throw Stop{PdfFailure::kMalformed, "/Pages node with page content"};
      }
      std::optional<Object> kids;
      if (Has(node, "Kids")) kids = Resolve(node.dictLookupNF("Kids"));
      if (!kids || !kids->isArray()) {
        throw Stop{PdfFailure::kMalformed, "/Pages node without /Kids"};
      }
      long long sum = 0;
      for (int i = 0; i < kids->arrayGetLength(); ++i) {
        const Object& kid = kids->arrayGetNF(i);
        if (!kid.isRef()) throw Stop{PdfFailure::kMalformed, "/Kids element is no reference"};
        sum += Walk(kid.getRef(), id, has_box, depth + 1);
      }
      std::optional<Object> count;
      if (Has(node, "Count")) count = Resolve(node.dictLookupNF("Count"));
      if (!count || !count->isInt() || count->getInt() != sum) {
        throw Stop{PdfFailure::kMalformed, "/Count does not match the pages below"};
      }
      return sum;
    }
    if (type.isName("Page")) {
      if (!has_box) throw Stop{PdfFailure::kMalformed, "page without a /MediaBox"};
      if (Has(node, "Kids") || Has(node, "Count")) {
        throw Stop{PdfFailure::kMalformed, "page with /Kids or /Count"};
      }
      pages_.push_back(id);
      page_has_content_ = Has(node, "Contents") || Has(node, "Annots");
      return 1;
    }
    throw Stop{PdfFailure::kMalformed, std::string("page tree node of type ") + type.getName()};
  }

  const std::vector<Ref>& pages() const { return pages_; }
  bool page_has_content() const { return page_has_content_; }

 private:
  // A key whose value is null is absent, as the format defines.
  static bool Has(const Object& dict, const char* key) { return !dict.dictLookupNF(key).isNull(); }

  bool ValidBox(const Object& value) const {
    std::optional<Object> box = Resolve(value);
    if (!box || !box->isArray() || box->arrayGetLength() != 4) return false;
    double v[4];
    for (int i = 0; i < 4; ++i) {
      std::optional<Object> item = Resolve(box->arrayGetNF(i));
      if (!item || !item->isNum()) return false;
      v[i] = item->getNum();
      if (!std::isfinite(v[i])) return false;
    }
    return v[2] > v[0] && v[3] > v[1];
  }

  XRef& xref_;
  std::unordered_set<Ref, RefHash> visited_;
  std::vector<Ref> pages_;
  bool page_has_content_ = false;
};

StructureCheck Failed(PdfFailure failure, std::string message) {
  StructureCheck out;
  out.failure = failure;
  out.message = std::move(message);
  return out;
}

}  // namespace

StructureCheck CheckPdfStructure(Document& doc) {
  try {
    XRef& xref = doc.xref();
    Object* trailer = xref.getTrailerDict();
    if (!trailer->isDict()) return Failed(PdfFailure::kMalformed, "no trailer");
    // An "Encrypt" entry is encryption even when it names no object the reader could use.
    if (!trailer->dictLookupNF("Encrypt").isNull() || xref.isEncrypted()) {
      return Failed(PdfFailure::kEncrypted, "encrypted PDF");
    }

    PageTreeWalk walk(xref);
    const Object& root_ref = trailer->dictLookupNF("Root");
    if (root_ref.isNull()) return Failed(PdfFailure::kMalformed, "no /Root");
    std::optional<Object> root = walk.Resolve(root_ref);
    if (!root || !root->isDict()) return Failed(PdfFailure::kMalformed, "/Root is no dictionary");
    const Object& pages = root->dictLookupNF("Pages");
    if (!pages.isRef()) return Failed(PdfFailure::kMalformed, "/Pages is no reference");
    if (!root->dictLookup("Type").isName("Catalog")) {
      return Failed(PdfFailure::kMalformed, "/Root is no /Catalog");
    }

    try {
      walk.Walk(pages.getRef(), std::nullopt, false, 0);
    } catch (Stop& stop) {
      return Failed(stop.failure, std::move(stop.message));
    }
    if (walk.pages().empty()) return Failed(PdfFailure::kMalformed, "no page");
    if (walk.pages().size() > 1) return Failed(PdfFailure::kUnsupported, "more than one page");

    StructureCheck out;
    out.page_has_content = walk.page_has_content();
    return out;
  } catch (const std::exception& e) {
    return Failed(PdfFailure::kMalformed, e.what());
  } catch (...) {
    return Failed(PdfFailure::kMalformed, "fault while reading the PDF");
  }
}

}  // namespace navoq::converter::pdf
