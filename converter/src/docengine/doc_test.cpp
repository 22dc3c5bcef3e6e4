// Binary Word documents built byte by byte: a FIB, a table stream with the piece table, the
// stylesheet, the bin tables, note and list tables, and a WordDocument stream with the text and
// the property pages, wrapped in a compound file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "converter/src/container/compound_file_builder.h"
#include "converter/src/docengine/engine.h"
#include "internal/core/text.h"

namespace navoq::converter::docengine {
namespace {

using converter::container::testing::BuildCompoundFile;
using converter::container::testing::Le;
using converter::container::testing::PutLe;

std::string S8(std::uint16_t sprm, std::uint8_t v) { return Le(sprm, 2) + Le(v, 1); }
std::string S16(std::uint16_t sprm, std::uint16_t v) { return Le(sprm, 2) + Le(v, 2); }
std::string S32(std::uint16_t sprm, std::uint32_t v) { return Le(sprm, 2) + Le(v, 4); }

constexpr std::uint16_t kInTable = 0x2416, kTtp = 0x2417, kIlvl = 0x260A, kIlfo = 0x460B,
                        kOutLvl = 0x2640, kBold = 0x0835, kItalic = 0x0836, kCIstd = 0x4A30,
                        kRMarkDel = 0x0800, kItap = 0x6649, kInnerCell = 0x244B, kInnerTtp = 0x244C;

// A table definition (variable size with a 16-bit length) as Word writes before the row-end flag.
std::string TDefTable() {
  // The body is a count byte of 2, three 16-bit boundaries (0, 1440 and 2880, one more than the
  // count), then 2 × 20 zero bytes.
  std::string body = Le(2, 1) + Le(0, 2) + Le(1440, 2) + Le(2880, 2) + std::string(20 * 2, '\0');
  // The length field holds the body size plus one: the body is 1 + 3 × 2 + 40 = 47 bytes, so the
  // field holds 48.
  return Le(0xD608, 2) + Le(body.size() + 1, 2) + body;
}

// Decodes one code point at a time with core::DecodeRune and writes each point at or above 0x10000
// as a surrogate pair.
std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  while (!utf8.empty()) {
    auto [c, n] = core::DecodeRune(utf8);
    utf8.remove_prefix(n);
    // For U+1F600, c - 0x10000 is 0xF600, so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 +
    // 0x200 = 0xDE00, the pair the surrogate test case expects.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// One entry of the piece table: its characters, whether they are stored one byte each or as UTF-16
// units, and the prm written into its descriptor.
struct TextPiece {
  std::string text;  // raw bytes when compressed, else UTF-8
  bool compressed = false;
  // Used instead of text when non-empty, so tests can place surrogate units on their own, split
  // across pieces or left unpaired.
  std::u16string units;   // UTF-16 units to store as they are (overrides text)
  // The PiecesAndEncodings expectations show prm 1 applying the first modifier of the CLX (bold)
  // and prm 3 the second (the outline level).
  std::uint16_t prm = 0;  // property modifier of the piece
};

// One stylesheet entry as Stsh writes it; an entry marked empty is written as a zero length, so it
// keeps its index but has no body.
struct StyleSpec {
  std::uint16_t sti = 0;
  int stk = 1;  // 1 paragraph, 2 character
  // Stsh packs this into the upper 12 bits of a 16-bit field, with stk in the low four bits.
  std::uint16_t base = 0x0FFF;
  std::string name;
  std::string papx, chpx;
  bool empty = false;
};

// A style's position in this list is the istd that paragraphs and runs name. Entries 1 and 2 set
// outline levels 0 and 1 and render as # and ##. Entry 4 has no outline level but is based on 2,
// and entry 5 sets level 2. Entry 6 names list override 1, and entry 8 is a character style based
// on 7 that sets bold.
std::vector<StyleSpec> StandardStyles() {
  return {
      {0, 1, 0x0FFF, "Normal", "", "", false},
      {1, 1, 0, "heading 1", S8(kOutLvl, 0), "", false},
      {2, 1, 0, "heading 2", S8(kOutLvl, 1), "", false},
      {0, 1, 0, "", "", "", true},
      {0x0FFE, 1, 2, "Custom Heading", "", "", false},
      {0x0FFE, 1, 0, "Outlined", S8(kOutLvl, 2), "", false},
      {0x0FFE, 1, 0, "List Bullet", S16(kIlfo, 1), "", false},
      {65, 2, 0x0FFF, "Default Paragraph Font", "", "", false},
      {0x0FFE, 2, 7, "Strong", "", S8(kBold, 1), false},
  };
}

// The two streams as raw bytes, kept apart so a test can damage either before Wrap puts them into
// the compound file.
struct Streams {
  std::string wd, table;
};

// Holds everything BuildStreams needs. The defaults give a well-formed document with the standard
// styles and one list, so each test sets only what it checks.
struct DocSpec {
  std::vector<TextPiece> pieces;
  std::vector<std::size_t> file_order;  // pieces in the order they are stored; empty: CP order
  // Paragraph properties by paragraph number (order of the 0x0D, 0x07 and 0x0C marks).
  std::map<std::size_t, std::pair<std::uint16_t, std::string>> paras;
  // Character properties for CPs [cp, cp_end); BuildStreams maps them to file offsets piece by
  // piece.
  struct CharRun {
    std::uint32_t cp, cp_end;
    std::string sprms;
  };
  std::vector<CharRun> chars;
  std::vector<StyleSpec> styles = StandardStyles();
  // Passed to Stsh as the fixed size of each style; 18 selects the longer header.
  std::size_t style_base = 10;
  std::int64_t ccp_text = -1;  // -1: all the text
  // Lengths of the footnote and endnote stories, which follow the main text in CP order.
  std::int64_t ccp_ftn = 0, ccp_edn = 0;
  // The ref lists hold each reference CP in the main text, and the txt lists hold CPs inside the
  // note story. notes() writes both as given, adding only a closing CP and entries to the
  // reference list.
  std::vector<std::uint32_t> ftn_ref, ftn_txt, edn_ref, edn_txt;
  // Text boxes: the story's length, the CPs that bound each box within it (one more than the
  // boxes), each box's shape id, and the shapes as (anchor CP in the main text, shape id).
  std::int64_t ccp_txbx = 0;
  std::vector<std::uint32_t> txbx_cps, txbx_shape;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shapes;
  // When set, BuildStreams appends the list table from Lists and one override that names it.
  bool lists = true;
  std::uint16_t ident = 0xA5EC, nfib = 0x00C1, flags = 0x0200;
  // Renaming this to 0Table with the default flags makes Parse report a missing part.
  std::string table_name = "1Table";
  // When false, the compound file gets no WordDocument stream at all.
  bool word_document = true;
  std::vector<std::pair<std::string, std::string>> extra_streams;
  // Called on the finished streams after every FIB field is set, so its edits are not overwritten;
  // tests locate their targets with GetPair.
  std::function<void(Streams&)> corrupt;
};

// The index of each offset/length pair in the FIB.
enum Pair {
  kStshf = 1,
  kFndRef = 2,
  kFndTxt = 3,
  kBteChpx = 12,
  kBtePapx = 13,
  kClx = 33,
  kSpaMom = 40,
  kEndRef = 46,
  kEndTxt = 47,
  kTxbxTxt = 56,
  kPlfLst = 73,
  kPlfLfo = 74
};
// The 22 longs that start at 0x40 end at 0x98, where the pair count goes, so the pairs begin two
// bytes later.
constexpr std::size_t kFcLcbAt = 0x9A;
// The text starts here, leaving the first 1024 bytes of WordDocument for the FIB.
constexpr std::size_t kTextAt = 1024;
// Bytes of the property modifiers before the piece table in the CLX that BuildStreams writes.
constexpr std::size_t kClxPrefix = 18;

// Pair i sits at kFcLcbAt + 8i as a 4-byte table-stream offset and then a 4-byte length; for kClx
// (33) that is 0x9A + 264 = 0x1A2.
void SetPair(std::string& wd, int index, std::size_t fc, std::size_t lcb) {
  PutLe(wd, kFcLcbAt + 8 * static_cast<std::size_t>(index), fc, 4);
  PutLe(wd, kFcLcbAt + 8 * static_cast<std::size_t>(index) + 4, lcb, 4);
}
// Reads a pair back as (offset, length) from little-endian bytes. The top byte is widened before
// its 24-bit shift so the result is formed in 32-bit unsigned arithmetic.
std::pair<std::uint32_t, std::uint32_t> GetPair(const std::string& wd, int index) {
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(
        static_cast<unsigned char>(wd[at]) | static_cast<unsigned char>(wd[at + 1]) << 8 |
        static_cast<unsigned char>(wd[at + 2]) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(wd[at + 3])) << 24);
  };
  return {u32(kFcLcbAt + 8 * static_cast<std::size_t>(index)),
          u32(kFcLcbAt + 8 * static_cast<std::size_t>(index) + 4)};
}

// A run of WordDocument byte offsets [begin, end). The has flag says whether the run gets property
// data; istd and grpprl are that data, and istd is used only on PAPX pages.
struct Interval {
  std::uint32_t begin, end;
  bool has = false;
  std::uint16_t istd = 0;
  std::string grpprl;
};

// Covers [begin, end) with the given runs and runs without properties between them.
std::vector<Interval> Cover(std::vector<Interval> runs, std::uint32_t begin, std::uint32_t end) {
  // The runs are sorted by start and must not overlap. Each gap before a run becomes a run without
  // properties.
  std::sort(runs.begin(), runs.end(),
            [](const Interval& a, const Interval& b) { return a.begin < b.begin; });
  std::vector<Interval> out;
  std::uint32_t at = begin;
  for (Interval& r : runs) {
    if (r.begin > at) out.push_back({at, r.begin, false, 0, {}});
    out.push_back(r);
    at = r.end;
  }
  // The tail is filled as well, so the result covers [begin, end) exactly. For example, one run
  // [1030,1032) in [1024,1100) gives [1024,1030), [1030,1032) and [1032,1100); with no runs it
  // gives one run over the whole range.
  if (at < end) out.push_back({at, end, false, 0, {}});
  return out;
}

// Property pages of at most six runs each, appended to the WordDocument stream; returns the bin
// table.
std::string Pages(std::string& wd, const std::vector<Interval>& runs, bool papx) {
  std::vector<std::uint32_t> firsts, pns;
  // Each 512-byte page takes up to six runs. It holds k + 1 offsets, then an index byte per run at
  // a stride of 13 bytes for PAPX or 1 byte for CHPX. The property data is packed downward from
  // the end of the page.
  for (std::size_t from = 0; from < runs.size(); from += 6) {
    const std::size_t k = std::min<std::size_t>(6, runs.size() - from);
    std::string page(512, '\0');
    for (std::size_t j = 0; j < k; ++j) PutLe(page, 4 * j, runs[from + j].begin, 4);
    // The closing offset after the k starts is the end of the page's last run.
    PutLe(page, 4 * k, runs[from + k - 1].end, 4);
    // Data grows downward from below byte 511, which holds the run count.
    std::size_t top = 511;
    for (std::size_t j = 0; j < k; ++j) {
      const Interval& r = runs[from + j];
      // A run without properties keeps index byte 0 from the zero-filled page.
      if (!r.has) continue;
      std::string data;
      if (papx) {
        std::string body = Le(r.istd, 2) + r.grpprl;
        // A PAPX gives its size in 16-bit words. An odd body gets one count byte of (size+1)/2,
        // and an even body gets a zero byte and then size/2. For example, istd plus one 3-byte
        // sprm is 5 bytes, so the count byte is 3.
        data = body.size() % 2 == 1 ? Le((body.size() + 1) / 2, 1) + body
                                    : Le(0, 1) + Le(body.size() / 2, 1) + body;
      } else {
        // A CHPX is a byte count followed by the sprms.
        data = Le(r.grpprl.size(), 1) + r.grpprl;
      }
      // The start is rounded down to even so it can be stored halved in one byte; for example, top
      // 511 and 6 bytes give 504, stored as 252.
      top = (top - data.size()) & ~static_cast<std::size_t>(1);
      page.replace(top, data.size(), data);
      page[4 * (k + 1) + (papx ? 13 : 1) * j] = static_cast<char>(top / 2);
    }
    // The last byte of the page counts its runs.
    page[511] = static_cast<char>(k);
    firsts.push_back(runs[from].begin);
    // The page number is the offset in 512-byte units. This is exact because BuildStreams pads the
    // text to a page boundary and each page adds exactly 512 bytes.
    pns.push_back(static_cast<std::uint32_t>(wd.size() / 512));
    wd += page;
  }
  // The bin table is a PLC: each page's first offset, the end of the last run, then each page
  // number.
  std::string plc;
  for (std::uint32_t f : firsts) plc += Le(f, 4);
  plc += Le(runs.empty() ? 0 : runs.back().end, 4);
  for (std::uint32_t pn : pns) plc += Le(pn, 4);
  // With no runs the bin table is empty, so put writes no pair for it.
  return runs.empty() ? std::string() : plc;
}

// The stylesheet; `base` is the size of the fixed part of each style (10 in Word 97, 18 later,
// which also writes a longer header).
std::string Stsh(const std::vector<StyleSpec>& styles, std::size_t base) {
  // A base of 10 gets an 18-byte header and any other base gets 22. The header holds the header
  // size, the style count, base, some fixed values, and zeros up to header bytes.
  const std::size_t header = base == 10 ? 18 : 22;
  std::string out = Le(header, 2) + Le(styles.size(), 2) + Le(base, 2) + Le(1, 2) + Le(0x5B, 2) +
                    Le(15, 2) + Le(0, 2) + std::string(header - 12, '\0');
  for (const StyleSpec& s : styles) {
    // An empty slot is just a zero length word.
    if (s.empty) {
      out += Le(0, 2);
      continue;
    }
    // Each UPX is its byte length, the bytes, and a pad byte when the length is odd.
    auto upx = [](std::string body) {
      std::string u = Le(body.size(), 2) + body;
      if (body.size() % 2 == 1) u += '\0';
      return u;
    };
    // The fixed part is sti; then stk with the base istd shifted above it (Strong gives 2 | 7 << 4
    // = 0x72); then the number of UPXs that follow (2 for paragraph styles, 1 for character
    // styles) with 0x0FFF above; then two zero words.
    std::string std = Le(s.sti, 2) + Le(static_cast<unsigned>(s.stk) | s.base << 4, 2) +
                      Le((s.stk == 1 ? 2u : 1u) | 0x0FFFu << 4, 2) + Le(0, 2) + Le(0, 2);
    // Zero padding keeps the name at offset base, whatever fixed size is chosen.
    std += std::string(base - 10, '\0');
    // The name is a character count, each byte widened to a 16-bit unit, then a 16-bit zero
    // terminator.
    std += Le(s.name.size(), 2);
    for (char c : s.name) std += Le(static_cast<unsigned char>(c), 2);
    std += Le(0, 2);
    // Paragraph styles get a PAPX UPX led by a zero istd word; every style then gets a CHPX UPX.
    if (s.stk == 1) std += upx(Le(0, 2) + s.papx);
    std += upx(s.chpx);
    out += Le(std.size(), 2) + std;
  }
  return out;
}

// One list (id 0x1234) with a bullet at level 0 and numbers at level 1; one override naming it.
std::pair<std::string, std::size_t> Lists() {
  // The list count and the single LSTF take 2 + 4 + 4 + 18 + 1 + 1 = 30 bytes. That is the lcb
  // returned, so the level records appended after them lie outside the pair's length.
  std::string lstf = Le(0x1234, 4) + Le(0, 4) + std::string(18, '\xFF') + Le(0, 1) + Le(0, 1);
  std::string out = Le(1, 2) + lstf;
  const std::size_t lcb = out.size();
  // Nine level records follow. Level 1 uses format code 0 and every other level uses 0x17. Each
  // carries a 0x840F sprm of 720 × (level + 1), so level 1 gets 1440, and a one-unit text of
  // 0xF0B7, or 0 at level 1.
  for (int level = 0; level < 9; ++level) {
    const std::uint8_t nfc = level == 1 ? 0 : 0x17;
    std::string papx = S16(0x840F, static_cast<std::uint16_t>(720 * (level + 1)));
    out += Le(1, 4) + Le(nfc, 1) + Le(0, 1) + std::string(9, '\0') + Le(0, 1) + Le(0, 4) +
           Le(0, 4) + Le(0, 1) + Le(papx.size(), 1) + Le(0, 1) + Le(0, 1) + papx + Le(1, 2) +
           Le(level == 1 ? 0 : 0xF0B7, 2);
  }
  // Returns the whole blob and the length of its leading count-plus-LSTF part.
  return {out, lcb};
}

// Lays out WordDocument as the FIB area, the piece bytes at kTextAt, padding to a page boundary,
// the PAPX pages, then the CHPX pages. The table stream receives each structure in the order put
// is called. The FIB fields are written after the pages so that the stream size at 0x40 includes
// them.
Streams BuildStreams(const DocSpec& spec) {
  const std::size_t n = spec.pieces.size();
  std::vector<std::u16string> units(n);
  std::vector<std::string> bytes(n);
  // A compressed piece stores its bytes as given, and each byte also becomes one unit so CP counts
  // match. Other pieces are stored as little-endian UTF-16.
  for (std::size_t k = 0; k < n; ++k) {
    const TextPiece& p = spec.pieces[k];
    if (p.compressed) {
      bytes[k] = p.text;
      for (char c : p.text) units[k] += static_cast<char16_t>(static_cast<unsigned char>(c));
    } else {
      units[k] = p.units.empty() ? Utf16(p.text) : p.units;
      for (char16_t u : units[k]) bytes[k] += Le(u, 2);
    }
  }
  // file_order can place pieces in the stream apart from their CP order; pos records each piece's
  // stream offset.
  std::vector<std::size_t> order = spec.file_order;
  if (order.empty()) {
    for (std::size_t k = 0; k < n; ++k) order.push_back(k);
  }
  Streams s;
  s.wd.assign(kTextAt, '\0');
  std::vector<std::uint32_t> pos(n);
  for (std::size_t k : order) {
    pos[k] = static_cast<std::uint32_t>(s.wd.size());
    s.wd += bytes[k];
  }
  // text_end is taken before padding so the property runs stop at the last text byte.
  const std::uint32_t text_end = static_cast<std::uint32_t>(s.wd.size());
  // Rounds up to a multiple of 512 so the pages appended next start on page boundaries; for
  // example, 1024 + 20 bytes pads to 1536.
  s.wd.resize((s.wd.size() + 511) / 512 * 512, '\0');
  // cum[k] is the first CP of piece k, and cum[n] is the total number of UTF-16 units.
  std::vector<std::uint32_t> cum{0};
  for (std::size_t k = 0; k < n; ++k)
    cum.push_back(cum.back() + static_cast<std::uint32_t>(units[k].size()));
  // Maps a CP to (file offset, byte width) by scanning for its piece. For example, CP 7 in a
  // compressed piece that starts at CP 5 and is stored at 1100 gives (1102, 1).
  auto fc_of = [&](std::uint32_t cp) -> std::pair<std::uint32_t, std::uint32_t> {
    for (std::size_t k = 0; k < n; ++k) {
      if (cp >= cum[k] && cp < cum[k + 1]) {
        const std::uint32_t w = spec.pieces[k].compressed ? 1 : 2;
        return {pos[k] + (cp - cum[k]) * w, w};
      }
    }
    // A CP outside every piece fails the test but still returns a value, so the build can finish.
    ADD_FAILURE() << "cp " << cp << " outside the text";
    return {0, 1};
  };

  std::vector<Interval> para_runs, char_runs;
  std::size_t para = 0;
  // Walks every CP looking for the marks 0x0D, 0x07 and 0x0C. The count of marks numbers the
  // paragraphs, and a listed paragraph's PAPX run covers only the bytes of its mark.
  for (std::uint32_t cp = 0; cp < cum.back(); ++cp) {
    std::size_t k = 0;
    while (cp >= cum[k + 1]) ++k;
    const char16_t c = units[k][cp - cum[k]];
    if (c != 0x0D && c != 0x07 && c != 0x0C) continue;
    if (auto it = spec.paras.find(para); it != spec.paras.end()) {
      auto [fc, w] = fc_of(cp);
      para_runs.push_back({fc, fc + w, true, it->second.first, it->second.second});
    }
    ++para;
  }
  for (const DocSpec::CharRun& r : spec.chars) {
    for (std::uint32_t cp = r.cp; cp < r.cp_end; ++cp) {
      auto [fc, w] = fc_of(cp);
      // CPs with the same sprms merge only while their file offsets touch. A run crossing pieces
      // stored apart therefore becomes several runs, which must not overlap, as Cover requires.
      if (!char_runs.empty() && char_runs.back().end == fc && char_runs.back().grpprl == r.sprms) {
        char_runs.back().end = fc + w;
      } else {
        char_runs.push_back({fc, fc + w, true, 0, r.sprms});
      }
    }
  }
  // Both bin tables cover the whole text from kTextAt to text_end, gaps included.
  const std::string papx_plc = Pages(s.wd, Cover(para_runs, kTextAt, text_end), true);
  const std::string chpx_plc = Pages(s.wd, Cover(char_runs, kTextAt, text_end), false);

  // Two property modifiers: bold, and outline level 2 with the table flag cleared.
  std::string clx = Le(0x01, 1) + Le(3, 2) + S8(kBold, 1) + Le(0x01, 1) + Le(9, 2) +
                    S8(kOutLvl, 1) + S8(kInTable, 1) + S8(kInTable, 0) + Le(0x02, 1);
  // Each modifier is a type byte, a 2-byte size and its sprms (3 and 9 bytes), so the prefix is
  // 18. The 0x02 byte that follows opens the piece table.
  static_assert(kClxPrefix == 3 + 3 + 3 + 9);
  std::string plc;
  // The piece table is the n+1 CPs of cum, then an 8-byte descriptor per piece: a zero word, the
  // file offset and prm.
  for (std::uint32_t c : cum) plc += Le(c, 4);
  for (std::size_t k = 0; k < n; ++k) {
    // A compressed piece stores twice its byte offset with bit 30 set; for example, offset 1024
    // becomes 0x40000800.
    const std::uint32_t fc = spec.pieces[k].compressed ? (pos[k] * 2) | 0x40000000u : pos[k];
    plc += Le(0, 2) + Le(fc, 4) + Le(spec.pieces[k].prm, 2);
  }
  // The 4-byte size counts only the PLC, not the 0x02 byte or the size field itself.
  clx += Le(plc.size(), 4) + plc;

  // The FIB: base, 14 shorts, 22 longs, 93 offset/length pairs.
  PutLe(s.wd, 0, spec.ident, 2);
  // The counts 14 at 0x20 and 22 at 0x3E give the numbers of shorts and longs before the pairs,
  // matching kFcLcbAt.
  PutLe(s.wd, 2, spec.nfib, 2);
  PutLe(s.wd, 0x0A, spec.flags, 2);
  PutLe(s.wd, 0x20, 14, 2);
  PutLe(s.wd, 0x3E, 22, 2);
  // A value of -1 means every CP. Tests set a smaller value so the remaining pieces form the note
  // and text box stories.
  const std::int64_t ccp_text = spec.ccp_text >= 0 ? spec.ccp_text : cum.back();
  // The CP counts go into longs 3, 4, 8 and 9 after 0x40: main text, footnotes, endnotes and text
  // boxes.
  PutLe(s.wd, 0x40 + 4 * 3, static_cast<std::uint64_t>(ccp_text), 4);
  PutLe(s.wd, 0x40 + 4 * 4, static_cast<std::uint64_t>(spec.ccp_ftn), 4);
  PutLe(s.wd, 0x40 + 4 * 8, static_cast<std::uint64_t>(spec.ccp_edn), 4);
  PutLe(s.wd, 0x40 + 4 * 9, static_cast<std::uint64_t>(spec.ccp_txbx), 4);
  PutLe(s.wd, 0x98, 93, 2);

  // Appends data to the table stream and points pair index at it. Empty data leaves the pair zero,
  // so an absent structure reads as having no offset and no length.
  auto put = [&](int index, const std::string& data) {
    if (data.empty()) return;
    SetPair(s.wd, index, s.table.size(), data.size());
    s.table += data;
  };
  // The order of these calls decides each structure's offset. The Failures cases find them again
  // with GetPair, not at fixed offsets.
  put(kStshf, Stsh(spec.styles, spec.style_base));
  put(kClx, clx);
  put(kBtePapx, papx_plc);
  put(kBteChpx, chpx_plc);
  // The reference PLC holds each reference CP, then the main text length as the closing CP, then a
  // 2-byte entry of 1 per reference. The text PLC is the story CPs exactly as given.
  auto notes = [&](int ref_index, int txt_index, const std::vector<std::uint32_t>& ref,
                   const std::vector<std::uint32_t>& txt) {
    if (ref.empty()) return;
    std::string r, t;
    for (std::uint32_t c : ref) r += Le(c, 4);
    r += Le(static_cast<std::uint64_t>(ccp_text), 4);
    for (std::size_t i = 0; i < ref.size(); ++i) r += Le(1, 2);
    for (std::uint32_t c : txt) t += Le(c, 4);
    put(ref_index, r);
    put(txt_index, t);
  };
  notes(kFndRef, kFndTxt, spec.ftn_ref, spec.ftn_txt);
  notes(kEndRef, kEndTxt, spec.edn_ref, spec.edn_txt);
  // The text box PLC is the story CPs, then a 22-byte entry per box whose fifth field is the shape
  // id. The shape PLC holds the anchor CPs closed by the main text length, then 26 bytes per shape
  // starting with its id.
  if (!spec.txbx_cps.empty()) {
    std::string boxes, spa;
    for (std::uint32_t c : spec.txbx_cps) boxes += Le(c, 4);
    for (std::uint32_t id : spec.txbx_shape) {
      boxes += Le(1, 4) + Le(0, 4) + Le(0, 2) + Le(0, 4) + Le(id, 4) + Le(0, 4);
    }
    for (const auto& [cp, id] : spec.shapes) spa += Le(cp, 4);
    spa += Le(static_cast<std::uint64_t>(ccp_text), 4);
    for (const auto& [cp, id] : spec.shapes) spa += Le(id, 4) + std::string(22, '\0');
    put(kTxbxTxt, boxes);
    put(kSpaMom, spa);
  }
  // The list pair's length is the lcb from Lists, while the whole blob, levels included, is
  // appended.
  if (spec.lists) {
    auto [lst, lcb] = Lists();
    SetPair(s.wd, kPlfLst, s.table.size(), lcb);
    s.table += lst;
    // A 1, followed by 20 bytes that start with the list id 0x1234 and end with four 0xFF bytes.
    put(kPlfLfo, Le(1, 4) + Le(0x1234, 4) + std::string(12, '\0') + Le(0xFFFFFFFF, 4));
  }
  // The stream size is written last among the FIB fields, so it counts the property pages.
  PutLe(s.wd, 0x40, s.wd.size(), 4);
  // Damage is applied only after every field is final, so nothing overwrites it.
  if (spec.corrupt) spec.corrupt(s);
  return s;
}

// Adds WordDocument unless word_document is false, then the table stream under table_name, then
// any extra streams, in that order.
std::string Wrap(const DocSpec& spec, const Streams& s) {
  std::vector<std::pair<std::string, std::string>> streams;
  if (spec.word_document) streams.emplace_back("WordDocument", s.wd);
  streams.emplace_back(spec.table_name, s.table);
  for (const auto& e : spec.extra_streams) streams.push_back(e);
  return BuildCompoundFile(streams).bytes;
}

std::string Build(const DocSpec& spec) { return Wrap(spec, BuildStreams(spec)); }

// A parse failure fails the test with the error message and yields an empty string, so the
// following EXPECT_EQ fails too.
std::string Md(const std::string& data) {
  auto doc = Parse(data, DocKind::kWordBinary);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  return doc ? Render(*doc) : std::string();
}

// A document made of paragraphs in one UTF-16 piece; each paragraph's properties go to its last
// mark. Character runs are placed by the first occurrence of a text after a given position.
struct Para {
  std::string text;
  std::uint16_t istd = 0;
  std::string sprms;
};

class ParaDoc {
 public:
  // mark counts the marks seen so far, so mark - 1 is the index of the paragraph's last mark. For
  // example, after "Title One\r" and "Sub by chain\r", mark is 2 and istd 4 goes to paragraph 1.
  explicit ParaDoc(const std::vector<Para>& paras) {
    std::size_t mark = 0;
    for (const Para& p : paras) {
      for (char16_t c : Utf16(p.text)) {
        if (c == 0x0D || c == 0x07 || c == 0x0C) ++mark;
      }
      if (p.istd != 0 || !p.sprms.empty()) spec.paras[mark - 1] = {p.istd, p.sprms};
      text += p.text;
    }
    // All text goes into one UTF-16 piece, so a CP is a UTF-16 offset into text.
    spec.pieces = {{text, false, {}}};
  }

