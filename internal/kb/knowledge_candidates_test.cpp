/*
 * Tests the helpers that turn loosely structured JSON answers into knowledge-page candidates.
 * Covered here are page-key normalisation and kind inference, and cleaning of candidate and
 * relation lists. Also covered are attaching source chunk keys, choosing and merging candidates
 * across batches, building a summary capped in code points, and finding the first JSON object in
 * free text. Each test feeds fixed inputs and compares exact outputs, so the expected values
 * document the rules as the code applies them.
 */
#include "internal/kb/knowledge_candidates.h"

#include <gtest/gtest.h>

#include "internal/kb/document_agent.h"
#include "internal/kb/helpers.h"

namespace navoq::kb {
namespace {

using core::Json;

// Each case gives a raw key, the target kind, a fallback name and the expected key. A leading
// "entity/" or "concept:" is replaced by the given kind. An empty key falls back to the name. Runs
// of spaces and punctuation become one hyphen and outer hyphens are trimmed, while inner dots and
// underscores stay. In the last two cases the expected key ends in the first 12 hex digits of the
// name's SHA-256 rather than a slug.
TEST(KnowledgeCandidates, PageKeys) {
  struct Case {
    std::string key, kind, name, want;
  } cases[] = {
      {"entity/OpenAI", "entity", "x", "entity-openai"},
      {"concept:机器学习", "entity", "x", "entity-机器学习"},
      {"", "concept", "Machine Learning", "concept-machine-learning"},
      {"  Entity--Foo  ", "entity", "x", "entity-entity-foo"},  // the prefix is case-sensitive
      {"a / b ? c", "entity", "x", "entity-a-b-c"},
      {"--a..b__", "entity", "x", "entity-a..b__"},
      {"entity///", "entity", "Name", "entity-" + sha256Hex("Name").substr(0, 12)},
      {"", "entity", "한국어", "entity-" + sha256Hex("한국어").substr(0, 12)},
  };
  for (const Case& c : cases) {
    // The streamed key labels a failing case with its input.
    EXPECT_EQ(normalizePageKeyForKind(c.key, c.kind, c.name), c.want) << c.key;
  }
  // Leading spaces and letter case do not stop the "concept/" prefix from being recognised here.
  EXPECT_EQ(inferPageKind(" Concept/x"), "concept");
  // With no separator after the word the prefix does not count, and the kind defaults to entity.
  EXPECT_EQ(inferPageKind("conceptx"), "entity");
}

// Of six input elements only two survive: the non-objects, the blank name and "dup" are dropped.
// "dup" normalises to entity-openai, which the first element already holds, and the first
// occurrence wins.
TEST(KnowledgeCandidates, NormalisesAnswerLists) {
  Json entities = Json::parse(R"([
    {"name": " Open AI ", "pageKey": "entity/openai", "aliases": ["Open AI", "OAI", "OAI", 3, ""],
     "summary": "  s  "},
    {"name": "dup", "pageKey": "openai"},
    {"name": "  "}, "text", 4,
    {"name": "Many", "aliases": ["a","b","c","d","e","f","g","h","i","j","k","l","m"]}
  ])");
  auto got = normalizeKnowledgeCandidates(entities, "entity");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Open AI");
  EXPECT_EQ(got[0].pageKey, "entity-openai");
  // "Open AI" is dropped because it equals the trimmed name. The second "OAI" is a duplicate, 3 is
  // kept as the text "3", and "" is dropped.
  EXPECT_EQ(got[0].aliases, (std::vector<std::string>{"OAI", "3"}));
  EXPECT_EQ(got[0].summary, "s");
  // With no pageKey the key is built from the name "Many".
  EXPECT_EQ(got[1].pageKey, "entity-many");
  // Thirteen aliases are cut to 12.
  EXPECT_EQ(got[1].aliases.size(), 12u);
  // A value that is not a list yields no candidates.
  EXPECT_TRUE(normalizeKnowledgeCandidates(Json::object(), "entity").empty());
  // A 600-character summary is cut to 500.
  EXPECT_EQ(
      normalizeKnowledgeCandidates(
          Json::parse(R"([{"name":"x","summary":")" + std::string(600, 'y') + "\"}]"), "concept")[0]
          .summary.size(),
      500u);

