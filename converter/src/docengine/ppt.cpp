// Binary PowerPoint presentations (ppt, pps, pot): the text of every slide in presentation order,
// laid out like the XML presentation reader lays out its slides (a level-2 heading per slide,
// bulleted body text, then the text of the slide's other shapes).
//
// The "PowerPoint Document" stream is a sequence of records (16-bit version and instance, 16-bit
// type, 32-bit length). The "Current User" stream points at the newest UserEditAtom; the chain of
// edits gives persist directories that map persist ids to stream offsets of the document and its
// slides. Slide placeholder text lives in the document's slide list, other shapes' text in the
// slides' drawings. The input is hostile: every record must fit inside its parent and the stream,
// and the total work is bounded by a multiple of the stream size.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

enum : std::uint16_t {
  kDocumentContainer = 0x03E8,
  kSlideContainer = 0x03EE,
  kSlidePersistAtom = 0x03F3,
  kPPDrawing = 0x040C,
  kExObjList = 0x0409,
  kPlaceholderAtom = 0x0BC3,
  kTextHeaderAtom = 0x0F9F,
  kTextCharsAtom = 0x0FA0,
  kStyleTextPropAtom = 0x0FA1,
  kCString = 0x0FBA,
  kExHyperlinkAtom = 0x0FD3,
  kExHyperlink = 0x0FD7,
  kTxInteractiveInfoAtom = 0x0FDF,
  kTextBytesAtom = 0x0FA8,
  kSlideListWithText = 0x0FF0,
  kInteractiveInfo = 0x0FF2,
  kInteractiveInfoAtom = 0x0FF3,
  kUserEditAtom = 0x0FF5,
  kCurrentUserAtom = 0x0FF6,
  kPersistDirectoryAtom = 0x1772,
  kCryptSession10Container = 0x2F14,
  kSpContainer = 0xF004,
  kClientTextbox = 0xF00D,
  kClientData = 0xF011,
};

// Text types of a TextHeaderAtom.
enum : std::uint32_t {
  kTitle = 0,
  kBody = 1,
  kNotes = 2,
  kOther = 4,
  kCenterBody = 5,
  kCenterTitle = 6,
  kHalfBody = 7,
  kQuarterBody = 8,
};

// The header token of a CurrentUserAtom written for an encrypted presentation.
constexpr std::uint32_t kEncryptedToken = 0xF3D1C4DF;
constexpr std::uint32_t kNoOffset = 0xFFFFFFFF;
constexpr int kMaxDepth = 64;
// What the kept text may add up to (bytes of UTF-8 plus a little per block). Twice the Markdown
// limit: a document above it cannot render within the limit, so building it is not worth it.
constexpr std::size_t kTextBudget = 2 * container::kMaxMarkdownBytes;

using converter::container::LoadU16;
using converter::container::LoadU32;

struct Record {
  std::uint8_t version = 0;
  std::uint16_t instance = 0;
  std::uint16_t type = 0;
  std::size_t body = 0;  // offset of the body in the stream
  std::size_t end = 0;   // offset just past the body
  bool IsContainer() const { return version == 0xF; }
  std::size_t Size() const { return end - body; }
};

// Paragraph formatting of the text units before `end`.
struct ParaStyle {
  std::uint64_t end = 0;
  int level = 0;
  std::optional<bool> bullet;
};

// Character formatting of the text units before `end`.
struct CharStyle {
  std::uint64_t end = 0;
  bool bold = false;
  bool italic = false;
};

// A hyperlink over the text units [begin, end).
struct LinkRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t link = 0;  // id of the document's hyperlink
};

// One text of a slide: its type and its UTF-16 units (8-bit text widened), with formatting runs.
struct TextEntry {
  std::uint32_t type = kOther;
  bool has_text = false;
  bool has_style = false;
  std::u16string units;
  std::vector<ParaStyle> paras;
  std::vector<CharStyle> chars;
  std::vector<LinkRange> links;
  // The hyperlink of the last click action, waiting for the text range that follows it.
  std::optional<std::uint32_t> pending_link;
};

