// The byte-exact helpers and the body readers, which other subsystems store and compare.
#include "internal/kb/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpx/httpx.h"
#include "internal/kb/folder.h"
#include "internal/kb/hooks.h"
#include "internal/kb/request.h"
#include "internal/kb/s4_cleanup.h"
#include "internal/kb/tree.h"

namespace navoq::kb {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Every case is written as JSON text and decoded with core::ParseJSON, so the helpers see decoded
// values and not hand-built ones.
core::Json parse(std::string_view text) { return core::ParseJSON(text); }

// The HTTP status and message of an HttpError result.
template <typename R>
std::pair<int, std::string> httpError(const R& r) {
  // A success maps to {0, ""}, so a call that should have failed shows up as a mismatched pair
  // instead of a crash on error().
  if (r) return {0, ""};
  const httpx::HttpError* he = core::As<httpx::HttpError>(r.error());
  // An error that is not an HttpError gives status -1 with its text; -1 never equals an expected
  // HTTP status, so the comparison fails and prints the text.
  if (he == nullptr) return {-1, r.error().Text()};
  return {he->Status, he->Message};
}

TEST(Hashes, KnownValues) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "811c9dc5"},
           {"a", "e40c292c"},
           // Over code points: é is one step with 0xE9, not two with its UTF-8 bytes (1e9de8c1).
           {"é", "6c0b6c44"},
           {"知识", "95f78652"},
           // An invalid byte counts as U+FFFD.
           {"\xff", "77ae9e28"},
       }) {
    EXPECT_EQ(fnvHash8(c.in), c.want) << c.in;
    // Every result must be exactly 8 characters, whatever the input.
    EXPECT_EQ(fnvHash8(c.in).size(), 8u);
  }
}

// toStr must never use an exponent: 1e-7 prints as "0.0000001" and 1e21 as all 22 digits.
// "12345678901234567890" is larger than any int64 but must come back digit for digit. A text keeps
// its spaces because toStr does not trim. null, a list and a map all give "".
TEST(ToStr, RendersEachJSONType) {
  struct Case {
    std::string json, want;
  };
  for (const Case& c : std::vector<Case>{
           {"0.1", "0.1"},
           {"100.0", "100"},
           {"3", "3"},
           {"-7", "-7"},
           {"1.25", "1.25"},
           {"1e-7", "0.0000001"},
           {"1e21", "1000000000000000000000"},
           {"12345678901234567890", "12345678901234567890"},
           {"true", "true"},
           {"false", "false"},
           {R"(" a ")", " a "},
           {"null", ""},
           {"[1]", ""},
           {R"({"a":1})", ""},
       }) {
    EXPECT_EQ(toStr(parse(c.json)), c.want) << c.json;
  }
}

// Accepted forms: 42, 42.0 (a whole double), "42", "  42 " (trimmed), "+42" (one leading plus),
// and 1e2 read as 100. "9223372036854775807" is exactly INT64_MAX, the largest value that still
// fits.
TEST(Readers, ReqIDAcceptsWholeNumbersAndNumericTexts) {
  core::Json body = parse(R"({"a": 42, "b": 42.0, "c": "42", "d": "  42 ", "e": "+42",
                              "f": 1e2, "g": "9223372036854775807"})");
  for (const char* key : {"a", "b", "c", "d", "e"}) {
    auto id = reqID(field(body, key), "msg");
    ASSERT_TRUE(id.has_value()) << key;
    EXPECT_EQ(*id, 42) << key;
  }
  EXPECT_EQ(*reqID(field(body, "f"), "msg"), 100);
  EXPECT_EQ(*reqID(field(body, "g"), "msg"), INT64_MAX);
}

// Each key, including the absent "missing", must give 400 with the message the caller passed, not
// a fixed one. "big" is INT64_MAX + 1 and "huge" is 1e30, both past the int64 range. "++4", "4 2"
// and "0x10" show that only one plus sign, no inner blank and no hex prefix are allowed.
TEST(Readers, ReqIDRefusesEverythingElseWithTheCallersMessage) {
  core::Json body = parse(R"({"zero": 0, "neg": -1, "frac": 2.5, "text": "4x", "empty": "",
                              "blank": "  ", "bool": true, "null": null, "list": [1],
                              "obj": {"id": 1}, "big": "9223372036854775808", "huge": 1e30,
                              "plusplus": "++4", "inner": "4 2", "hex": "0x10"})");
  for (const char* key : {"zero", "neg", "frac", "text", "empty", "blank", "bool", "null", "list",
                          "obj", "big", "huge", "plusplus", "inner", "hex", "missing"}) {
    auto id = reqID(field(body, key), "ID 必须是正整数");
    EXPECT_EQ(httpError(id), std::make_pair(400, std::string("ID 必须是正整数"))) << key;
  }
}