  // Keys are normalised before comparison, so the first two relations are the same pair. The
  // self-loop and the relation to entity-z, which is not among the allowed keys, are dropped.
  Json relations = Json::parse(R"([
    {"fromPageKey": "entity/a", "toPageKey": "concept/b", "relationType": " ", "description": "d"},
    {"fromPageKey": "entity-a", "toPageKey": "concept-b", "relationType": "关联", "description": "again"},
    {"fromPageKey": "entity-a", "toPageKey": "entity-a"},
    {"fromPageKey": "entity-a", "toPageKey": "entity-z"}
  ])");
  auto rel = normalizeKnowledgeRelations(relations, {"entity-a", "concept-b"});
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].fromPageKey, "entity-a");
  EXPECT_EQ(rel[0].toPageKey, "concept-b");
  // The first entry's relation type was blank, yet the result reads 关联 while keeping the first
  // entry's description "d".
  EXPECT_EQ(rel[0].relationType, "关联");
  EXPECT_EQ(rel[0].description, "d");
}

// A collects keys from both answer entries in first-seen order, with the unknown key zz dropped,
// which gives c2 then c1. B names only zz, so it falls back to every chunk in chunk order.
TEST(KnowledgeCandidates, SourcesComeFromTheAnswerOrFallBackToEveryChunk) {
  std::vector<DocumentAgentChunk> chunks = {{"c1", {}, ""}, {"c2", {}, ""}};
  Json answer = Json::parse(R"({
    "entities": [{"name": "A", "sourceChunkKeys": ["c2", "zz"]}, {"name": "A", "sourceChunkKeys": ["c1", "c2"]},
                 {"name": "B", "sourceChunkKeys": ["zz"]}]})");
  auto candidates = normalizeKnowledgeCandidates(answer["entities"], "entity");
  candidates = attachKnowledgeCandidateSources(candidates, answer, chunks);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].sourceChunkKeys, (std::vector<std::string>{"c2", "c1"}));
  EXPECT_EQ(candidates[1].sourceChunkKeys, (std::vector<std::string>{"c1", "c2"}));
}

