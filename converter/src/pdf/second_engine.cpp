// The second text engine: shown strings read straight from the content streams through the
// object reader. It knows no layout beyond lines and wide gaps and no font program; it decodes
// text through ToUnicode maps, Unicode-coded CJK encodings (Uni*-UCS2-*, Uni*-UTF16-*) and
// single-byte encodings. Every read is bounded.
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "converter/src/pdf/pdf.h"
#include "converter/src/pdf/qpdf_load.h"
#include "converter/src/pdf/structure.h"
#include "converter/src/pdf/text.h"

namespace navoq::converter::pdf {
namespace {

constexpr size_t kMaxContentBytes = 32u << 20;  // decoded content of one page, forms included
constexpr size_t kMaxCMapBytes = 4u << 20;
constexpr size_t kMaxCMapEntries = 200'000;
constexpr int kMaxFormDepth = 8;
constexpr size_t kMaxOperands = 64;
constexpr size_t kMaxText = 2'097'152;  // beyond this the pipeline refuses the text anyway
constexpr int kMaxResourceParents = kMaxPageTreeDepth + 1;

class Exhausted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Collects a stream's decoded bytes and stops the decoder once `budget` would be exceeded.
class BoundedSink final : public Pipeline {
 public:
  BoundedSink(std::string& out, size_t& budget)
      : Pipeline("bounded", nullptr), out_(out), budget_(budget) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > budget_) {
      exceeded_ = true;
      throw Exhausted("stream data over the budget");
    }
    budget_ -= len;
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool exceeded() const { return exceeded_; }

 private:
  std::string& out_;
  size_t& budget_;
  bool exceeded_ = false;
};

// Decoded data of a stream, or nothing when its filters are unknown. Over the budget: throws.
std::optional<std::string> ReadStream(QPDFObjectHandle stream, size_t& budget) {
  std::string out;
  BoundedSink sink(out, budget);
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&sink, 0, qpdf_dl_specialized, true, false);
  } catch (const Exhausted&) {
    throw;
  } catch (const std::exception&) {
    ok = false;
  }
  if (sink.exceeded()) throw Exhausted("stream data over the budget");
  if (!ok) return std::nullopt;
  return out;
}

std::u32string Utf16BeToUtf32(std::string_view bytes) {
  std::u32string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u =
        (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t lo = (static_cast<unsigned char>(bytes[i + 2]) << 8) |
                    static_cast<unsigned char>(bytes[i + 3]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        out += 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
        continue;
      }
    }
    out += u;
  }
  return out;
}

