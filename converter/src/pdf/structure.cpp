#include "converter/src/pdf/structure.h"

#include <poppler/Object.h>
#include <poppler/XRef.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "converter/src/pdf/limits.h"

namespace navoq::converter::pdf {
namespace {

struct Stop {
  FailureKind failure;
  std::string message;
};

std::string Id(Ref r) { return std::to_string(r.num) + " " + std::to_string(r.gen); }

struct RefHash {
  size_t operator()(Ref r) const {
    return std::hash<long long>()((static_cast<long long>(r.num) << 32) ^ r.gen);
  }
};

// A value as the checks see it, without resolving references: enough of the object model for
// the page tree (names, numbers, references, arrays and the top level of dictionaries).
struct Value {
  enum Kind { kNull, kInt, kReal, kName, kRef, kArray, kDict, kOther } kind = kNull;
  union {
    long long integer = 0;
    double real;
    Ref ref;
  };
  std::string_view name;     // into the file's bytes or the walk's store of names
  std::vector<Value> items;  // kArray
  std::vector<std::pair<std::string_view, Value>> entries;  // kDict

  bool IsNumber() const { return kind == kInt || kind == kReal; }
  double Number() const { return kind == kInt ? static_cast<double>(integer) : real; }
  // A key whose value is null is absent, as the format defines.
  const Value& Get(std::string_view key) const {
    static const Value kAbsent{};
    for (const auto& [k, v] : entries) {
      if (k == key) return v;
    }
    return kAbsent;
  }
  bool Has(std::string_view key) const { return Get(key).kind != kNull; }
};

// The object reader's value in the checks' terms; `depth` levels of arrays and dictionaries are
// kept (the checks look no deeper). Names are copied into `names`.
Value FromObject(const Object& o, int depth, std::deque<std::string>& names) {
  Value v;
  switch (o.getType()) {
    case objNull:
      break;
    case objInt:
      v.kind = Value::kInt;
      v.integer = o.getInt();
      break;
    case objInt64:
      // Numeric, but never the integer a count must be.
      v.kind = Value::kReal;
      v.real = o.getNum();
      break;
    case objReal:
      v.kind = Value::kReal;
      v.real = o.getReal();
      break;
    case objName:
      v.kind = Value::kName;
      v.name = names.emplace_back(o.getName());
      break;
    case objRef:
      v.kind = Value::kRef;
      v.ref = o.getRef();
      break;
    case objArray:
      v.kind = Value::kArray;
      if (depth > 0) {
        for (int i = 0; i < o.arrayGetLength(); ++i) {
          v.items.push_back(FromObject(o.arrayGetNF(i), depth - 1, names));
        }
      }
      break;
    case objDict:
      v.kind = Value::kDict;
      if (depth > 0) {
        Dict* d = o.getDict();
        for (int i = 0; i < d->getLength(); ++i) {
          v.entries.emplace_back(names.emplace_back(d->getKey(i)),
                                 FromObject(d->getValNF(i), depth - 1, names));
        }
      }
      break;
    default:
      v.kind = Value::kOther;
      break;
  }
  return v;
}

// Reads an indirect object straight from the file's bytes when it is written in the plain form
// page-tree nodes almost always take: "n g obj", a value made of dictionaries, arrays, names
// without escapes, short numbers, references, booleans and null, then "endobj". The object
// reader's own parser costs some microseconds per object, which a tree of ten thousand nodes
// multiplies; for anything outside that form (strings, comments, streams, long numbers,
// a repeated key the checks read, compressed objects) this gives up and the object reader reads
// the object, so the result is always the reader's. Of a dictionary it keeps only the entries
// the checks read.
class PlainObjectReader {
 public:
  explicit PlainObjectReader(std::string_view data) : data_(data) {}

  std::optional<Value> Read(Ref id, Goffset offset) {
    if (offset < 0 || static_cast<size_t>(offset) >= data_.size()) return std::nullopt;
    pos_ = static_cast<size_t>(offset);
    long long num = 0, gen = 0;
    if (!Integer(num) || num != id.num || !Integer(gen) || gen != id.gen || !Keyword("obj")) {
      return std::nullopt;
    }
    Value v;
    if (!Parse(v, 0) || !Keyword("endobj")) return std::nullopt;
    return v;
  }