bool IsTitleType(std::uint32_t t) { return t == kTitle || t == kCenterTitle; }
bool IsBulletedType(std::uint32_t t) { return t == kBody || t == kHalfBody || t == kQuarterBody; }

// Sizes of the optional fields of a paragraph exception that come after the bullet flags, in
// their stored order: (mask bit, bytes). Tab stops (bit 20) sit between the default tab size and
// the font alignment and have a variable size.
constexpr std::pair<int, int> kParaFieldsBeforeTabs[] = {
    {7, 2}, {4, 2}, {6, 2}, {5, 4}, {11, 2}, {12, 2}, {13, 2}, {14, 2}, {8, 2}, {10, 2}, {15, 2}};
// Fields of a character exception after the font style, in their stored order.
constexpr std::pair<int, int> kCharFields[] = {{16, 2}, {21, 2}, {22, 2}, {23, 2}, {17, 2}, {18, 4},
                                               {19, 2}, {20, 4}, {24, 2}, {25, 2}, {26, 4}};
// Character mask bits that bring the font style field.
constexpr std::uint32_t kFontStyleBits = 0x3EB7;

// Reads the paragraph and character runs of a StyleTextPropAtom for `t`. Formatting only refines
// the output, so an atom that does not parse cleanly leaves the text without it.
void ParseStyles(std::string_view s, const Record& r, TextEntry& t) {
  std::size_t p = r.body;
  auto need = [&](std::size_t n) { return r.end - p >= n; };
  const std::uint64_t total = static_cast<std::uint64_t>(t.units.size()) + 1;
  std::vector<ParaStyle> paras;
  for (std::uint64_t covered = 0; covered < total;) {
    if (!need(10)) return;
    const std::uint32_t count = LoadU32(s, p);
    const int level = LoadU16(s, p + 4);
    const std::uint32_t masks = LoadU32(s, p + 6);
    p += 10;
    if (count == 0) return;
    ParaStyle ps;
    ps.level = level;
    if ((masks & 0xF) != 0) {
      if (!need(2)) return;
      if ((masks & 1) != 0) ps.bullet = (LoadU16(s, p) & 1) != 0;
      p += 2;
    }
    for (auto [bit, size] : kParaFieldsBeforeTabs) {
      if ((masks >> bit & 1) == 0) continue;
      if (!need(static_cast<std::size_t>(size))) return;
      p += static_cast<std::size_t>(size);
    }
    if ((masks >> 20 & 1) != 0) {
      if (!need(2)) return;
      const std::size_t tabs = LoadU16(s, p);
      p += 2;
      if ((r.end - p) / 4 < tabs) return;
      p += 4 * tabs;
    }
    for (int bit : {16, -1, 21}) {
      bool present = bit < 0 ? (masks & (7u << 17)) != 0 : (masks >> bit & 1) != 0;
      if (!present) continue;
      if (!need(2)) return;
      p += 2;
    }
    covered += count;
    ps.end = std::min(covered, total);
    paras.push_back(ps);
  }
  t.paras = std::move(paras);
  std::vector<CharStyle> chars;
  for (std::uint64_t covered = 0; covered < total;) {
    if (!need(8)) return;
    const std::uint32_t count = LoadU32(s, p);
    const std::uint32_t masks = LoadU32(s, p + 4);
    p += 8;
    if (count == 0) return;
    CharStyle cs;
    if ((masks & kFontStyleBits) != 0) {
      if (!need(2)) return;
      const std::uint16_t style = LoadU16(s, p);
      cs.bold = (masks & 1) != 0 && (style & 1) != 0;
      cs.italic = (masks & 2) != 0 && (style & 2) != 0;
      p += 2;
    }
    for (auto [bit, size] : kCharFields) {
      if ((masks >> bit & 1) == 0) continue;
      if (!need(static_cast<std::size_t>(size))) return;
      p += static_cast<std::size_t>(size);
    }
    covered += count;
    cs.end = std::min(covered, total);
    chars.push_back(cs);
  }
  t.chars = std::move(chars);
}