uint32_t CodeValue(std::string_view bytes) {
  uint32_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

// A ToUnicode map: code space ranges and character/range mappings.
class ToUnicodeMap {
 public:
  // Parses the map's PostScript-like text; unknown parts are skipped.
  void Parse(std::string_view s) {
    size_t pos = 0;
    std::string section;
    std::vector<Token> pending;
    while (true) {
      Token t = NextToken(s, pos);
      if (t.kind == Token::kEnd) break;
      if (t.kind == Token::kWord) {
        if (t.text == "begincodespacerange" || t.text == "beginbfchar" ||
            t.text == "beginbfrange") {
          section = t.text;
          pending.clear();
        } else if (t.text.rfind("end", 0) == 0 || t.text.rfind("begin", 0) == 0) {
          section.clear();
        }
        continue;
      }
      if (section.empty()) continue;
      pending.push_back(std::move(t));
      if (entries_ >= kMaxCMapEntries) return;
      if (section == "begincodespacerange" && pending.size() == 2) {
        if (pending[0].text.size() == pending[1].text.size() && !pending[0].text.empty() &&
            pending[0].text.size() <= 4) {
          codespace_.push_back({pending[0].text, pending[1].text});
        }
        pending.clear();
      } else if (section == "beginbfchar" && pending.size() == 2) {
        if (pending[0].text.size() <= 4 && pending[1].kind == Token::kHex) {
          chars_[Key(pending[0].text)] = Utf16BeToUtf32(pending[1].text);
          ++entries_;
        }
        pending.clear();
      } else if (section == "beginbfrange" && pending.size() == 3) {
        AddRange(pending[0], pending[1], pending[2]);
        pending.clear();
      }
    }
  }

  bool empty() const { return chars_.empty() && ranges_.empty(); }

  // Byte length of the code starting at `bytes`, by the code space (default when none fits).
  size_t CodeLength(std::string_view bytes, size_t fallback) const {
    for (size_t len = 1; len <= 4 && len <= bytes.size(); ++len) {
      for (const auto& [lo, hi] : codespace_) {
        if (lo.size() != len) continue;
        bool inside = true;
        for (size_t i = 0; i < len && inside; ++i) {
          unsigned char b = static_cast<unsigned char>(bytes[i]);
          inside = b >= static_cast<unsigned char>(lo[i]) && b <= static_cast<unsigned char>(hi[i]);
        }
        if (inside) return len;
      }
    }
    return fallback;
  }

  bool Lookup(std::string_view code, std::u32string& out) const {
    if (auto it = chars_.find(Key(code)); it != chars_.end()) {
      out = it->second;
      return true;
    }
    uint32_t v = CodeValue(code);
    for (const Range& r : ranges_) {
      if (r.len != code.size() || v < r.lo || v > r.hi) continue;
      if (!r.list.empty()) {
        out = r.list[v - r.lo];
      } else {
        out = r.base;
        if (!out.empty()) out.back() += v - r.lo;
      }
      return true;
    }
    return false;
  }

 private:
  struct Token {
    enum Kind { kEnd, kHex, kWord, kOther, kArray } kind = kEnd;
    std::string text;                // hex bytes or the word
    std::vector<std::string> items;  // hex strings of an array
  };
  struct Range {
    uint32_t lo = 0, hi = 0;
    size_t len = 0;
    std::u32string base;
    std::vector<std::u32string> list;
  };

  static uint64_t Key(std::string_view code) {
    return (uint64_t{code.size()} << 32) | CodeValue(code);
  }

  static std::string HexBytes(std::string_view s, size_t& pos) {
    std::string out;
    int nibble = -1;
    while (pos < s.size() && s[pos] != '>') {
      char c = s[pos++];
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) continue;
      if (nibble < 0) {
        nibble = v;
      } else {
        out += static_cast<char>(nibble * 16 + v);
        nibble = -1;
      }
    }
    if (nibble >= 0) out += static_cast<char>(nibble * 16);
    if (pos < s.size()) ++pos;
    return out;
  }

  static Token NextToken(std::string_view s, size_t& pos) {
    while (pos < s.size()) {
      char c = s[pos];
      if (c == '%') {
        while (pos < s.size() && s[pos] != '\n' && s[pos] != '\r') ++pos;
      } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0') {
        ++pos;
      } else {
        break;
      }
    }
    Token t;
    if (pos >= s.size()) return t;
    char c = s[pos];
    if (c == '<' && pos + 1 < s.size() && s[pos + 1] == '<') {
      pos += 2;
      t.kind = Token::kOther;
    } else if (c == '<') {
      ++pos;
      t.kind = Token::kHex;
      t.text = HexBytes(s, pos);
    } else if (c == '[') {
      ++pos;
      t.kind = Token::kArray;
      while (true) {
        Token item = NextToken(s, pos);
        if (item.kind == Token::kEnd || (item.kind == Token::kOther && item.text == "]")) break;
        if (item.kind == Token::kHex && t.items.size() < 65536)
          t.items.push_back(std::move(item.text));
      }
    } else if (c == ']') {
      ++pos;
      t.kind = Token::kOther;
      t.text = "]";
    } else if (c == '(') {
      // Literal strings do not occur in the mappings we read; skip one with its nesting.
      int depth = 0;
      while (pos < s.size()) {
        char d = s[pos++];
        if (d == '\\') {
          ++pos;
        } else if (d == '(') {
          ++depth;
        } else if (d == ')' && --depth == 0) {
          break;
        }
      }
      t.kind = Token::kOther;
    } else {
      size_t start = pos;
      if (c == '/') ++pos;
      while (pos < s.size() &&
             std::string_view(" \n\r\t\f<>[]()/%").find(s[pos]) == std::string_view::npos &&
             s[pos] != '\0') {
        ++pos;
      }
      if (pos == start) ++pos;
      t.kind = c == '/' ? Token::kOther : Token::kWord;
      t.text = std::string(s.substr(start, pos - start));
      if (!t.text.empty() &&
          (std::isdigit(static_cast<unsigned char>(t.text[0])) || t.text[0] == '-')) {
        t.kind = Token::kOther;
      }
    }
    return t;
  }

  void AddRange(const Token& lo, const Token& hi, const Token& dst) {
    if (lo.kind != Token::kHex || hi.kind != Token::kHex || lo.text.size() != hi.text.size() ||
        lo.text.empty() || lo.text.size() > 4) {
      return;
    }
    Range r;
    r.lo = CodeValue(lo.text);
    r.hi = CodeValue(hi.text);
    r.len = lo.text.size();
    if (r.hi < r.lo || r.hi - r.lo > 0xFFFF) return;
    if (dst.kind == Token::kHex) {
      r.base = Utf16BeToUtf32(dst.text);
    } else if (dst.kind == Token::kArray && dst.items.size() > r.hi - r.lo) {
      for (uint32_t i = 0; i <= r.hi - r.lo; ++i) r.list.push_back(Utf16BeToUtf32(dst.items[i]));
    } else {
      return;
    }
    entries_ += 1 + r.list.size();
    ranges_.push_back(std::move(r));
  }

  std::vector<std::pair<std::string, std::string>> codespace_;
  std::unordered_map<uint64_t, std::u32string> chars_;
  std::vector<Range> ranges_;
  size_t entries_ = 0;
};