TEST(Readers, OptionalIDTrimmedStringNullableAndBool) {
  core::Json body = parse(R"({"abc": "abc", "zero": 0, "neg": -3, "ok": " 7 ", "num": 12,
                              "t": true, "obj": {"a": 1}, "s": "  x  ", "blank": "   ",
                              "textTrue": "true"})");
  // parseOptionalID gives absent instead of an error for a non-numeric text, zero, a negative
  // number or a missing field. " 7 " is trimmed to 7.
  EXPECT_EQ(parseOptionalID(body, "abc"), std::nullopt);
  EXPECT_EQ(parseOptionalID(body, "zero"), std::nullopt);
  EXPECT_EQ(parseOptionalID(body, "neg"), std::nullopt);
  EXPECT_EQ(parseOptionalID(body, "missing"), std::nullopt);
  EXPECT_EQ(parseOptionalID(body, "ok"), 7);

  // A number or a bool is rendered as text ("12", "true"), an object gives "", and a text is
  // trimmed.
  EXPECT_EQ(trimmedString(body, "num"), "12");
  EXPECT_EQ(trimmedString(body, "t"), "true");
  EXPECT_EQ(trimmedString(body, "obj"), "");
  EXPECT_EQ(trimmedString(body, "s"), "x");
  EXPECT_EQ(trimmedString(body, "missing"), "");

  // Only the JSON value true counts; the text "true" is false.
  EXPECT_TRUE(rawBool(body, "t"));
  EXPECT_FALSE(rawBool(body, "textTrue"));
  EXPECT_FALSE(rawBool(body, "missing"));

  // 500 CJK characters are 1500 bytes, so passing at a limit of 500 shows the limit counts code
  // points. The surrounding spaces are trimmed before counting.
  std::string cjk500;
  for (int i = 0; i < 500; ++i) cjk500 += "字";
  core::Json desc = {{"description", " " + cjk500 + " "}};
  auto ok = nullableTrimmed(desc, "description", 500);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, cjk500);
  // 501 characters fail with a message that names the field and the limit.
  desc["description"] = cjk500 + "字";
  EXPECT_EQ(httpError(nullableTrimmed(desc, "description", 500)),
            std::make_pair(400, std::string("description 长度不能超过 500")));
  // A blank text gives a successful result that holds no value, not an error.
  auto blank = nullableTrimmed(body, "blank", 500);
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->has_value());
}

TEST(Tags, NormalizeTags) {
  // " a" trims to "a" and is dropped as a duplicate, 7 becomes "7", and "", "  ", null, a list and
  // a map are dropped. First-seen order is kept.
  auto tags = normalizeTags(parse(R"(["a", " a", "b", 7, "", [1], {"x": 1}, null, "  "])"));
  ASSERT_TRUE(tags.has_value());
  EXPECT_THAT(*tags, ElementsAre("a", "b", "7"));

  // 21 non-blank tags fail even though two of them are equal.
  core::Json many = core::Json::array();
  for (int i = 0; i < 20; ++i) many.push_back("t" + std::to_string(i));
  many.push_back("t0");
  EXPECT_EQ(httpError(normalizeTags(many)),
            std::make_pair(400, std::string("标签数量不能超过 20")));
  // Removing the repeated "t0" leaves exactly 20 elements, which pass, so the limit of 20 is
  // inclusive.
  many.erase(many.size() - 1);
  EXPECT_TRUE(normalizeTags(many).has_value());

  std::string long_tag;
  // 81 characters of 3 bytes each; the 80 limit counts code points.
  for (int i = 0; i < 81; ++i) long_tag += "标";
  EXPECT_EQ(httpError(normalizeTags(core::Json::array({long_tag}))),
            std::make_pair(400, std::string("标签长度不能超过 80")));
  // Cutting 3 bytes removes exactly one character, leaving 80, which passes.
  long_tag.resize(long_tag.size() - 3);
  EXPECT_TRUE(normalizeTags(core::Json::array({long_tag})).has_value());
  // Case-sensitive duplicates stay.
  EXPECT_THAT(*normalizeTags(parse(R"(["A", "a", "A"])")), ElementsAre("A", "a"));
}