class PptReader {
 public:
  explicit PptReader(std::string_view stream)
      : s_(stream), work_limit_(4 * stream.size() + 65536) {}

  Result<Document> Read(std::optional<std::uint32_t> current_edit) {
    // A lenient pass over the top-level records: an encryption header anywhere means the
    // persist objects are ciphertext; the last UserEditAtom and DocumentContainer are the
    // fallback when the current-user pointer is unusable.
    std::optional<std::size_t> last_edit, last_document;
    for (std::size_t at = 0; s_.size() - at >= 8;) {
      const std::uint16_t type = LoadU16(s_, at + 2);
      const std::uint32_t len = LoadU32(s_, at + 4);
      if (type == kCryptSession10Container)
        return Error(FailureKind::kEncrypted, "encrypted presentation");
      if (len > s_.size() - at - 8) break;
      if (type == kUserEditAtom) last_edit = at;
      if (type == kDocumentContainer) last_document = at;
      at += 8 + static_cast<std::size_t>(len);
    }

    std::optional<std::size_t> edit;
    if (current_edit && *current_edit < s_.size() && s_.size() - *current_edit >= 8 &&
        LoadU16(s_, *current_edit + 2) == kUserEditAtom) {
      edit = *current_edit;
    } else {
      edit = last_edit;
    }
    Record document;
    if (edit) {
      auto doc_ref = TRY(LoadPersistDirectory(*edit));
      for (std::uint32_t off : offsets_) {
        if (off != kNoOffset && off < s_.size() && s_.size() - off >= 8 &&
            LoadU16(s_, off + 2) == kCryptSession10Container) {
          return Error(FailureKind::kEncrypted, "encrypted presentation");
        }
      }
      auto rec = Object(doc_ref, kDocumentContainer);
      if (!rec) return std::unexpected(rec.error());
      document = *rec;
      have_directory_ = true;
    } else if (last_document) {
      auto rec = TRY(At(*last_document, s_.size()));
      document = rec;
    } else {
      return Error(FailureKind::kMalformed, "no document container");
    }
    if (!document.IsContainer())
      return Error(FailureKind::kMalformed, "document is not a container");

    auto children = Children(document);
    if (!children) return std::unexpected(children.error());
    for (const Record& c : *children) {
      if (c.type == kExObjList && c.IsContainer()) {
        TRY(ReadHyperlinks(c));
      }
    }
    for (const Record& c : *children) {
      if (c.type == kSlideListWithText && c.instance == 0 && c.IsContainer()) {
        TRY(ReadSlides(c));
        break;
      }
    }
    return std::move(out_);
  }

 private:
  struct Slide {
    std::uint32_t persist_id = 0;
    std::vector<TextEntry> texts;
  };

  // Counts work against a bound of a few passes over the stream, so that records reached over
  // and over through overlapping structures cannot make the reader run for ages.
  Result<void> Charge(std::size_t n) {
    work_ += n;
    if (work_ > work_limit_) return Error(FailureKind::kMalformed, "overlapping records");
    return {};
  }

  // The record whose header starts at `at`; it must end at or before `limit`.
  Result<Record> At(std::size_t at, std::size_t limit) {
    if (at > limit || limit - at < 8)
      return Error(FailureKind::kMalformed, "record header past its container");
    TRY(Charge(8));
    Record r;
    const std::uint16_t vi = LoadU16(s_, at);
    r.version = static_cast<std::uint8_t>(vi & 0xF);
    r.instance = static_cast<std::uint16_t>(vi >> 4);
    r.type = LoadU16(s_, at + 2);
    const std::uint32_t len = LoadU32(s_, at + 4);
    if (len > limit - at - 8)
      return Error(FailureKind::kMalformed, "record runs past its container");
    r.body = at + 8;
    r.end = r.body + len;
    return r;
  }

