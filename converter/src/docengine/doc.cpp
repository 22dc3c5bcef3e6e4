// Binary Word documents (doc): Word 97 and later, stored in an OLE compound file.
//
// The "WordDocument" stream begins with the file information block (FIB), which locates every
// other structure: the piece table (CLX) in the table stream ("0Table" or "1Table") maps
// character positions (CPs) to stream offsets of 8-bit or UTF-16 text; the bin tables map
// stream offsets to the 512-byte formatted disk pages (FKPs) that hold paragraph and character
// properties as lists of single property modifiers (sprms); the stylesheet gives each paragraph
// style its built-in identifier (sti) and base style; the list tables tell numbered lists from
// bulleted ones. The main text comes first in CP order, then the footnotes, headers, comments
// and endnotes.
//
// The input is hostile: every offset and length is checked against its stream before use, and
// the work is bounded by the number of characters, which is bounded by the stream sizes.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "converter/src/container/bytes.h"
#include "converter/src/container/compound_file.h"
#include "converter/src/container/limits.h"
#include "converter/src/container/utf16.h"
#include "converter/src/docengine/readers.h"
#include "internal/core/error.h"
#include "internal/core/text.h"

namespace navoq::converter::docengine {
namespace {

constexpr std::uint64_t kStreamLimit = container::kMaxInputBytes;
// Characters read from the main text and the notes together. Far more text than fits the
// Markdown limit; anything above it fails instead of being built.
constexpr std::uint64_t kMaxChars = 1u << 24;
// Runs, blocks and table cells kept in the document model; each renders as at least a byte, so
// more than this cannot fit the Markdown limit.
constexpr std::size_t kMaxItems = 1u << 21;
constexpr std::size_t kPageSize = 512;
constexpr std::size_t kMaxFieldCode = 2048;
// Fields nested deeper than this are dropped with everything inside them.
constexpr std::size_t kMaxFieldDepth = 64;
constexpr std::uint16_t kNoStyle = 0x0FFF;

// Indexes of the offset/length pairs in the FIB that this reader uses.
enum FcLcb : int {
  kStshf = 1,
  kPlcffndRef = 2,
  kPlcffndTxt = 3,
  kPlcfBteChpx = 12,
  kPlcfBtePapx = 13,
  kClx = 33,
  kPlcSpaMom = 40,
  kPlcfendRef = 46,
  kPlcfendTxt = 47,
  kPlcftxbxTxt = 56,
  kPlfLst = 73,
  kPlfLfo = 74,
};

// Sprms read by this reader.
enum : std::uint16_t {
  kSprmPFInTable = 0x2416,
  kSprmPFTtp = 0x2417,
  kSprmPIlvl = 0x260A,
  kSprmPIlfo = 0x460B,
  kSprmPOutLvl = 0x2640,
  kSprmPFInnerTableCell = 0x244B,
  kSprmPFInnerTtp = 0x244C,
  kSprmPItap = 0x6649,
  kSprmPHugePapx = 0x6646,
  kSprmPChgTabs = 0xC615,
  kSprmTDefTable = 0xD608,
  kSprmTDefTable10 = 0xD606,
  kSprmCFRMarkDel = 0x0800,
  kSprmCFBold = 0x0835,
  kSprmCFItalic = 0x0836,
  kSprmCIstd = 0x4A30,
};

// Built-in style identifiers: "heading 1" to "heading 9" and "Title".
constexpr std::uint16_t kStiTitle = 62;
// List number formats that are not numbers.
constexpr std::uint8_t kNfcBullet = 0x17;
constexpr std::uint8_t kNfcNone = 0xFF;

std::uint8_t U8(std::string_view s, std::size_t at) { return static_cast<std::uint8_t>(s[at]); }

using converter::container::LoadU16;
using converter::container::LoadU32;

// Whether `n` bytes from `at` lie inside `s`.
bool Fits(std::string_view s, std::uint64_t at, std::uint64_t n) {
  return at <= s.size() && n <= s.size() - at;
}

// The characters 0x80-0x9F of 8-bit text, which Word stores as Windows-1252.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t FromCp1252(std::uint8_t b) {
  return b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
}

// Calls f(sprm, operand) for each sprm of a property list; stops at the first one that does not
// fit. A variable-length operand is passed with its size prefix.
template <typename F>
void ForEachSprm(std::string_view g, F f) {
  std::size_t i = 0;
  while (g.size() - i >= 2) {
    const std::uint16_t sprm = LoadU16(g, i);
    i += 2;
    std::size_t len = 0;
    switch (sprm >> 13) {
      case 0:
      case 1:
        len = 1;
        break;
      case 2:
      case 4:
      case 5:
        len = 2;
        break;
      case 3:
        len = 4;
        break;
      case 7:
        len = 3;
        break;
      default:
        if (sprm == kSprmTDefTable || sprm == kSprmTDefTable10) {
          // A 16-bit size that counts itself minus one.
          if (g.size() - i < 2) return;
          const std::uint16_t cb = LoadU16(g, i);
          len = 2 + (cb > 0 ? cb - 1u : 0u);
        } else if (sprm == kSprmPChgTabs && i < g.size() && U8(g, i) == 255) {
          // Deleted tab stops (position and close range), then added ones (position and kind).
          std::size_t j = i + 1;
          if (j >= g.size()) return;
          j += 1 + 4 * static_cast<std::size_t>(U8(g, j));
          if (j >= g.size()) return;
          j += 1 + 3 * static_cast<std::size_t>(U8(g, j));
          len = j - i;
        } else {
          if (i >= g.size()) return;
          len = 1 + static_cast<std::size_t>(U8(g, i));
        }
    }
    if (len > g.size() - i) return;
    f(sprm, g.substr(i, len));
    i += len;
  }
}

// A piece of the piece table: CPs [cp, cp_end) are stored from byte `pos` of the WordDocument
// stream, one byte per character when compressed, else two.
struct Piece {
  std::uint32_t cp = 0;
  std::uint32_t cp_end = 0;
  std::uint32_t pos = 0;
  bool compressed = false;
  int modifier = -1;  // index of the property modifier applied to the whole piece
};

// What a property modifier of the piece table (written by fast saves) changes: character
// formatting of the piece's text and the properties of the paragraphs whose marks it holds.
struct Modifier {
  std::optional<bool> bold, italic, deleted;
  std::vector<std::pair<std::uint16_t, std::string>> para;  // (sprm, operand), last one wins
};

// A bin table (PlcfBtePapx or PlcfBteChpx) with its FKPs in the WordDocument stream.
class BinTable {
 public:
  struct Hit {
    bool found = false;
    std::uint32_t begin = 0, end = 0;  // stream offsets covered by the run
    std::uint16_t istd = 0;            // paragraph runs only
    std::string_view grpprl;
  };