TEST(PageKey, NormalizePageKey) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"  Hello World/Foo ", "hello-world-foo"},
           {"Q&A: Notes", "q-a-notes"},
           {"知识 图谱", "知识-图谱"},
           {"A--B", "a-b"},
           {"a-é-b", "a-b"},
           {"x\\y#z?w=v", "x-y-z-w-v"},
           {"tab\there", "tabhere"},
           {"--Ω.file_name--", ".file_name"},
           {"ÄBC", "bc"},
           {"かな漢字", "漢字"},
           {"??", "page-e270aeb347f2"},
           // The hash is of the input as given, before trimming.
           {"  ??? ", "page-e444c4f8a7b5"},
       }) {
    EXPECT_EQ(normalizePageKey(c.in), c.want) << c.in;
  }
}

// In "# Title\n\nText" with n = 3, the text first becomes "Title Text", so the first 3 code points
// "Tit" get "...". In "ab cd" with n = 3, "ab " loses its trailing blank before "..." is added.
// "short" with n = 5 is not longer than n, so it gets no "...". In "x_y", the inline code is
// unwrapped first, then "_" is blanked.
TEST(Summary, SummarizePlainText) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"See [docs](guide.md)", 100, "See guide.md"},
           {"# Title\n\nText", 3, "Tit..."},
           {"# Title\n\nText", 100, "Title Text"},
           {"short", 5, "short"},
           {"a ```\ncode\n``` b", 100, "a b"},
           {"use `x_y` here", 100, "use x y here"},
           {"pic ![alt](a.png) end", 100, "pic end"},
           {"> quote *bold* ~s~ | t", 100, "quote bold s t"},
           {"ab cd", 3, "ab..."},
           {"字符串很长", 2, "字符..."},
       }) {
    EXPECT_EQ(summarizePlainText(c.in, c.n), c.want) << c.in;
  }
}

TEST(JSONHelpers, ParseStringArrayAndObject) {
  // " a " is trimmed, 3 becomes "3", and "", null and [1] all render to "" and are dropped.
  EXPECT_THAT(parseStringArray(R"([" a ", "", 3, null, [1]])"), ElementsAre("a", "3"));
  EXPECT_TRUE(parseStringArray(R"({"a": 1})").empty());
  EXPECT_TRUE(parseStringArray(std::nullopt).empty());
  EXPECT_TRUE(parseStringArray("  ").empty());
  EXPECT_TRUE(parseStringArray("[oops").empty());
  EXPECT_FALSE(parseJSONObject("[1]").has_value());
  EXPECT_FALSE(parseJSONObject("nope").has_value());
  EXPECT_EQ((*parseJSONObject(R"({"a":1})"))["a"], 1);
  EXPECT_EQ(nullableIDString(std::nullopt), nullptr);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the text must come from the
  // integer itself.
  EXPECT_EQ(nullableIDString(9007199254740993), "9007199254740993");
  EXPECT_EQ(derefStr(std::string(" x ")), "x");
  EXPECT_EQ(isoPtr(std::nullopt), nullptr);
  std::vector<std::string> list{"b", "B", "a", "é"};
  // Byte order: "B" (0x42) comes before "a" (0x61), and "é" starts with byte 0xC3, so it comes
  // last.
  EXPECT_THAT(sortStrings(list), ElementsAre("B", "a", "b", "é"));
  EXPECT_THAT(setToSortedSlice({5, 1, 3}), ElementsAre(1, 3, 5));
}