  // Gives the first occurrence of `what` at or after `after` the character properties `sprms`.
  void Run(std::string_view what, const std::string& sprms, std::string_view after = {}) {
    // after is located by its first occurrence, or position 0 when empty. The byte offset found is
    // turned into a CP by counting the UTF-16 units before it, so multibyte UTF-8 counts one CP
    // per unit.
    const std::size_t from = after.empty() ? 0 : text.find(after);
    const std::size_t at = text.find(what, from);
    ASSERT_NE(at, std::string::npos) << what;
    const auto cp = static_cast<std::uint32_t>(Utf16(std::string_view(text).substr(0, at)).size());
    spec.chars.push_back({cp, cp + static_cast<std::uint32_t>(Utf16(what).size()), sprms});
  }

  DocSpec spec;
  std::string text;
};

// Headings come from styles, a base chain, a direct outline level, and a direct level of 9 that
// the expectation renders as body text. The paragraph marks of the table cells carry kInTable, and
// each row ends in a 0x07 whose PAPX adds TDefTable and kTtp.
TEST(DocTest, HeadingsListsFormattingFieldsAndTables) {
  ParaDoc d({
      {"Title One\r", 1, ""},
      {"Sub by chain\r", 4, ""},
      {"Outline by style\r", 5, ""},
      {"Direct outline\r", 0, S8(kOutLvl, 3)},
      {"Heading made body\r", 1, S8(kOutLvl, 9)},
      {"Plain bold italic strong not\r", 0, ""},
      {"line one\x0Bline two\r", 0, ""},
      {"Item A\r", 6, ""},
      {"Nested number\r", 0, S16(kIlfo, 1) + S8(kIlvl, 1)},
      {"Nested again\r", 0, S16(kIlfo, 1) + S8(kIlvl, 1)},
      {"Item B\r", 0, S16(kIlfo, 1)},
      {"Page \x13 PAGE \x14"
       "3\x15 of\x13 NUMPAGES \x15 total\r",
       0, ""},
      {"See \x13 HYPERLINK \"https://example.com/a b\" \\o \"tip\" \x14the site\x15 now\r", 0, ""},
      {"\x13 HYPERLINK \"https://x.example/\" \x14outer \x13 REF bm \x14inner\x15\x15\r", 0, ""},
      {"\x13 HYPERLINK \\l \"_Toc1\" \x14Local entry\x15\r", 0, ""},
      {"a\xC2\xA0"
       "b\x1E"
       "c\x1F"
       "d\x01\x08\x05"
       "e\tf\r",
       0, ""},
      {"kept gone text\r", 0, ""},
      {"Before\x0C", 0, ""},
      {"After\r", 0, ""},
      {"\r", 0, ""},
      {"Name\x07", 0, S8(kInTable, 1)},
      {"Value|x\x07", 0, S8(kInTable, 1)},
      {"\x07", 0, S8(kInTable, 1) + TDefTable() + S8(kTtp, 1)},
      {"two\r", 0, S8(kInTable, 1)},
      {"lines\x07", 0, S8(kInTable, 1)},
      {"\x07", 0, S8(kInTable, 1) + TDefTable() + S8(kTtp, 1)},
      {"After table\r", 0, ""},
      {"# not a heading\r", 0, ""},
  });
  d.Run("bold", S8(kBold, 1));
  d.Run("italic", S8(kItalic, 1));
  d.Run("strong", S16(kCIstd, 8));
  // The run on "not" combines the Strong style with kBold 0x81, and the expected output shows it
  // without emphasis.
  d.Run("not", S16(kCIstd, 8) + S8(kBold, 0x81));
  // The deleted-revision run removes "gone " so that "kept text" remains.
  d.Run("gone ", S8(kRMarkDel, 1));
  // Bold on heading text does not appear in the expected "# Title One".
  d.Run("Title", S8(kBold, 1));
  // Fields keep only their result: PAGE shows 3, NUMPAGES without a result shows nothing, and
  // HYPERLINK becomes a link with its space as %20. A \l target leaves plain text, 0x0B becomes a
  // backslash line break, and a leading # is escaped.
  EXPECT_EQ(Md(Build(d.spec)),
            "# Title One\n\n"
            "## Sub by chain\n\n"
            "### Outline by style\n\n"
            "#### Direct outline\n\n"
            "Heading made body\n\n"
            "Plain **bold** *italic* **strong** not\n\n"
            "line one\\\nline two\n\n"
            "- Item A\n"
            "  1. Nested number\n"
            "  2. Nested again\n"
            "- Item B\n\n"
            "Page 3 of total\n\n"
            "See [the site](https://example.com/a%20b) now\n\n"
            "[outer inner](https://x.example/)\n\n"
            "Local entry\n\n"
            "a b-cde f\n\n"
            "kept text\n\n"
            "Before\n\n"
            "After\n\n"
            "| Name | Value\\|x |\n"
            "| --- | --- |\n"
            "| two<br>lines |  |\n\n"
            "After table\n\n"
            "\\# not a heading\n");
}

// The depth-2 paragraphs, with kInnerCell and kInnerTtp, form an inner table that the expectation
// folds into the outer second cell, joined with <br>. A bare cell mark with no table properties
// still yields a one-cell table.
TEST(DocTest, NestedTablesFlattenIntoTheirCell) {
  ParaDoc d({
      {"outer\x07", 0, S32(kItap, 1) + S8(kInTable, 1)},
      {"in 1\r", 0, S32(kItap, 2) + S8(kInTable, 1) + S8(kInnerCell, 1)},
      {"in 2\r", 0, S32(kItap, 2) + S8(kInTable, 1) + S8(kInnerCell, 1)},
      {"\r", 0, S32(kItap, 2) + S8(kInTable, 1) + S8(kInnerTtp, 1)},
      {"\x07", 0, S32(kItap, 1) + S8(kInTable, 1)},
      {"\x07", 0, S32(kItap, 1) + S8(kInTable, 1) + S8(kTtp, 1)},
      {"between\r", 0, ""},
      {"Cell mark without properties\x07", 0, ""},
  });
  EXPECT_EQ(Md(Build(d.spec)),
            "| outer | in 1<br>in 2 |\n| --- | --- |\n\n"
            "between\n\n"
            "| Cell mark without properties |\n| --- |\n");
}

// At offset 3 of the Data stream lies a length of 6 and two sprms setting outline level 0; 3 is
// also the operand of the 0x6646 sprm, and the expected "# Large properties" shows them applied.
TEST(DocTest, LongerStyleBaseAndParagraphPropertiesInTheDataStream) {
  ParaDoc d({
      {"Styled\r", 2, ""},
      {"Large properties\r", 0, S32(0x6646, 3)},
      {"Item\r", 6, ""},
  });
  d.spec.style_base = 18;
  d.spec.extra_streams = {{"Data", "xyz" + Le(6, 2) + S8(kOutLvl, 0) + S8(kInTable, 0)}};
  EXPECT_EQ(Md(Build(d.spec)), "## Styled\n\n# Large properties\n\n- Item\n");
}

// Per the expectations: bytes 0x80–0x9F of compressed text read as Windows-1252, and surrogate
// halves are joined across pieces. A lone surrogate becomes U+FFFD, and a text without a final
// mark still ends a paragraph.
TEST(DocTest, PiecesAndEncodings) {
  struct Case {
    const char* name;
    std::vector<TextPiece> pieces;
    std::vector<std::size_t> file_order;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"8-bit text maps 0x80-0x9F as Windows-1252",
       {{"\x93Quoted\x94 \x80 5 \x85 caf\xE9\r", true, {}}},
       {},
       "\xE2\x80\x9CQuoted\xE2\x80\x9D \xE2\x82\xAC 5 \xE2\x80\xA6 caf\xC3\xA9\n"},
      {"UTF-16 Chinese text",
       {{"中文段落，测试。\r第二段\r", false, {}}},
       {},
       "中文段落，测试。\n\n第二段\n"},
      {"pieces stored out of order, mixed widths",
       {{"Hello ", true, {}}, {"世界 ", false, {}}, {"again\r", true, {}}},
       {2, 0, 1},
       "Hello 世界 again\n"},
      {"a paragraph split across pieces",
       {{"first para\rsec", true, {}}, {"ond para\r", false, {}}},
       {1, 0},
       "first para\n\nsecond para\n"},
      {"a surrogate pair split across pieces",
       {{"smile ", false, {}}, {"", false, u"\xD83D"}, {"", false, u"\xDE00!\r"}},
       {},
       "smile \xF0\x9F\x98\x80!\n"},
      {"lone surrogates",
       {{"", false, u"x\xD800y\xD800\xD83D\xDE00\r"}},
       {},
       "x\xEF\xBF\xBDy\xEF\xBF\xBD\xF0\x9F\x98\x80\n"},
      {"an empty piece", {{"", true, {}}, {"only\r", true, {}}}, {}, "only\n"},
      {"text without a final mark", {{"no mark", true, {}}}, {}, "no mark\n"},
      {"fast-saved pieces with property modifiers",
       {{"plain ", true, {}},
        {"bold", false, {}, 1},
        {"\r", true, {}},
        {"Head\rTail\r", true, {}, 3}},
       {},
       "plain **bold**\n\n## Head\n\n## Tail\n"},
  };
  // Each case starts from a default DocSpec, so the standard styles, the lists and the CLX
  // modifiers are present.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocSpec spec;
    spec.pieces = c.pieces;
    spec.file_order = c.file_order;
    EXPECT_EQ(Md(Build(spec)), c.want);
  }
}

