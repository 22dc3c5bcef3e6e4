// The second text engine: shown strings read straight from the content streams through the
// object reader. It knows no layout beyond lines and wide gaps and no font program; it decodes
// text through ToUnicode maps, Unicode-coded CJK encodings (Uni*-UCS2-*, Uni*-UTF16-*) and
// single-byte encodings. Every read is bounded.
#include <poppler/Catalog.h>
#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Parser.h>
#include <poppler/Stream.h>

#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "converter/src/pdf/document.h"
#include "converter/src/pdf/limits.h"
#include "converter/src/pdf/pdf.h"
#include "converter/src/pdf/text.h"

namespace navoq::converter::pdf {
namespace {

// Thrown by ReadStream when a read would go past its byte budget. It derives from
// std::runtime_error, so SecondPdfToText catches it as std::exception and uses its text as the
// outcome's message.
class Exhausted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decoded data of a stream. Over the budget: throws.
std::string ReadStream(const Object& stream, size_t& budget) {
  // The data is read in 16 KiB chunks through the stream's filters, so `budget` limits the decoded
  // size, not the stored size. Each chunk is charged before it is appended. A chunk that exactly
  // uses up the rest of the budget still passes and leaves it at zero.
  std::string out;
  Stream* str = stream.getStream();
  str->reset();
  unsigned char chunk[16384];
  while (true) {
    int n = str->doGetChars(static_cast<int>(sizeof chunk), chunk);
    if (n <= 0) break;
    // The over-budget chunk is not charged. The stream is closed before throwing, so the throw
    // does not leave it open.
    if (static_cast<size_t>(n) > budget) {
      str->close();
      throw Exhausted("stream data over the budget");
    }
    budget -= static_cast<size_t>(n);
    out.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
  }
  str->close();
  return out;
}

// Reads the bytes as one big-endian number; for example bytes 01 2A give 0x012A = 298. Callers
// keep codes at four bytes or fewer, so the value fits in 32 bits.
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
    // `section` is the block being read, and `pending` holds its operands until one entry is
    // complete. That is two tokens for a code space range or a bfchar entry, and three for a
    // bfrange entry.
    size_t pos = 0;
    std::string section;
    std::vector<Token> pending;
    while (true) {
      Token t = NextToken(s, pos);
      if (t.kind == Token::kEnd) break;
      // Only the three block openers start a section. Any other word starting with "end" or
      // "begin" closes it, and other words such as "def" are skipped without changing the section.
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
      // Tokens outside a section, such as the count before "beginbfchar", are dropped.
      if (section.empty()) continue;
      pending.push_back(std::move(t));
      // Once the entry limit is reached, the rest of the map is ignored. Code space ranges do not
      // count toward the limit; bfchar entries and bfrange entries do.
      if (entries_ >= kMaxCMapEntries) return;
      if (section == "begincodespacerange" && pending.size() == 2) {
        // Only ranges whose two bounds have the same length of one to four bytes are kept, because
        // CodeLength compares them byte by byte.
        if (pending[0].text.size() == pending[1].text.size() && !pending[0].text.empty() &&
            pending[0].text.size() <= 4) {
          codespace_.push_back({pending[0].text, pending[1].text});
        }
        pending.clear();
      } else if (section == "beginbfchar" && pending.size() == 2) {
        // The destination must be a hex string holding UTF-16BE text. A later entry for the same
        // code replaces an earlier one.
        if (pending[0].text.size() <= 4 && pending[1].kind == Token::kHex) {
          chars_[Key(pending[0].text)] = container::Utf16BeToUtf32(pending[1].text);
          ++entries_;
        }
        pending.clear();
      } else if (section == "beginbfrange" && pending.size() == 3) {
        AddRange(pending[0], pending[1], pending[2]);
        pending.clear();
      }
    }
  }

  // An empty map makes Decode fall back to fixed code lengths and to the encoding tables.
  bool empty() const { return chars_.empty() && ranges_.empty(); }