  Result<std::vector<Record>> Children(const Record& parent) {
    std::vector<Record> out;
    for (std::size_t at = parent.body; at < parent.end;) {
      auto r = TRY(At(at, parent.end));
      out.push_back(r);
      at = r.end;
    }
    return out;
  }

  // Follows the chain of edits from the newest one; newer directory entries win. Returns the
  // persist id of the document container named by the newest edit.
  Result<std::uint32_t> LoadPersistDirectory(std::size_t at) {
    std::unordered_set<std::size_t> edits, directories;
    std::optional<std::uint32_t> doc_ref;
    for (;;) {
      if (!edits.insert(at).second) return Error(FailureKind::kMalformed, "loop in the edit chain");
      auto edit = At(at, s_.size());
      if (!edit) return std::unexpected(edit.error());
      if (edit->type != kUserEditAtom || edit->Size() < 28) {
        return Error(FailureKind::kMalformed, "bad user edit record");
      }
      // The encryption session reference exists only in encrypted presentations.
      if (edit->Size() >= 32) return Error(FailureKind::kEncrypted, "encrypted presentation");
      const std::size_t b = edit->body;
      if (!doc_ref) doc_ref = LoadU32(s_, b + 16);
      const std::size_t dir_at = LoadU32(s_, b + 12);
      if (!directories.insert(dir_at).second) {
        return Error(FailureKind::kMalformed, "persist directory used twice");
      }
      auto dir = TRY(At(dir_at, s_.size()));
      if (dir.type != kPersistDirectoryAtom)
        return Error(FailureKind::kMalformed, "bad persist directory");
      TRY(Charge(dir.Size()));
      for (std::size_t p = dir.body; p < dir.end;) {
        if (dir.end - p < 4) return Error(FailureKind::kMalformed, "truncated persist directory");
        const std::uint32_t head = LoadU32(s_, p);
        const std::uint32_t first = head & 0xFFFFF;
        const std::uint32_t count = head >> 20;
        p += 4;
        if ((dir.end - p) / 4 < count)
          return Error(FailureKind::kMalformed, "truncated persist directory");
        // Ids are 20 bits and an entry covers at most 4095 of them: the table stays below 4 MiB.
        if (count > 0 && offsets_.size() < first + count) offsets_.resize(first + count, kNoOffset);
        for (std::uint32_t k = 0; k < count; ++k, p += 4) {
          std::uint32_t& slot = offsets_[first + k];
          if (slot == kNoOffset) slot = LoadU32(s_, p);
        }
      }
      const std::uint32_t previous = LoadU32(s_, b + 8);
      if (previous == 0) break;
      at = previous;
    }
    return *doc_ref;
  }

  // The record stored for persist id `id`, which must be of type `type`.
  Result<Record> Object(std::uint32_t id, std::uint16_t type) {
    if (id >= offsets_.size() || offsets_[id] == kNoOffset) {
      return Error(FailureKind::kMalformed,
                   "persist id " + std::to_string(id) + " not in the directory");
    }
    auto r = At(offsets_[id], s_.size());
    if (!r) return std::unexpected(r.error());
    if (r->type != type || !r->IsContainer()) {
      return Error(FailureKind::kMalformed,
                   "persist id " + std::to_string(id) + " has the wrong record");
    }
    return r;
  }

