/*
 * Cuts Markdown into blocks and derives each block's plain text, comparison key and hash. Split
 * turns the text into line views over one buffer and hands them to Splitter. Splitter's step looks
 * at the line under a cursor and passes it to the handler of the first block kind that claims it;
 * that handler consumes its lines, calls emit and returns the next cursor. emit derives Plain
 * through inlinePlain or collapseSpace, Key through MatchKey and Hash through hashKey, and stamps
 * the heading last seen. The compiled patterns are shared through one static built on first use.
 */
#include "internal/sourcemap/blocks.h"

#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>

#include "internal/core/regex.h"
#include "internal/core/text.h"
#include "internal/sourcemap/html_entities.h"

namespace navoq::sourcemap {
namespace {

using core::Regex;

// The block and inline patterns, compiled once. RE2's \s is ASCII white space without the
// vertical tab and \d an ASCII digit, which is what these patterns mean.
struct Patterns {
  // One to six hashes followed by white space or the line's end, so "#hashtag" and "####### seven"
  // stay paragraph text.
  const Regex& heading = core::StaticRegex(R"(^#{1,6}(\s+|$))");
  // Optional indent, then -, * or + or one to nine digits with . or ), then white space or the
  // end; ten digits as in "1234567890." make no marker.
  const Regex& list_item = core::StaticRegex(R"(^\s*([-*+]|\d{1,9}[.)])(\s+|$))");
  // Three or more of one mark with white space between, so "***word***" fails because of the
  // letters.
  const Regex& thematic_break = core::StaticRegex(R"(^(\*\s*){3,}$|^(-\s*){3,}$|^(_\s*){3,}$)");
  // Needs no bar of its own, so a barred line followed by a line such as "---" starts a table;
  // alignment colons are accepted and the line gives no block.
  const Regex& table_delimiter = core::StaticRegex(R"(^\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?$)");
  const Regex& image = core::StaticRegex(R"(!\[([^\]]*)\]\([^)]*\))");
  const Regex& link = core::StaticRegex(R"(\[([^\]]*)\]\([^)]*\))");
  // Only http, https and mailto addresses; other angle-bracket text is left for html_tag.
  const Regex& autolink = core::StaticRegex(R"(<((?:https?|mailto):[^>\s]+)>)");
  const Regex& line_break = core::StaticRegex(R"((?i)<br\s*/?>)");
  const Regex& html_tag = core::StaticRegex(R"(</?[A-Za-z][^>]*>)");
  // A single underscore is not matched, so "_f_" keeps its underscores, while single asterisks are
  // removed.
  const Regex& emphasis = core::StaticRegex(R"(\*{1,3}|_{2,3}|~~|`+)");
};

// The function-local static is initialised once, also when several threads call this first at the
// same time.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Unanchored search; the patterns that must cover a whole line carry their own ^ and $.
bool matches(std::string_view s, const Regex& re) { return Regex::PartialMatch(s, re); }

// The cheap byte tests below are necessary conditions of the patterns they guard; they keep the
// regular expressions off the many lines that cannot match.
bool isHeading(std::string_view t) {
  return !t.empty() && t[0] == '#' && matches(t, patterns().heading);
}

bool isThematicBreak(std::string_view t) {
  return !t.empty() && (t[0] == '*' || t[0] == '-' || t[0] == '_') &&
         matches(t, patterns().thematic_break);
}

bool isTableDelimiter(std::string_view t) {
  return t.find('-') != std::string_view::npos && matches(t, patterns().table_delimiter);
}

// The length of the list-marker prefix of an untrimmed line (marker and the white space around
// it), or npos when the line is no list item.
size_t listPrefix(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isASCIISpace(line[i])) ++i;
  if (i == line.size()) return std::string_view::npos;
  // A marker must start with -, *, + or a digit; anything else is rejected before the pattern
  // runs.
  char c = line[i];
  if (c != '-' && c != '*' && c != '+' && !(c >= '0' && c <= '9')) return std::string_view::npos;
  re2::StringPiece m;
  // Anchored at the start with one submatch, which RE2 fills with the whole match; its length
  // covers indent, marker and following blanks, so "  - x" gives 4 and the item's text starts at
  // "x".
  if (!patterns().list_item.Match(line, 0, line.size(), Regex::ANCHOR_START, &m, 1)) {
    return std::string_view::npos;
  }
  return m.size();
}

// Only the opening mark is checked here; comment() looks for the closing one.
bool isComment(std::string_view t) { return t.size() > 3 && t.starts_with("<!--"); }

class Splitter {
 public:
  // The views point into the buffer Split prepared, which must stay alive until Run returns.
  explicit Splitter(std::vector<std::string_view> lines) : lines_(std::move(lines)) {}

