/*
 * Builds and reads back source-map locators, and picks the blocks that a quote refers to. BuildPDF
 * first maps article blocks to pages through assignPages. For each block it then asks a per-page
 * text for the rectangles of the block's key; that text is created once from the page layout and
 * reused for later blocks on the same page. BuildSheet takes the sheet, row and cell count from
 * block fields alone. ToJSON and LocatorFromJSON convert a Locator to and from its stored JSON
 * object, so a zero member written out as absent reads back as zero. Select tries the detail
 * matchers in a fixed order and returns the first non-empty answer.
 */
#include "internal/sourcemap/sourcemap.h"

#include <algorithm>
#include <cstdint>

#include "internal/core/text.h"

namespace navoq::sourcemap {

// The comparison is made on a lowered copy, so "XLSX" gives "sheet". A type with a dot or a
// trailing space, such as ".pdf", falls through to "".
std::string_view Kind(std::string_view file_type) {
  std::string t = core::ToLowerASCII(file_type);
  if (t == "pdf") return "pdf";
  if (t == "xls" || t == "xlsx" || t == "xlsm" || t == "xlsb" || t == "csv" || t == "ods") {
    return "sheet";
  }
  return "";
}

// Members are added only when they are non-zero or non-empty, in the order the ordered JSON type
// keeps, so a default Locator writes {}.
core::OrderedJson ToJSON(const Locator& l) {
  core::OrderedJson j = core::OrderedJson::object();
  if (l.Page != 0) j["page"] = l.Page;
  if (!l.Rects.empty()) {
    core::OrderedJson rects = core::OrderedJson::array();
    // An all-zero rectangle is still written, because only an empty vector is left out.
    for (const Rect& r : l.Rects) rects.push_back({r[0], r[1], r[2], r[3]});
    j["rects"] = std::move(rects);
  }
  if (!l.Sheet.empty()) j["sheet"] = l.Sheet;
  if (l.Row != 0) j["row"] = l.Row;
  if (l.Cols != 0) j["cols"] = l.Cols;
  return j;
}

std::string LocatorJSON(const Locator& l) { return core::WriteJSON(ToJSON(l)); }

namespace {

// The message is the error's name, a colon and `what`, which is the failing member or a reason.
core::Error invalidLocator(std::string_view what) {
  return core::Error(kErrLocatorInvalid, fmt::format("{}: {}", kErrLocatorInvalid.name, what));
}

// Null returns true and leaves `out` untouched, so a null member reads as the Locator's zero
// default. Floats such as 1.5, booleans, strings and integers outside the 32-bit range are
// rejected.
bool readInt(const core::Json& v, int& out) {
  if (v.is_null()) return true;
  if (!v.is_number_integer()) return false;
  // The unsigned check runs before the signed read, because values above INT64_MAX, such as
  // 18446744073709551615, do not fit int64_t.
  if (v.is_number_unsigned() && v.get<uint64_t>() > INT32_MAX) return false;
  auto n = v.get<int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) return false;
  out = static_cast<int>(n);
  return true;
}

}  // namespace