 private:
  // Character classes of the format: white space, delimiters, the rest.
  enum Class : unsigned char { kRegular, kSpace, kDelimiter };
  static constexpr std::array<Class, 256> kClasses = [] {
    std::array<Class, 256> c{};
    for (unsigned char s : {' ', '\n', '\r', '\t', '\f', '\0'}) c[s] = kSpace;
    for (unsigned char d : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) c[d] = kDelimiter;
    return c;
  }();
  static bool IsSpace(char c) { return kClasses[static_cast<unsigned char>(c)] == kSpace; }
  static bool IsDelimiter(char c) { return kClasses[static_cast<unsigned char>(c)] == kDelimiter; }
  static bool IsRegular(char c) { return kClasses[static_cast<unsigned char>(c)] == kRegular; }
  // The keys the checks read; the values of all others are parsed and dropped.
  static bool Wanted(std::string_view key) {
    return key == "Type" || key == "Parent" || key == "Kids" || key == "Count" ||
           key == "MediaBox" || key == "Contents" || key == "Annots" || key == "Pages";
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void SkipSpace() {
    while (pos_ < data_.size() && IsSpace(data_[pos_])) ++pos_;
  }
  // The regular characters from the current position.
  std::string_view Token() {
    size_t start = pos_;
    while (pos_ < data_.size() && IsRegular(data_[pos_])) ++pos_;
    return data_.substr(start, pos_ - start);
  }
  bool Keyword(std::string_view word) {
    SkipSpace();
    return Token() == word;
  }
  // A plain integer of at most nine digits.
  static bool ParseInteger(std::string_view t, long long& out) {
    size_t i = t.size() > 0 && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (t.size() == i || t.size() - i > 9) return false;
    long long v = 0;
    for (size_t j = i; j < t.size(); ++j) {
      if (!IsDigit(t[j])) return false;
      v = v * 10 + (t[j] - '0');
    }
    out = t[0] == '-' ? -v : v;
    return true;
  }
  bool Integer(long long& out) {
    SkipSpace();
    return ParseInteger(Token(), out);
  }
  // Digits around one decimal point, at most fifteen characters.
  static bool ParseReal(std::string_view t, double& out) {
    size_t i = t.size() > 0 && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (t.size() > 15) return false;
    size_t digits = 0, points = 0;
    for (size_t j = i; j < t.size(); ++j) {
      if (IsDigit(t[j])) {
        ++digits;
      } else if (t[j] == '.') {
        ++points;
      } else {
        return false;
      }
    }
    if (digits == 0 || points != 1) return false;
    char buf[16];
    t.copy(buf, t.size());
    buf[t.size()] = '\0';
    out = std::strtod(buf, nullptr);
    return true;
  }

  bool Parse(Value& v, int depth) {
    if (depth > 32) return false;
    SkipSpace();
    if (pos_ >= data_.size()) return false;
    char c = data_[pos_];
    if (c == '/') {
      ++pos_;
      std::string_view name = Token();
      if (name.find('#') != std::string_view::npos) return false;
      v.kind = Value::kName;
      v.name = name;
      return true;
    }
    if (c == '[') {
      ++pos_;
      v.kind = Value::kArray;
      while (true) {
        SkipSpace();
        if (pos_ >= data_.size()) return false;
        if (data_[pos_] == ']') {
          ++pos_;
          return true;
        }
        Value item;
        if (!Parse(item, depth + 1)) return false;
        // The elements of an object that is an array, or of a dictionary's array value.
        if (depth <= 1) v.items.push_back(std::move(item));
      }
    }
    if (c == '<') {
      if (pos_ + 1 >= data_.size() || data_[pos_ + 1] != '<') return false;  // a string
      pos_ += 2;
      v.kind = Value::kDict;
      while (true) {
        SkipSpace();
        if (pos_ + 1 < data_.size() && data_[pos_] == '>' && data_[pos_ + 1] == '>') {
          pos_ += 2;
          return true;
        }
        Value key;
        if (pos_ >= data_.size() || data_[pos_] != '/' || !Parse(key, depth + 1)) return false;
        Value value;
        if (!Parse(value, depth + 1)) return false;
        if (depth == 0 && Wanted(key.name)) {
          for (const auto& entry : v.entries) {
            if (entry.first == key.name) return false;
          }
          v.entries.emplace_back(key.name, std::move(value));
        }
      }
    }
    if (IsDelimiter(c)) return false;
    std::string_view t = Token();
    if (t == "null") {
      v.kind = Value::kNull;
      return true;
    }
    if (t == "true" || t == "false") {
      v.kind = Value::kOther;
      return true;
    }
    long long first = 0;
    if (ParseInteger(t, first)) {
      // "n g R" is a reference; otherwise the integer stands alone.
      size_t after = pos_;
      long long gen = 0;
      if (first >= 0 && Integer(gen) && gen >= 0 && Keyword("R")) {
        v.kind = Value::kRef;
        v.ref = Ref{static_cast<int>(first), static_cast<int>(gen)};
        return true;
      }
      pos_ = after;
      v.kind = Value::kInt;
      v.integer = first;
      return true;
    }
    if (ParseReal(t, v.real)) {
      v.kind = Value::kReal;
      return true;
    }
    return false;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// Walks the page tree exactly as far as the bounds allow; the first failure ends the walk.
class PageTreeWalk {
 public:
  PageTreeWalk(XRef& xref, std::string_view data) : xref_(xref), plain_(data) {}

  // Whether `r` names an object of the cross-reference table: in range, in use, and of that
  // generation.
  bool Exists(Ref r) const {
    if (r.num < 0 || r.num >= xref_.getNumObjects() || r.gen < 0) return false;
    XRefEntry* e = xref_.getEntry(r.num, false);
    if (e == nullptr || e->type == xrefEntryFree || e->type == xrefEntryNone) return false;
    if (e->type == xrefEntryCompressed) return r.gen == 0;
    return e->gen == r.gen;
  }

  // The object `r` names, which must exist.
  Value Fetch(Ref r) {
    XRefEntry* e = xref_.getEntry(r.num, false);
    if (e != nullptr && e->type == xrefEntryUncompressed && e->obj.isNull()) {
      if (std::optional<Value> v = plain_.Read(r, e->offset)) return std::move(*v);
    }
    return FromObject(xref_.fetch(r), 2, names_);
  }

  // Resolves a value: while it is a reference, looks the object up; a chain that names a missing
  // object, comes back to an object already followed, or is longer than the bound fails (null).
  // The result is `value` itself or an object kept in `storage`.
  const Value* Resolve(const Value& value, Value& storage) {
    if (value.kind != Value::kRef) return &value;
    std::unordered_set<Ref, RefHash> followed;
    Ref r = value.ref;
    while (true) {
      if (followed.size() >= static_cast<size_t>(kMaxReferencesFollowed) ||
          !followed.insert(r).second || !Exists(r)) {
        return nullptr;
      }
      storage = Fetch(r);
      if (storage.kind != Value::kRef) return &storage;
      r = storage.ref;
    }
  }

  // A dictionary's "Type" as the object reader's look-up gives it: a reference is followed once.
  std::string_view TypeName(const Value& dict) {
    const Value& type = dict.Get("Type");
    if (type.kind == Value::kName) return type.name;
    if (type.kind == Value::kRef && Exists(type.ref)) {
      Value target = Fetch(type.ref);
      if (target.kind == Value::kName) return target.name;
    }
    return {};
  }

  // Returns the node's page count, or throws the failure that ends the walk.
  long long Walk(Ref id, std::optional<Ref> parent, bool has_box, int depth) {
    if (depth > kMaxPageTreeDepth) throw Stop{FailureKind::kMalformed, "page tree too deep"};
    if (!Visit(id)) {
      throw Stop{FailureKind::kMalformed, "page tree node " + Id(id) + " reached twice"};
    }
    if (visited_count_ > static_cast<size_t>(kMaxPageTreeNodes)) {
      throw Stop{FailureKind::kResourceLimit, "page tree has too many nodes"};
    }
    if (!Exists(id)) throw Stop{FailureKind::kMalformed, "missing page tree node"};
    Value node = Fetch(id);
    if (node.kind != Value::kDict) {
      throw Stop{FailureKind::kMalformed, "page tree node is no dictionary"};
    }
    std::string_view type = TypeName(node);

    if (parent) {
      const Value& p = node.Get("Parent");
      if (p.kind != Value::kRef || p.ref != *parent) {
        throw Stop{FailureKind::kMalformed, "page tree node with a wrong /Parent"};
      }
    } else if (node.Has("Parent") || type != "Pages") {
      throw Stop{FailureKind::kMalformed, "page tree root is no parentless /Pages node"};
    }

    if (node.Has("MediaBox")) {
      if (!ValidBox(node.Get("MediaBox"))) throw Stop{FailureKind::kMalformed, "invalid /MediaBox"};
      has_box = true;
    }

    if (type.empty()) throw Stop{FailureKind::kMalformed, "page tree node without a /Type name"};
    if (type == "Pages") {
      if (node.Has("Contents") || node.Has("Annots")) {
        throw Stop{FailureKind::kMalformed, "/Pages node with page content"};
      }
      Value kids_storage;
      const Value* kids = node.Has("Kids") ? Resolve(node.Get("Kids"), kids_storage) : nullptr;
      if (!kids || kids->kind != Value::kArray) {
        throw Stop{FailureKind::kMalformed, "/Pages node without /Kids"};
      }
      long long sum = 0;
      for (const Value& kid : kids->items) {
        if (kid.kind != Value::kRef) {
          throw Stop{FailureKind::kMalformed, "/Kids element is no reference"};
        }
        sum += Walk(kid.ref, id, has_box, depth + 1);
      }
      Value count_storage;
      const Value* count = node.Has("Count") ? Resolve(node.Get("Count"), count_storage) : nullptr;
      if (!count || count->kind != Value::kInt || count->integer != sum) {
        throw Stop{FailureKind::kMalformed, "/Count does not match the pages below"};
      }
      return sum;
    }
    if (type == "Page") {
      if (!has_box) throw Stop{FailureKind::kMalformed, "page without a /MediaBox"};
      if (node.Has("Kids") || node.Has("Count")) {
        throw Stop{FailureKind::kMalformed, "page with /Kids or /Count"};
      }
      pages_.push_back(id);
      page_has_content_ = node.Has("Contents") || node.Has("Annots");
      return 1;
    }
    throw Stop{FailureKind::kMalformed, "page tree node of type " + std::string(type)};
  }

  const std::vector<Ref>& pages() const { return pages_; }

  // Adds `id` to the visited set; false when it was there already.
  bool Visit(Ref id) {
    if (id.gen == 0 && id.num >= 0 && id.num < xref_.getNumObjects()) {
      if (visited_numbers_.empty())
        visited_numbers_.resize(static_cast<size_t>(xref_.getNumObjects()));
      auto bit = visited_numbers_[static_cast<size_t>(id.num)];
      if (bit) return false;
      bit = true;
    } else if (!visited_others_.insert(id).second) {
      return false;
    }
    ++visited_count_;
    return true;
  }
  bool page_has_content() const { return page_has_content_; }

 private:
  bool ValidBox(const Value& value) {
    Value box_storage;
    const Value* box = Resolve(value, box_storage);
    if (!box || box->kind != Value::kArray || box->items.size() != 4) return false;
    double v[4];
    for (int i = 0; i < 4; ++i) {
      Value item_storage;
      const Value* item = Resolve(box->items[static_cast<size_t>(i)], item_storage);
      if (!item || !item->IsNumber()) return false;
      v[i] = item->Number();
      if (!std::isfinite(v[i])) return false;
    }
    return v[2] > v[0] && v[3] > v[1];
  }

  XRef& xref_;
  PlainObjectReader plain_;
  std::deque<std::string> names_;
  // The ids visited: those of generation 0 within the table by number, the rest in a set.
  std::vector<bool> visited_numbers_;
  std::unordered_set<Ref, RefHash> visited_others_;
  size_t visited_count_ = 0;
  std::vector<Ref> pages_;
  bool page_has_content_ = false;
};

StructureCheck Failed(FailureKind failure, std::string message) {
  StructureCheck out;
  out.failure = failure;
  out.message = std::move(message);
  return out;
}

}  // namespace

StructureCheck CheckPdfStructure(Document& doc) {
  try {
    XRef& xref = doc.xref();
    Object* trailer_object = xref.getTrailerDict();
    if (!trailer_object->isDict()) return Failed(FailureKind::kMalformed, "no trailer");
    std::deque<std::string> names;
    Value trailer = FromObject(*trailer_object, 1, names);
    // An "Encrypt" entry is encryption even when it names no object the reader could use.
    if (trailer.Has("Encrypt") || xref.isEncrypted()) {
      return Failed(FailureKind::kEncrypted, "encrypted PDF");
    }

    PageTreeWalk walk(xref, doc.data());
    if (!trailer.Has("Root")) return Failed(FailureKind::kMalformed, "no /Root");
    Value root_storage;
    const Value* root = walk.Resolve(trailer.Get("Root"), root_storage);
    if (!root || root->kind != Value::kDict) {
      return Failed(FailureKind::kMalformed, "/Root is no dictionary");
    }
    const Value& pages = root->Get("Pages");
    if (pages.kind != Value::kRef) return Failed(FailureKind::kMalformed, "/Pages is no reference");
    if (walk.TypeName(*root) != "Catalog") {
      return Failed(FailureKind::kMalformed, "/Root is no /Catalog");
    }

    try {
      walk.Walk(pages.ref, std::nullopt, false, 0);
    } catch (Stop& stop) {
      return Failed(stop.failure, std::move(stop.message));
    }
    if (walk.pages().empty()) return Failed(FailureKind::kMalformed, "no page");
    if (walk.pages().size() > 1) return Failed(FailureKind::kUnsupported, "more than one page");

    StructureCheck out;
    out.page_has_content = walk.page_has_content();
    return out;
  } catch (const std::exception& e) {
    return Failed(FailureKind::kMalformed, e.what());
  } catch (...) {
    return Failed(FailureKind::kMalformed, "fault while reading the PDF");
  }
}

}  // namespace navoq::converter::pdf
