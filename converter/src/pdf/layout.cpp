/*
 * Turns one page's words, given in reading order, into Markdown in three passes. BuildLines folds
 * each word into the last line when the two overlap vertically and the word does not start well
 * left of the line's end, and records for each line how many visible characters each rounded font
 * size carries. ReorderRightToLeft then rewrites lines holding right-to-left script into reading
 * order with ICU's inverse bidi mode. LayoutMarkdown takes the body size as the size carrying the
 * most characters on the page, joins lines into paragraphs unless a gap, a move upwards or a size
 * change separates them, and marks short large paragraphs as headings.
 */
#include "converter/src/pdf/layout.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string_view>

#include "converter/src/pdf/text.h"

namespace navoq::converter::pdf {
namespace {

// A line under construction: its vertical extent in page points (y grows downwards), the right
// edge of its last word, and that word's space flag, which decides the blank before the next word
// joined to it.
struct Line {
  std::string text;
  double top = 0, bottom = 0, x1 = 0;
  bool space_after = false;
  // Characters per font size (rounded to half a point), to find the line's dominant size.
  std::map<double, size_t> sizes;

  double height() const { return bottom - top; }
  // The size with the most characters. The map runs in ascending size and only a strictly larger
  // count wins, so on a tie the smaller size is kept; a line with no sizes gives 0.
  double size() const {
    double best = 0;
    size_t most = 0;
    for (const auto& [s, n] : sizes) {
      if (n > most) best = s, most = n;
    }
    return best;
  }
};

double RoundSize(double s) { return std::round(s * 2) / 2; }

// The word's text with control characters dropped and runs of white space made one blank.
std::string CleanWord(std::string_view in) {
  std::string out;
  bool pending_space = false;
  for (size_t pos = 0; pos < in.size();) {
    char32_t cp = NextCodePoint(in, pos);
    if (IsUnicodeSpace(cp)) {
      // A blank is owed only once visible text precedes it, and it is written only before the next
      // visible character, so leading and trailing white space vanish: "\t a  b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    // C0 controls, DEL and the C1 range are dropped outright, without ending a word or causing a
    // blank: "a\x01b" gives "ab".
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) continue;
    if (pending_space) out += ' ';
    pending_space = false;
    AppendUtf8(out, cp);
  }
  return out;
}

char32_t FirstCodePoint(std::string_view s) {
  size_t pos = 0;
  return s.empty() ? 0 : NextCodePoint(s, pos);
}

char32_t LastCodePoint(std::string_view s) {
  // Steps back from the end over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last
  // character and decodes from there; an empty string gives 0.
  size_t start = s.size();
  while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) --start;
  size_t pos = start;
  return s.empty() ? 0 : NextCodePoint(s, pos);
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends `next` to `text`, with a blank when `blank` asks for one and neither side is CJK.
void Join(std::string& text, std::string_view next, bool blank) {
  if (blank && !text.empty() && !IsCjk(LastCodePoint(text)) && !IsCjk(FirstCodePoint(next))) {
    text += ' ';
  }
  text += next;
}

// Each word is compared with the last line only, so words must come in reading order; a word that
// does not fit that line starts a new one even if it would fit an older line.
std::vector<Line> BuildLines(const std::vector<TextWord>& words) {
  std::vector<Line> lines;
  for (const TextWord& w : words) {
    std::string text = CleanWord(w.text);
    if (text.empty()) continue;
    // Top and bottom are ordered, so a box given upside down still works, and without a font size
    // the box height stands in. A non-finite value drops the word, a size of zero or less becomes
    // 1, and a flat box takes the size as its height so that the overlap test has a height to
    // compare.
    double top = std::min(w.y0, w.y1), bottom = std::max(w.y0, w.y1);
    double size = w.font_size > 0 ? w.font_size : bottom - top;
    if (!std::isfinite(top) || !std::isfinite(bottom) || !std::isfinite(size)) continue;
    if (size <= 0) size = 1;
    if (bottom - top <= 0) bottom = top + size;

    bool same_line = false;
    if (!lines.empty()) {
      const Line& l = lines.back();
      double overlap = std::min(l.bottom, bottom) - std::max(l.top, top);
      double min_height = std::min(l.height(), bottom - top);
      // Two conditions must hold: the vertical overlap exceeds half the shorter height, and the
      // word starts no more than half a size left of the line's right edge. At size 10, a line
      // spanning 100..110 and a word spanning 112..122 overlap by -2, so the word starts a new
      // line.
      same_line = overlap > 0.5 * min_height && w.x0 >= l.x1 - 0.5 * size;
    }
    if (!same_line) lines.emplace_back().top = top;
    Line& l = lines.back();
    if (same_line) {
      // A blank goes in when the previous word had a space after it or when the gap exceeds a
      // fifth of the size. At size 10, "a" ending at 77 and "b" starting at 90 leave 13 > 2,
      // giving "a b"; "Hel" ending at 87 and "lo" starting at 87 give "Hello".
      Join(l.text, text, l.space_after || w.x0 - l.x1 > 0.2 * size);
      l.top = std::min(l.top, top);
    } else {
      l.text = text;
    }
    l.bottom = std::max(l.bottom, bottom);
    // This is the right edge of this word, not the maximum over the line, so the next word is
    // measured from the word just placed.
    l.x1 = std::max(w.x0, w.x1);
    l.space_after = w.space_after;
    // Sizes are weighted by visible characters, so a long run of body text outweighs a short
    // title.
    l.sizes[RoundSize(size)] += static_cast<size_t>(MeasureText(text).visible);
  }
  return lines;
}

enum class Direction { kNone, kLeftToRight, kRightToLeft };

// Only the strong classes count. Digits, punctuation, white space and every other class give
// kNone, and they affect neither the page's direction nor whether a line is reordered.
Direction StrongDirection(char32_t cp) {
  switch (u_charDirection(static_cast<UChar32>(cp))) {
    case U_LEFT_TO_RIGHT:
      return Direction::kLeftToRight;
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
      return Direction::kRightToLeft;
    default:
      return Direction::kNone;
  }
}

struct BidiCloser {
  void operator()(UBiDi* b) const { ubidi_close(b); }
};

// The text library gives a line's characters as they stand on the page, left to right; a line
// with right-to-left script is turned into the order in which it is read (the inverse of the
// bidirectional display algorithm), within a paragraph of the page's main direction. The text
// is kept as it is when the conversion fails.
void ToLogicalOrder(std::string& text, bool right_to_left_page) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = 0;
  // Preflight: with a null buffer ICU reports the UTF-16 length in `units` and sets
  // U_BUFFER_OVERFLOW_ERROR. That error is expected here and is reset before the real conversion.
  u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return;
  err = U_ZERO_ERROR;
  std::u16string visual(static_cast<size_t>(units), u'\0');
  u_strFromUTF8(reinterpret_cast<UChar*>(visual.data()), units, nullptr, text.data(),
                static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) return;