core::Result<Locator> LocatorFromJSON(std::string_view json) {
  core::Json j = core::ParseJSON(json);
  // A parse failure yields a discarded value. That, and any non-object such as [] or 3, is
  // rejected.
  if (j.is_discarded() || !j.is_object()) return core::Fail(invalidLocator("not an object"));
  Locator l;
  // The three integer members share readInt. The first bad one is named in the error, and a
  // missing key leaves its field zero.
  for (auto [key, field] : {std::pair{"page", &l.Page}, {"row", &l.Row}, {"cols", &l.Cols}}) {
    if (auto it = j.find(key); it != j.end() && !readInt(*it, *field)) {
      return core::Fail(invalidLocator(key));
    }
  }
  if (auto it = j.find("sheet"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return core::Fail(invalidLocator("sheet"));
    l.Sheet = it->get<std::string>();
  }
  // Null rects is treated as absent. Otherwise every element must be an array of exactly four
  // numbers; integers are accepted and read as double.
  if (auto it = j.find("rects"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return core::Fail(invalidLocator("rects"));
    for (const core::Json& r : *it) {
      if (!r.is_array() || r.size() != 4) return core::Fail(invalidLocator("rects"));
      Rect rect;
      for (size_t i = 0; i < 4; ++i) {
        if (!r[i].is_number()) return core::Fail(invalidLocator("rects"));
        rect[i] = r[i].get<double>();
      }
      l.Rects.push_back(rect);
    }
  }
  return l;
}

namespace detail {

// Flattens every page into one list of (hash, page) in page order. It then walks the article
// blocks once with a cursor: each block compares the next 8 list entries, takes the page of the
// first equal hash and moves the cursor past that entry. An unmatched block gets 0 and leaves the
// cursor in place, so blocks inserted into the article do not break alignment for the blocks after
// them.
std::vector<int> assignPages(const std::vector<Block>& blocks, const std::vector<Page>& pages) {
  struct pageBlock {
    std::string hash;
    int page;
  };
  std::vector<pageBlock> list;
  for (const Page& p : pages) {
    for (Block& b : Split(p.Markdown)) list.push_back({std::move(b.Hash), p.No});
  }
  std::vector<int> out(blocks.size(), 0);
  size_t cursor = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // With cursor 3 and 20 entries, entries 3 to 10 are compared; near the end the window shrinks
    // to the list size.
    size_t end = std::min(list.size(), cursor + 8);
    for (size_t j = cursor; j < end; ++j) {
      if (list[j].hash == blocks[i].Hash) {
        out[i] = list[j].page;
        cursor = j + 1;
        break;
      }
    }
  }
  return out;
}

// Blocks with an empty key are skipped, so an empty `key` gives the first block that has a key,
// not necessarily 0.
int firstContaining(const std::vector<Block>& blocks, std::string_view key) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i].Key.empty() && contains(blocks[i].Key, key)) return static_cast<int>(i);
  }
  return -1;
}

// Concatenates the keys with no separator and finds the first occurrence of `key`. It then keeps
// each non-empty block whose range [s, off) overlaps [at, end). For keys "abc", "", "defg", "h",
// "ijk" and key "cdefghi", at = 2 and end = 9. The ranges 0-3, 3-3, 3-7, 7-8 and 8-11 give blocks
// 0, 2, 3 and 4.
std::vector<size_t> spanningBlocks(const std::vector<Block>& blocks, std::string_view key) {
  std::string all;
  for (const Block& b : blocks) all += b.Key;
  size_t at = indexOf(all, key);
  if (key.empty() || at == std::string_view::npos) return {};
  size_t end = at + key.size();
  std::vector<size_t> out;
  size_t off = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    size_t s = off;
    off += blocks[i].Key.size();
    if (!blocks[i].Key.empty() && s < end && off > at) out.push_back(i);
    // Once a block reaches `end`, every later block lies past the occurrence.
    if (off >= end) break;
  }
  return out;
}

std::vector<size_t> longestContainedRun(const std::vector<Block>& blocks, std::string_view key) {
  // A block joins a run only when its key is no longer than the quote key, has at least two
  // characters and occurs in the quote key. An empty key or a one-character key fails this test.
  auto joins = [&](const Block& b) {
    return b.Key.size() <= key.size() && core::RuneCount(b.Key) >= 2 && contains(key, b.Key);
  };
  std::vector<size_t> best;
  size_t best_len = 0;
  size_t i = 0;
  while (i < blocks.size()) {
    if (!joins(blocks[i])) {
      ++i;
      continue;
    }
    std::vector<size_t> run{i};
    // Run length counts characters, not bytes, so a multi-byte character weighs the same as an
    // ASCII one.
    size_t len = core::RuneCount(blocks[i].Key);
    size_t j = i + 1;
    for (; j < blocks.size(); ++j) {
      // An empty key inside a run is neither taken into the run nor allowed to end it.
      if (blocks[j].Key.empty()) continue;
      if (!joins(blocks[j])) break;
      run.push_back(j);
      len += core::RuneCount(blocks[j].Key);
    }
    // The comparison is strict, so the first of equal runs wins. With keys "ab", "x", "cd" against
    // "abcd", {0} has length 2, "x" ends that run, and {2} with length 2 does not replace it.
    if (len > best_len) {
      best_len = len;
      best = std::move(run);
    }
    i = j;  // the block that ended the run cannot start one
  }
  return best;
}

}  // namespace detail