  Result<void> Load(std::string_view plc, std::string_view wd, bool papx) {
    wd_ = wd;
    papx_ = papx;
    if (plc.empty()) return {};
    if (plc.size() < 4 || (plc.size() - 4) % 8 != 0)
      return Error(FailureKind::kMalformed, "bad bin table size");
    const std::size_t n = (plc.size() - 4) / 8;
    fcs_.resize(n + 1);
    pns_.resize(n);
    for (std::size_t i = 0; i <= n; ++i) {
      fcs_[i] = LoadU32(plc, 4 * i);
      if (i > 0 && fcs_[i] < fcs_[i - 1])
        return Error(FailureKind::kMalformed, "bin table out of order");
    }
    for (std::size_t i = 0; i < n; ++i) {
      pns_[i] = LoadU32(plc, 4 * (n + 1) + 4 * i) & 0x3FFFFF;
      if (!Fits(wd, static_cast<std::uint64_t>(pns_[i]) * kPageSize, kPageSize)) {
        return Error(FailureKind::kMalformed, "property page past the stream");
      }
    }
    std::vector<std::uint32_t> pages = pns_;
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    for (std::uint32_t pn : pages) {
      if (!ValidPage(Page(pn))) return Error(FailureKind::kMalformed, "bad property page");
    }
    return {};
  }

  Hit Find(std::uint32_t fc) const {
    Hit miss;
    miss.begin = fc;
    miss.end = fc + 1;
    if (pns_.empty()) return miss;
    const auto it = std::upper_bound(fcs_.begin(), fcs_.end(), fc);
    if (it == fcs_.begin()) return miss;
    const std::size_t i = static_cast<std::size_t>(it - fcs_.begin()) - 1;
    if (i >= pns_.size()) return miss;
    const std::string_view page = Page(pns_[i]);
    const std::size_t crun = U8(page, kPageSize - 1);
    for (std::size_t j = 0; j < crun; ++j) {
      const std::uint32_t a = LoadU32(page, 4 * j), b = LoadU32(page, 4 * j + 4);
      if (fc < a || fc >= b) continue;
      Hit h;
      h.found = true;
      h.begin = a;
      h.end = b;
      Props(page, crun, j, h);
      return h;
    }
    return miss;
  }

 private:
  std::string_view Page(std::uint32_t pn) const {
    return wd_.substr(static_cast<std::size_t>(pn) * kPageSize, kPageSize);
  }

  // Where the properties of run j of a page are: (offset of the data, its length), or length 0
  // when the run has none. Fails (nullopt) when they do not fit the page.
  std::optional<std::pair<std::size_t, std::size_t>> Locate(std::string_view page, std::size_t crun,
                                                            std::size_t j) const {
    const std::size_t table = 4 * (crun + 1);
    const std::size_t off = 2 * static_cast<std::size_t>(U8(page, table + (papx_ ? 13 : 1) * j));
    if (off == 0) return std::pair<std::size_t, std::size_t>{0, 0};
    if (off >= kPageSize - 1) return std::nullopt;
    std::size_t start = off + 1, len = 0;
    if (papx_) {
      const std::size_t cb = U8(page, off);
      if (cb != 0) {
        len = 2 * cb - 1;
      } else {
        len = 2 * static_cast<std::size_t>(U8(page, off + 1));
        start = off + 2;
      }
      if (len < 2) return std::nullopt;
    } else {
      len = U8(page, off);
    }
    if (start + len > kPageSize - 1) return std::nullopt;
    return std::pair{start, len};
  }

  bool ValidPage(std::string_view page) const {
    const std::size_t crun = U8(page, kPageSize - 1);
    if (4 * (crun + 1) + (papx_ ? 13 : 1) * crun > kPageSize - 1) return false;
    for (std::size_t j = 0; j < crun; ++j) {
      if (LoadU32(page, 4 * j + 4) < LoadU32(page, 4 * j)) return false;
      if (!Locate(page, crun, j)) return false;
    }
    return true;
  }

  void Props(std::string_view page, std::size_t crun, std::size_t j, Hit& h) const {
    const auto at = Locate(page, crun, j);
    if (!at || at->second == 0) return;
    if (papx_) {
      h.istd = LoadU16(page, at->first);
      h.grpprl = page.substr(at->first + 2, at->second - 2);
    } else {
      h.grpprl = page.substr(at->first, at->second);
    }
  }

  std::string_view wd_;
  bool papx_ = false;
  std::vector<std::uint32_t> fcs_;
  std::vector<std::uint32_t> pns_;
};

struct StyleDef {
  bool present = false;
  std::uint16_t sti = 0;
  std::uint16_t base = kNoStyle;
  std::string name;  // lower-cased ASCII letters
  std::optional<int> outline, ilfo, ilvl;
  std::string_view chpx;
};

struct ParaProps {
  std::uint16_t istd = 0;
  bool in_table = false, ttp = false, inner_cell = false, inner_ttp = false;
  int itap = 0;
  std::optional<int> outline, ilfo, ilvl;
};

void ApplyParaSprm(ParaProps& p, std::uint16_t sprm, std::string_view op) {
  switch (sprm) {
    case kSprmPFInTable:
      p.in_table = U8(op, 0) != 0;
      break;
    case kSprmPFTtp:
      p.ttp = U8(op, 0) != 0;
      break;
    case kSprmPFInnerTableCell:
      p.inner_cell = U8(op, 0) != 0;
      break;
    case kSprmPFInnerTtp:
      p.inner_ttp = U8(op, 0) != 0;
      break;
    case kSprmPItap:
      p.itap = static_cast<int>(std::min<std::uint32_t>(LoadU32(op, 0), 64));
      break;
    case kSprmPOutLvl:
      p.outline = U8(op, 0);
      break;
    case kSprmPIlvl:
      p.ilvl = U8(op, 0);
      break;
    case kSprmPIlfo:
      p.ilfo = LoadU16(op, 0);
      break;
    default:
      break;
  }
}

// A bold or italic operand: 0 off, 1 on, 0x80 as the style has it, 0x81 the opposite.
bool ToggleValue(std::uint8_t op, bool base) {
  switch (op) {
    case 0:
      return false;
    case 1:
      return true;
    case 0x81:
      return !base;
    default:
      return base;
  }
}

struct CharProps {
  bool bold = false, italic = false, deleted = false;
};

struct FieldEntry {
  bool in_result = false;
  std::string code;
  std::string href;  // the link of the result, inherited from the enclosing field
};

// The URL of a HYPERLINK field code, unless it only points at a place in the document.
std::optional<std::string> HyperlinkTarget(std::string_view code) {
  std::string_view s = core::TrimSpace(code);
  if (s.size() < 9 || core::ToUpperASCII(s.substr(0, 9)) != "HYPERLINK") return std::nullopt;
  std::size_t i = 9;
  auto token = [&](bool& quoted) -> std::optional<std::string_view> {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) return std::nullopt;
    quoted = s[i] == '"';
    if (quoted) {
      const std::size_t e = s.find('"', i + 1);
      const std::size_t stop = e == std::string_view::npos ? s.size() : e;
      std::string_view t = s.substr(i + 1, stop - i - 1);
      i = stop == s.size() ? stop : stop + 1;
      return t;
    }
    std::size_t e = i;
    while (e < s.size() && s[e] != ' ' && s[e] != '\t') ++e;
    std::string_view t = s.substr(i, e - i);
    i = e;
    return t;
  };
  bool quoted = false;
  while (auto t = token(quoted)) {
    if (!quoted && t->size() >= 2 && (*t)[0] == '\\') {
      const char sw = static_cast<char>((*t)[1] | 0x20);
      if (sw == 'l' || sw == 'o' || sw == 't') {
        bool q = false;
        (void)token(q);  // the switch's argument
      }
      continue;
    }
    if (t->empty()) return std::nullopt;
    return std::string(*t);
  }
  return std::nullopt;
}