// Windows-1252 for single-byte fonts without a ToUnicode map; the standard Latin encodings
// agree with it on the letters and digits.
char32_t WinAnsi(unsigned char c) {
  static constexpr char32_t k80[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  if (c >= 0x80 && c < 0xA0) return k80[c - 0x80];
  if (c < 0x20) return 0xFFFD;
  return c;
}

// Unicode of a glyph name in an encoding's /Differences: "uniXXXX", "uXXXX", one-letter names
// and the common Latin names; anything else is unknown.
char32_t GlyphNameToUnicode(const std::string& name) {
  static const std::map<std::string, char32_t, std::less<>> kNames = {{"space", ' '},
                                                                      {"exclam", '!'},
                                                                      {"quotedbl", '"'},
                                                                      {"numbersign", '#'},
                                                                      {"dollar", '$'},
                                                                      {"percent", '%'},
                                                                      {"ampersand", '&'},
                                                                      {"quotesingle", '\''},
                                                                      {"parenleft", '('},
                                                                      {"parenright", ')'},
                                                                      {"asterisk", '*'},
                                                                      {"plus", '+'},
                                                                      {"comma", ','},
                                                                      {"hyphen", '-'},
                                                                      {"period", '.'},
                                                                      {"slash", '/'},
                                                                      {"colon", ':'},
                                                                      {"semicolon", ';'},
                                                                      {"less", '<'},
                                                                      {"equal", '='},
                                                                      {"greater", '>'},
                                                                      {"question", '?'},
                                                                      {"at", '@'},
                                                                      {"bracketleft", '['},
                                                                      {"backslash", '\\'},
                                                                      {"bracketright", ']'},
                                                                      {"asciicircum", '^'},
                                                                      {"underscore", '_'},
                                                                      {"grave", '`'},
                                                                      {"braceleft", '{'},
                                                                      {"bar", '|'},
                                                                      {"braceright", '}'},
                                                                      {"asciitilde", '~'},
                                                                      {"zero", '0'},
                                                                      {"one", '1'},
                                                                      {"two", '2'},
                                                                      {"three", '3'},
                                                                      {"four", '4'},
                                                                      {"five", '5'},
                                                                      {"six", '6'},
                                                                      {"seven", '7'},
                                                                      {"eight", '8'},
                                                                      {"nine", '9'},
                                                                      {"quoteleft", 0x2018},
                                                                      {"quoteright", 0x2019},
                                                                      {"quotedblleft", 0x201C},
                                                                      {"quotedblright", 0x201D},
                                                                      {"endash", 0x2013},
                                                                      {"emdash", 0x2014},
                                                                      {"bullet", 0x2022},
                                                                      {"ellipsis", 0x2026},
                                                                      {"fi", 0xFB01},
                                                                      {"fl", 0xFB02},
                                                                      {"nbspace", 0xA0}};
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) return name[0];
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  auto hex = [](std::string_view h) -> char32_t {
    char32_t v = 0;
    for (char c : h) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
      v = v * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(c))
                                             ? c - '0'
                                             : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  if (name.size() == 7 && name.rfind("uni", 0) == 0) {
    if (char32_t v = hex(std::string_view(name).substr(3))) return v;
  }
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') {
    if (char32_t v = hex(std::string_view(name).substr(1))) return v;
  }
  return 0xFFFD;
}