  // Byte length of the code starting at `bytes`, by the code space (default when none fits).
  size_t CodeLength(std::string_view bytes, size_t fallback) const {
    // Shorter lengths are tried first, and each byte must lie within the matching bytes of the
    // bounds. For example, with ranges <00>–<80> and <8140>–<9FFC>, byte 41 gives length 1. Bytes
    // 81 40 fail at length 1, because 81 is above 80, and match at length 2.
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

  // Single-code mappings win over ranges. The key includes the length, so <41> and <0041> are
  // different codes.
  bool Lookup(std::string_view code, std::u32string& out) const {
    if (auto it = chars_.find(Key(code)); it != chars_.end()) {
      out = it->second;
      return true;
    }
    uint32_t v = CodeValue(code);
    for (const Range& r : ranges_) {
      if (r.len != code.size() || v < r.lo || v > r.hi) continue;
      // An array range gives each code its own string. A base range adds the code's offset to the
      // last code point of the base. For example, <0020> <007E> <0020> maps code 0041 to U+0020 +
      // 0x21 = U+0041.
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
  // kArray tokens keep only their hex items. kOther covers dictionaries, names, numbers, literal
  // strings and "]", which hold no text the map uses.
  struct Token {
    enum Kind { kEnd, kHex, kWord, kOther, kArray } kind = kEnd;
    std::string text;                // hex bytes or the word
    std::vector<std::string> items;  // hex strings of an array
  };
  // Codes lo..hi, all of byte length `len`. Exactly one of `base` and `list` is set.
  struct Range {
    uint32_t lo = 0, hi = 0;
    size_t len = 0;
    std::u32string base;
    std::vector<std::u32string> list;
  };

  // Puts the byte length above the value, so codes of different lengths never collide.
  static uint64_t Key(std::string_view code) {
    return (uint64_t{code.size()} << 32) | CodeValue(code);
  }

  // Starts just after '<' and reads up to and past the closing '>'. Characters that are not hex
  // digits, such as whitespace, are skipped. A final odd nibble is padded with zero, so <1> gives
  // the byte 10.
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

  // Skips whitespace and comments first. An empty token (kEnd) means the text has ended.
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
    // Only the opening "<<" of a dictionary is a token. Each '>' of its closing ">>" becomes a
    // one-character word, and Parse skips such words.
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
      // Reads the items recursively up to the matching "]" or the end. Nested arrays are dropped,
      // and at most 65536 hex items are kept.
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
      // A name keeps its leading '/'. A lone delimiter such as '>' becomes a one-character token,
      // so the scan always moves forward.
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
      // Numbers are marked kOther, so Parse keeps them as operands instead of skipping them as
      // words.
      if (!t.text.empty() &&
          (std::isdigit(static_cast<unsigned char>(t.text[0])) || t.text[0] == '-')) {
        t.kind = Token::kOther;
      }
    }
    return t;
  }

  void AddRange(const Token& lo, const Token& hi, const Token& dst) {
    // The two bounds must be hex strings of equal length, one to four bytes long.
    if (lo.kind != Token::kHex || hi.kind != Token::kHex || lo.text.size() != hi.text.size() ||
        lo.text.empty() || lo.text.size() > 4) {
      return;
    }
    Range r;
    r.lo = CodeValue(lo.text);
    r.hi = CodeValue(hi.text);
    r.len = lo.text.size();
    // A range may hold at most 65536 codes, which also bounds the size of an array destination.
    if (r.hi < r.lo || r.hi - r.lo > 0xFFFF) return;
    if (dst.kind == Token::kHex) {
      r.base = container::Utf16BeToUtf32(dst.text);
    } else if (dst.kind == Token::kArray && dst.items.size() > r.hi - r.lo) {
      for (uint32_t i = 0; i <= r.hi - r.lo; ++i)
        r.list.push_back(container::Utf16BeToUtf32(dst.items[i]));
    } else {
      return;
    }
    // An array range counts once for the range plus once per item toward kMaxCMapEntries.
    entries_ += 1 + r.list.size();
    ranges_.push_back(std::move(r));
  }

  // Pairs of equal-length byte strings: the low and high bounds of one code space range.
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
  // Bytes 80–9F come from the table. Other control bytes become U+FFFD. Bytes 20–7F and A0–FF are
  // their own code points.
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
  // Any single letter, in either case, stands for itself.
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) return name[0];
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  // Returns 0 when a character is not a hex digit. The callers treat 0 as no match, so a name that
  // decodes to U+0000 is also unknown.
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
  // "uni" with four hex digits. A seven-character name that fails here, such as one starting "uni"
  // without hex digits, is still tried by the "u" form below.
  if (name.size() == 7 && name.rfind("uni", 0) == 0) {
    if (char32_t v = hex(std::string_view(name).substr(3))) return v;
  }
  // "u" with four to six hex digits; for example "u1F600" gives U+1F600.
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') {
    if (char32_t v = hex(std::string_view(name).substr(1))) return v;
  }
  return 0xFFFD;
}