class DocReader {
 public:
  DocReader(const converter::container::CompoundFile& file, std::string wd, std::string table)
      : file_(file), wd_(std::move(wd)), table_(std::move(table)) {}

  Result<Document> Read() {
    TRY(ReadFib());
    TRY(ReadPieces());
    if (ccp_text_ == 0) return Document{};
    auto papx = TRY(Slice(kPlcfBtePapx));
    TRY(papx_.Load(papx, wd_, true));
    auto chpx = TRY(Slice(kPlcfBteChpx));
    TRY(chpx_.Load(chpx, wd_, false));
    auto stsh = TRY(Slice(kStshf));
    LoadStyles(stsh);
    TRY(LoadLists());
    std::stable_sort(lists_.begin(), lists_.end(),
                     [](const ListDef& a, const ListDef& b) { return a.lsid < b.lsid; });

    const std::uint64_t ftn_start = ccp_text_;
    const std::uint64_t edn_start = ccp_text_ + ccp_ftn_ + ccp_hdd_ + ccp_atn_;
    if (auto n = ReadNotes(kPlcffndRef, kPlcffndTxt, ftn_start, ccp_ftn_); !n)
      return std::unexpected(n.error());
    if (auto n = ReadNotes(kPlcfendRef, kPlcfendTxt, edn_start, ccp_edn_); !n)
      return std::unexpected(n.error());
    std::sort(note_refs_.begin(), note_refs_.end());
    TRY(ReadTextBoxes());

    placing_boxes_ = true;
    TRY(Walk(0, ccp_text_, Mode::kMain));
    // Text boxes whose anchor lies past the last paragraph, or that no drawn shape names.
    EmitTextBoxes(std::numeric_limits<std::uint64_t>::max());
    return std::move(out_);
  }

 private:
  enum class Mode { kMain, kNote };

  Result<void> ReadFib() {
    // The first part (identifier, version, flags) was checked by the caller.
    std::size_t p = 0x20;
    const std::size_t csw = LoadU16(wd_, p);
    p += 2 + 2 * csw;
    if (!Fits(wd_, p, 2)) return Error(FailureKind::kMalformed, "truncated FIB");
    const std::size_t cslw = LoadU16(wd_, p);
    p += 2;
    const std::size_t lw = p;
    p += 4 * cslw;
    if (cslw < 9 || !Fits(wd_, p, 2)) return Error(FailureKind::kMalformed, "truncated FIB");
    fc_lcb_count_ = LoadU16(wd_, p);
    p += 2;
    fc_lcb_ = p;
    if (!Fits(wd_, p, 8 * static_cast<std::uint64_t>(fc_lcb_count_))) {
      return Error(FailureKind::kMalformed, "truncated FIB");
    }
    auto count = [&](int index) -> std::optional<std::uint64_t> {
      const std::int32_t v =
          static_cast<std::int32_t>(LoadU32(wd_, lw + 4 * static_cast<std::size_t>(index)));
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    };
    const auto text = count(3), ftn = count(4), hdd = count(5), atn = count(7), edn = count(8);
    if (!text || !ftn || !hdd || !atn || !edn)
      return Error(FailureKind::kMalformed, "negative text length");
    ccp_text_ = *text;
    ccp_ftn_ = *ftn;
    ccp_hdd_ = *hdd;
    ccp_atn_ = *atn;
    ccp_edn_ = *edn;
    // Files of the first Word 97 builds end the counts before the text-box story.
    if (cslw >= 10) {
      const auto txbx = count(9);
      if (!txbx) return Error(FailureKind::kMalformed, "negative text length");
      ccp_txbx_ = *txbx;
    }
    return {};
  }

  std::pair<std::uint32_t, std::uint32_t> FcLcbPair(int index) const {
    if (static_cast<std::size_t>(index) >= fc_lcb_count_) return {0, 0};
    const std::size_t at = fc_lcb_ + 8 * static_cast<std::size_t>(index);
    return {LoadU32(wd_, at), LoadU32(wd_, at + 4)};
  }

  // The bytes of a table-stream structure named in the FIB (empty when its length is 0).
  Result<std::string_view> Slice(int index) const {
    const auto [fc, lcb] = FcLcbPair(index);
    if (lcb == 0) return std::string_view();
    if (!Fits(table_, fc, lcb))
      return Error(FailureKind::kMalformed, "structure past the table stream");
    return std::string_view(table_).substr(fc, lcb);
  }