  // The external targets of the document's hyperlinks, by hyperlink id.
  Result<void> ReadHyperlinks(const Record& list) {
    auto objects = Children(list);
    if (!objects) return std::unexpected(objects.error());
    for (const Record& o : *objects) {
      if (o.type != kExHyperlink || !o.IsContainer()) continue;
      auto parts = Children(o);
      if (!parts) return std::unexpected(parts.error());
      std::optional<std::uint32_t> id;
      std::string target;
      for (const Record& p : *parts) {
        if (p.type == kExHyperlinkAtom && p.Size() >= 4) id = LoadU32(s_, p.body);
        if (p.type == kCString && p.instance == 1) {
          TRY(Charge(p.Size()));
          target.clear();
          std::u16string u;
          for (std::size_t at = p.body; p.end - at >= 2; at += 2)
            u += static_cast<char16_t>(LoadU16(s_, at));
          for (std::size_t i = 0; i < u.size();) i += AppendUnit(u, i, u.size(), target);
        }
      }
      if (id && !core::TrimSpace(target).empty())
        links_[*id] = std::string(core::TrimSpace(target));
    }
    return {};
  }

  // Groups the text atoms of a slide-list section or a text box into texts: a header starts a
  // text, the characters and the style that follow belong to it.
  Result<void> CollectText(const Record& r, std::vector<TextEntry>& texts) {
    switch (r.type) {
      case kTextHeaderAtom: {
        if (r.Size() < 4) return Error(FailureKind::kMalformed, "short text header");
        TextEntry t;
        t.type = LoadU32(s_, r.body);
        texts.push_back(std::move(t));
        return {};
      }
      case kTextCharsAtom:
      case kTextBytesAtom: {
        TRY(Charge(r.Size()));
        if (texts.empty() || texts.back().has_text) texts.emplace_back();
        TextEntry& t = texts.back();
        t.has_text = true;
        if (r.type == kTextCharsAtom) {
          t.units.reserve(r.Size() / 2);
          for (std::size_t p = r.body; r.end - p >= 2; p += 2)
            t.units += static_cast<char16_t>(LoadU16(s_, p));
        } else {
          t.units.reserve(r.Size());
          for (std::size_t p = r.body; p < r.end; ++p) {
            t.units += static_cast<char16_t>(static_cast<unsigned char>(s_[p]));
          }
        }
        return {};
      }
      case kInteractiveInfo: {
        // Click actions (instance 0) that follow a text give hyperlinks to ranges of it.
        if (r.instance != 0 || !r.IsContainer() || texts.empty() || !texts.back().has_text)
          return {};
        auto parts = Children(r);
        if (!parts) return std::unexpected(parts.error());
        texts.back().pending_link.reset();
        for (const Record& p : *parts) {
          // The action byte 4 jumps to a hyperlink.
          if (p.type == kInteractiveInfoAtom && p.Size() >= 9 && s_[p.body + 8] == 4) {
            texts.back().pending_link = LoadU32(s_, p.body + 4);
          }
        }
        return {};
      }
      case kTxInteractiveInfoAtom: {
        if (texts.empty() || !texts.back().pending_link || r.Size() < 8) return {};
        TextEntry& t = texts.back();
        t.links.push_back({LoadU32(s_, r.body), LoadU32(s_, r.body + 4), *t.pending_link});
        t.pending_link.reset();
        return {};
      }
      case kStyleTextPropAtom: {
        if (texts.empty() || !texts.back().has_text || texts.back().has_style) return {};
        TRY(Charge(r.Size()));
        texts.back().has_style = true;
        ParseStyles(s_, r, texts.back());
        return {};
      }
      default:
        return {};
    }
  }