// How the codes of one font become text and advance the pen.
class FontDecoder {
 public:
  // `budget` is the page's shared read budget. The ToUnicode read draws on it, but never more than
  // kMaxCMapBytes. A throw from that read propagates with nothing charged here.
  FontDecoder(const Object& font, size_t& budget) {
    if (!font.isDict()) return;
    composite_ = font.dictLookup("Subtype").isName("Type0");
    Object to_unicode = font.dictLookup("ToUnicode");
    if (to_unicode.isStream()) {
      size_t cmap_budget = std::min(budget, kMaxCMapBytes);
      size_t before = cmap_budget;
      map_.Parse(ReadStream(to_unicode, cmap_budget));
      // Charges the shared budget with exactly the bytes the map read used.
      budget -= before - cmap_budget;
    }
    Object encoding = font.dictLookup("Encoding");
    if (composite_) {
      std::string name = encoding.isName() ? encoding.getName() : "";
      // Only Encoding names that start with "Uni" and name a UCS-2 or UTF-16 map let codes be read
      // directly as UTF-16BE.
      unicode_cmap_ = name.rfind("Uni", 0) == 0 && (name.find("-UCS2-") != std::string::npos ||
                                                    name.find("-UTF16-") != std::string::npos);
      Object descendants = font.dictLookup("DescendantFonts");
      if (descendants.isArray() && descendants.arrayGetLength() > 0) {
        Object descendant = descendants.arrayGet(0);
        Object dw = descendant.isDict() ? descendant.dictLookup("DW") : Object(objNull);
        // Only the descendant's DW is read, so every glyph of a composite font gets the same
        // width. The value is divided by 1000 because glyph widths are in thousandths of a unit of
        // font size.
        if (dw.isNum()) default_width_ = dw.getNum() / 1000;
      }
      if (!std::isfinite(default_width_)) default_width_ = 1;
      // Composite fonts return here, so their single-byte table and widths stay unused.
      return;
    }
    for (int c = 0; c < 256; ++c) single_[c] = WinAnsi(static_cast<unsigned char>(c));
    Object differences = encoding.isDict() ? encoding.dictLookup("Differences") : Object(objNull);
    if (differences.isArray()) {
      // In /Differences, an integer sets the next code, and each name after it takes the next code
      // in turn. Names before the first integer, and codes outside 0–255, are ignored. For
      // example, [32 /space /exclam] sets codes 32 and 33.
      long long code = -1;
      for (int i = 0; i < differences.arrayGetLength(); ++i) {
        Object item = differences.arrayGet(i);
        if (item.isInt()) {
          code = item.getInt();
        } else if (item.isName() && code >= 0 && code < 256) {
          single_[code++] = GlyphNameToUnicode(item.getName());
        }
      }
    }
    Object first = font.dictLookup("FirstChar"), widths = font.dictLookup("Widths");
    // Widths start at FirstChar. For example, FirstChar 32 with [250 333] gives widths_[32] = 0.25
    // and widths_[33] = 0.333. Codes left at zero fall back to 0.5 in Decode.
    if (first.isInt() && widths.isArray()) {
      long long f = first.getInt();
      int n = widths.arrayGetLength();
      for (int i = 0; i < n && i < 256; ++i) {
        Object w = widths.arrayGet(i);
        if (f + i >= 0 && f + i < 256 && w.isNum() && std::isfinite(w.getNum())) {
          widths_[f + i] = w.getNum() / 1000;
        }
      }
    }
  }

  struct Glyph {
    std::u32string text;
    double width = 0;  // in text space units per point of font size
    // Set only for the single byte 32 of a simple font, which is the one code that takes word
    // spacing.
    bool word_space = false;
  };