// How the codes of one font become text and advance the pen.
class FontDecoder {
 public:
  FontDecoder(QPDFObjectHandle font, size_t& budget) {
    if (!font.isDictionary()) return;
    composite_ = font.getKey("/Subtype").isNameAndEquals("/Type0");
    QPDFObjectHandle to_unicode = font.getKey("/ToUnicode");
    if (to_unicode.isStream()) {
      size_t cmap_budget = std::min(budget, kMaxCMapBytes);
      size_t before = cmap_budget;
      if (auto data = ReadStream(to_unicode, cmap_budget)) map_.Parse(*data);
      budget -= before - cmap_budget;
    }
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    if (composite_) {
      std::string name = encoding.isName() ? encoding.getName() : "";
      unicode_cmap_ = name.rfind("/Uni", 0) == 0 && (name.find("-UCS2-") != std::string::npos ||
                                                     name.find("-UTF16-") != std::string::npos);
      QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
      if (descendants.isArray() && descendants.getArrayNItems() > 0) {
        QPDFObjectHandle dw = descendants.getArrayItem(0).getKey("/DW");
        if (dw.isNumber()) default_width_ = dw.getNumericValue() / 1000;
      }
      if (!std::isfinite(default_width_)) default_width_ = 1;
      return;
    }
    for (int c = 0; c < 256; ++c) single_[c] = WinAnsi(static_cast<unsigned char>(c));
    QPDFObjectHandle differences =
        encoding.isDictionary() ? encoding.getKey("/Differences") : QPDFObjectHandle();
    if (differences.isArray()) {
      long long code = -1;
      for (QPDFObjectHandle item : differences.getArrayAsVector()) {
        if (item.isInteger()) {
          code = item.getIntValue();
        } else if (item.isName() && code >= 0 && code < 256) {
          single_[code++] = GlyphNameToUnicode(item.getName().substr(1));
        }
      }
    }
    QPDFObjectHandle first = font.getKey("/FirstChar"), widths = font.getKey("/Widths");
    if (first.isInteger() && widths.isArray()) {
      long long f = first.getIntValue();
      int n = widths.getArrayNItems();
      for (int i = 0; i < n && i < 256; ++i) {
        QPDFObjectHandle w = widths.getArrayItem(i);
        if (f + i >= 0 && f + i < 256 && w.isNumber() && std::isfinite(w.getNumericValue())) {
          widths_[f + i] = w.getNumericValue() / 1000;
        }
      }
    }
  }

  struct Glyph {
    std::u32string text;
    double width = 0;  // in text space units per point of font size
    bool word_space = false;
  };

