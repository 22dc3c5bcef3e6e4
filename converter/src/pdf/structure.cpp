#include "converter/src/pdf/structure.h"

#include <qpdf/Constants.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "converter/src/pdf/qpdf_load.h"

namespace navoq::converter::pdf {
namespace {

struct Stop {
  PdfFailure failure;
  std::string message;
};

// Walks the page tree exactly as far as the bounds allow; the first failure ends the walk.
class PageTreeWalk {
 public:
  PageTreeWalk(QPDF& qpdf, const std::set<QPDFObjGen>& existing)
      : qpdf_(qpdf), existing_(existing) {}

  // Resolves a value: a reference must name an object that exists. The object reader reads an
  // indirect object whose whole body is another reference as damaged, so a handle it gives out
  // is already the end of any chain (one reference followed, well under the bound of 128).
  std::optional<QPDFObjectHandle> Resolve(QPDFObjectHandle value) const {
    static_assert(kMaxReferencesFollowed >= 1);
    if (value.isIndirect() && existing_.count(value.getObjGen()) == 0) return std::nullopt;
    return value;
  }

  // Returns the node's page count, or the failure that ends the walk.
  long long Walk(QPDFObjGen id, std::optional<QPDFObjGen> parent, bool has_box, int depth) {
    if (depth > kMaxPageTreeDepth) throw Stop{PdfFailure::kMalformed, "page tree too deep"};
    if (!visited_.insert(id).second) {
      throw Stop{PdfFailure::kMalformed, "page tree node " + id.unparse(' ') + " reached twice"};
    }
    if (visited_.size() > static_cast<size_t>(kMaxPageTreeNodes)) {
      throw Stop{PdfFailure::kResourceLimit, "page tree has too many nodes"};
    }
    if (existing_.count(id) == 0) throw Stop{PdfFailure::kMalformed, "missing page tree node"};
    QPDFObjectHandle node = qpdf_.getObject(id);
    if (!node.isDictionary()) throw Stop{PdfFailure::kMalformed, "page tree node is no dictionary"};

    if (parent) {
      QPDFObjectHandle p = node.getKey("/Parent");
      if (!p.isIndirect() || p.getObjGen() != *parent) {
        throw Stop{PdfFailure::kMalformed, "page tree node with a wrong /Parent"};
      }
    } else if (node.hasKey("/Parent") || !node.getKey("/Type").isNameAndEquals("/Pages")) {
      throw Stop{PdfFailure::kMalformed, "page tree root is no parentless /Pages node"};
    }

    if (node.hasKey("/MediaBox")) {
      if (!ValidBox(node.getKey("/MediaBox")))
        throw Stop{PdfFailure::kMalformed, "invalid /MediaBox"};
      has_box = true;
    }

    QPDFObjectHandle type = node.getKey("/Type");
    if (!type.isName()) throw Stop{PdfFailure::kMalformed, "page tree node without a /Type name"};
    if (type.isNameAndEquals("/Pages")) {
      if (node.hasKey("/Contents") || node.hasKey("/Annots")) {
        throw Stop{PdfFailure::kMalformed, "/Pages node with page content"};
      }
      std::optional<QPDFObjectHandle> kids;
      if (node.hasKey("/Kids")) kids = Resolve(node.getKey("/Kids"));
      if (!kids || !kids->isArray())
        throw Stop{PdfFailure::kMalformed, "/Pages node without /Kids"};
      long long sum = 0;
      for (QPDFObjectHandle kid : kids->getArrayAsVector()) {
        if (!kid.isIndirect()) throw Stop{PdfFailure::kMalformed, "/Kids element is no reference"};
        sum += Walk(kid.getObjGen(), id, has_box, depth + 1);
      }
      std::optional<QPDFObjectHandle> count;
      if (node.hasKey("/Count")) count = Resolve(node.getKey("/Count"));
      if (!count || !count->isInteger() || count->getIntValue() != sum) {
        throw Stop{PdfFailure::kMalformed, "/Count does not match the pages below"};
      }
      return sum;
    }
    if (type.isNameAndEquals("/Page")) {
      if (!has_box) throw Stop{PdfFailure::kMalformed, "page without a /MediaBox"};
      if (node.hasKey("/Kids") || node.hasKey("/Count")) {
        throw Stop{PdfFailure::kMalformed, "page with /Kids or /Count"};
      }
      pages_.push_back(id);
      return 1;
    }
    throw Stop{PdfFailure::kMalformed, "page tree node of type " + type.getName()};
  }