  Result<void> ReadSlides(const Record& list) {
    auto children = Children(list);
    if (!children) return std::unexpected(children.error());
    std::vector<Slide> slides;
    for (const Record& c : *children) {
      if (c.type == kSlidePersistAtom) {
        if (c.Size() < 4) return Error(FailureKind::kMalformed, "short slide persist record");
        slides.emplace_back();
        slides.back().persist_id = LoadU32(s_, c.body);
        continue;
      }
      if (slides.empty()) continue;
      TRY(CollectText(c, slides.back().texts));
    }
    std::unordered_set<std::uint32_t> seen_ids;
    std::unordered_set<std::size_t> seen_offsets;
    int number = 0;
    for (Slide& slide : slides) {
      ++number;
      std::vector<TextEntry> drawn;
      if (have_directory_) {
        if (!seen_ids.insert(slide.persist_id).second)
          return Error(FailureKind::kMalformed, "slide listed twice");
        auto rec = TRY(Object(slide.persist_id, kSlideContainer));
        if (!seen_offsets.insert(rec.body).second)
          return Error(FailureKind::kMalformed, "slide stored twice");
        auto parts = Children(rec);
        if (!parts) return std::unexpected(parts.error());
        for (const Record& part : *parts) {
          if (part.type != kPPDrawing || !part.IsContainer()) continue;
          TRY(WalkDrawing(part, 1, drawn));
        }
      }
      TRY(EmitSlide(number, slide.texts, drawn));
    }
    return {};
  }

  // Collects the text of the shapes of a drawing in shape order, groups included.
  Result<void> WalkDrawing(const Record& r, int depth, std::vector<TextEntry>& texts) {
    if (depth > kMaxDepth) return Error(FailureKind::kMalformed, "drawing nested too deeply");
    auto children = Children(r);
    if (!children) return std::unexpected(children.error());
    if (r.type == kSpContainer) return Shape(*children, depth, texts);
    for (const Record& c : *children) {
      if (!c.IsContainer()) continue;
      TRY(WalkDrawing(c, depth + 1, texts));
    }
    return {};
  }

  Result<void> Shape(const std::vector<Record>& parts, int depth, std::vector<TextEntry>& texts) {
    std::optional<std::uint8_t> placement;
    const Record* textbox = nullptr;
    for (const Record& c : parts) {
      if (c.type == kClientData && c.IsContainer()) {
        if (depth + 1 > kMaxDepth)
          return Error(FailureKind::kMalformed, "drawing nested too deeply");
        auto data = Children(c);
        if (!data) return std::unexpected(data.error());
        for (const Record& d : *data) {
          if (d.type == kPlaceholderAtom && d.Size() >= 8)
            placement = static_cast<std::uint8_t>(s_[d.body + 4]);
        }
      } else if (c.type == kClientTextbox && c.IsContainer()) {
        textbox = &c;
      }
    }
    // Date, slide number, footer and header placeholders carry no content of the slide.
    if (placement && *placement >= 0x07 && *placement <= 0x0A) return {};
    if (textbox == nullptr) return {};
    auto atoms = Children(*textbox);
    if (!atoms) return std::unexpected(atoms.error());
    // Placeholders refer to the slide list through an OutlineTextRefAtom, which is not collected;
    // only text stored in the box itself is.
    for (const Record& a : *atoms) {
      TRY(CollectText(a, texts));
    }
    return {};
  }

  Result<void> Spend(std::size_t n) {
    budget_ += n;
    if (budget_ > kTextBudget)
      return Error(FailureKind::kResourceLimit, "presentation text too large");
    return {};
  }

  // One slide: a heading with the title (or "Slide n"), the slide-list texts, then the texts of
  // other shapes that the slide list does not already hold.
  Result<void> EmitSlide(int number, const std::vector<TextEntry>& listed,
                         const std::vector<TextEntry>& drawn) {
    std::vector<const TextEntry*> texts;
    std::unordered_set<std::u16string> seen;
    for (const TextEntry& t : listed) {
      if (!t.has_text) continue;
      texts.push_back(&t);
      seen.insert(t.units);
    }
    for (const TextEntry& t : drawn) {
      if (t.has_text && !seen.contains(t.units)) texts.push_back(&t);
    }
    std::string title;
    const TextEntry* title_text = nullptr;
    for (const TextEntry* t : texts) {
      if (!IsTitleType(t->type)) continue;
      title = TitleText(*t);
      if (!title.empty()) {
        title_text = t;
        break;
      }
    }
    Block heading;
    heading.kind = BlockKind::kHeading;
    heading.level = 2;
    if (title.empty()) title = "Slide " + std::to_string(number);
    TRY(Spend(title.size() + 4));
    InlineBuilder(heading.inlines).Text(title, Style{});
    out_.blocks.push_back(std::move(heading));
    for (const TextEntry* t : texts) {
      if (t == title_text || t->type == kNotes) continue;
      TRY(Body(*t));
    }
    return {};
  }