  std::vector<Block> Run() {
    size_t i = 0;
    while (i < lines_.size()) i = step(i);
    return std::move(blocks_);
  }

 private:
  std::string_view trimmed(size_t i) const { return core::TrimSpace(lines_[i]); }

  bool tableStarts(size_t i) const {
    return i + 1 < lines_.size() && lines_[i].find('|') != std::string_view::npos &&
           isTableDelimiter(trimmed(i + 1));
  }

  // Whether line i continues the list item or paragraph above it.
  bool continues(size_t i) const {
    // A line continues only when it is not blank and none of step's block starts claims it; the
    // checks mirror step's branches except the paragraph fallback.
    std::string_view t = trimmed(i);
    return !t.empty() && detail::fenceMarker(t).empty() && !isHeading(t) &&
           listPrefix(lines_[i]) == std::string_view::npos && t[0] != '>' && !isComment(t) &&
           !isThematicBreak(t) && !tableStarts(i);
  }

  // Handles the line under the cursor; returns the next cursor.
  size_t step(size_t i) {
    std::string_view t = trimmed(i);
    if (t.empty()) return i + 1;
    // Fences are tested first, so a fence line is never taken for a heading, list item or comment.
    if (std::string_view marker = detail::fenceMarker(t); !marker.empty()) return code(i, marker);
    if (isComment(t)) return comment(i);
    if (isHeading(t)) return heading(i, t);
    // Thematic breaks are tested before list items because "* * *" and "- - -" also match the
    // list-item pattern.
    if (isThematicBreak(t)) return i + 1;
    if (tableStarts(i)) return table(i);
    if (size_t prefix = listPrefix(lines_[i]); prefix != std::string_view::npos) {
      return listItem(i, prefix);
    }
    // Reached only after the blank-line check, so t is non-empty here.
    if (t[0] == '>') return quote(i);
    return paragraph(i);
  }

  // The opening line, with any info string such as "go", is not kept; inner lines are joined with
  // LF and emit then collapses all white space.
  size_t code(size_t i, std::string_view marker) {
    std::string raw;
    size_t j = i + 1;
    bool first = true;
    for (; j < lines_.size(); ++j) {
      std::string_view t = trimmed(j);
      // A closing line is the fence character repeated at least as often as the marker and nothing
      // else: "`````" closes a "```" fence, "~~~" does not. Without one the block runs to the last
      // line.
      if (t.starts_with(marker) && t.find_first_not_of(marker[0]) == std::string_view::npos) {
        ++j;  // the closing line is consumed
        break;
      }
      if (!first) raw += '\n';
      raw.append(lines_[j]);
      first = false;
    }
    emit(kBlockCode, raw);
    return j;
  }

  // The search starts on the opening line itself, so "<!-- note -->" ends at i + 1; with no
  // closing mark every remaining line is dropped.
  size_t comment(size_t i) {
    for (size_t j = i; j < lines_.size(); ++j) {
      if (lines_[j].find("-->") != std::string_view::npos) return j + 1;
    }
    return lines_.size();
  }

  size_t heading(size_t i, std::string_view t) {
    // Strips the leading hashes, then any trailing run of hashes and blanks: "## Title ##" gives
    // "Title", "# C#" gives "C" and "###" an empty heading.
    size_t start = t.find_first_not_of('#');
    std::string_view text = start == std::string_view::npos ? std::string_view() : t.substr(start);
    size_t end = text.find_last_not_of("# ");
    text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
    // emit stamps the previous heading onto this block before heading_ changes, so a heading
    // carries the heading before it; b is read before any further emit could move blocks_.
    const Block& b = emit(kBlockHeading, core::TrimSpace(text));
    heading_ = b.Plain;
    return i + 1;
  }

  // Line i is header row 0 and line i + 1 the delimiter, which gives no block; body rows numbered
  // from 1 follow until a blank line or one without a bar.
  size_t table(size_t i) {
    row(lines_[i], 0);
    int number = 1;
    size_t j = i + 2;
    for (; j < lines_.size(); ++j) {
      if (trimmed(j).empty() || lines_[j].find('|') == std::string_view::npos) break;
      row(lines_[j], number++);
    }
    return j;
  }

  void row(std::string_view line, int number) {
    std::vector<std::string> cells = detail::tableCells(line);
    // Plain comes from the raw cells joined by a blank, CellTexts from each cell on its own; b is
    // used only before the next emplace_back, which may reallocate.
    Block& b = emit(kBlockTableRow, core::Join(cells, " "), number, static_cast<int>(cells.size()));
    b.CellTexts.reserve(cells.size());
    for (const std::string& c : cells) b.CellTexts.push_back(detail::inlinePlain(c));
  }