// The four pieces form the main text, the footnote story, the endnote story and a final mark. The
// ccp values split the CPs so that each story follows the one before it.
TEST(DocTest, FootnotesAndEndnotes) {
  const std::string main = "Body\x02 more\x02.\r";
  const std::string ftn = "\x02 First note\r\r";
  const std::string edn = "\x02 End note\rsecond para\r\r";
  DocSpec spec;
  spec.pieces = {{main, true, {}}, {ftn, false, {}}, {edn, true, {}}, {"\r", true, {}}};
  spec.ccp_text = static_cast<std::int64_t>(main.size());
  spec.ccp_ftn = static_cast<std::int64_t>(ftn.size());
  spec.ccp_edn = static_cast<std::int64_t>(edn.size());
  // CP 4 and CP 10 are the two 0x02 marks in main. Each txt list is 0, the story's last mark and
  // the story end, so the one note runs up to that mark.
  spec.ftn_ref = {4};
  spec.ftn_txt = {0, static_cast<std::uint32_t>(ftn.size() - 1),
                  static_cast<std::uint32_t>(ftn.size())};
  spec.edn_ref = {10};
  spec.edn_txt = {0, static_cast<std::uint32_t>(edn.size() - 1),
                  static_cast<std::uint32_t>(edn.size())};
  // Notes are numbered in reference order across footnotes and endnotes. An endnote's two
  // paragraphs render on one line, joined by a space.
  EXPECT_EQ(Md(Build(spec)),
            "Body[^1] more[^2].\n\n[^1]: First note\n[^2]: End note second para\n");
}