  // Appends the character at unit i (a surrogate pair when one starts there and ends before
  // `end`) as UTF-8; returns the number of units used.
  static std::size_t AppendUnit(const std::u16string& u, std::size_t i, std::size_t end,
                                std::string& out) {
    const container::Utf16Char ch = container::DecodeUtf16At(
        [&](std::size_t k) { return static_cast<char32_t>(u[k]); }, end, i);
    if (ch.units == 2) {
      core::AppendRune(out, ch.rune);
      return 2;
    }
    const char32_t c = ch.rune;
    // Control characters other than the tab have no place in text; the renderer would drop them.
    if (c < 0x20 && c != '\t') return 1;
    core::AppendRune(out, c);
    return 1;
  }

  static bool IsBreak(char16_t c) { return c == 0x0B || c == 0x0A; }

  // Title paragraphs, each trimmed, joined by blanks; a line break inside one reads as a blank.
  std::string TitleText(const TextEntry& t) {
    std::string title;
    const std::u16string& u = t.units;
    for (std::size_t start = 0; start <= u.size();) {
      std::size_t end = u.find(u'\r', start);
      if (end == std::u16string::npos) end = u.size();
      std::string line;
      // Past the budget the slide fails anyway; stop copying.
      for (std::size_t i = start; i < end && line.size() <= kTextBudget;) {
        if (IsBreak(u[i])) {
          line += ' ';
          ++i;
        } else {
          i += AppendUnit(u, i, end, line);
        }
      }
      std::string_view trimmed = core::TrimSpace(line);
      if (!trimmed.empty()) {
        if (!title.empty()) title += ' ';
        title += trimmed;
      }
      if (title.size() > kTextBudget) break;
      start = end + 1;
    }
    return title;
  }

  // The paragraphs of a text as blocks: list items in body placeholders unless the paragraph
  // turns its bullet off, and wherever a paragraph turns a bullet on.
  Result<void> Body(const TextEntry& t) {
    const std::u16string& u = t.units;
    const bool bulleted = IsBulletedType(t.type);
    std::vector<LinkRange> links;
    for (const LinkRange& l : t.links) {
      if (l.begin < l.end && links_.contains(l.link)) links.push_back(l);
    }
    std::sort(links.begin(), links.end(),
              [](const LinkRange& a, const LinkRange& b) { return a.begin < b.begin; });
    std::size_t para_run = 0, char_run = 0, link_run = 0;
    for (std::size_t start = 0; start <= u.size();) {
      std::size_t end = u.find(u'\r', start);
      if (end == std::u16string::npos) end = u.size();
      while (para_run < t.paras.size() && t.paras[para_run].end <= start) ++para_run;
      const ParaStyle* ps = para_run < t.paras.size() ? &t.paras[para_run] : nullptr;

      Block b;
      InlineBuilder builder(b.inlines);
      std::string segment;
      Style style;
      const std::string* href = nullptr;
      std::size_t bytes = 0;
      auto flush = [&]() -> Result<void> {
        bytes += segment.size();
        if (bytes > kTextBudget - std::min(budget_, kTextBudget)) {
          return Error(FailureKind::kResourceLimit, "presentation text too large");
        }
        builder.Text(segment, style);
        segment.clear();
        return {};
      };
      for (std::size_t i = start; i < end;) {
        while (char_run < t.chars.size() && t.chars[char_run].end <= i) ++char_run;
        bool bold = false, italic = false;
        if (char_run < t.chars.size()) {
          bold = t.chars[char_run].bold;
          italic = t.chars[char_run].italic;
        }
        while (link_run < links.size() && links[link_run].end <= i) ++link_run;
        const std::string* want_href = nullptr;
        if (link_run < links.size() && links[link_run].begin <= i) {
          want_href = &links_.find(links[link_run].link)->second;
        }
        if (bold != style.bold || italic != style.italic || want_href != href) {
          TRY(flush());
          style.bold = bold;
          style.italic = italic;
          href = want_href;
          style.href = href != nullptr ? *href : std::string();
        }
        if (IsBreak(u[i])) {
          TRY(flush());
          builder.LineBreak();
          bytes += 2;
          ++i;
          continue;
        }
        i += AppendUnit(u, i, end, segment);
        if (segment.size() >= 65536) {
          TRY(flush());
        }
      }
      TRY(flush());
      start = end + 1;
      if (IsBlank(b.inlines)) continue;
      const bool bullet = (ps != nullptr && ps->bullet.has_value()) ? *ps->bullet : bulleted;
      if (bullet) {
        b.kind = BlockKind::kListItem;
        b.level = std::clamp(ps != nullptr ? ps->level : 0, 0, 8);
      }
      TRY(Spend(bytes + 4));
      out_.blocks.push_back(std::move(b));
    }
    return {};
  }

