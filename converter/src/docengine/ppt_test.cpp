// Binary PowerPoint presentations, built record by record inside compound files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "converter/src/container/compound_file_builder.h"
#include "converter/src/docengine/engine.h"
#include "converter/src/pipeline.h"

namespace navoq::converter::docengine {
namespace {

using converter::container::testing::BuildCompoundFile;
using converter::container::testing::Le;
using converter::container::testing::PutLe;

// Text types of a text header.
enum : std::uint32_t { kTitle = 0, kBody = 1, kOther = 4, kCenterBody = 5, kCenterTitle = 6 };

// An atom and a container (version 0xF).
std::string Rec(std::uint16_t type, const std::string& body, std::uint16_t instance = 0) {
  return Le(static_cast<std::uint64_t>(instance) << 4, 2) + Le(type, 2) + Le(body.size(), 4) + body;
}
std::string Box(std::uint16_t type, const std::string& children, std::uint16_t instance = 0) {
  return Le(static_cast<std::uint64_t>(instance) << 4 | 0xF, 2) + Le(type, 2) +
         Le(children.size(), 4) + children;
}

std::string Zeros(std::size_t n) { return std::string(n, '\0'); }
std::string Bytes(const std::string& latin1) { return Rec(0x0FA8, latin1); }
std::string Utf16(std::u16string_view text) {
  std::string body;
  for (char16_t c : text) body += Le(c, 2);
  return body;
}
std::string Chars(std::u16string_view text) { return Rec(0x0FA0, Utf16(text)); }
// A text header followed by its characters.
std::string Text(std::uint32_t type, const std::string& chars) {
  return Rec(0x0F9F, Le(type, 4)) + chars;
}

// A shape whose text box holds `textbox`; `placement` >= 0 makes it a placeholder of that kind.
std::string Shape(const std::string& textbox, int placement = -1) {
  std::string parts = Rec(0xF00A, Le(2, 4) + Le(0xA00, 4));
  if (placement >= 0) {
    parts += Box(0xF011,
                 Rec(0x0BC3, Le(0, 4) + Le(static_cast<std::uint64_t>(placement), 1) + Le(0, 3)));
  }
  parts += Rec(0xF010, Zeros(8));
  parts += Box(0xF00D, textbox);
  return Box(0xF004, parts);
}
std::string Group(const std::string& shapes) {
  return Box(0xF003,
             Box(0xF004, Rec(0xF009, Zeros(16)) + Rec(0xF00A, Le(1, 4) + Le(0x201, 4))) + shapes);
}
std::string Drawing(const std::string& shapes) {
  return Box(0x040C, Box(0xF002, Rec(0xF008, Zeros(8), 1) + Group(shapes)));
}

std::string SlidePersist(std::uint32_t persist_id, std::uint32_t slide_id) {
  return Rec(0x03F3, Le(persist_id, 4) + Le(0, 4) + Le(0, 4) + Le(slide_id, 4) + Le(0, 4));
}

std::string UserEdit(std::uint32_t previous, std::uint32_t directory, std::uint32_t doc_ref,
                     std::uint32_t seed, const std::string& extra = {}) {
  return Rec(0x0FF5, Le(256, 4) + Le(0, 2) + Le(0, 1) + Le(3, 1) + Le(previous, 4) +
                         Le(directory, 4) + Le(doc_ref, 4) + Le(seed, 4) + Le(1, 2) + Le(0, 2) +
                         extra);
}

std::string CurrentUser(std::uint32_t edit, std::uint32_t token = 0xE391C05F) {
  return Rec(0x0FF6, Le(0x14, 4) + Le(token, 4) + Le(edit, 4) + Le(0, 2) + Le(0x03F4, 2) +
                         Le(3, 1) + Le(0, 1) + Le(0, 2));
}

// A click action on the text units [begin, end): action 4 jumps to hyperlink `link`.
std::string Click(std::uint32_t link, int action, std::uint32_t begin, std::uint32_t end) {
  return Box(0x0FF2, Rec(0x0FF3, Le(0, 4) + Le(link, 4) +
                                     Le(static_cast<std::uint64_t>(action), 1) + Zeros(7))) +
         Rec(0x0FDF, Le(begin, 4) + Le(end, 4));
}

// The document's object list with hyperlink 7.
std::string HyperlinkList() {
  return Box(0x0409, Rec(0x040A, Le(1, 4)) +
                         Box(0x0FD7, Rec(0x0FD3, Le(7, 4)) + Rec(0x0FBA, Utf16(u"Example"), 0) +
                                         Rec(0x0FBA, Utf16(u"https://example.com/a b"), 1)));
}

struct Deck {
  std::vector<std::string> listed;  // per slide: the records after its SlidePersistAtom
  std::vector<std::string> drawn;   // per slide: the shapes of its drawing
  bool reverse_stream = false;      // store the slide containers last slide first
  std::string document_extra;       // more records of the document container
};

struct BuiltDeck {
  std::string stream;
  std::size_t dir_at = 0;
  std::size_t edit_at = 0;
};

// Persist id 1 is the document container, ids 2, 3, ... the slides in list order. The master and
// notes lists carry text that must never show.
BuiltDeck BuildStream(const Deck& deck) {
  const std::size_t n = deck.listed.size();
  std::string list;
  for (std::size_t i = 0; i < n; ++i) {
    list += SlidePersist(static_cast<std::uint32_t>(2 + i), static_cast<std::uint32_t>(256 + i));
    list += deck.listed[i];
  }
  std::string masters = SlidePersist(90, 0x80000000) + Text(kTitle, Bytes("Master title"));
  std::string notes = SlidePersist(91, 300) + Text(2, Bytes("Speaker notes"));
  BuiltDeck out;
  out.stream =
      Box(0x03E8, Rec(0x03E9, Zeros(40), 1) + Box(0x0FF0, masters, 1) + Box(0x0FF0, list, 0) +
                      Box(0x0FF0, notes, 2) + deck.document_extra + Rec(0x03EA, ""));
  std::vector<std::size_t> at(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = deck.reverse_stream ? n - 1 - k : k;
    at[i] = out.stream.size();
    const std::string drawing = i < deck.drawn.size() ? deck.drawn[i] : std::string();
    out.stream += Box(0x03EE, Rec(0x03EF, Zeros(24), 2) + Drawing(drawing));
  }
  std::string dir = Le(1 | (n + 1) << 20, 4) + Le(0, 4);
  for (std::size_t i = 0; i < n; ++i) dir += Le(at[i], 4);
  out.dir_at = out.stream.size();
  out.stream += Rec(0x1772, dir);
  out.edit_at = out.stream.size();
  out.stream +=
      UserEdit(0, static_cast<std::uint32_t>(out.dir_at), 1, static_cast<std::uint32_t>(n + 2));
  return out;
}

std::string Wrap(const BuiltDeck& b, std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> streams = {
      {"Current User", CurrentUser(static_cast<std::uint32_t>(b.edit_at))},
      {"PowerPoint Document", b.stream}};
  for (auto& e : extra) streams.push_back(std::move(e));
  return BuildCompoundFile(streams).bytes;
}

std::string Md(std::string_view data) {
  auto doc = Parse(data, DocKind::kPowerPointBinary);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  return doc ? Render(*doc) : std::string();
}

Deck SampleDeck() {
  Deck d;
  d.listed = {
      Text(kTitle, Bytes("Caf\xE9")) + Text(kBody, Bytes("first point\rsecond point\r")),
      Text(kCenterTitle, Chars(u"中文标题\U00020000")) + Text(kCenterBody, Chars(u"副标题")) +
          Text(kBody, Chars(u"第一行\v第二行")),
      "",
  };
  d.drawn = {
      // The title placeholder refers to the slide list; the footer is not slide content.
      Shape(Rec(0x0F9E, Le(0, 4)), 0x0D) + Shape(Text(kOther, Bytes("Footer text")), 0x09) +
          Shape(Text(kOther, Chars(u"free text")) + Click(7, 4, 0, 4)),
      // A table drawn as a group of cell shapes, and a box repeating the slide-list body.
      Group(Shape(Text(kOther, Bytes("A1"))) + Shape(Text(kOther, Bytes("B1")))) +
          Shape(Text(kBody, Chars(u"第一行\v第二行"))),
      "",
  };
  d.document_extra = HyperlinkList();
  return d;
}

constexpr std::string_view kSampleMarkdown =
    "## Café\n\n"
    "- first point\n"
    "- second point\n\n"
    "[free](https://example.com/a%20b) text\n\n"
    "## 中文标题𠀀\n\n"
    "副标题\n\n"
    "- 第一行\\\n  第二行\n\n"
    "A1\n\n"
    "B1\n\n"
    "## Slide 3\n";

TEST(PptTest, SlidesWithTitlesBodiesAndTextBoxes) {
  EXPECT_EQ(Md(Wrap(BuildStream(SampleDeck()))), kSampleMarkdown);
}

TEST(PptTest, ParagraphLevelsBulletsStylesAndLinks) {
  const std::u16string text = u"Point one\rdetail\rplain line";
  std::string style;
  style += Le(10, 4) + Le(0, 2) + Le(0, 4);  // "Point one\r": level 0, inherited bullet
  style += Le(7, 4) + Le(1, 2) + Le(0, 4);   // "detail\r": level 1
  // "plain line" and the closing mark: bullet off, with alignment, a tab stop and font
  // alignment to step over.
  style += Le(11, 4) + Le(0, 2) + Le(1 | 1u << 11 | 1u << 20 | 1u << 16, 4) + Le(0, 2) + Le(1, 2) +
           Le(1, 2) + Le(0x1234, 4) + Le(0, 2);
  style += Le(6, 4) + Le(0, 4);  // "Point "
  style += Le(3, 4) + Le(1 | 1u << 16 | 1u << 18, 4) + Le(1, 2) + Le(5, 2) + Le(0xFF, 4);  // bold
  style += Le(19, 4) + Le(2 | 1u << 17, 4) + Le(2, 2) + Le(24, 2);  // italic to the end
  Deck d;
  d.listed = {Text(kTitle, Bytes("Styles")) + Text(kBody, Chars(text)) + Rec(0x0FA1, style) +
              Rec(0x0FAA, Zeros(8))};
  EXPECT_EQ(Md(Wrap(BuildStream(d))),
            "## Styles\n\n"
            "- Point **one**\n"
            "  - *detail*\n\n"
            "*plain line*\n");

  // Click actions that jump to a hyperlink of the document's list link their text range; other
  // actions and unknown hyperlinks leave the text plain.
  d.document_extra = HyperlinkList();
  d.listed = {Text(kOther, Bytes("see the site now")) + Click(7, 4, 8, 12) + Click(7, 1, 0, 3) +
              Text(kOther, Bytes("no such link")) + Click(8, 4, 0, 2)};
  EXPECT_EQ(Md(Wrap(BuildStream(d))),
            "## Slide 1\n\nsee the [site](https://example.com/a%20b) now\n\nno such link\n");
  d.document_extra.clear();

  // A style atom that claims more fields than it holds leaves the text plain.
  d.listed = {Text(kBody, Bytes("x\ry")) + Rec(0x0FA1, Le(4, 4) + Le(0, 2) + Le(0xFFFF, 4))};
  EXPECT_EQ(Md(Wrap(BuildStream(d))), "## Slide 1\n\n- x\n- y\n");
}

TEST(PptTest, OrderFollowsTheSlideListAndTheNewestEdit) {
  Deck d;
  d.listed = {Text(kTitle, Bytes("One")), Text(kTitle, Bytes("Two"))};
  d.drawn = {Shape(Text(kOther, Bytes("first body"))), Shape(Text(kOther, Bytes("old body")))};
  d.reverse_stream = true;
  BuiltDeck b = BuildStream(d);
  EXPECT_EQ(Md(Wrap(b)), "## One\n\nfirst body\n\n## Two\n\nold body\n");

  // An incremental save appends a new slide 2, a directory holding only its id, and an edit
  // that points back at the first one.
  const std::size_t slide_at = b.stream.size();
  b.stream +=
      Box(0x03EE, Rec(0x03EF, Zeros(24), 2) + Drawing(Shape(Text(kOther, Bytes("new body")))));
  const std::size_t dir_at = b.stream.size();
  b.stream += Rec(0x1772, Le(3 | 1u << 20, 4) + Le(slide_at, 4));
  const std::size_t edit_at = b.stream.size();
  b.stream +=
      UserEdit(static_cast<std::uint32_t>(b.edit_at), static_cast<std::uint32_t>(dir_at), 1, 4);
  BuiltDeck newer = b;
  newer.edit_at = edit_at;
  EXPECT_EQ(Md(Wrap(newer)), "## One\n\nfirst body\n\n## Two\n\nnew body\n");

  // Without a usable current-user pointer the last edit of the stream is the current one.
  auto no_user = BuildCompoundFile({{"PowerPoint Document", newer.stream}}).bytes;
  EXPECT_EQ(Md(no_user), "## One\n\nfirst body\n\n## Two\n\nnew body\n");
  auto bad_pointer = BuildCompoundFile({{"Current User", CurrentUser(0x7FFFFFFF)},
                                        {"PowerPoint Document", newer.stream}})
                         .bytes;
  EXPECT_EQ(Md(bad_pointer), "## One\n\nfirst body\n\n## Two\n\nnew body\n");
}

TEST(PptTest, PresentationsWithoutText) {
  EXPECT_EQ(Md(Wrap(BuildStream(Deck{}))), "");
  // A document container without any slide list, found by scanning the stream.
  std::string stream = Box(0x03E8, Rec(0x03E9, Zeros(40), 1));
  EXPECT_EQ(Md(BuildCompoundFile({{"PowerPoint Document", stream}}).bytes), "");
}

TEST(PptTest, ConvertsThroughThePipeline) {
  const std::string data = Wrap(BuildStream(SampleDeck()));
  for (std::string_view format : {"ppt", "pps", "pot"}) {
    Outcome got = ConvertBytes(data, format);
    ASSERT_TRUE(got.has_value()) << format;
    EXPECT_EQ(got->markdown, kSampleMarkdown) << format;
  }
}

TEST(PptTest, FailureKinds) {
  const Deck deck = SampleDeck();
  auto patched = [&](auto&& change) {
    BuiltDeck b = BuildStream(deck);
    change(b);
    return Wrap(b);
  };
  auto with_stream = [](const std::string& stream) {
    return BuildCompoundFile({{"PowerPoint Document", stream}}).bytes;
  };
  auto nested = [](int depth) {
    std::string s = Shape(Text(kOther, Bytes("deep")));
    for (int i = 0; i < depth; ++i) s = Box(0xF003, s);
    return s;
  };
  struct Case {
    const char* name;
    std::string data;
    FailureKind want;
  };
  const std::vector<Case> cases = {
      {"not a compound file", "plain text, not a presentation", FailureKind::kMalformed},
      {"password-protected XML presentation",
       BuildCompoundFile({{"EncryptionInfo", Le(4, 2) + Le(4, 2)}, {"EncryptedPackage", Zeros(64)}})
           .bytes,
       FailureKind::kEncrypted},
      {"encrypted summary stream", Wrap(BuildStream(deck), {{"EncryptedSummary", Zeros(16)}}),
       FailureKind::kEncrypted},
      {"encryption header record",
       patched([](BuiltDeck& b) { b.stream += Box(0x2F14, Rec(0x2F15, Zeros(16))); }),
       FailureKind::kEncrypted},
      {"edit with an encryption session", patched([](BuiltDeck& b) {
         b.stream.resize(b.edit_at);
         b.stream += UserEdit(0, static_cast<std::uint32_t>(b.dir_at), 1, 5, Le(4, 4));
       }),
       FailureKind::kEncrypted},
      {"encrypted current-user token",
       BuildCompoundFile({{"Current User", CurrentUser(0, 0xF3D1C4DF)},
                          {"PowerPoint Document", BuildStream(deck).stream}})
           .bytes,
       FailureKind::kEncrypted},
      {"no document stream",
       BuildCompoundFile({{"Current User", CurrentUser(0)}, {"Pictures", Zeros(32)}}).bytes,
       FailureKind::kMissingPart},
      {"record length past the stream end",
       patched([](BuiltDeck& b) { PutLe(b.stream, 4, 0x7FFFFFF0, 4); }), FailureKind::kMalformed},
      {"persist offset out of range",
       patched([](BuiltDeck& b) { PutLe(b.stream, b.dir_at + 8 + 8, 0x00FFFFFF, 4); }),
       FailureKind::kMalformed},
      {"persist offset at a record of another type",
       patched([](BuiltDeck& b) { PutLe(b.stream, b.dir_at + 8 + 8, b.dir_at, 4); }),
       FailureKind::kMalformed},
      {"slide persist id not in the directory",
       [] {
         Deck d;
         d.listed = {Text(kTitle, Bytes("x"))};
         BuiltDeck b = BuildStream(d);
         // Slide ids 2.. are listed; rename the only slide in the list to id 99.
         const std::size_t at = b.stream.find(SlidePersist(2, 256));
         PutLe(b.stream, at + 8, 99, 4);
         return Wrap(b);
       }(),
       FailureKind::kMalformed},
      {"loop in the edit chain",
       patched([](BuiltDeck& b) { PutLe(b.stream, b.edit_at + 8 + 8, b.edit_at, 4); }),
       FailureKind::kMalformed},
      {"text atom past its slide list",
       [] {
         Deck d;
         d.listed = {Le(0, 2) + Le(0x0FA8, 2) + Le(100, 4) + "abc"};
         return Wrap(BuildStream(d));
       }(),
       FailureKind::kMalformed},
      {"drawing nested too deeply",
       [&] {
         Deck d;
         d.listed = {""};
         d.drawn = {nested(80)};
         return Wrap(BuildStream(d));
       }(),
       FailureKind::kMalformed},
      {"text beyond what the Markdown limit can hold",
       [] {
         Deck d;
         d.listed = {Text(kBody, Bytes(std::string(5 << 20, 'a')))};
         return Wrap(BuildStream(d));
       }(),
       FailureKind::kResourceLimit},
      {"broken edit record and no document", with_stream(Rec(0x0FF5, Le(0, 4))),
       FailureKind::kMalformed},
      {"empty document stream", with_stream(""), FailureKind::kMalformed},
  };
  for (const Case& c : cases) {
    auto doc = Parse(c.data, DocKind::kPowerPointBinary);
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error().kind, c.want) << c.name << ": " << doc.error().message;
  }

  // Groups nested as deep as real files nest them are read.
  Deck d;
  d.listed = {""};
  d.drawn = {nested(20)};
  EXPECT_EQ(Md(Wrap(BuildStream(d))), "## Slide 1\n\ndeep\n");
}

// Writes the fuzz seed (the kind byte, then the sample presentation) to the path in
// NAVOQ_PPT_SEED_OUT; does nothing otherwise.
TEST(PptTest, WritesFuzzSeedWhenAsked) {
  const char* path = std::getenv("NAVOQ_PPT_SEED_OUT");
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "NAVOQ_PPT_SEED_OUT not set";
  std::ofstream out(path, std::ios::binary);
  out << '\x0A' << Wrap(BuildStream(SampleDeck()));
  ASSERT_TRUE(out.good());
}

}  // namespace
}  // namespace navoq::converter::docengine