TEST(DocTest, TextBoxesFollowTheParagraphOfTheirAnchor) {
  const std::string main =
      "Intro\r\x08"
      "Anchored para\rLast\r";
  const std::string story = "Box one\rBox two\r\r";
  DocSpec spec;
  spec.pieces = {{main, true, {}}, {story, true, {}}};
  spec.ccp_text = static_cast<std::int64_t>(main.size());
  spec.ccp_txbx = static_cast<std::int64_t>(story.size());
  // The second box names no shape of the main text; the last range closes the story.
  spec.txbx_cps = {0, 8, 16, 17};
  spec.txbx_shape = {1025, 99, 0};
  // Shape 1025 is anchored at CP 6, the 0x08 before "Anchored para", so box one renders after that
  // paragraph while box two goes last.
  spec.shapes = {{6, 1025}};
  EXPECT_EQ(Md(Build(spec)), "Intro\n\nAnchored para\n\nBox one\n\nLast\n\nBox two\n");
}

// With a zero main length, the only mark lies outside the main text and the output is empty.
TEST(DocTest, EmptyMainTextIsAnEmptyDocument) {
  DocSpec spec;
  spec.pieces = {{"\r", true, {}}};
  spec.ccp_text = 0;
  EXPECT_EQ(Md(Build(spec)), "");
}