  size_t listItem(size_t i, size_t prefix) {
    std::string raw(lines_[i].substr(prefix));
    size_t j = i + 1;
    for (; j < lines_.size() && continues(j); ++j) {
      // Continuation lines are appended untrimmed; the indent is collapsed later by inlinePlain.
      raw += ' ';
      raw.append(lines_[j]);
    }
    emit(kBlockListItem, raw);
    return j;
  }

  // Takes only lines starting with '>', with no lazy continuation; every leading '>' and blank is
  // stripped, so "> one" and ">> two" join to "one two".
  size_t quote(size_t i) {
    std::string raw;
    size_t j = i;
    for (; j < lines_.size(); ++j) {
      std::string_view t = trimmed(j);
      if (t.empty() || t[0] != '>') break;
      size_t start = t.find_first_not_of("> ");
      if (j > i) raw += ' ';
      if (start != std::string_view::npos) raw.append(t.substr(start));
    }
    emit(kBlockQuote, raw);
    return j;
  }

  size_t paragraph(size_t i) {
    std::string raw(lines_[i]);
    size_t j = i + 1;
    for (; j < lines_.size() && continues(j); ++j) {
      raw += ' ';
      raw.append(lines_[j]);
    }
    emit(kBlockParagraph, raw);
    return j;
  }

  Block& emit(std::string_view kind, std::string_view raw, int table_row = -1, int cells = 0) {
    Block& b = blocks_.emplace_back();
    b.Index = static_cast<int>(blocks_.size() - 1);
    b.Kind = kind;
    // Code keeps its Markdown marks and only has white space collapsed.
    b.Plain = kind == kBlockCode ? detail::collapseSpace(raw) : detail::inlinePlain(raw);
    b.Key = MatchKey(b.Plain);
    // Hash stays empty when the key is, as for a row of hyphens.
    if (!b.Key.empty()) b.Hash = detail::hashKey(b.Key);
    b.Heading = heading_;
    if (kind == kBlockTableRow) {
      b.TableRow = table_row;
      b.Cells = cells;
    }
    return b;
  }

  // Views into the text given to Split; not owned.
  std::vector<std::string_view> lines_;
  std::vector<Block> blocks_;
  // Plain of the last heading emitted; empty before the first.
  std::string heading_;
};

// ASCII by hand: A to Z lowered, a to z and 0 to 9 kept, everything else dropped. Other code
// points survive only as letters or Nd, through ICU's simple one-to-one lower-case mapping, so "ß"
// stays "ß".
void appendKeyRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    }
    return;
  }
  // u_isalpha is the general category L (letters of any script), u_isdigit the category Nd.
  if (u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c))) {
    core::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
}

// The full-width letter of a half-width Hangul form (U+FFA0–U+FFDC): the form's own
// decomposition mapping (<narrow> U+3131 for U+FFA1). core::FoldWidth composes these further,
// to the conjoining jamo (U+1100), which is not the full-width form.
void appendHangulFold(std::string& out, char32_t c) {
  // When ICU cannot provide NFKC data this stays null and the half-width form itself goes to
  // appendKeyRune.
  static const icu::Normalizer2* nfkc = [] {
    UErrorCode st = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(st);
    return U_SUCCESS(st) ? n : nullptr;
  }();
  icu::UnicodeString mapping;
  // getRawDecomposition gives the form's own mapping, not the recursive one; a code point without
  // a mapping goes to appendKeyRune unchanged.
  if (nfkc == nullptr || !nfkc->getRawDecomposition(static_cast<UChar32>(c), mapping)) {
    appendKeyRune(out, c);
    return;
  }
  // The mapping is UTF-16; moveIndex32 steps over surrogate pairs so each code point is read
  // whole.
  for (int32_t i = 0; i < mapping.length(); i = mapping.moveIndex32(i, 1)) {
    appendKeyRune(out, static_cast<char32_t>(mapping.char32At(i)));
  }
}

}  // namespace

std::vector<Block> Split(std::string_view markdown) {
  // The line views point into this copy when CR LF was present, so it must live until Run returns,
  // which it does in this scope.
  std::string normalized;
  if (markdown.find("\r\n") != std::string_view::npos) {
    normalized = core::ReplaceAll(markdown, "\r\n", "\n");
    markdown = normalized;
  }
  std::vector<std::string_view> lines;
  // A guess of one line per 40 bytes; it only saves reallocations.
  lines.reserve(markdown.size() / 40 + 1);
  while (true) {
    size_t lf = markdown.find('\n');
    // The text after the last LF is always pushed, even when empty: "" gives one empty line and
    // "a\n" gives "a" and ""; empty lines make no block.
    if (lf == std::string_view::npos) {
      lines.push_back(markdown);
      break;
    }
    lines.push_back(markdown.substr(0, lf));
    markdown.remove_prefix(lf + 1);
  }
  return Splitter(std::move(lines)).Run();
}