  // Splits `bytes` into codes and decodes each one.
  std::vector<Glyph> Decode(std::string_view bytes) const {
    std::vector<Glyph> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
      size_t len = map_.empty() ? (composite_ ? 2 : 1)
                                : map_.CodeLength(bytes.substr(pos), composite_ ? 2 : 1);
      if (unicode_cmap_ && map_.empty() && pos + 4 <= bytes.size()) {
        unsigned hi = static_cast<unsigned char>(bytes[pos]);
        if (hi >= 0xD8 && hi <= 0xDB) len = 4;
      }
      len = std::min(len, bytes.size() - pos);
      std::string_view code = bytes.substr(pos, len);
      pos += len;
      Glyph g;
      if (!map_.Lookup(code, g.text)) {
        if (composite_ && unicode_cmap_) {
          g.text = Utf16BeToUtf32(code);
        } else if (!composite_ && len == 1) {
          g.text = single_[static_cast<unsigned char>(code[0])];
        } else {
          g.text = U"\uFFFD";
        }
      }
      if (composite_) {
        g.width = default_width_;
      } else {
        unsigned char c = static_cast<unsigned char>(code[0]);
        g.width = widths_[c] > 0 ? widths_[c] : 0.5;
        g.word_space = len == 1 && c == 32;
      }
      out.push_back(std::move(g));
    }
    return out;
  }

 private:
  bool composite_ = false;
  bool unicode_cmap_ = false;
  double default_width_ = 1;
  ToUnicodeMap map_;
  std::array<char32_t, 256> single_{};
  std::array<double, 256> widths_{};
};

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  // this × m, in the row-vector convention of PDF.
  Matrix Then(const Matrix& m) const {
    return {a * m.a + b * m.c, a * m.b + b * m.d,       c * m.a + d * m.c,
            c * m.b + d * m.d, e * m.a + f * m.c + m.e, e * m.b + f * m.d + m.f};
  }
  double Scale() const { return std::sqrt(std::fabs(a * d - b * c)); }
};