TEST(KnowledgeCandidates, BalancedOrderAndMerge) {
  // The order starts with both ends and the midpoint, then points that halve the remaining gaps,
  // then the rest. Any prefix of it therefore spreads across the whole range.
  EXPECT_EQ(balancedKnowledgeBatchOrder(25),
            (std::vector<int>{0,  24, 12, 6,  18, 3, 9, 15, 21, 1,  4,  7, 10,
                              13, 16, 19, 22, 2,  5, 8, 11, 14, 17, 20, 23}));
  EXPECT_EQ(balancedKnowledgeBatchOrder(3), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(balancedKnowledgeBatchOrder(0).empty());

  // Thirty batches of five candidates, each with a distinct page key.
  std::vector<documentCandidateBatch> batches(30);
  for (int b = 0; b < 30; b++) {
    for (int i = 0; i < 5; i++) {
      batches[b].candidates.push_back({"entity",
                                       "n",
                                       "entity-" + std::to_string(b) + "-" + std::to_string(i),
                                       {},
                                       "",
                                       {},
                                       0,
                                       {}});
    }
  }
  // With a cap of 24, the first twelve picks are the first candidate of batches 0, 29, 14, 7 and
  // so on, which is the balanced order for 30.
  auto [selected, _] = mergeDocumentCandidateBatches(batches, 24);
  ASSERT_EQ(selected.size(), 24u);
  std::vector<std::string> first;
  for (size_t i = 0; i < 12; i++) first.push_back(selected[i].pageKey);
  EXPECT_EQ(first,
            (std::vector<std::string>{"entity-0-0", "entity-29-0", "entity-14-0", "entity-7-0",
                                      "entity-21-0", "entity-3-0", "entity-10-0", "entity-17-0",
                                      "entity-25-0", "entity-1-0", "entity-5-0", "entity-8-0"}));

  // One page key in three batches: union of sources, at most 12 aliases, the longest summary.
  std::vector<documentCandidateBatch> three(3);
  std::vector<std::string> aliases;
  for (int i = 0; i < 8; i++) aliases.push_back("a" + std::to_string(i));
  three[0].candidates = {{"entity", "X", "entity-x", aliases, "short", {}, 0, {"c1", "c1"}}};
  for (std::string& a : aliases) a += "b";
  three[1].candidates = {{"concept", "Y", "entity-x", aliases, "the longest one", {}, 0, {"c2"}},
                         {"entity", "Z", "entity-z", {}, "", {}, 0, {"c3"}}};
  three[2].candidates = {{"entity", "X", "entity-x", {}, "mid", {}, 0, {"c1", "c3"}}};
  three[1].relations = {{"entity-x", "entity-z", "t", "first"},
                        {"entity-x", "entity-z", "t", "second"},
                        {"entity-x", "entity-gone", "t", "d"}};
  // Here a limit of 0 still returns both distinct keys.
  auto [merged, relations] = mergeDocumentCandidateBatches(three, 0);
  ASSERT_EQ(merged.size(), 2u);
  // Kind and name come from the first occurrence (batch 0), not from batch 1's concept "Y".
  EXPECT_EQ(merged[0].kind, "entity");
  EXPECT_EQ(merged[0].name, "X");
  // Eight plus eight distinct aliases make 16, which is cut to 12.
  EXPECT_EQ(merged[0].aliases.size(), 12u);
  EXPECT_EQ(merged[0].summary, "the longest one");
  // The source union keeps first-seen order with repeats removed: c1, then c2, then c3.
  EXPECT_EQ(merged[0].sourceChunkKeys, (std::vector<std::string>{"c1", "c2", "c3"}));
  // The repeated pair keeps its first description. The relation to entity-gone is dropped because
  // no merged candidate has that key.
  ASSERT_EQ(relations.size(), 1u);
  EXPECT_EQ(relations[0].description, "first");
}

TEST(KnowledgeCandidates, BalancedSummary) {
  std::string long_part(400, 'x');
  // The three parts and two "；" separators share 800 code points: (800 − 2) / 3 = 266 per part.
  // The second part's leading space is trimmed away.
  std::string got = balancedLocalDocumentSummary({long_part, " " + long_part, long_part}, 800);
  EXPECT_EQ(got,
            std::string(266, 'x') + "；" + std::string(266, 'x') + "；" + std::string(266, 'x'));
  EXPECT_EQ(balancedLocalDocumentSummary({"ab", "cd", "ef"}, 2), "ac");  // no room for separators
  EXPECT_EQ(balancedLocalDocumentSummary({}, 800), "");
  // An empty part still takes its slot, so two separators end up side by side.
  EXPECT_EQ(balancedLocalDocumentSummary({"a", "", "b"}, 800), "a；；b");
}

// These cases show that an object may be surrounded by prose or a code fence, or be encoded inside
// a JSON string. A brace region that does not parse is skipped for the next one. Incomplete input,
// an array, blank text and null all give none.
TEST(KnowledgeCandidates, FirstJSONObject) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"Here it is: {\"a\":1} and more {\"b\":2}", R"({"a":1})"},
      {"```json\n{\"a\":[1,{\"b\":2}]}\n```", R"({"a":[1,{"b":2}]})"},
      {R"("{\"a\":1}")", R"({"a":1})"},
      {"{ broken } then {\"c\":3}", R"({"c":3})"},
      {"the answer {\"a\":", std::nullopt},
      {"[1,2]", std::nullopt},
      {"  ", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Json> got = extractJSONObjects(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, Json::parse(*c.want)) << c.text;
    }
  }
}

}  // namespace
}  // namespace navoq::kb