// Input that starts as RTF is still converted when parsed as a Word binary document.
TEST(DocTest, RtfSavedAsDocIsConverted) {
  EXPECT_EQ(Md("{\\rtf1\\ansi Hello {\\b world}\\par}"), "Hello **world**\n");
}

// Replaces the piece table with `n` pieces of `len` compressed characters, all at the start of
// the text.
void AliasPieces(Streams& s, std::uint32_t n, std::uint32_t len) {
  std::string plc;
  // The n + 1 CPs are spaced len apart, and every descriptor points at kTextAt as compressed text,
  // so all the pieces read the same bytes.
  for (std::uint32_t i = 0; i <= n; ++i) plc += Le(i * len, 4);
  for (std::uint32_t i = 0; i < n; ++i)
    plc += Le(0, 2) + Le((kTextAt * 2) | 0x40000000u, 4) + Le(0, 2);
  // A CLX holding only the piece table is appended at the end of the table stream. The CLX pair
  // and the main text length, n × len, are repointed at it.
  const std::string clx = Le(0x02, 1) + Le(plc.size(), 4) + plc;
  SetPair(s.wd, kClx, s.table.size(), clx.size());
  s.table += clx;
  PutLe(s.wd, 0x40 + 4 * 3, n * len, 4);
}

// Each case starts from plain(), which has one compressed 601-character paragraph with style 1 and
// a bold run. It applies one change and checks the failure kind Parse reports.
TEST(DocTest, Failures) {
  auto plain = [] {
    DocSpec spec;
    spec.pieces = {{std::string(600, 'x') + "\r", true, {}}};
    spec.paras[0] = {1, ""};
    spec.chars = {{0, 3, S8(kBold, 1)}};
    return spec;
  };
  struct Case {
    const char* name;
    std::function<void(DocSpec&)> change;
    FailureKind want;
  };
  const std::vector<Case> cases = {
      {"encrypted flag", [](DocSpec& s) { s.flags |= 0x0100; }, FailureKind::kEncrypted},
      {"obfuscated flag", [](DocSpec& s) { s.flags |= 0x8000; }, FailureKind::kEncrypted},
      {"encrypted package stream",
       [](DocSpec& s) {
         s.word_document = false;
         s.extra_streams = {{"EncryptionInfo", "x"}, {"EncryptedPackage", "y"}};
       },
       FailureKind::kEncrypted},
      {"no WordDocument stream", [](DocSpec& s) { s.word_document = false; },
       FailureKind::kMissingPart},
      {"table stream of the other name", [](DocSpec& s) { s.table_name = "0Table"; },
       FailureKind::kMissingPart},
      {"Word 95 version", [](DocSpec& s) { s.nfib = 0x0068; }, FailureKind::kUnsupported},
      {"Word 6 or Word 95 identifier", [](DocSpec& s) { s.ident = 0xA5DC; },
       FailureKind::kUnsupported},
      {"wrong identifier", [](DocSpec& s) { s.ident = 0x1234; }, FailureKind::kMalformed},
      {"truncated FIB", [](DocSpec& s) { s.corrupt = [](Streams& st) { st.wd.resize(0x30); }; },
       FailureKind::kMalformed},
      {"piece past the stream",
       [](DocSpec& s) {
         s.corrupt = [](Streams& st) {
           // The new offset is (stream size - 100) stored compressed, so the 601 characters read
           // from there run past the end of the stream.
           const auto [fc, lcb] = GetPair(st.wd, kClx);
           // The first piece's offset (after the modifier and the two CPs).
           PutLe(st.table, fc + kClxPrefix + 5 + 8 + 2,
                 (static_cast<std::uint32_t>(st.wd.size()) * 2 - 200) | 0x40000000u, 4);
         };
       },
       FailureKind::kMalformed},
      {"piece table CPs out of order",
       [](DocSpec& s) {
         // A second piece makes the piece table CPs 0, 601 and 603.
         s.pieces.push_back({"y\r", true, {}});
         s.corrupt = [](Streams& st) {
           const auto [fc, lcb] = GetPair(st.wd, kClx);
           // This overwrites the second CP, 601, with 700, which lies past the third CP, 603.
           PutLe(st.table, fc + kClxPrefix + 5 + 4, 700, 4);
         };
       },
       FailureKind::kMalformed},
      {"piece table missing from the CLX",
       [](DocSpec& s) {
         s.corrupt = [](Streams& st) {
           const auto [fc, lcb] = GetPair(st.wd, kClx);
           // A length of 6 covers only the first modifier, so the CLX ends before any piece table.
           SetPair(st.wd, kClx, fc, 6);
         };
       },
       FailureKind::kMalformed},
      {"CLX past the table stream",
       [](DocSpec& s) {
         // Starting 4 bytes before the end of the table stream, a length of 40 runs past it.
         s.corrupt = [](Streams& st) { SetPair(st.wd, kClx, st.table.size() - 4, 40); };
       },
       FailureKind::kMalformed},
      {"text longer than the piece table", [](DocSpec& s) { s.ccp_text = 5000; },
       FailureKind::kMalformed},
      {"negative text length", [](DocSpec& s) { s.ccp_text = 0x80000000; },
       FailureKind::kMalformed},
      {"property page past the stream",
       [](DocSpec& s) {
         s.corrupt = [](Streams& st) {
           const auto [fc, lcb] = GetPair(st.wd, kBtePapx);
           // The last 4 bytes of the PAPX bin table are its last page number; page 4000 lies far
           // beyond WordDocument.
           PutLe(st.table, fc + lcb - 4, 4000, 4);
         };
       },
       FailureKind::kMalformed},
      {"property page with too many runs",
       [](DocSpec& s) {
         s.corrupt = [](Streams& st) {
           const auto [fc, lcb] = GetPair(st.wd, kBteChpx);
           // The low byte of the last CHPX page number is enough for streams this small. Writing
           // 0xF0 into byte 511 of that page claims 240 runs.
           const std::size_t pn = static_cast<unsigned char>(st.table[fc + lcb - 4]);
           st.wd[pn * 512 + 511] = static_cast<char>(0xF0);
         };
       },
       FailureKind::kMalformed},
      {"overlapping pieces make far more text than the stream holds",
       [](DocSpec& s) { s.corrupt = [](Streams& st) { AliasPieces(st, 200, 600); }; },
       FailureKind::kResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocSpec spec = plain();
    c.change(spec);
    auto doc = Parse(Build(spec), DocKind::kWordBinary);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().kind, c.want) << doc.error().message;
  }
  // Bytes that are not a compound file at all are reported as malformed.
  auto doc = Parse("plain text, not a compound file", DocKind::kWordBinary);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().kind, FailureKind::kMalformed);
  // Word 2 wrote its FIB at the start of a plain file.
  auto word2 = Parse(std::string("\xDB\xA5\x2D\x00") + std::string(60, '\0'), DocKind::kWordBinary);
  ASSERT_FALSE(word2.has_value());
  EXPECT_EQ(word2.error().kind, FailureKind::kUnsupported);

  // Overlapping pieces within the bound are read as they are.
  DocSpec spec = plain();
  spec.chars.clear();
  spec.corrupt = [](Streams& st) { AliasPieces(st, 3, 4); };
  EXPECT_EQ(Md(Build(spec)), "xxxxxxxxxxxx\n");
}