TEST(ObjectKeys, OwnedReferencesInTextAndJSON) {
  // The "s4key:" prefix and the surrounding blanks are removed. Only keys under uploads/7/ belong
  // to user 7. "uploads/70/" starts with the same characters but is another directory.
  EXPECT_EQ(normalizeOwnedS4ObjectKey(" s4key:uploads/7/a.png ", 7), "uploads/7/a.png");
  EXPECT_EQ(normalizeOwnedS4ObjectKey("uploads/70/a.png", 7), "");
  EXPECT_EQ(normalizeOwnedS4ObjectKey("uploads/8/a.png", 7), "");
  // The three spellings of the same key collapse into one, and other users' keys are dropped.
  EXPECT_THAT(
      uniqueOwnedS4ObjectKeys(7, {"s4key:uploads/7/a.png", "  uploads/7/a.png ", "uploads/7/a.png",
                                  "uploads/8/a.png", "uploads/70/a.png"}),
      ElementsAre("uploads/7/a.png"));
  // Keys are taken from both the editor JSON string values and the Markdown text, and user 9's key
  // is left out.
  EXPECT_THAT(ExtractS4ObjectKeysFromArticleContent(
                  R"({"doc":{"content":[{"attrs":{"src":"s4key:uploads/7/b.png"}}]}})",
                  "![x](s4key:uploads/7/a.png) and s4key:uploads/9/c.png", 7),
              UnorderedElementsAre("uploads/7/a.png", "uploads/7/b.png"));
  // An editor JSON that does not parse is scanned as text; member names are not references.
  EXPECT_THAT(ExtractS4ObjectKeysFromArticleContent("{broken s4key:uploads/7/c.png,", "", 7),
              ElementsAre("uploads/7/c.png"));
  EXPECT_TRUE(
      ExtractS4ObjectKeysFromArticleContent(R"({"s4key:uploads/7/k.png": 1})", "", 7).empty());
  // Keys of the first list that are not in the second, in order.
  EXPECT_THAT(RemovedS4ObjectKeys({"a", "b", "c"}, {"b"}), ElementsAre("a", "c"));
}

// An empty name becomes "n<id>", so buildPath results can be written out ahead.
NodeRow node(int64_t id, std::optional<int64_t> parent, int32_t order, std::string name = "") {
  NodeRow n;
  n.ID = id;
  n.ParentID = parent;
  n.SortOrder = order;
  n.Type = std::string(kTypeFolder);
  n.Name = name.empty() ? "n" + std::to_string(id) : name;
  return n;
}

TEST(TreeQueries, DescendantsSiblingsAndPaths) {
  // 1 > 2 > 3; 4 at the root; 8 and 9 point at each other.
  std::vector<NodeRow> nodes{node(1, std::nullopt, 1, "A"),
                             node(2, 1, 1, "B"),
                             node(3, 2, 1, "C"),
                             node(7, std::nullopt, 1),
                             node(5, std::nullopt, 1),
                             node(8, 9, 1),
                             node(9, 8, 1)};
  // The argument order is (ancestor, node). A node counts as its own descendant. An absent or
  // unknown node is false.
  EXPECT_TRUE(isDescendantNode(nodes, 1, 3));
  EXPECT_TRUE(isDescendantNode(nodes, 1, 1));
  EXPECT_FALSE(isDescendantNode(nodes, 3, 1));
  EXPECT_FALSE(isDescendantNode(nodes, 1, std::nullopt));
  EXPECT_FALSE(isDescendantNode(nodes, 1, 42));
  EXPECT_FALSE(isDescendantNode(nodes, 1, 8));  // a cycle ends the walk

  // Equal sort orders: the smaller id first.
  std::vector<int64_t> roots;
  // Ids 1, 7 and 5 all have sort order 1, so the id decides the order: 1, 5, 7.
  for (const NodeRow& n : siblingsOf(nodes, std::nullopt)) roots.push_back(n.ID);
  EXPECT_THAT(roots, ElementsAre(1, 5, 7));
  // nodes[4] is id 5, the second root.
  EXPECT_EQ(NodeIndexAmongSiblings(nodes, nodes[4]), 1);
  // Id 99, which is not among the rows, gives 0.
  EXPECT_EQ(NodeIndexAmongSiblings(nodes, node(99, std::nullopt, 1)), 0);

  std::map<int64_t, NodeRow> by_id;
  for (const NodeRow& n : nodes) by_id[n.ID] = n;
  // Names are joined from the root down, separated by " / ". An unknown id gives "".
  EXPECT_EQ(buildPath(by_id, 3), "A / B / C");
  EXPECT_EQ(buildPath(by_id, 1), "A");
  EXPECT_EQ(buildPath(by_id, 42), "");
  EXPECT_EQ(buildPath(by_id, 8), "n9 / n8");  // stops at the node seen before
}