  // Splits `bytes` into codes and decodes each one.
  std::vector<Glyph> Decode(std::string_view bytes) const {
    std::vector<Glyph> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
      // With a map, the code space sets the length. Without one, composite fonts use two-byte
      // codes and simple fonts one-byte codes.
      size_t len = map_.empty() ? (composite_ ? 2 : 1)
                                : map_.CodeLength(bytes.substr(pos), composite_ ? 2 : 1);
      // In a UTF-16 encoding without a map, a high surrogate byte (D8–DB) starts a four-byte code,
      // so the whole surrogate pair is decoded together.
      if (unicode_cmap_ && map_.empty() && pos + 4 <= bytes.size()) {
        unsigned hi = static_cast<unsigned char>(bytes[pos]);
        if (hi >= 0xD8 && hi <= 0xDB) len = 4;
      }
      // A trailing fragment shorter than the chosen length becomes a shorter code, so every byte
      // is used exactly once.
      len = std::min(len, bytes.size() - pos);
      std::string_view code = bytes.substr(pos, len);
      pos += len;
      Glyph g;
      // Fallbacks in order: the ToUnicode map, then direct UTF-16BE for Unicode encodings, then
      // the single-byte table. Anything else becomes U+FFFD.
      if (!map_.Lookup(code, g.text)) {
        if (composite_ && unicode_cmap_) {
          g.text = container::Utf16BeToUtf32(code);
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

// The matrix [a b c d e f] used for points (x, y) as row vectors, with e and f as the translation.
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  // this × m, in the row-vector convention of PDF.
  Matrix Then(const Matrix& m) const {
    // Applies this matrix first, then m. For example, a translation that Then the CTM gives the
    // translated point in device space.
    return {a * m.a + b * m.c, a * m.b + b * m.d,       c * m.a + d * m.c,
            c * m.b + d * m.d, e * m.a + f * m.c + m.e, e * m.b + f * m.d + m.f};
  }
  // Square root of the absolute determinant: the average scale of the matrix. For example, [2 0 0
  // 3] gives √6 ≈ 2.45.
  double Scale() const { return std::sqrt(std::fabs(a * d - b * c)); }
};

// Needs six finite numbers starting at `first`. Otherwise it returns nullopt, and callers keep
// their current matrix.
std::optional<Matrix> MatrixFrom(const std::vector<Object>& ops, size_t first) {
  if (ops.size() < first + 6) return std::nullopt;
  double v[6];
  for (size_t i = 0; i < 6; ++i) {
    if (!ops[first + i].isNum()) return std::nullopt;
    v[i] = ops[first + i].getNum();
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Orders object references so they can key the font cache and the set of active forms.
struct RefLess {
  bool operator()(Ref a, Ref b) const { return a < b; }
};

// Interprets the text operators of one page and its forms.
class PageText {
 public:
  // `budget` caps every stream byte read for this page, including content streams, forms and
  // ToUnicode maps.
  PageText(XRef& xref, size_t budget) : xref_(xref), budget_(budget) {}

  // Runs `content` (a stream or an array of streams) with `resources` (a dictionary or null).
  void Run(const Object& content, const Object& resources, int depth) {
    // The streams are joined with a newline between them, so a token at the end of one stream
    // cannot merge with the first token of the next.
    std::string data;
    std::vector<Object> streams;
    if (content.isStream()) {
      streams.push_back(content.copy());
    } else if (content.isArray()) {
      for (int i = 0; i < content.arrayGetLength(); ++i) streams.push_back(content.arrayGet(i));
    }
    for (const Object& s : streams) {
      if (!s.isStream()) continue;
      data += ReadStream(s, budget_);
      data += '\n';
    }
    // The outer resources and depth are saved and restored, so a form run through Form does not
    // leave its resources in place. An Exhausted thrown here skips the restore, but
    // SecondPdfToText then discards the whole outcome.
    Object saved_resources = resources_.copy();
    int saved_depth = depth_;
    resources_ = resources.copy();
    depth_ = depth;
    std::vector<Object> operands;
    // The parser owns the stream, which reads `data` in place.
    Parser parser(&xref_,
                  new MemStream(data.data(), 0, static_cast<Goffset>(data.size()), Object(objNull)),
                  false);
    // Stops once the text passes kMaxTextBytes. The text can overrun the limit by the last piece
    // shown.
    for (Object obj = parser.getObj(); !obj.isEOF() && text_.size() <= kMaxTextBytes;
         obj = parser.getObj()) {
      if (obj.isError()) continue;
      if (!obj.isCmd()) {
        // At most kMaxOperands operands are kept, and the oldest are dropped first. Operators read
        // their operands from the end, so the ones they use survive.
        if (operands.size() >= kMaxOperands) operands.erase(operands.begin());
        operands.push_back(std::move(obj));
        continue;
      }
      std::vector<Object> ops;
      // Swapping hands the operands to this operator and clears the list for the next one.
      // Operators that Operator does not handle just discard theirs.
      ops.swap(operands);
      if (obj.isCmd("ID")) {
        // An inline image's data follows: skip it up to "EI" as the text library does, so that
        // its bytes are not read as operators.
        if (Stream* raw = parser.getStream()) {
          // Reads raw bytes until two in a row are 'E' then 'I', or until the stream ends.
          int c1 = raw->getChar(), c2 = raw->getChar();
          while (!(c1 == 'E' && c2 == 'I') && c2 != EOF) c1 = c2, c2 = raw->getChar();
        }
        continue;
      }
      Operator(obj.getCmd(), ops);
    }
    resources_ = std::move(saved_resources);
    depth_ = saved_depth;
  }

  const std::string& text() const { return text_; }

 private:
  // A missing, non-numeric or non-finite operand reads as 0. For an empty list, `ops.size() - 1`
  // wraps to the largest size_t, which also reads as missing.
  static double Num(const std::vector<Object>& ops, size_t i) {
    if (i >= ops.size() || !ops[i].isNum()) return 0;
    double v = ops[i].getNum();
    return std::isfinite(v) ? v : 0;
  }

  static std::string Bytes(const Object& string) { return string.getString()->toStr(); }

  void Operator(std::string_view op, const std::vector<Object>& ops) {
    if (op == "q") {
      // Beyond 256 saved states, "q" saves nothing, while "Q" still restores the newest saved
      // state.
      if (stack_.size() < 256) stack_.push_back(ctm_);
    } else if (op == "Q") {
      if (!stack_.empty()) ctm_ = stack_.back(), stack_.pop_back();
    } else if (op == "cm") {
      // The new matrix is applied before the current CTM, so it works in the current user space.
      if (auto m = MatrixFrom(ops, ops.size() >= 6 ? ops.size() - 6 : 0)) ctm_ = m->Then(ctm_);
    } else if (op == "BT") {
      // Only the text matrices are reset. The CTM, the font and the spacing carry over from
      // earlier text objects.
      tm_ = tlm_ = Matrix{};
    } else if (op == "Tf") {
      if (ops.size() >= 2 && ops[ops.size() - 2].isName()) {
        // An unknown font gives nullptr, and Show then ignores strings until the next Tf that
        // finds a font.
        font_ = Font(ops[ops.size() - 2].getName());
        font_size_ = Num(ops, ops.size() - 1);
      }
    } else if (op == "Td" || op == "TD") {
      if (ops.size() >= 2) {
        double tx = Num(ops, ops.size() - 2), ty = Num(ops, ops.size() - 1);
        // TD also sets the leading to minus its vertical offset, so a later T* moves by the same
        // distance.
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
      // Tz is a percentage; for example Tz 80 gives a factor of 0.8 on every advance.
      scaling_ = Num(ops, ops.size() - 1) / 100;
    } else if (op == "Tj") {
      if (!ops.empty() && ops.back().isString()) Show(Bytes(ops.back()));
    } else if (op == "'") {
      NextLine();
      if (!ops.empty() && ops.back().isString()) Show(Bytes(ops.back()));
    } else if (op == "\"") {
      if (ops.size() >= 3) {
        word_spacing_ = Num(ops, ops.size() - 3);
        char_spacing_ = Num(ops, ops.size() - 2);
      }
      NextLine();
      if (!ops.empty() && ops.back().isString()) Show(Bytes(ops.back()));
    } else if (op == "TJ") {
      if (ops.empty() || !ops.back().isArray()) return;
      const Object& array = ops.back();
      for (int i = 0; i < array.arrayGetLength(); ++i) {
        // Items are read without resolving references, so an indirect string or number in the
        // array is ignored.
        const Object& item = array.arrayGetNF(i);
        if (item.isString()) {
          Show(Bytes(item));
        } else if (item.isNum() && std::isfinite(item.getNum())) {
          // An adjustment is in thousandths of a unit of font size, and positive values move left.
          // For example, -250 at size 12 with no scaling moves 3 units to the right.
          tm_ = Matrix{1, 0, 0, 1, -item.getNum() / 1000 * font_size_ * scaling_, 0}.Then(tm_);
        }
      }
    } else if (op == "Do") {
      if (!ops.empty() && ops.back().isName()) Form(ops.back().getName());
    }
  }

  // Moves down one leading from the start of the current line.
  void NextLine() {
    tlm_ = Matrix{1, 0, 0, 1, 0, -leading_}.Then(tlm_);
    tm_ = tlm_;
  }

  // Fonts reached through an indirect reference are decoded once per page and cached by that
  // reference. Direct font dictionaries are rebuilt, and their ToUnicode maps read again from the
  // budget, on each Tf.
  std::shared_ptr<FontDecoder> Font(const char* name) {
    Object fonts = resources_.isDict() ? resources_.dictLookup("Font") : Object(objNull);
    if (!fonts.isDict()) return nullptr;
    Object font = fonts.dictLookup(name);
    if (!font.isDict()) return nullptr;
    const Object& ref = fonts.dictLookupNF(name);
    if (ref.isRef()) {
      auto& cached = fonts_[ref.getRef()];
      if (!cached) cached = std::make_shared<FontDecoder>(font, budget_);
      return cached;
    }
    return std::make_shared<FontDecoder>(font, budget_);
  }

  void Show(const std::string& bytes) {
    if (!font_ || text_.size() > kMaxTextBytes) return;
    // The string's start in device space, with its size scaled by the text and current matrices
    // together. A zero or unusable size falls back to 1.
    Matrix start = tm_.Then(ctm_);
    double size = std::fabs(font_size_) * start.Scale();
    if (!std::isfinite(size) || size <= 0) size = 1;
    double x = start.e, y = start.f;

    std::string piece;
    for (const FontDecoder::Glyph& g : font_->Decode(bytes)) {
      for (char32_t cp : g.text) AppendUtf8(piece, cp);
      // Every glyph moves the pen by its width times the font size, plus character spacing and,
      // for a space, word spacing, all times the horizontal scaling. This happens even when the
      // glyph decodes to no text.
      double advance =
          (g.width * font_size_ + char_spacing_ + (g.word_space ? word_spacing_ : 0)) * scaling_;
      if (std::isfinite(advance)) tm_ = Matrix{1, 0, 0, 1, advance, 0}.Then(tm_);
    }
    if (piece.empty()) return;

    // Separators are chosen from the vertical move relative to the font sizes. For example, with
    // both sizes at 10, a drop of 25 gives a blank line, a drop of 6 gives a line break, and on
    // the same line a gap of 2 gives a space.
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
        // No space is inserted before CJK text, which does not separate words with spaces.
        if (!IsCjk(NextCodePoint(piece, p))) text_ += ' ';
      }
    }
    text_ += piece;
    started_ = true;
    last_y_ = y;
    last_size_ = size;
    // The device x where the pen ended after this string, used to measure the gap before the next
    // one.
    last_end_x_ = tm_.Then(ctm_).e;
  }

  void Form(const char* name) {
    // Forms are skipped beyond kMaxFormDepth. A form already being run further up is also skipped,
    // so a form that draws itself cannot recurse.
    if (depth_ >= kMaxFormDepth) return;
    Object xobjects = resources_.isDict() ? resources_.dictLookup("XObject") : Object(objNull);
    if (!xobjects.isDict()) return;
    const Object& ref = xobjects.dictLookupNF(name);
    Object form = xobjects.dictLookup(name);
    if (!ref.isRef() || !form.isStream() ||
        !form.streamGetDict()->lookup("Subtype").isName("Form")) {
      return;
    }
    Ref id = ref.getRef();
    if (active_forms_.count(id) != 0) return;
    Dict* dict = form.streamGetDict();
    // The CTM, the text matrices and the q stack are saved and the stack is emptied, so a "Q"
    // inside the form cannot pop the page's states. Font and spacing changes made inside the form
    // remain after it.
    Matrix saved_ctm = ctm_, saved_tm = tm_, saved_tlm = tlm_;
    std::vector<Matrix> saved_stack;
    saved_stack.swap(stack_);
    Object matrix = dict->lookup("Matrix");
    std::vector<Object> values;
    if (matrix.isArray()) {
      for (int i = 0; i < matrix.arrayGetLength() && i < 6; ++i)
        values.push_back(matrix.arrayGet(i));
    }
    // The form's Matrix is applied before the current CTM. An invalid or short Matrix leaves the
    // CTM unchanged.
    if (auto m = MatrixFrom(values, 0)) ctm_ = m->Then(ctm_);
    Object resources = dict->lookup("Resources");
    active_forms_.insert(id);
    // A copy is passed because Run reassigns resources_ while it still uses its argument. A form
    // without its own Resources uses the outer ones.
    Object outer = resources_.copy();
    Run(form, resources.isDict() ? resources : outer, depth_ + 1);
    active_forms_.erase(id);
    stack_.swap(saved_stack);
    ctm_ = saved_ctm, tm_ = saved_tm, tlm_ = saved_tlm;
  }

  XRef& xref_;
  size_t budget_;
  Object resources_;
  int depth_ = 0;
  // Decoded fonts keyed by reference. The cache lasts for one page, since each page gets its own
  // PageText.
  std::map<Ref, std::shared_ptr<FontDecoder>, RefLess> fonts_;
  std::set<Ref, RefLess> active_forms_;

  Matrix ctm_, tm_, tlm_;
  std::vector<Matrix> stack_;
  std::shared_ptr<FontDecoder> font_;
  double font_size_ = 0, leading_ = 0, char_spacing_ = 0, word_spacing_ = 0, scaling_ = 1;

  std::string text_;
  bool started_ = false;
  // The previous piece's baseline y, its size and its end x, all in device space. They are valid
  // only once started_ is set.
  double last_y_ = 0, last_size_ = 0, last_end_x_ = 0;
};

}  // namespace

SecondOutcome SecondPdfToText(Document& doc) {
  SecondOutcome out;
  try {
    PDFDoc& pdf = doc.pdf();
    // Encrypted documents are not read. The outcome keeps ok false and has no pages.
    if (pdf.isEncrypted()) {
      out.message = "cannot read the file";
      return out;
    }
    int count = pdf.getNumPages();
    for (int i = 0; i < count; ++i) {
      Page* page = pdf.getPage(i + 1);
      if (page == nullptr) continue;
      // Each page gets a fresh interpreter with its own kMaxContentBytes budget, so one heavy page
      // does not draw on another's budget.
      PageText text(doc.xref(), kMaxContentBytes);
      Object* resources = page->getResourceDictObject();
      Object none(objNull);
      // A page without a resource dictionary runs with null resources, so its fonts and forms are
      // not found.
      text.Run(page->getContents(), resources != nullptr ? *resources : none, 0);
      SecondPage p;
      p.index = i;
      p.markdown = text.text();
      TextQuality quality = MeasureText(p.markdown);
      // A page goes on the OCR list when its text is empty or measures as garbled.
      p.needs_ocr = quality.empty() || quality.garbled();
      if (p.needs_ocr) out.ocr_pages.push_back(p.index);
      out.pages.push_back(std::move(p));
    }
    out.ok = true;
  } catch (const std::exception& e) {
    // Any exception drops every page read so far: the outcome keeps only the message, with ok
    // false.
    out = SecondOutcome{};
    out.message = e.what();
  } catch (...) {
    out = SecondOutcome{};
    out.message = "fault while reading the text";
  }
  return out;
}

SecondOutcome SecondPdfToText(std::string_view data) {
  FailureKind failure = FailureKind::kMalformed;
  // A document that fails to load gives only the message, whatever kind of failure Load reports.
  std::unique_ptr<Document> doc = Document::Load(data, failure);
  if (!doc) {
    SecondOutcome out;
    out.message = "cannot read the file";
    return out;
  }
  return SecondPdfToText(*doc);
}

}  // namespace navoq::converter::pdf