// Damaged copies of a full document must fail or convert, never read out of bounds.
TEST(DocTest, DamagedStreamsNeverCrash) {
  ParaDoc d({
      {"Heading\r", 1, ""},
      {"Text \x13 HYPERLINK \"u\" \x14link\x15\x02\r", 0, S16(kIlfo, 1)},
      {"A\x07", 0, S8(kInTable, 1)},
      {"\x07", 0, S8(kInTable, 1) + TDefTable() + S8(kTtp, 1)},
  });
  d.Run("Text", S8(kBold, 1));
  // The reference CP is the UTF-16 length of the text before the 0x02. The footnote story is the
  // 4-character piece appended after the main text.
  d.spec.ftn_ref = {
      static_cast<std::uint32_t>(Utf16(d.text.substr(0, d.text.find('\x02'))).size())};
  d.spec.ftn_txt = {0, 3, 4};
  d.spec.pieces.push_back({"\x02n\r\r", true, {}});
  d.spec.ccp_text = static_cast<std::int64_t>(Utf16(d.text).size());
  d.spec.ccp_ftn = 4;
  // good is built once and must convert; every mutation below starts from a copy of it.
  const Streams good = BuildStreams(d.spec);
  ASSERT_FALSE(Md(Wrap(d.spec, good)).empty());
  // Only parsing and rendering are exercised; either failing or converting passes.
  auto run = [&](const Streams& s) {
    auto doc = Parse(Wrap(d.spec, s), DocKind::kWordBinary);
    if (doc) (void)Render(*doc);
  };
  // WordDocument is cut at every seventh length, then the table stream at every length.
  for (std::size_t len = 0; len < good.wd.size(); len += 7) {
    Streams s = good;
    s.wd.resize(len);
    run(s);
  }
  for (std::size_t len = 0; len < good.table.size(); ++len) {
    Streams s = good;
    s.table.resize(len);
    run(s);
  }
  // Each table byte is set in turn to 0x00, 0x7F and 0xFF.
  for (std::size_t at = 0; at < good.table.size(); ++at) {
    for (char v : {'\x00', '\x7F', '\xFF'}) {
      Streams s = good;
      s.table[at] = v;
      run(s);
    }
  }
  // 0x9A + 93 × 8 spans the whole pair array, so every offset and length byte gets 0xFF in turn.
  for (std::size_t at = 0x9A; at < 0x9A + 93 * 8; ++at) {
    Streams s = good;
    s.wd[at] = '\xFF';
    run(s);
  }
  // Every byte from the text through the property pages is XORed with 0x5A, one at a time.
  for (std::size_t at = kTextAt; at < good.wd.size(); ++at) {
    Streams s = good;
    s.wd[at] = static_cast<char>(s.wd[at] ^ 0x5A);
    run(s);
  }
  // Random damage in several places at once; NAVOQ_DOC_MUTATIONS runs more rounds.
  std::mt19937 rng(20240601);
  const char* rounds_env = std::getenv("NAVOQ_DOC_MUTATIONS");
  // The fixed seed keeps the rounds repeatable. Without the variable there are 3000 rounds, and
  // atol gives 0 for a value that is not a number.
  const long rounds = rounds_env != nullptr ? std::atol(rounds_env) : 3000;
  for (long round = 0; round < rounds; ++round) {
    Streams s = good;
    // Each round makes 1 to 6 single-byte edits, each in a stream chosen at random.
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      std::string& target = rng() % 2 == 0 ? s.wd : s.table;
      target[rng() % target.size()] = static_cast<char>(rng());
    }
    run(s);
  }
}