std::vector<Entry> BuildPDF(const std::vector<Block>& blocks, const std::vector<Page>& pages,
                            const std::map<int, PageLayout>& layouts) {
  std::vector<int> page_of = detail::assignPages(blocks, pages);
  // One text per page, built on first use; its cursor carries over from block to block.
  std::map<int, detail::pageText> texts;
  std::vector<Entry> out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    int page = page_of[i];
    // A block with an empty hash could still match an empty page hash in assignPages, so it is
    // excluded here.
    if (b.Hash.empty() || page == 0) continue;
    // The entry exists before the layout lookup, so a page without a layout still yields {page}.
    Entry& e = out.emplace_back();
    e.Index = b.Index;
    e.Hash = b.Hash;
    e.Locator.Page = page;
    auto layout = layouts.find(page);
    if (layout == layouts.end()) continue;
    auto text = texts.find(page);
    if (text == texts.end()) {
      const PageLayout& l = layout->second;
      text = texts.emplace(page, detail::newPageText(l.Lines, l.Width, l.Height)).first;
    }
    // The page text's cursor carries over between blocks, so a repeated key maps to its next
    // occurrence. A key that is not found gives no rectangles, and the page is kept.
    e.Locator.Rects = text->second.locate(b.Key);
  }
  return out;
}

std::vector<Entry> BuildSheet(const std::vector<Block>& blocks, std::string_view source_type) {
  bool csv = core::ToLowerASCII(source_type) == "csv";
  std::vector<Entry> out;
  for (const Block& b : blocks) {
    if (b.Hash.empty()) continue;
    Locator l;
    if (b.Kind == kBlockTableRow) {
      if (!csv) l.Sheet = b.Heading;
      // Row numbers are one more than TableRow, so the header row with TableRow 0 is row 1.
      l.Row = b.TableRow + 1;
      l.Cols = b.Cells;
    } else if (b.Kind == kBlockHeading && !csv) {
      l.Sheet = b.Plain;
    } else {
      continue;
    }
    out.push_back({b.Index, b.Hash, std::move(l)});
  }
  return out;
}

std::vector<Block> Select(const std::vector<Block>& blocks, std::string_view quote) {
  // When the quote has no key characters, such as punctuation only or an empty string, n is 0 and
  // nothing is returned.
  std::string k = MatchKey(quote);
  size_t n = core::RuneCount(k);
  if (n == 0) return {};
  auto pick = [&](const std::vector<size_t>& positions) {
    std::vector<Block> out;
    out.reserve(positions.size());
    for (size_t p : positions) out.push_back(blocks[p]);
    return out;
  };
  // Containment and spanning run only for keys longer than 3 characters, so a short key like "fox"
  // that lies inside a longer block is not answered.
  if (n > 3) {
    if (int f = detail::firstContaining(blocks, k); f >= 0) return {blocks[static_cast<size_t>(f)]};
    if (std::vector<size_t> s = detail::spanningBlocks(blocks, k); !s.empty()) return pick(s);
  }
  if (std::vector<size_t> run = detail::longestContainedRun(blocks, k); !run.empty()) {
    return pick(run);
  }
  // Prefixes are tried from min(n - 1, 12) characters down to 4. A 30-character key tries 12
  // through 4, and a 5-character key tries only 4. With n of 4 or fewer the loop does not run.
  for (size_t m = std::min<size_t>(n - 1, 12); m >= 4; --m) {
    int f = detail::firstContaining(blocks, core::TruncateRunes(k, m));
    if (f >= 0) return {blocks[static_cast<size_t>(f)]};
  }
  return {};
}

}  // namespace navoq::sourcemap
