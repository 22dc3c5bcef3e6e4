/*
 * Reads the renderer's layout output into pages, lines and boxed words, then maps quote keys back
 * to rectangles on a page. LayoutReader makes one pass over `data_` with the cursor `pos_`,
 * sending plain text and markup to separate handlers. It keeps a stack of open local names, and
 * start/end/text build `pages_` as elements open and close, while `word_` gathers text only while
 * `word_open_` is set. newPageText flattens a page's words into one key and records, for each key
 * character, its byte offset and source word; searches run on bytes and are mapped back to
 * character indices, and rects turns a character range into page-fraction boxes. LocateQuote
 * combines these steps, and Focus ranks blocks first by containment, then by bigram Dice score.
 */
#include "internal/sourcemap/layout.h"

#include <string.h>  // memmem

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "internal/core/text.h"
#include "internal/sourcemap/html_entities.h"

namespace navoq::sourcemap {
namespace {

// HTML elements that never have content, so their end tags may be left out.
constexpr std::string_view kVoidElements[] = {"basefont", "br",   "area",  "link", "img",
                                              "param",    "hr",   "input", "col",  "frame",
                                              "isindex",  "base", "meta"};

// Only `a` is lower-cased, so `b` must already be lower case, as every entry of kVoidElements is:
// "BR" matches "br".
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool isVoidElement(std::string_view local) {
  for (std::string_view v : kVoidElements) {
    if (equalFoldASCII(local, v)) return true;
  }
  return false;
}

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Any byte of 0x80 or above counts, so UTF-8 names open a tag. A digit or blank after "<" does
// not, so "1 < 2" stays text.
bool isNameStart(char c) {
  auto b = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || b >= 0x80;
}

// The local part of a qualified name: what follows the first colon, when one stands inside it.
std::string_view localName(std::string_view name) {
  // A colon at position 0 or at the end keeps the whole name: ":x" and "x:" stay as written, while
  // "x:line" gives "line".
  size_t colon = name.find(':');
  if (colon != std::string_view::npos && colon >= 1 && colon + 1 < name.size()) {
    return name.substr(colon + 1);
  }
  return name;
}

struct Attr {
  std::string_view local;
  std::string value;
};

// A finite number written in decimal, with an optional sign.
std::optional<double> parseNumber(std::string_view s) {
  // std::from_chars rejects a leading '+', so one is stripped here and a second one ("++5") fails.
  // It accepts "inf" and "nan", which the isfinite check then rejects; "1e2" gives 100.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Matches on local name, so "pdf:yMax" counts as "yMax". With xMin="abc" xMin="7" the first fails
// to parse and 7 is returned.
double number(const std::vector<Attr>& attrs, std::string_view local) {
  for (const Attr& a : attrs) {
    if (a.local != local) continue;
    if (std::optional<double> v = parseNumber(a.value)) return *v;
  }
  return 0;
}

// A lenient XML reader that builds the pages as it goes. Markup it cannot get through (a tag,
// comment, CDATA section or declaration cut off by the end of the input) and elements still open
// at the end are syntax errors; a "<" that starts no markup is text, an end tag that closes no
// open element is ignored, and one that closes an outer element closes the inner ones too.
class LayoutReader {
 public:
  explicit LayoutReader(std::string_view data) : data_(data) {}

  // Text between markup is passed on escaped. The first markup failure stops the run with the
  // error that fail() stored.
  core::Result<std::vector<PageLayout>> Run() {
    while (pos_ < data_.size()) {
      if (data_[pos_] != '<') {
        size_t lt = data_.find('<', pos_);
        if (lt == std::string_view::npos) lt = data_.size();
        text(data_.substr(pos_, lt - pos_), true);
        pos_ = lt;
        continue;
      }
      if (!markup()) return core::Fail(error_);
    }
    if (!open_.empty()) return core::Fail(syntaxError("unexpected EOF"));
    return std::move(pages_);
  }

 private:
  core::Error syntaxError(std::string_view what) const {
    auto line = 1 + std::count(data_.begin(), data_.begin() + std::min(pos_, data_.size()), '\n');
    return core::Error(kErrLayoutSyntax,
                       fmt::format("XML syntax error on line {}: {}", line, what));
  }

  bool fail(std::string_view what) {
    error_ = syntaxError(what);
    return false;
  }

  // Skips to just past `terminator`, searched from `from`.
  bool skipPast(std::string_view terminator, size_t from) {
    // When the terminator is missing, `pos_` jumps to the end so the error names the last line.
    size_t end = data_.find(terminator, from);
    if (end == std::string_view::npos) {
      pos_ = data_.size();
      return fail("unexpected EOF");
    }
    pos_ = end + terminator.size();
    return true;
  }

  // Markup at pos_ (which holds "<").
  bool markup() {
    std::string_view rest = data_.substr(pos_);
    // The search starts after "<!--", so "<!-->" does not close itself.
    if (rest.starts_with("<!--")) return skipPast("-->", pos_ + 4);
    if (rest.starts_with("<![CDATA[")) {
      size_t start = pos_ + 9;
      // CDATA content goes to text() unescaped, so "&amp;" and "<b>" inside it stay literal. When
      // it is unterminated, skipPast repeats the search to set `pos_` and the error.
      size_t end = data_.find("]]>", start);
      if (end == std::string_view::npos) return skipPast("]]>", start);
      text(data_.substr(start, end - start), false);
      pos_ = end + 3;
      return true;
    }
    // This test must follow the comment and CDATA checks, because both of those also start with
    // "<!".
    if (rest.starts_with("<!")) return declaration();
    if (rest.starts_with("<?")) return skipPast("?>", pos_ + 2);
    if (rest.starts_with("</")) return endTag();
    if (rest.size() > 1 && isNameStart(rest[1])) return startTag();
    // A "<" that starts no markup is one byte of text, and reading resumes at the next byte.
    text("<", false);
    ++pos_;
    return true;
  }

  // <!DOCTYPE ...> and other declarations, with quoted texts and an internal subset in brackets.
  bool declaration() {
    // Inside quotes, '>' and brackets are ignored. `depth` counts the brackets of an internal
    // subset, and a stray ']' cannot push it below 0.
    int depth = 0;
    char quote = 0;
    for (size_t i = pos_ + 2; i < data_.size(); ++i) {
      char c = data_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        depth = std::max(0, depth - 1);
      } else if (c == '>' && depth == 0) {
        pos_ = i + 1;
        return true;
      }
    }
    pos_ = data_.size();
    return fail("unexpected EOF");
  }

  // Stops at a blank, '>', '/', '=' or the end, so the name may be empty. It returns a view into
  // `data_`, so names kept in `open_` and `Attr::local` live as long as the input.
  std::string_view name() {
    size_t start = pos_;
    while (pos_ < data_.size() && !isXMLSpace(data_[pos_]) && data_[pos_] != '>' &&
           data_[pos_] != '/' && data_[pos_] != '=') {
      ++pos_;
    }
    return data_.substr(start, pos_ - start);
  }

  void skipSpace() {
    while (pos_ < data_.size() && isXMLSpace(data_[pos_])) ++pos_;
  }

  bool endTag() {
    pos_ += 2;
    // Anything between the name and the next '>' is skipped.
    std::string_view local = localName(name());
    if (!skipPast(">", pos_)) return false;
    // The search runs from the top of the stack, so the innermost element of that name is closed.
    auto it = std::find(open_.rbegin(), open_.rend(), local);
    if (it == open_.rend()) return true;
    // `keep` is the number of elements below the match. With open_ = [page, line, word] and
    // "</line>", keep is 1: word and then line are ended, innermost first, and page stays open.
    size_t keep = static_cast<size_t>(open_.rend() - it) - 1;
    while (open_.size() > keep) {
      end(open_.back());
      open_.pop_back();
    }
    return true;
  }

  bool startTag() {
    ++pos_;
    std::string_view local = localName(name());
    // The member vector is reused across tags to keep its capacity; clear() drops the previous
    // tag's attributes.
    std::vector<Attr>& attrs = attrs_;
    attrs.clear();
    bool self_closing = false;
    while (true) {
      skipSpace();
      if (pos_ >= data_.size()) return fail("unexpected EOF");
      char c = data_[pos_];
      if (c == '>') {
        ++pos_;
        break;
      }
      // A '/' not followed by '>' is skipped like a blank.
      if (c == '/') {
        ++pos_;
        if (pos_ < data_.size() && data_[pos_] == '>') {
          ++pos_;
          self_closing = true;
          break;
        }
        continue;
      }
      if (c == '=') {  // a value without a name
        ++pos_;
        continue;
      }
      Attr& a = attrs.emplace_back();
      a.local = localName(name());
      skipSpace();
      // An attribute with no '=' keeps an empty value, which number() reads as 0.
      if (pos_ >= data_.size() || data_[pos_] != '=') continue;  // an attribute without a value
      ++pos_;
      skipSpace();
      if (pos_ >= data_.size()) return fail("unexpected EOF");
      std::string_view raw;
      if (char q = data_[pos_]; q == '"' || q == '\'') {
        // A quoted value ends at the next matching quote; no escape is recognised inside it.
        size_t end = data_.find(q, pos_ + 1);
        if (end == std::string_view::npos) {
          pos_ = data_.size();
          return fail("unexpected EOF");
        }
        raw = data_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
      } else {
        size_t start = pos_;
        // An unquoted value also stops before "/>", so "yMax=4/>" gives "4" and a self-closing
        // tag.
        while (pos_ < data_.size() && !isXMLSpace(data_[pos_]) && data_[pos_] != '>' &&
               !(data_[pos_] == '/' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '>')) {
          ++pos_;
        }
        raw = data_.substr(start, pos_ - start);
      }
      // `a.value` is still empty here, so appending gives the decoded value alone.
      detail::appendUnescapedHTML(a.value, raw);
    }
    // start() runs before end(), so a self-closing "<word .../>" is kept with its box and empty
    // text. Void elements are never pushed, so a later "</br>" finds nothing and is ignored.
    start(local, attrs);
    if (self_closing || isVoidElement(local)) {
      end(local);
    } else {
      open_.push_back(local);
    }
    return true;
  }

  void start(std::string_view local, const std::vector<Attr>& attrs) {
    // Comparisons are exact, so "PAGE" and "Word" fall through and are ignored.
    if (local == "page") {
      PageLayout& p = pages_.emplace_back();
      p.Width = number(attrs, "width");
      p.Height = number(attrs, "height");
    } else if (local == "line") {
      // A line before the first page has no page to join and is dropped.
      if (!pages_.empty()) pages_.back().Lines.emplace_back();
    } else if (local == "word") {
      word_ = Word{};  // a word still open is discarded
      word_.XMin = number(attrs, "xMin");
      word_.YMin = number(attrs, "yMin");
      word_.XMax = number(attrs, "xMax");
      word_.YMax = number(attrs, "yMax");
      word_open_ = true;
    }
  }

  void end(std::string_view local) {
    // The finished word goes to the last line of the last page, whether or not that line element
    // is still open. With no page or no line yet, it is dropped.
    if (local != "word" || !word_open_) return;
    word_open_ = false;
    if (pages_.empty() || pages_.back().Lines.empty()) return;
    pages_.back().Lines.back().push_back(std::move(word_));
  }

  void text(std::string_view s, bool escaped) {
    // Text of elements nested inside a word ("a<b>b</b>c") still joins the word.
    if (!word_open_) return;
    if (escaped) {
      detail::appendUnescapedHTML(word_.Text, s);
    } else {
      word_.Text.append(s);
    }
  }

  std::string_view data_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::vector<Attr> attrs_;
  std::vector<PageLayout> pages_;
  Word word_;
  bool word_open_ = false;
  core::Error error_;
};

}  // namespace

core::Result<std::vector<PageLayout>> ParseLayout(std::string_view data) {
  return LayoutReader(data).Run();
}

namespace detail {

size_t indexOf(std::string_view haystack, std::string_view needle) {
  // An empty needle matches at offset 0, as std::string_view::find does.
  if (needle.empty()) return 0;
  // glibc's memmem is the two-way algorithm: linear in the haystack whatever the needle.
  const void* hit = memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char*>(hit) - haystack.data());
}

// Each word adds its MatchKey to `key`, and each of its characters gets a byte offset in `starts`
// and an origin in `chars`. A word whose key is empty ("--") adds nothing. For "中文", starts holds
// 0 and 3.
pageText newPageText(const std::vector<Line>& lines, double width, double height) {
  pageText t;
  t.lines = &lines;
  t.width = width;
  t.height = height;
  for (size_t li = 0; li < lines.size(); ++li) {
    for (size_t wi = 0; wi < lines[li].size(); ++wi) {
      std::string wk = MatchKey(lines[li][wi].Text);
      int count = static_cast<int>(core::RuneCount(wk));
      int p = 0;
      for (std::string_view rest = wk; !rest.empty(); ++p) {
        t.starts.push_back(static_cast<uint32_t>(t.key.size() + (wk.size() - rest.size())));
        t.chars.push_back({static_cast<int>(li), static_cast<int>(wi), p, count});
        rest.remove_prefix(core::DecodeRune(rest).second);
      }
      t.key += wk;
    }
  }
  return t;
}

// Searches bytes from the `from`-th character's offset, then lower_bound turns the hit's byte
// offset back into a character index. For key "中文abx", indexFrom("ab", 3) searches only "bx" and
// returns -1.
int pageText::indexFrom(std::string_view k, int from) const {
  if (from < 0) from = 0;
  if (from >= size()) return -1;
  size_t off = starts[static_cast<size_t>(from)];
  size_t hit = indexOf(std::string_view(key).substr(off), k);
  if (hit == std::string_view::npos) return -1;
  auto at = static_cast<uint32_t>(off + hit);
  auto it = std::lower_bound(starts.begin(), starts.end(), at);
  if (it == starts.end()) return -1;
  return static_cast<int>(it - starts.begin());
}

int pageText::indexWithin(std::string_view k, int s, int e) const {
  if (s < 0) s = 0;
  if (s >= size()) return -1;
  size_t lo = starts[static_cast<size_t>(s)];
  // An end at or past size() runs to the end of the key.
  size_t hi = e < size() ? starts[static_cast<size_t>(e)] : key.size();
  // Every match of `k` has the same length, so once one lies inside [lo, hi), the first match at
  // or after lo is that one.
  if (hi < lo || !contains(std::string_view(key).substr(lo, hi - lo), k)) return -1;
  return indexFrom(k, s);
}

std::optional<span> pageText::find(std::string_view k) const {
  int n = static_cast<int>(core::RuneCount(k));
  // The search starts at the cursor and then from 0, so a key found before falls back to an
  // earlier hit when nothing follows.
  const int froms[] = {cursor, 0};
  for (int from : froms) {
    if (int h = indexFrom(k, from); h >= 0) return span{h, h + n};
  }
  if (n < 24) return std::nullopt;
  std::string_view head = core::TruncateRunes(k, 12);
  // The tail is whatever follows the first n-12 characters, measured in bytes.
  std::string_view tail = k.substr(core::TruncateRunes(k, static_cast<size_t>(n - 12)).size());
  for (int from : froms) {
    int h = indexFrom(head, from);
    if (h < 0) continue;
    // The tail is searched after the head so the two cannot overlap. With n = 30 the limit is 45 +
    // 12 = 57, so a 57-character span passes and a 58-character one fails.
    int t = indexFrom(tail, h + 12);
    if (t >= 0 && t + 12 - h <= 3 * n / 2 + 12) return span{h, t + 12};
  }
  return std::nullopt;
}

std::vector<Rect> pageText::locate(std::string_view k) {
  if (k.empty() || key.empty()) return {};
  std::optional<span> r = find(k);
  if (!r) return {};
  // The cursor moves only on success, so locating the same key again finds its next occurrence.
  cursor = r->end;
  return rects(r->start, r->end);
}

std::vector<Rect> pageText::rects(int start, int end) const {
  // Characters come in page order, so a character's line is the last box's line or a new one.
  std::vector<std::pair<int, box>> boxes;
  for (int i = std::max(start, 0); i < end && i < size(); ++i) {
    const charPos& cp = chars[static_cast<size_t>(i)];
    const Word& w = (*lines)[static_cast<size_t>(cp.line)][static_cast<size_t>(cp.word)];
    // The word's width is split evenly across its key characters, and dropped punctuation takes no
    // share. "hello," over 100–160 gives five slices of 12, so character 1 starts at 112.
    double slice = (w.XMax - w.XMin) / cp.count;
    box b{w.XMin + cp.pos * slice, w.YMin, 0, w.YMax};
    b.x1 = b.x0 + slice;
    // Characters arrive in page order, so comparing against the last box is enough to group them
    // by line.
    if (boxes.empty() || boxes.back().first != cp.line) {
      boxes.emplace_back(cp.line, b);
      continue;
    }
    box& lb = boxes.back().second;
    lb.x0 = std::min(lb.x0, b.x0);
    lb.y0 = std::min(lb.y0, b.y0);
    lb.x1 = std::max(lb.x1, b.x1);
    lb.y1 = std::max(lb.y1, b.y1);
  }
  // Past 40 lines, a single box bounding all of them is returned.
  if (boxes.size() > 40) {
    box all = boxes.front().second;
    for (const auto& [line, b] : boxes) {
      all.x0 = std::min(all.x0, b.x0);
      all.y0 = std::min(all.y0, b.y0);
      all.x1 = std::max(all.x1, b.x1);
      all.y1 = std::max(all.y1, b.y1);
    }
    return {normalize(all, width, height)};
  }
  std::vector<Rect> out;
  out.reserve(boxes.size());
  for (const auto& [line, b] : boxes) out.push_back(normalize(b, width, height));
  return out;
}

Rect normalize(const box& b, double width, double height) {
  // Negated comparisons also send NaN sizes to the zero rectangle.
  if (!(width > 0) || !(height > 0)) return {0, 0, 0, 0};
  // Clamps to [0, 1], then rounds to 4 decimals: 1/3 gives 0.3333 and 2/3 gives 0.6667.
  auto fraction = [](double v) { return std::round(std::clamp(v, 0.0, 1.0) * 10000) / 10000; };
  return {fraction(b.x0 / width), fraction(b.y0 / height), fraction((b.x1 - b.x0) / width),
          fraction((b.y1 - b.y0) / height)};
}

std::vector<uint64_t> keyBigrams(std::string_view key) {
  std::vector<uint64_t> out;
  if (key.empty()) return out;
  // The previous character fills the high 32 bits and the current one the low 32. Sorting and
  // deduplicating let Focus intersect the lists by merging: "abab" gives ab and ba.
  auto [prev, len] = core::DecodeRune(key);
  key.remove_prefix(len);
  while (!key.empty()) {
    auto [c, clen] = core::DecodeRune(key);
    out.push_back((static_cast<uint64_t>(prev) << 32) | c);
    prev = c;
    key.remove_prefix(clen);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace detail

std::vector<Rect> LocateQuote(const std::vector<Line>& lines, std::string_view block_key,
                              std::string_view quote_key, double width, double height) {
  if (quote_key.empty()) return {};
  // The model is built fresh, so its cursor is 0 and the block search covers the whole page.
  detail::pageText page = detail::newPageText(lines, width, height);
  if (page.key.empty()) return {};
  int n = static_cast<int>(core::RuneCount(quote_key));
  if (!block_key.empty()) {
    if (std::optional<detail::span> r = page.find(block_key)) {
      // The quote is located within the block's span on the page, even when it also occurs earlier
      // outside it.
      if (int i = page.indexWithin(quote_key, r->start, r->end); i >= 0) {
        return page.rects(i, i + n);
      }
    }
  }
  // Quotes of 3 characters or fewer are located only inside the block span.
  if (n > 3) {
    if (int i = page.indexFrom(quote_key, 0); i >= 0) return page.rects(i, i + n);
  }
  return {};
}

int Focus(const std::vector<Block>& blocks, std::string_view quote) {
  if (blocks.size() < 2) return -1;
  // Each block's Key is compared against the quote's MatchKey by byte containment before any
  // scoring.
  std::string k = MatchKey(quote);
  std::vector<uint64_t> q = detail::keyBigrams(k);
  // A four-character key has only 3 bigrams, so "abcd" gives -1.
  if (q.size() <= 3) return -1;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (detail::contains(blocks[i].Key, k)) return static_cast<int>(i);
  }
  int best = -1;
  double best_score = 0.2;
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::vector<uint64_t> b = detail::keyBigrams(blocks[i].Key);
    if (b.empty()) continue;
    size_t common = 0;
    // Both lists are sorted and distinct, so one merge counts the common bigrams in linear time.
    for (size_t x = 0, y = 0; x < b.size() && y < q.size();) {
      if (b[x] < q[y]) {
        ++x;
      } else if (q[y] < b[x]) {
        ++y;
      } else {
        ++common;
        ++x;
        ++y;
      }
    }
    // Dice score. For "abcdefxy" against the quote "abcdefgh", each has 7 bigrams and 5 are
    // shared, so the score is 10/14 ≈ 0.71.
    double score = 2.0 * static_cast<double>(common) / static_cast<double>(b.size() + q.size());
    // A strict comparison keeps the earlier block on ties and requires a score above 0.2.
    if (score > best_score) {
      best_score = score;
      best = static_cast<int>(i);
    }
  }
  return best;
}

}  // namespace navoq::sourcemap