  std::string_view s_;
  std::size_t work_ = 0;
  std::size_t work_limit_;
  std::size_t budget_ = 0;
  std::vector<std::uint32_t> offsets_;                    // stream offset by persist id
  std::unordered_map<std::uint32_t, std::string> links_;  // hyperlink targets by id
  bool have_directory_ = false;
  Document out_;
};

// The offset of the current edit from the "Current User" stream, when it holds a usable
// CurrentUserAtom; fails when the atom says the presentation is encrypted.
Result<std::optional<std::uint32_t>> CurrentEdit(const converter::container::CompoundFile& file) {
  if (!file.IsStream("/Current User")) return std::optional<std::uint32_t>();
  auto cu = file.ReadStream("/Current User", kStreamLimit);
  if (!cu || cu->size() < 20) return std::optional<std::uint32_t>();
  const std::string& s = *cu;
  if (LoadU16(s, 2) != kCurrentUserAtom || LoadU32(s, 4) < 12)
    return std::optional<std::uint32_t>();
  if (LoadU32(s, 12) == kEncryptedToken)
    return Error(FailureKind::kEncrypted, "encrypted presentation");
  return std::optional<std::uint32_t>(LoadU32(s, 16));
}

}  // namespace

Result<Document> ReadPpt(std::string_view data) {
  auto file = converter::container::CompoundFile::Open(data);
  if (!file) return Error(FailureKind::kMalformed, file.error());
  // A password-protected XML presentation saved under a binary name, or an encrypted binary one.
  if (file->Exists("/EncryptedPackage") || file->Exists("/EncryptionInfo") ||
      file->Exists("/EncryptedSummary")) {
    return Error(FailureKind::kEncrypted, "encrypted presentation");
  }
  if (!file->IsStream("/PowerPoint Document")) {
    return Error(FailureKind::kMissingPart, "no PowerPoint Document stream");
  }
  auto current = TRY(CurrentEdit(*file));
  auto stream = file->ReadStream("/PowerPoint Document", kStreamLimit);
  if (!stream) {
    if (stream.error().kind == converter::container::CompoundFile::ReadError::kTooLarge) {
      return Error(FailureKind::kResourceLimit, stream.error().message);
    }
    return Error(FailureKind::kMalformed, stream.error().message);
  }
  return PptReader(*stream).Read(current);
}

}  // namespace navoq::converter::docengine