  const std::vector<QPDFObjGen>& pages() const { return pages_; }

 private:
  bool ValidBox(QPDFObjectHandle value) const {
    std::optional<QPDFObjectHandle> box = Resolve(value);
    if (!box || !box->isArray() || box->getArrayNItems() != 4) return false;
    double v[4];
    for (int i = 0; i < 4; ++i) {
      std::optional<QPDFObjectHandle> item = Resolve(box->getArrayItem(i));
      if (!item || !(item->isInteger() || item->isReal())) return false;
      v[i] = item->getNumericValue();
      if (!std::isfinite(v[i])) return false;
    }
    return v[2] > v[0] && v[3] > v[1];
  }

  QPDF& qpdf_;
  const std::set<QPDFObjGen>& existing_;
  std::set<QPDFObjGen> visited_;
  std::vector<QPDFObjGen> pages_;
};

StructureCheck Failed(PdfFailure failure, std::string message) {
  StructureCheck out;
  out.failure = failure;
  out.message = std::move(message);
  return out;
}

}  // namespace

void SilencePdfLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = QPDFLogger::defaultLogger();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
  });
}

StructureCheck CheckPdfStructure(std::string_view data) {
  SilencePdfLibraries();
  try {
    QPDF qpdf;
    if (PdfFailure f = LoadQpdf(qpdf, data); f != PdfFailure::kNone) {
      return Failed(f, f == PdfFailure::kEncrypted ? "password protected" : "unloadable PDF");
    }
    QPDFObjectHandle trailer = qpdf.getTrailer();
    if (trailer.hasKey("/Encrypt") || qpdf.isEncrypted()) {
      return Failed(PdfFailure::kEncrypted, "encrypted PDF");
    }

    std::set<QPDFObjGen> existing;
    for (const auto& [og, entry] : qpdf.getXRefTable()) existing.insert(og);
    PageTreeWalk walk(qpdf, existing);

    if (!trailer.hasKey("/Root")) return Failed(PdfFailure::kMalformed, "no /Root");
    std::optional<QPDFObjectHandle> root = walk.Resolve(trailer.getKey("/Root"));
    if (!root || !root->isDictionary())
      return Failed(PdfFailure::kMalformed, "/Root is no dictionary");
    QPDFObjectHandle pages = root->getKey("/Pages");
    if (!pages.isIndirect()) return Failed(PdfFailure::kMalformed, "/Pages is no reference");
    if (!root->getKey("/Type").isNameAndEquals("/Catalog")) {
      return Failed(PdfFailure::kMalformed, "/Root is no /Catalog");
    }

    try {
      walk.Walk(pages.getObjGen(), std::nullopt, false, 0);
    } catch (Stop& stop) {
      return Failed(stop.failure, std::move(stop.message));
    }
    if (walk.pages().empty()) return Failed(PdfFailure::kMalformed, "no page");
    if (walk.pages().size() > 1) return Failed(PdfFailure::kUnsupported, "more than one page");

    QPDFObjectHandle page = qpdf.getObject(walk.pages().front());
    StructureCheck out;
    out.page_has_content = page.hasKey("/Contents") || page.hasKey("/Annots");
    return out;
  } catch (const std::exception& e) {
    return Failed(PdfFailure::kMalformed, e.what());
  } catch (...) {
    return Failed(PdfFailure::kMalformed, "fault while reading the PDF");
  }
}

}  // namespace navoq::converter::pdf