  Result<void> ReadPieces() {
    auto clx = TRY(Slice(kClx));
    const std::string_view c = clx;
    if (c.empty()) {
      if (ccp_text_ == 0) return {};
      return Error(FailureKind::kMalformed, "no piece table");
    }
    std::size_t p = 0;
    while (p < c.size() && U8(c, p) == 0x01) {
      if (c.size() - p < 3) return Error(FailureKind::kMalformed, "truncated property modifier");
      const std::int16_t cb = static_cast<std::int16_t>(LoadU16(c, p + 1));
      if (cb < 0 || static_cast<std::size_t>(cb) > c.size() - p - 3) {
        return Error(FailureKind::kMalformed, "bad property modifier");
      }
      modifiers_.push_back(ReadModifier(c.substr(p + 3, static_cast<std::size_t>(cb))));
      p += 3 + static_cast<std::size_t>(cb);
    }
    if (p >= c.size() || U8(c, p) != 0x02 || c.size() - p < 5) {
      return Error(FailureKind::kMalformed, "no piece table");
    }
    const std::uint32_t lcb = LoadU32(c, p + 1);
    p += 5;
    if (lcb > c.size() - p || lcb < 4 || (lcb - 4) % 12 != 0)
      return Error(FailureKind::kMalformed, "bad piece table");
    const std::string_view plc = c.substr(p, lcb);
    const std::size_t n = (lcb - 4) / 12;
    pieces_.reserve(n);
    if (LoadU32(plc, 0) != 0)
      return Error(FailureKind::kMalformed, "piece table does not start at 0");
    for (std::size_t i = 0; i < n; ++i) {
      Piece piece;
      piece.cp = LoadU32(plc, 4 * i);
      piece.cp_end = LoadU32(plc, 4 * i + 4);
      if (piece.cp_end < piece.cp)
        return Error(FailureKind::kMalformed, "piece table out of order");
      const std::uint32_t fc = LoadU32(plc, 4 * (n + 1) + 8 * i + 2);
      piece.compressed = (fc & 0x40000000) != 0;
      const std::uint64_t chars = piece.cp_end - piece.cp;
      std::uint64_t pos = fc & 0x3FFFFFFF;
      if (piece.compressed) pos /= 2;
      if (!Fits(wd_, pos, piece.compressed ? chars : 2 * chars)) {
        return Error(FailureKind::kMalformed, "piece past the stream");
      }
      piece.pos = static_cast<std::uint32_t>(pos);
      // A modifier that names a list of sprms; the single-sprm form is not read.
      const std::uint16_t prm = LoadU16(plc, 4 * (n + 1) + 8 * i + 6);
      if ((prm & 1) != 0 && (prm >> 1) < modifiers_.size()) piece.modifier = prm >> 1;
      pieces_.push_back(piece);
    }
    const std::uint64_t last = n == 0 ? 0 : pieces_.back().cp_end;
    if (ccp_text_ > last) return Error(FailureKind::kMalformed, "text longer than the piece table");
    // Pieces may overlap, so their sizes do not bound the text; the stream does for real files.
    const std::uint64_t total = ccp_text_ + ccp_ftn_ + ccp_edn_ + ccp_txbx_;
    if (total > kMaxChars || total > 2 * static_cast<std::uint64_t>(wd_.size()) + 65536) {
      return Error(FailureKind::kResourceLimit, "text too long");
    }
    return {};
  }

  static Modifier ReadModifier(std::string_view g) {
    Modifier m;
    ForEachSprm(g, [&](std::uint16_t sprm, std::string_view op) {
      const std::uint8_t v = U8(op, 0);
      switch (sprm) {
        case kSprmCFBold:
          if (v <= 1) m.bold = v == 1;
          break;
        case kSprmCFItalic:
          if (v <= 1) m.italic = v == 1;
          break;
        case kSprmCFRMarkDel:
          m.deleted = v != 0;
          break;
        case kSprmPFInTable:
        case kSprmPFTtp:
        case kSprmPFInnerTableCell:
        case kSprmPFInnerTtp:
        case kSprmPItap:
        case kSprmPOutLvl:
        case kSprmPIlvl:
        case kSprmPIlfo: {
          auto it = std::find_if(m.para.begin(), m.para.end(),
                                 [&](const auto& e) { return e.first == sprm; });
          if (it == m.para.end()) {
            m.para.emplace_back(sprm, std::string(op));
          } else {
            it->second = std::string(op);
          }
          break;
        }
        default:
          break;
      }
    });
    return m;
  }

  void LoadStyles(std::string_view s) {
    if (s.size() < 6) return;
    const std::size_t cbstshi = LoadU16(s, 0);
    if (cbstshi < 4 || cbstshi > s.size() - 2) return;
    const std::size_t cstd = LoadU16(s, 2);
    const std::size_t cb_base = LoadU16(s, 4);
    std::size_t p = 2 + cbstshi;
    styles_.reserve(std::min<std::size_t>(cstd, s.size() / 2));
    for (std::size_t i = 0; i < cstd && s.size() - p >= 2; ++i) {
      const std::size_t cb = LoadU16(s, p);
      p += 2;
      if (cb > s.size() - p) break;
      styles_.push_back(ParseStyle(s.substr(p, cb), cb_base));
      p += cb;
    }
  }