TEST(TreeQueries, MoveOrder) {
  // The id is removed, then inserted at the index. For example {1,2,3} moving 1 to index 2: {2,3}
  // then {2,3,1}. An index past the end or an absent index appends the id. An id not in the list
  // is inserted too, and an empty list gives just the id.
  EXPECT_THAT(moveNodeIDIntoSiblingOrder({1, 2, 3}, 3, 0), ElementsAre(3, 1, 2));
  EXPECT_THAT(moveNodeIDIntoSiblingOrder({1, 2, 3}, 1, 2), ElementsAre(2, 3, 1));
  EXPECT_THAT(moveNodeIDIntoSiblingOrder({1, 2, 3}, 1, 99), ElementsAre(2, 3, 1));
  EXPECT_THAT(moveNodeIDIntoSiblingOrder({1, 3}, 2, std::nullopt), ElementsAre(1, 3, 2));
  EXPECT_THAT(moveNodeIDIntoSiblingOrder({}, 2, 5), ElementsAre(2));
}

// The keyword is trimmed and matched without regard to case. "Reports" matches by itself, but its
// child "notes" does not, so the child is removed and HasChildren becomes false. "Misc" is kept
// only as the ancestor of "Quarterly REPORT", and "other" is dropped.
TEST(TreeQueries, KeywordFilterKeepsAncestors) {
  treeNodeResponse reports{.ID = 1, .Type = "FOLDER", .Name = "Reports"};
  treeNodeResponse inner{.ID = 2, .ParentID = 1, .Type = "ARTICLE", .Name = "notes"};
  reports.Children = {inner};
  reports.HasChildren = true;
  treeNodeResponse misc{.ID = 3, .Type = "FOLDER", .Name = "Misc"};
  treeNodeResponse deep{.ID = 4, .ParentID = 3, .Type = "ARTICLE", .Name = "Quarterly REPORT"};
  treeNodeResponse other{.ID = 5, .ParentID = 3, .Type = "ARTICLE", .Name = "other"};
  misc.Children = {deep, other};
  misc.HasChildren = true;
  std::vector<treeNodeResponse> tree{reports, misc};

  auto kept = filterTreeByKeyword(tree, "  report ");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Name, "Reports");
  EXPECT_FALSE(kept[0].HasChildren);
  EXPECT_TRUE(kept[0].Children.empty());
  EXPECT_EQ(kept[1].Name, "Misc");
  EXPECT_TRUE(kept[1].HasChildren);
  ASSERT_EQ(kept[1].Children.size(), 1u);
  EXPECT_EQ(kept[1].Children[0].ID, 4);
  // A blank keyword returns the tree unchanged, children included.
  EXPECT_EQ(filterTreeByKeyword(tree, "   ").size(), 2u);
  EXPECT_EQ(filterTreeByKeyword(tree, "   ")[0].Children.size(), 1u);
  EXPECT_TRUE(filterTreeByKeyword(tree, "zzz").empty());
}

}  // namespace
}  // namespace navoq::kb

namespace navoq::kb {
namespace {

TEST(Hooks, RequireChatAndEmbedAnswer503WhileUnset) {
  // The hooks are globals shared by every test, so this test sets them explicitly and clears
  // ChatInvoker again at the end.
  ChatInvoker = nullptr;
  EmbeddingInvoker = nullptr;
  for (const core::Status& st : {requireChat(), requireEmbed()}) {
    ASSERT_FALSE(st.has_value());
    const httpx::HttpError* he = core::As<httpx::HttpError>(st.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Status, 503);
    EXPECT_EQ(he->Message, "AI 服务未就绪");
  }
  ChatInvoker = [](const core::Context&, const ChatRequest&) -> core::Result<std::string> {
    return std::string("ok");
  };
  // Setting only the chat hook satisfies requireChat, while requireEmbed still fails.
  EXPECT_TRUE(requireChat().has_value());
  EXPECT_FALSE(requireEmbed().has_value());
  ChatInvoker = nullptr;
}

}  // namespace
}  // namespace navoq::kb