  std::unique_ptr<UBiDi, BidiCloser> bidi(ubidi_open());
  if (!bidi) return;
  // Inverse reordering reads the text as visual order and writes logical order. Numbers count as
  // left to right, so a run such as "123" keeps its digit order.
  ubidi_setReorderingMode(bidi.get(), UBIDI_REORDER_INVERSE_NUMBERS_AS_L);
  // The paragraph level comes from the page's main direction, which decides where neutral
  // characters and embedded runs end up.
  ubidi_setPara(bidi.get(), reinterpret_cast<const UChar*>(visual.data()), units,
                right_to_left_page ? UBIDI_RTL : UBIDI_LTR, nullptr, &err);
  if (U_FAILURE(err)) return;
  std::u16string logical(static_cast<size_t>(units), u'\0');
  int32_t written =
      ubidi_writeReordered(bidi.get(), reinterpret_cast<UChar*>(logical.data()), units, 0, &err);
  if (U_FAILURE(err)) return;
  logical.resize(static_cast<size_t>(written));

  std::string out;
  int32_t bytes = 0;
  // A second preflight gets the UTF-8 byte length of the reordered text. On any failure the line
  // keeps its page order.
  u_strToUTF8(nullptr, 0, &bytes, reinterpret_cast<const UChar*>(logical.data()), written, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return;
  err = U_ZERO_ERROR;
  out.resize(static_cast<size_t>(bytes));
  u_strToUTF8(out.data(), bytes, nullptr, reinterpret_cast<const UChar*>(logical.data()), written,
              &err);
  if (U_SUCCESS(err)) text = std::move(out);
}

// Puts every line holding right-to-left characters in logical order. The page's main direction
// is right to left when it has more strong right-to-left characters than left-to-right ones.
void ReorderRightToLeft(std::vector<Line>& lines) {
  // ASCII letters count as left to right without an ICU look-up, and other ASCII bytes are
  // neutral; only characters from U+0080 up go through StrongDirection.
  size_t left = 0, right = 0;
  std::vector<bool> has_right(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& t = lines[i].text;
    for (size_t pos = 0; pos < t.size();) {
      if (static_cast<unsigned char>(t[pos]) < 0x80) {
        char c = t[pos++];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++left;
        continue;
      }
      Direction d = StrongDirection(NextCodePoint(t, pos));
      if (d == Direction::kLeftToRight) ++left;
      if (d == Direction::kRightToLeft) ++right, has_right[i] = true;
    }
  }
  if (right == 0) return;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A tie between the counts gives a left-to-right paragraph. For example, a page holding only
    // "ab 123" and four Hebrew letters counts 2 left and 4 right, so its line is reordered as a
    // right-to-left paragraph.
    if (has_right[i]) ToLogicalOrder(lines[i].text, right > left);
  }
}

// The level comes from the ratio to the body size. With body 10: 20 gives 2.0 and level 1, 15
// gives 1.5 and level 2, 12 gives 1.2 and level 3, and 11 gives 1.1 and no heading. A body size of
// 0 gives no headings.
int HeadingLevel(double size, double body) {
  if (body <= 0) return 0;
  double ratio = size / body;
  if (ratio >= 1.8) return 1;
  if (ratio >= 1.4) return 2;
  if (ratio >= 1.15) return 3;
  return 0;
}

// A paragraph being built: its joined text, the dominant size of its first line, and its line
// count, which the heading test limits.
struct Paragraph {
  std::string text;
  double size = 0;
  int lines = 0;
};

}  // namespace