  static StyleDef ParseStyle(std::string_view d, std::size_t cb_base) {
    StyleDef st;
    if (cb_base < 10 || d.size() < cb_base) return st;
    st.present = true;
    st.sti = LoadU16(d, 0) & 0x0FFF;
    const int stk = LoadU16(d, 2) & 0xF;
    st.base = static_cast<std::uint16_t>(LoadU16(d, 2) >> 4);
    const int cupx = LoadU16(d, 4) & 0xF;
    std::size_t p = cb_base;
    if (d.size() - p < 2) return st;
    const std::size_t cch = LoadU16(d, p);
    p += 2;
    if ((d.size() - p) / 2 < cch) return st;
    for (std::size_t k = 0; k < cch; ++k) {
      const std::uint16_t ch = LoadU16(d, p + 2 * k);
      st.name += ch < 0x80 ? static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch) : '?';
    }
    p += 2 * cch + 2;
    for (int u = 0; u < cupx && p <= d.size() && d.size() - p >= 2; ++u) {
      const std::size_t cb = LoadU16(d, p);
      p += 2;
      if (cb > d.size() - p) break;
      const std::string_view upx = d.substr(p, cb);
      p += cb + (cb & 1);
      // Paragraph styles hold paragraph then character properties, character styles only the
      // latter, table styles table, paragraph and character, numbering styles paragraph ones.
      const bool para = (stk == 1 && u == 0) || (stk == 3 && u == 1) || (stk == 4 && u == 0);
      const bool chars = (stk == 1 && u == 1) || (stk == 2 && u == 0) || (stk == 3 && u == 2);
      if (para && upx.size() >= 2) {
        ParaProps pp;
        ForEachSprm(upx.substr(2),
                    [&](std::uint16_t sprm, std::string_view op) { ApplyParaSprm(pp, sprm, op); });
        st.outline = pp.outline;
        st.ilfo = pp.ilfo;
        st.ilvl = pp.ilvl;
      } else if (chars) {
        st.chpx = upx;
      }
    }
    return st;
  }

  // Reads the number format of every list level. The list structures only refine the output,
  // so levels that do not parse leave their lists bulleted.
  Result<void> LoadLists() {
    auto lst = TRY(Slice(kPlfLst));
    auto lfo = TRY(Slice(kPlfLfo));
    const std::string_view t = table_;
    if (lst.size() >= 2) {
      const std::size_t count =
          static_cast<std::size_t>(std::max<int>(0, static_cast<std::int16_t>(LoadU16(lst, 0))));
      const std::uint64_t start = FcLcbPair(kPlfLst).first;
      std::uint64_t p = start + 2 + 28 * static_cast<std::uint64_t>(count);
      if (!Fits(t, start + 2, 28 * static_cast<std::uint64_t>(count))) return {};
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = static_cast<std::size_t>(start) + 2 + 28 * i;
        ListDef def;
        def.lsid = LoadU32(t, at);
        const bool simple = (U8(t, at + 26) & 1) != 0;
        lists_.push_back(def);
        for (int level = 0; level < (simple ? 1 : 9); ++level) {
          if (!Fits(t, p, 28)) return {};
          const std::uint8_t nfc = U8(t, static_cast<std::size_t>(p) + 4);
          const std::uint64_t extra =
              U8(t, static_cast<std::size_t>(p) + 24) + U8(t, static_cast<std::size_t>(p) + 25);
          p += 28 + extra;
          if (!Fits(t, p, 2)) return {};
          p += 2 + 2 * static_cast<std::uint64_t>(LoadU16(t, static_cast<std::size_t>(p)));
          lists_.back().nfc[static_cast<std::size_t>(level)] = nfc;
          lists_.back().levels = level + 1;
        }
      }
    }
    if (lfo.size() >= 4) {
      const std::uint64_t count = LoadU32(lfo, 0);
      for (std::uint64_t i = 0; i < count && Fits(lfo, 4 + 16 * i, 16); ++i) {
        lfo_lsid_.push_back(LoadU32(lfo, static_cast<std::size_t>(4 + 16 * i)));
      }
    }
    return {};
  }

  bool ListOrdered(int ilfo, int ilvl) const {
    if (ilfo < 1 || static_cast<std::size_t>(ilfo) > lfo_lsid_.size()) return false;
    const std::uint32_t lsid = lfo_lsid_[static_cast<std::size_t>(ilfo) - 1];
    const auto it =
        std::lower_bound(lists_.begin(), lists_.end(), lsid,
                         [](const ListDef& l, std::uint32_t id) { return l.lsid < id; });
    if (it == lists_.end() || it->lsid != lsid || it->levels == 0) return false;
    const std::uint8_t nfc = it->nfc[static_cast<std::size_t>(std::min(ilvl, it->levels - 1))];
    return nfc != kNfcBullet && nfc != kNfcNone;
  }

  // Walks a style and the styles it is based on, calling f until it returns true.
  template <typename F>
  void StyleChain(std::uint16_t istd, F f) const {
    for (int guard = 0; guard < 16 && istd < styles_.size(); ++guard) {
      const StyleDef& s = styles_[istd];
      if (!s.present || f(s)) return;
      istd = s.base;
    }
  }

  // Bold and italic of a character style, applied from the root of its chain down.
  std::pair<bool, bool> CharStyle(std::uint16_t istd) const {
    std::vector<std::string_view> chain;
    StyleChain(istd, [&](const StyleDef& s) {
      chain.push_back(s.chpx);
      return false;
    });
    bool bold = false, italic = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      ForEachSprm(*it, [&](std::uint16_t sprm, std::string_view op) {
        if (sprm == kSprmCFBold) bold = ToggleValue(U8(op, 0), bold);
        if (sprm == kSprmCFItalic) italic = ToggleValue(U8(op, 0), italic);
      });
    }
    return {bold, italic};
  }

  int HeadingLevel(const ParaProps& p) const {
    if (p.outline) return *p.outline < 9 ? *p.outline + 1 : 0;
    int level = 0;
    StyleChain(p.istd, [&](const StyleDef& s) {
      if (s.sti >= 1 && s.sti <= 9) {
        level = s.sti;
        return true;
      }
      if (s.sti == kStiTitle || s.name == "title") {
        level = 1;
        return true;
      }
      if (s.name.size() == 9 && s.name.starts_with("heading ") && s.name[8] >= '1' &&
          s.name[8] <= '9') {
        level = s.name[8] - '0';
        return true;
      }
      if (s.outline) {
        level = *s.outline < 9 ? *s.outline + 1 : 0;
        return true;
      }
      return false;
    });
    return level;
  }

  std::string_view DataStream() {
    if (!data_loaded_) {
      data_loaded_ = true;
      if (file_.IsStream("/Data")) {
        if (auto d = file_.ReadStream("/Data", kStreamLimit)) data_ = std::move(*d);
      }
    }
    return data_;
  }

  ParaProps ParaAt(std::uint32_t fc) {
    ParaProps p;
    const BinTable::Hit h = papx_.Find(fc);
    if (!h.found) return p;
    p.istd = h.istd;
    std::optional<std::uint32_t> huge;
    ForEachSprm(h.grpprl, [&](std::uint16_t sprm, std::string_view op) {
      if (sprm == kSprmPHugePapx) {
        huge = LoadU32(op, 0);
      } else {
        ApplyParaSprm(p, sprm, op);
      }
    });
    if (huge) {
      // Properties too large for the page live in the Data stream: a 16-bit size, then sprms.
      const std::string_view data = DataStream();
      if (Fits(data, *huge, 2) && Fits(data, *huge + 2ull, LoadU16(data, *huge))) {
        ForEachSprm(data.substr(*huge + 2ull, LoadU16(data, *huge)),
                    [&](std::uint16_t sprm, std::string_view op) { ApplyParaSprm(p, sprm, op); });
      }
    }
    return p;
  }

  const CharProps& CharAt(std::uint32_t fc) {
    if (fc >= char_begin_ && fc < char_end_) return char_props_;
    const BinTable::Hit h = chpx_.Find(fc);
    char_begin_ = h.begin;
    char_end_ = h.end;
    CharProps c;
    bool base_bold = false, base_italic = false;
    ForEachSprm(h.grpprl, [&](std::uint16_t sprm, std::string_view op) {
      switch (sprm) {
        case kSprmCIstd:
          std::tie(base_bold, base_italic) = CharStyle(LoadU16(op, 0));
          c.bold = base_bold;
          c.italic = base_italic;
          break;
        case kSprmCFBold:
          c.bold = ToggleValue(U8(op, 0), base_bold);
          break;
        case kSprmCFItalic:
          c.italic = ToggleValue(U8(op, 0), base_italic);
          break;
        case kSprmCFRMarkDel:
          c.deleted = U8(op, 0) != 0;
          break;
        default:
          break;
      }
    });
    char_props_ = c;
    return char_props_;
  }

  // Reads the notes of one kind: the reference PLC gives the CPs of the references in the main
  // text, the text PLC the start of each note's text within its part.
  Result<void> ReadNotes(int ref_index, int txt_index, std::uint64_t start, std::uint64_t length) {
    auto ref = TRY(Slice(ref_index));
    auto txt = TRY(Slice(txt_index));
    if (ref.empty()) return {};
    if (ref.size() < 4 || (ref.size() - 4) % 6 != 0)
      return Error(FailureKind::kMalformed, "bad note references");
    if (txt.size() % 4 != 0) return Error(FailureKind::kMalformed, "bad note texts");
    const std::size_t n = (ref.size() - 4) / 6;
    const std::size_t m = txt.size() / 4;
    if (m < n + 1) return {};
    for (std::size_t i = 0; i + 1 < m; ++i) {
      if (LoadU32(txt, 4 * i + 4) < LoadU32(txt, 4 * i))
        return Error(FailureKind::kMalformed, "note texts out of order");
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t a = LoadU32(txt, 4 * i), b = LoadU32(txt, 4 * i + 4);
      if (b > length) break;
      note_ = {};
      TRY(Walk(start + a, start + b, Mode::kNote));
      note_refs_.emplace_back(LoadU32(ref, 4 * i), static_cast<int>(out_.notes.size()));
      out_.notes.push_back(std::move(note_));
      ++items_;
    }
    return {};
  }

  // Reads the text boxes of the main text. Their text is a story of its own after the endnotes;
  // each box is a range of it (PlcftxbxTxt) that names its shape, and the shape's anchor in the
  // main text (PlcSpaMom) places the box after the paragraph that holds the anchor.
  Result<void> ReadTextBoxes() {
    if (ccp_txbx_ == 0) return {};
    auto boxes = TRY(Slice(kPlcftxbxTxt));
    auto shapes = TRY(Slice(kPlcSpaMom));
    constexpr std::size_t kFtxbxs = 22, kFspa = 26;
    if (boxes.size() < 4 || (boxes.size() - 4) % (4 + kFtxbxs) != 0)
      return Error(FailureKind::kMalformed, "bad text-box table");
    std::unordered_map<std::uint32_t, std::uint32_t> anchor_of;  // shape id -> anchor CP
    if (shapes.size() >= 4 && (shapes.size() - 4) % (4 + kFspa) == 0) {
      const std::size_t k = (shapes.size() - 4) / (4 + kFspa);
      for (std::size_t j = 0; j < k; ++j) {
        anchor_of.emplace(LoadU32(shapes, 4 * (k + 1) + kFspa * j), LoadU32(shapes, 4 * j));
      }
    }
    const std::uint64_t start = ccp_text_ + ccp_ftn_ + ccp_hdd_ + ccp_atn_ + ccp_edn_;
    const std::size_t n = (boxes.size() - 4) / (4 + kFtxbxs);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t a = LoadU32(boxes, 4 * i), b = LoadU32(boxes, 4 * i + 4);
      const std::string_view info = boxes.substr(4 * (n + 1) + kFtxbxs * i, kFtxbxs);
      // A box kept for reuse holds no text of the document; the last entry closes the story.
      if (LoadU16(info, 8) != 0 || b <= a || b > ccp_txbx_) continue;
      const std::size_t first = out_.blocks.size();
      TRY(Walk(start + a, start + b, Mode::kMain));
      TextBox box;
      auto it = anchor_of.find(LoadU32(info, 14));
      box.anchor = it == anchor_of.end() ? std::numeric_limits<std::uint64_t>::max() : it->second;
      box.blocks.assign(std::make_move_iterator(out_.blocks.begin() + first),
                        std::make_move_iterator(out_.blocks.end()));
      out_.blocks.resize(first);
      text_boxes_.push_back(std::move(box));
    }
    std::stable_sort(text_boxes_.begin(), text_boxes_.end(),
                     [](const TextBox& x, const TextBox& y) { return x.anchor < y.anchor; });
    return {};
  }

  // Appends the text boxes anchored at or before `cp` that are not placed yet.
  void EmitTextBoxes(std::uint64_t cp) {
    if (!placing_boxes_) return;
    for (; next_box_ < text_boxes_.size() && text_boxes_[next_box_].anchor <= cp; ++next_box_) {
      for (Block& b : text_boxes_[next_box_].blocks) out_.blocks.push_back(std::move(b));
    }
  }

  int NoteAt(std::uint32_t cp) const {
    const auto it = std::lower_bound(note_refs_.begin(), note_refs_.end(),
                                     std::pair<std::uint32_t, int>(cp, -1));
    return it != note_refs_.end() && it->first == cp ? it->second : -1;
  }

  // Walks the CPs [begin, end) in order and builds blocks (main text) or one note's text.
  Result<void> Walk(std::uint64_t begin, std::uint64_t end, Mode mode) {
    mode_ = mode;
    fields_.clear();
    modifier_ = nullptr;
    deep_ = 0;
    hidden_ = 0;
    high_ = 0;
    cur_.clear();
    pending_.clear();
    have_fc_ = false;
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), begin,
                               [](std::uint64_t cp, const Piece& p) { return cp < p.cp_end; });
    for (; it != pieces_.end() && it->cp < end; ++it) {
      const Piece& p = *it;
      const std::uint64_t a = std::max<std::uint64_t>(begin, p.cp);
      const std::uint64_t b = std::min<std::uint64_t>(end, p.cp_end);
      modifier_ = p.modifier >= 0 ? &modifiers_[static_cast<std::size_t>(p.modifier)] : nullptr;
      for (std::uint64_t cp = a; cp < b; ++cp) {
        const std::uint32_t off = static_cast<std::uint32_t>(cp - p.cp);
        std::uint32_t fc;
        char16_t c;
        if (p.compressed) {
          fc = p.pos + off;
          c = FromCp1252(U8(wd_, fc));
        } else {
          fc = p.pos + 2 * off;
          c = static_cast<char16_t>(LoadU16(wd_, fc));
        }
        last_fc_ = fc;
        have_fc_ = true;
        Char(c, static_cast<std::uint32_t>(cp), fc);
        if (over_limit_) return Error(FailureKind::kResourceLimit, "document too large");
      }
    }
    FlushText();
    if (!cur_.empty() && have_fc_) EndParagraph(0x0D, last_fc_);
    if (mode == Mode::kMain) CloseTable();
    if (over_limit_) return Error(FailureKind::kResourceLimit, "document too large");
    return {};
  }

  void Char(char16_t c, std::uint32_t cp, std::uint32_t fc) {
    cp_ = cp;
    switch (c) {
      case 0x0D:
      case 0x0C:
      case 0x07:
        FlushText();
        EndParagraph(c, fc);
        return;
      case 0x13:
        if (fields_.size() >= kMaxFieldDepth) {
          ++deep_;
        } else {
          fields_.emplace_back();
        }
        ++hidden_;
        return;
      case 0x14:
        if (deep_ == 0 && !fields_.empty() && !fields_.back().in_result) {
          FieldEntry& f = fields_.back();
          f.in_result = true;
          --hidden_;
          if (auto url = HyperlinkTarget(f.code)) {
            f.href = std::move(*url);
          } else if (fields_.size() > 1) {
            f.href = fields_[fields_.size() - 2].href;
          }
          f.code.clear();
        }
        return;
      case 0x15:
        if (deep_ > 0) {
          --deep_;
          --hidden_;
        } else if (!fields_.empty()) {
          if (!fields_.back().in_result) --hidden_;
          fields_.pop_back();
        }
        return;
      default:
        break;
    }
    CharProps props = CharAt(fc);
    if (modifier_ != nullptr) {
      props.bold = modifier_->bold.value_or(props.bold);
      props.italic = modifier_->italic.value_or(props.italic);
      props.deleted = modifier_->deleted.value_or(props.deleted);
    }
    if (props.deleted) return;
    if (hidden_ > 0) {
      // Only the code of the innermost field matters (it may name a link).
      if (deep_ == 0 && hidden_ == 1) {
        FieldEntry& f = fields_.back();
        if (!f.in_result && f.code.size() < kMaxFieldCode) core::AppendRune(f.code, c);
      }
      return;
    }
    std::string_view href =
        fields_.empty() ? std::string_view() : std::string_view(fields_.back().href);
    char32_t rune = c;
    switch (c) {
      case 0x0B:
        FlushText();
        InlineBuilder(cur_).LineBreak();
        return;
      case 0x02:
        // An automatically numbered note reference; inside a note it is the note's own number.
        if (mode_ == Mode::kMain) {
          if (int note = NoteAt(cp); note >= 0) {
            FlushText();
            InlineBuilder(cur_).NoteRef(note);
          }
        }
        return;
      case 0x09:
        break;
      case 0x1E:
        rune = '-';
        break;
      case 0xA0:
        rune = ' ';
        break;
      default:
        if (c < 0x20) return;  // pictures, drawn objects, annotation marks, optional hyphens
    }
    if (container::IsHighSurrogate(rune)) {
      if (high_ != 0) core::AppendRune(pending_, 0xFFFD);
      high_ = rune;
      return;
    }
    if (high_ != 0) {
      if (container::IsLowSurrogate(rune)) {
        rune = container::CombineSurrogates(high_, rune);
      } else {
        core::AppendRune(pending_, 0xFFFD);  // a high surrogate without its low half
      }
      high_ = 0;
    }
    if (props.bold != pending_style_.bold || props.italic != pending_style_.italic ||
        href != pending_style_.href) {
      FlushText();
      pending_style_.bold = props.bold;
      pending_style_.italic = props.italic;
      pending_style_.href = std::string(href);
    }
    core::AppendRune(pending_, rune);
  }

  void FlushText() {
    if (high_ != 0) {
      core::AppendRune(pending_, 0xFFFD);
      high_ = 0;
    }
    if (pending_.empty()) return;
    InlineBuilder(cur_).Text(pending_, pending_style_);
    pending_.clear();
    if (items_ + cur_.size() > kMaxItems) over_limit_ = true;
  }

  void Count(std::size_t n) {
    items_ += n;
    if (items_ > kMaxItems) over_limit_ = true;
  }

  void EndParagraph(char16_t mark, std::uint32_t fc) {
    Inlines para = std::move(cur_);
    cur_.clear();
    ParaProps p = ParaAt(fc);
    if (modifier_ != nullptr) {
      for (const auto& [sprm, op] : modifier_->para) ApplyParaSprm(p, sprm, op);
    }
    if (mode_ == Mode::kNote) {
      if (IsBlank(para)) return;
      Count(para.size() + 1);
      if (!note_.empty()) InlineBuilder(note_).Text(" ", Style{});
      note_.insert(note_.end(), std::make_move_iterator(para.begin()),
                   std::make_move_iterator(para.end()));
      return;
    }
    int depth = p.itap > 0 ? p.itap : (p.in_table ? 1 : 0);
    if (mark == 0x07 && depth == 0) depth = 1;
    if (depth > 0) {
      TableParagraph(std::move(para), p, mark, depth);
      return;
    }
    CloseTable();
    if (IsBlank(para)) {
      EmitTextBoxes(cp_);
      return;
    }
    Block b;
    b.inlines = std::move(para);
    if (const int heading = HeadingLevel(p); heading > 0) {
      b.kind = BlockKind::kHeading;
      b.level = std::min(heading, 6);
      for (Run& r : b.inlines) r.bold = r.italic = false;
    } else {
      std::optional<int> ilfo = p.ilfo, ilvl = p.ilvl;
      StyleChain(p.istd, [&](const StyleDef& s) {
        if (!ilfo && s.ilfo) ilfo = s.ilfo;
        if (!ilvl && s.ilvl) ilvl = s.ilvl;
        return ilfo.has_value() && ilvl.has_value();
      });
      // 0 is no list; values from 0x7FF up are reserved for lists that were switched off.
      if (ilfo && *ilfo >= 1 && *ilfo < 0x7FF) {
        b.kind = BlockKind::kListItem;
        b.level = std::clamp(ilvl.value_or(0), 0, 8);
        b.ordered = ListOrdered(*ilfo, b.level);
      }
    }
    Count(b.inlines.size() + 1);
    out_.blocks.push_back(std::move(b));
    EmitTextBoxes(cp_);
  }

  // Paragraphs of a table: those of a cell end with a cell mark (0x07), the row ends with a
  // paragraph of its own marked as the row's end. Nested tables are flattened into the cell
  // that holds them, one line per paragraph, as the XML reader does.
  void TableParagraph(Inlines para, const ParaProps& p, char16_t mark, int depth) {
    in_table_ = true;
    if (depth == 1 && p.ttp) {
      if (!cell_.empty()) EndCell();
      if (!row_.empty()) {
        rows_.push_back(std::move(row_));
        row_.clear();
      }
      return;
    }
    if (depth > 1 && p.inner_ttp) return;
    if (!IsBlank(para)) {
      Count(para.size() + 1);
      if (!cell_.empty()) InlineBuilder(cell_).LineBreak();
      cell_.insert(cell_.end(), std::make_move_iterator(para.begin()),
                   std::make_move_iterator(para.end()));
    }
    if (depth == 1 && mark == 0x07) EndCell();
  }

  void EndCell() {
    Count(1);
    row_.push_back(std::move(cell_));
    cell_.clear();
  }

  void CloseTable() {
    if (!in_table_) return;
    in_table_ = false;
    if (!cell_.empty()) EndCell();
    if (!row_.empty()) rows_.push_back(std::move(row_));
    row_.clear();
    if (!rows_.empty()) {
      Block t;
      t.kind = BlockKind::kTable;
      t.rows = std::move(rows_);
      out_.blocks.push_back(std::move(t));
      Count(1);
    }
    rows_.clear();
    if (mode_ == Mode::kMain) EmitTextBoxes(cp_);
  }

  struct ListDef {
    std::uint32_t lsid = 0;
    int levels = 0;
    std::uint8_t nfc[9] = {};
  };

  const converter::container::CompoundFile& file_;
  const std::string wd_;
  const std::string table_;
  std::string data_;
  bool data_loaded_ = false;

  std::size_t fc_lcb_ = 0, fc_lcb_count_ = 0;
  std::uint64_t ccp_text_ = 0, ccp_ftn_ = 0, ccp_hdd_ = 0, ccp_atn_ = 0, ccp_edn_ = 0;
  std::uint64_t ccp_txbx_ = 0;
  struct TextBox {
    std::uint64_t anchor;  // CP of its shape's anchor in the main text
    std::vector<Block> blocks;
  };
  std::vector<TextBox> text_boxes_;  // by anchor
  std::size_t next_box_ = 0;         // the first box not placed yet
  bool placing_boxes_ = false;       // during the walk of the main text
  std::vector<Piece> pieces_;
  std::vector<Modifier> modifiers_;
  BinTable papx_, chpx_;
  std::vector<StyleDef> styles_;
  std::vector<ListDef> lists_;
  std::vector<std::uint32_t> lfo_lsid_;
  std::vector<std::pair<std::uint32_t, int>> note_refs_;  // (CP of the reference, note)

  // Walk state.
  Mode mode_ = Mode::kMain;
  const Modifier* modifier_ = nullptr;  // of the piece being read
  std::vector<FieldEntry> fields_;
  std::size_t deep_ = 0;    // open fields beyond the depth limit
  std::size_t hidden_ = 0;  // open fields still in their code (those beyond the limit included)
  char32_t high_ = 0;       // a high surrogate waiting for its low half
  Inlines cur_;
  std::string pending_;
  Style pending_style_;
  std::uint32_t last_fc_ = 0;
  std::uint32_t cp_ = 0;  // of the character being read
  bool have_fc_ = false;
  std::uint32_t char_begin_ = 1, char_end_ = 0;
  CharProps char_props_;
  Inlines note_;
  bool in_table_ = false;
  std::vector<std::vector<Inlines>> rows_;
  std::vector<Inlines> row_;
  Inlines cell_;

  std::size_t items_ = 0;
  bool over_limit_ = false;
  Document out_;
};