std::string MatchKey(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      appendKeyRune(out, b);
      ++i;
      continue;
    }
    auto [c, len] = core::DecodeRune(text.substr(i));
    // Half-width Hangul gets its own fold, see appendHangulFold.
    if (c >= 0xFFA0 && c <= 0xFFDC) {
      appendHangulFold(out, c);
    } else if (c == 0x3000 || (c >= 0xFF01 && c <= 0xFFEE)) {
      // Only the width forms change under folding; the fold may give more than one character.
      std::string folded = core::FoldWidth(text.substr(i, len));
      // Each folded rune is filtered like any other: full-width "Ａ" folds to "A", which becomes
      // "a".
      for (std::string_view f = folded; !f.empty();) {
        auto [fc, flen] = core::DecodeRune(f);
        appendKeyRune(out, fc);
        f.remove_prefix(flen);
      }
    } else if (!(c == core::kRuneError && len == 1)) {
      appendKeyRune(out, c);
    }
    i += len;
  }
  return out;
}

namespace detail {

// Alternately skips a white-space run and copies a word; the break on an empty word stops after
// trailing white space, so "  a \t b " gives "a b".
std::string collapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isASCIISpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isASCIISpace(text[i])) ++i;
    if (start == i) break;
    if (!out.empty()) out += ' ';
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string inlinePlain(std::string_view text) {
  const Patterns& p = patterns();
  std::string s(text);
  constexpr auto npos = std::string::npos;
  // Each replacement runs only when the text holds a byte that its pattern needs.
  if (s.find("![") != npos) Regex::GlobalReplace(&s, p.image, R"(\1)");
  if (s.find("](") != npos) Regex::GlobalReplace(&s, p.link, R"(\1)");
  if (s.find('<') != npos) {
    Regex::GlobalReplace(&s, p.autolink, R"(\1)");
    Regex::GlobalReplace(&s, p.line_break, " ");
    Regex::GlobalReplace(&s, p.html_tag, "");
  }
  // Emphasis goes before backslashes are erased, so an escaped mark loses the mark and then its
  // backslash: "a\*b" gives "ab".
  if (s.find_first_of("*_~`") != npos) Regex::GlobalReplace(&s, p.emphasis, "");
  if (s.find('\\') != npos) std::erase(s, '\\');
  // References are decoded after tags were removed, so "&lt;b&gt;" survives as the text "<b>".
  if (s.find('&') != npos) s = unescapeHTML(s);
  return collapseSpace(s);
}

std::vector<std::string> tableCells(std::string_view line) {
  std::string_view s = core::TrimSpace(line);
  if (s.starts_with('|')) s.remove_prefix(1);
  // A final bar after a backslash is escaped and kept for the last cell: "|a|b\|" gives "a" and
  // "b|".
  if (s.ends_with('|') && !(s.size() >= 2 && s[s.size() - 2] == '\\')) s.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  // Splits on unescaped bars and turns "\|" into a bar; cells keep their blanks for callers to
  // collapse.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (s[i] == '|') {
      cells.push_back(std::move(cell));
      cell.clear();
    } else {
      cell += s[i];
    }
  }
  // The last cell is pushed even when empty, so an empty line gives one empty cell.
  cells.push_back(std::move(cell));
  return cells;
}

std::string hashKey(std::string_view key) {
  // OpenSSL 3 looks the algorithm up on every one-shot call, which costs more than hashing a
  // block's key: fetch it once and keep one digest context per thread.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Each thread reuses its own context; EVP_DigestInit_ex2 resets it before every hash, so nothing
  // carries over between keys.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), key.data(), key.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len < 8) {
    std::abort();  // SHA-256 is always there; failing to compute it is a broken installation
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Only the first 8 digest bytes are kept, each as two hex digits with the high nibble first:
  // "abc" gives "ba7816bf8f01cfea".
  std::string out(16, '0');
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

// Only the first three characters count: "````" returns "```", and code() then closes at any run
// of three or more backticks.
std::string_view fenceMarker(std::string_view t) {
  if (t.starts_with("```")) return "```";
  if (t.starts_with("~~~")) return "~~~";
  return {};
}

}  // namespace detail
}  // namespace navoq::sourcemap