std::optional<Matrix> MatrixFrom(std::vector<QPDFObjectHandle>& ops, size_t first) {
  if (ops.size() < first + 6) return std::nullopt;
  double v[6];
  for (size_t i = 0; i < 6; ++i) {
    if (!ops[first + i].isNumber()) return std::nullopt;
    v[i] = ops[first + i].getNumericValue();
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Interprets the text operators of one page and its forms.
class PageText final : public QPDFObjectHandle::ParserCallbacks {
 public:
  explicit PageText(size_t budget) : budget_(budget) {}

  void Run(QPDFObjectHandle content, QPDFObjectHandle resources, QPDF& qpdf, int depth) {
    qpdf_ = &qpdf;
    std::string data;
    std::vector<QPDFObjectHandle> streams;
    if (content.isStream()) {
      streams.push_back(content);
    } else if (content.isArray()) {
      streams = content.getArrayAsVector();
    }
    for (QPDFObjectHandle s : streams) {
      if (!s.isStream()) continue;
      if (auto part = ReadStream(s, budget_)) {
        data += *part;
        data += '\n';
      }
    }
    QPDFObjectHandle saved_resources = resources_;
    int saved_depth = depth_;
    resources_ = resources;
    depth_ = depth;
    operands_.clear();
    QPDFObjectHandle::parseContentStream(qpdf.newStream(data), this);
    resources_ = saved_resources;
    depth_ = saved_depth;
  }

  const std::string& text() const { return text_; }

  void handleObject(QPDFObjectHandle obj) override {
    if (text_.size() > kMaxText) {
      terminateParsing();
      return;
    }
    if (!obj.isOperator()) {
      if (operands_.size() >= kMaxOperands) operands_.erase(operands_.begin());
      operands_.push_back(obj);
      return;
    }
    std::vector<QPDFObjectHandle> ops;
    ops.swap(operands_);
    Operator(obj.getOperatorValue(), ops);
  }
  void handleEOF() override {}

 private:
  static double Num(std::vector<QPDFObjectHandle>& ops, size_t i) {
    if (i >= ops.size() || !ops[i].isNumber()) return 0;
    double v = ops[i].getNumericValue();
    return std::isfinite(v) ? v : 0;
  }

  void Operator(const std::string& op, std::vector<QPDFObjectHandle>& ops) {
    if (op == "q") {
      if (stack_.size() < 256) stack_.push_back(ctm_);
    } else if (op == "Q") {
      if (!stack_.empty()) ctm_ = stack_.back(), stack_.pop_back();
    } else if (op == "cm") {
      if (auto m = MatrixFrom(ops, ops.size() >= 6 ? ops.size() - 6 : 0)) ctm_ = m->Then(ctm_);
    } else if (op == "BT") {
      tm_ = tlm_ = Matrix{};
    } else if (op == "Tf") {
      if (ops.size() >= 2 && ops[ops.size() - 2].isName()) {
        font_ = Font(ops[ops.size() - 2].getName());
        font_size_ = Num(ops, ops.size() - 1);
      }
    } else if (op == "Td" || op == "TD") {
      if (ops.size() >= 2) {
        double tx = Num(ops, ops.size() - 2), ty = Num(ops, ops.size() - 1);
        if (op == "TD") leading_ = -ty;
        tlm_ = Matrix{1, 0, 0, 1, tx, ty}.Then(tlm_);
        tm_ = tlm_;
      }
    } else if (op == "Tm") {
      if (auto m = MatrixFrom(ops, ops.size() >= 6 ? ops.size() - 6 : 0)) tm_ = tlm_ = *m;
    } else if (op == "T*") {
      NextLine();
    } else if (op == "TL") {
      leading_ = Num(ops, ops.size() - 1);
    } else if (op == "Tc") {
      char_spacing_ = Num(ops, ops.size() - 1);
    } else if (op == "Tw") {
      word_spacing_ = Num(ops, ops.size() - 1);
    } else if (op == "Tz") {
      scaling_ = Num(ops, ops.size() - 1) / 100;
    } else if (op == "Tj") {
      if (!ops.empty() && ops.back().isString()) Show(ops.back().getStringValue());
    } else if (op == "'") {
      NextLine();
      if (!ops.empty() && ops.back().isString()) Show(ops.back().getStringValue());
    } else if (op == "\"") {
      if (ops.size() >= 3) {
        word_spacing_ = Num(ops, ops.size() - 3);
        char_spacing_ = Num(ops, ops.size() - 2);
      }
      NextLine();
      if (!ops.empty() && ops.back().isString()) Show(ops.back().getStringValue());
    } else if (op == "TJ") {
      if (ops.empty() || !ops.back().isArray()) return;
      for (QPDFObjectHandle item : ops.back().getArrayAsVector()) {
        if (item.isString()) {
          Show(item.getStringValue());
        } else if (item.isNumber() && std::isfinite(item.getNumericValue())) {
          tm_ = Matrix{1, 0, 0, 1, -item.getNumericValue() / 1000 * font_size_ * scaling_, 0}.Then(
              tm_);
        }
      }
    } else if (op == "Do") {
      if (!ops.empty() && ops.back().isName()) Form(ops.back().getName());
    }
  }

  void NextLine() {
    tlm_ = Matrix{1, 0, 0, 1, 0, -leading_}.Then(tlm_);
    tm_ = tlm_;
  }

  std::shared_ptr<FontDecoder> Font(const std::string& name) {
    QPDFObjectHandle fonts =
        resources_.isDictionary() ? resources_.getKey("/Font") : QPDFObjectHandle();
    QPDFObjectHandle font = fonts.isDictionary() ? fonts.getKey(name) : QPDFObjectHandle();
    if (!font.isDictionary()) return nullptr;
    if (font.isIndirect()) {
      auto& cached = fonts_[font.getObjGen()];
      if (!cached) cached = std::make_shared<FontDecoder>(font, budget_);
      return cached;
    }
    return std::make_shared<FontDecoder>(font, budget_);
  }

  void Show(const std::string& bytes) {
    if (!font_ || text_.size() > kMaxText) return;
    Matrix start = tm_.Then(ctm_);
    double size = std::fabs(font_size_) * start.Scale();
    if (!std::isfinite(size) || size <= 0) size = 1;
    double x = start.e, y = start.f;

    std::string piece;
    for (const FontDecoder::Glyph& g : font_->Decode(bytes)) {
      for (char32_t cp : g.text) AppendUtf8(piece, cp);
      double advance =
          (g.width * font_size_ + char_spacing_ + (g.word_space ? word_spacing_ : 0)) * scaling_;
      if (std::isfinite(advance)) tm_ = Matrix{1, 0, 0, 1, advance, 0}.Then(tm_);
    }
    if (piece.empty()) return;

    if (started_) {
      double dy = std::fabs(y - last_y_);
      double ref = std::max(size, last_size_);
      if (dy > 2.0 * ref) {
        text_ += "\n\n";
      } else if (dy > 0.5 * std::min(size, last_size_)) {
        text_ += '\n';
      } else if (x - last_end_x_ > 0.15 * size && !text_.empty() && text_.back() != ' ' &&
                 piece[0] != ' ') {
        size_t p = 0;
        if (!IsCjk(NextCodePoint(piece, p))) text_ += ' ';
      }
    }
    text_ += piece;
    started_ = true;
    last_y_ = y;
    last_size_ = size;
    last_end_x_ = tm_.Then(ctm_).e;
  }

  void Form(const std::string& name) {
    if (depth_ >= kMaxFormDepth || !qpdf_) return;
    QPDFObjectHandle xobjects =
        resources_.isDictionary() ? resources_.getKey("/XObject") : QPDFObjectHandle();
    QPDFObjectHandle form = xobjects.isDictionary() ? xobjects.getKey(name) : QPDFObjectHandle();
    if (!form.isStream() || !form.getDict().getKey("/Subtype").isNameAndEquals("/Form")) return;
    QPDFObjGen id = form.getObjGen();
    if (active_forms_.count(id) != 0) return;
    QPDFObjectHandle dict = form.getDict();
    Matrix saved_ctm = ctm_, saved_tm = tm_, saved_tlm = tlm_;
    std::vector<Matrix> saved_stack;
    saved_stack.swap(stack_);
    QPDFObjectHandle matrix = dict.getKey("/Matrix");
    std::vector<QPDFObjectHandle> values;
    if (matrix.isArray()) values = matrix.getArrayAsVector();
    if (auto m = MatrixFrom(values, 0)) {
      ctm_ = m->Then(ctm_);
    }
    QPDFObjectHandle resources = dict.getKey("/Resources");
    active_forms_.insert(id);
    Run(form, resources.isDictionary() ? resources : resources_, *qpdf_, depth_ + 1);
    active_forms_.erase(id);
    stack_.swap(saved_stack);
    ctm_ = saved_ctm, tm_ = saved_tm, tlm_ = saved_tlm;
  }

  size_t budget_;
  QPDF* qpdf_ = nullptr;
  QPDFObjectHandle resources_;
  int depth_ = 0;
  std::vector<QPDFObjectHandle> operands_;
  std::map<QPDFObjGen, std::shared_ptr<FontDecoder>> fonts_;
  std::set<QPDFObjGen> active_forms_;

  Matrix ctm_, tm_, tlm_;
  std::vector<Matrix> stack_;
  std::shared_ptr<FontDecoder> font_;
  double font_size_ = 0, leading_ = 0, char_spacing_ = 0, word_spacing_ = 0, scaling_ = 1;

  std::string text_;
  bool started_ = false;
  double last_y_ = 0, last_size_ = 0, last_end_x_ = 0;
};

// The page's resources, inherited from the nearest ancestor that has them.
QPDFObjectHandle PageResources(QPDFObjectHandle page) {
  std::set<QPDFObjGen> seen;
  for (int i = 0; i <= kMaxResourceParents && page.isDictionary(); ++i) {
    if (page.isIndirect() && !seen.insert(page.getObjGen()).second) break;
    QPDFObjectHandle r = page.getKey("/Resources");
    if (r.isDictionary()) return r;
    page = page.getKey("/Parent");
  }
  return QPDFObjectHandle::newDictionary();
}

}  // namespace

SecondOutcome SecondPdfToText(std::string_view data) {
  SilencePdfLibraries();
  SecondOutcome out;
  try {
    QPDF qpdf;
    if (LoadQpdf(qpdf, data) != PdfFailure::kNone || qpdf.isEncrypted()) {
      out.message = "cannot read the file";
      return out;
    }
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(qpdf).getAllPages();
    for (size_t i = 0; i < pages.size(); ++i) {
      QPDFObjectHandle page = pages[i].getObjectHandle();
      PageText text(kMaxContentBytes);
      text.Run(page.getKey("/Contents"), PageResources(page), qpdf, 0);
      SecondPage p;
      p.index = static_cast<int>(i);
      p.markdown = text.text();
      TextQuality quality = MeasureText(p.markdown);
      p.needs_ocr = quality.empty() || quality.garbled();
      if (p.needs_ocr) out.ocr_pages.push_back(p.index);
      out.pages.push_back(std::move(p));
    }
    out.ok = true;
  } catch (const std::exception& e) {
    out = SecondOutcome{};
    out.message = e.what();
  } catch (...) {
    out = SecondOutcome{};
    out.message = "fault while reading the text";
  }
  return out;
}

}  // namespace navoq::converter::pdf