// The first word of the FIB: Word 97 and later, and Word 6 and Word 95.
constexpr std::uint16_t kWordIdent = 0xA5EC;
constexpr std::uint16_t kWord6Ident = 0xA5DC;

Result<std::string> ReadStream(const converter::container::CompoundFile& file,
                               std::string_view path) {
  auto s = file.ReadStream(path, kStreamLimit);
  if (s) return std::move(*s);
  if (s.error().kind == converter::container::CompoundFile::ReadError::kTooLarge) {
    return Error(FailureKind::kResourceLimit, s.error().message);
  }
  return Error(FailureKind::kMalformed, s.error().message);
}

}  // namespace

Result<Document> ReadDoc(std::string_view data) {
  // RTF saved under a .doc name is common enough to be worth converting.
  if (data.starts_with("{\\rtf")) return ReadRtf(data);
  // Word for Windows 1 and 2 wrote a bare FIB, not a compound file: a version we do not read.
  if (data.size() >= 2 && (LoadU16(data, 0) == 0xA59B || LoadU16(data, 0) == 0xA5DB)) {
    return Error(FailureKind::kUnsupported, "Word 1 or Word 2 document");
  }
  auto file = converter::container::CompoundFile::Open(data);
  if (!file) return Error(FailureKind::kMalformed, file.error());
  // A password-protected XML document saved under a binary name.
  if (file->Exists("/EncryptedPackage") || file->Exists("/EncryptionInfo")) {
    return Error(FailureKind::kEncrypted, "encrypted package");
  }
  if (!file->IsStream("/WordDocument"))
    return Error(FailureKind::kMissingPart, "no WordDocument stream");
  auto wd = TRY(ReadStream(*file, "/WordDocument"));
  if (wd.size() < 0x22) return Error(FailureKind::kMalformed, "truncated FIB");
  const std::uint16_t ident = LoadU16(wd, 0);
  if (ident != kWordIdent && ident != kWord6Ident) {
    return Error(FailureKind::kMalformed, "not a Word document");
  }
  const std::uint16_t flags = LoadU16(wd, 0x0A);
  // Encrypted with a password, or obfuscated by XOR with one.
  if ((flags & 0x0100) != 0 || (flags & 0x8000) != 0)
    return Error(FailureKind::kEncrypted, "encrypted document");
  // Word 6 and Word 95 files keep their text and properties in a layout of their own.
  if (ident == kWord6Ident || LoadU16(wd, 2) < 0x00C1) {
    return Error(FailureKind::kUnsupported, "Word 6 or Word 95 document");
  }
  const std::string_view table_name = (flags & 0x0200) != 0 ? "/1Table" : "/0Table";
  if (!file->IsStream(table_name)) return Error(FailureKind::kMissingPart, "no table stream");
  auto table = TRY(ReadStream(*file, table_name));
  return DocReader(*file, std::move(wd), std::move(table)).Read();
}

}  // namespace navoq::converter::docengine