// Seventy nested SET fields exceed the nesting limit. The expectation drops them with their
// contents, leaving two spaces, while the later PAGE field still shows 7.
TEST(DocTest, FieldsNestedBeyondTheLimitAreDroppedWholly) {
  std::string text = "before ";
  for (int i = 0; i < 70; ++i) text += "\x13 SET x \x14";
  text += "deep";
  for (int i = 0; i < 70; ++i) text += "\x15";
  text +=
      " after \x13 PAGE \x14"
      "7\x15\r";
  DocSpec spec;
  spec.pieces = {{text, true, {}}};
  EXPECT_EQ(Md(Build(spec)), "before  after 7\n");
}

// Writes the engine fuzz target's seed (the kind byte 9 and a small document) when asked:
// NAVOQ_WRITE_DOC_SEED=converter/src/fuzz/seeds/9-doc convert_test --gtest_filter=DocTest.WriteSeed
TEST(DocTest, WriteSeed) {
  // The test skips unless NAVOQ_WRITE_DOC_SEED gives an output path.
  const char* path = std::getenv("NAVOQ_WRITE_DOC_SEED");
  if (path == nullptr) GTEST_SKIP() << "NAVOQ_WRITE_DOC_SEED not set";
  ParaDoc d({
      {"标题\r", 1, ""},
      {"Text \x13 HYPERLINK \"https://e.example/\" \x14link\x15 end\r", 0, ""},
      {"item\r", 0, S16(kIlfo, 1) + S8(kIlvl, 1)},
      {"A\x07", 0, S8(kInTable, 1)},
      {"B\x07", 0, S8(kInTable, 1)},
      {"\x07", 0, S8(kInTable, 1) + TDefTable() + S8(kTtp, 1)},
  });
  d.Run("Text", S8(kBold, 1));
  std::ofstream out(path, std::ios::binary);
  // The file is opened in binary mode so the control bytes are written unchanged, and out.good()
  // then confirms the write.
  out << '\x09' << Build(d.spec);
  ASSERT_TRUE(out.good());
}

}  // namespace
}  // namespace navoq::converter::docengine