std::string LayoutMarkdown(const std::vector<TextWord>& words) {
  std::vector<Line> lines = BuildLines(words);
  if (lines.empty()) return {};
  ReorderRightToLeft(lines);

  // The body size is the size with the most visible characters over the page; the ascending map
  // and the strict comparison keep the smaller size on a tie.
  std::map<double, size_t> totals;
  for (const Line& l : lines) {
    for (const auto& [s, n] : l.sizes) totals[s] += n;
  }
  double body = 0;
  size_t most = 0;
  for (const auto& [s, n] : totals) {
    if (n > most) body = s, most = n;
  }

  std::vector<Paragraph> paragraphs;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    bool fresh = i == 0;
    if (!fresh) {
      const Line& prev = lines[i - 1];
      double ref = std::min(prev.height(), l.height());
      double gap = l.top - prev.bottom;
      double big = std::max(prev.size(), l.size()), small = std::min(prev.size(), l.size());
      // A new paragraph starts for any of four reasons: the gap exceeds half the shorter line
      // height, the line starts that far above the previous one (a new column), the sizes differ
      // by more than 10%, or the two sizes fall in different heading levels. Example at size 10:
      // lines at 100, 112 and 140 leave gaps of 2 and 18, so the third line starts a paragraph.
      // Example with body 10: sizes 11 and 11.5 are within 10%, but they give levels 0 and 3 and
      // are still split.
      fresh = gap > 0.5 * ref || l.top < prev.top - 0.5 * ref || big > small * 1.1 ||
              HeadingLevel(prev.size(), body) != HeadingLevel(l.size(), body);
    }
    if (fresh) {
      // The paragraph keeps its first line's size; each later line is compared only with the line
      // before it.
      paragraphs.push_back({l.text, l.size(), 1});
      continue;
    }
    Paragraph& p = paragraphs.back();
    // A word broken at the line end keeps its hyphen and loses the blank.
    bool hyphen =
        p.text.size() >= 2 && p.text.back() == '-' && IsAsciiLetter(p.text[p.text.size() - 2]);
    // Only a hyphen after an ASCII letter drops the blank, so "infor-" and "mation" give
    // "infor-mation", while "1-" and "x" give "1- x".
    Join(p.text, l.text, !hyphen);
    ++p.lines;
  }

  std::string out;
  for (const Paragraph& p : paragraphs) {
    if (!out.empty()) out += "\n\n";
    int level = HeadingLevel(p.size, body);
    // A heading needs at most three lines and at most 200 visible characters, so a 210-character
    // line at twice the body size stays plain text.
    if (level > 0 && p.lines <= 3 && MeasureText(p.text).visible <= 200) {
      out.append(static_cast<size_t>(level), '#');
      out += ' ';
    }
    out += p.text;
  }
  // `lines` is not empty here, so the result ends with exactly one line feed after the last
  // paragraph.
  out += '\n';
  return out;
}

}  // namespace navoq::converter::pdf
