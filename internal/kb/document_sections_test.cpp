/*
 * Tests the section rules through their public entry points: AppendDocumentSection checks and
 * accumulates single submissions, ValidateDocumentSection rechecks saved sections,
 * MergeDocumentSections merges finished sections, and ValidateDocumentAgentResult checks the
 * agent's final answer. Small builders make submission JSON for a two-chunk section. Each
 * expectation compares the exact error text, where an empty string means success. The last test
 * covers the error types that report unfinished sections by part number.
 */
#include "internal/kb/document_sections.h"

#include <gtest/gtest.h>

namespace navoq::kb {
namespace {

using core::Json;

// Every append test is checked against this section of chunks c1 and c2, so any other key in
// coverage or sources counts as outside the section.
const std::vector<DocumentAgentChunk> kSection = {{"c1", {"H"}, "one"}, {"c2", {"H"}, "two"}};

// A candidate entry of a submission.
Json cand(std::string key, std::vector<std::string> sources = {"c1"},
          std::vector<std::string> aliases = {}, std::string summary = "s") {
  // The defaults make a valid candidate: one source c1 inside kSection, no aliases and a non-empty
  // summary, so a case changes only the field it tests; the name is "N " plus the key.
  return {{"name", "N " + key},
          {"pageKey", key},
          {"aliases", aliases},
          {"summary", summary},
          {"sourceChunkKeys", sources}};
}

// The defaults give a short relation type and a non-blank description, which the rule set keeps.
Json rel(std::string from, std::string to, std::string type = "uses", std::string d = "d") {
  return {{"fromPageKey", from}, {"toPageKey", to}, {"relationType", type}, {"description", d}};
}

// Builds a section-tool submission with a non-empty summary; `complete` defaults to false, a batch
// that leaves more to extract.
Json batch(std::vector<std::string> covered, Json entities, Json concepts = Json::array(),
           Json relations = Json::array(), Json complete = false) {
  Json j = {{"documentSummary", "summary"},
            {"coveredChunkKeys", covered},
            {"entities", entities},
            {"concepts", concepts},
            {"relations", relations}};
  // A null or string `complete` is still written, which SubmissionShape uses; to test an absent
  // key the caller erases it afterwards.
  if (!complete.is_discarded()) j["complete"] = complete;
  return j;
}

// An empty string means the submission was accepted, so one EXPECT_EQ compares success and failure
// alike; `prev` defaults to an empty section state.
std::string appendError(const Json& submission, const DocumentSectionResult& prev = {}) {
  auto r = AppendDocumentSection(submission.dump(), prev, kSection);
  return r ? "" : r.error().Text();
}

TEST(AppendDocumentSection, SubmissionShape) {
  // A missing, null or non-boolean `complete`, an `entities` given as a string, and text that is
  // not JSON all report this one message, while a null `entities` gets the arrays message instead.
  const std::string shape = "须提交有效 JSON 和 complete 布尔值；还有未提取的内容时设为 false";
  Json no_complete = batch({"c1"}, Json::array({cand("k")}));
  no_complete.erase("complete");
  Json null_complete =
      batch({"c1"}, Json::array({cand("k")}), Json::array(), Json::array(), nullptr);
  Json text_complete =
      batch({"c1"}, Json::array({cand("k")}), Json::array(), Json::array(), "true");
  Json wrong_type = batch({"c1"}, Json::array({cand("k")}));
  wrong_type["entities"] = "none";
  Json null_entities = batch({"c1"}, nullptr);
  EXPECT_EQ(appendError(no_complete), shape);
  EXPECT_EQ(appendError(null_complete), shape);
  EXPECT_EQ(appendError(text_complete), shape);
  EXPECT_EQ(appendError(wrong_type), shape);
  EXPECT_EQ(appendError(null_entities), "entities、concepts、relations 必须是数组");
  EXPECT_EQ(AppendDocumentSection("not json", {}, kSection).error().Text(), shape);
  // A first batch with no candidates passes: covering c1 is itself new, and `complete` false
  // excuses the uncovered c2.
  EXPECT_EQ(appendError(batch({"c1"}, Json::array())), "");
}

TEST(AppendDocumentSection, Rules) {
  struct Case {
    const char* name;
    Json submission;
    std::string want;
  } cases[] = {
      {"blank summary",
       [] {
         Json b = batch({"c1"}, Json::array());
         // A single space counts as a blank summary.
         b["documentSummary"] = " ";
         return b;
       }(),
       "须包含非空 documentSummary 和 entities、concepts、relations 数组"},
      {"covered key of another section", batch({"c9"}, Json::array()),
       "coveredChunkKeys 包含本段以外的来源"},
      {"final batch leaves a chunk",
       batch({"c1"}, Json::array(), Json::array(), Json::array(), true),
       "coveredChunkKeys 未覆盖本段所有内容"},
      {"final batch covers all",
       batch({"c1", "c2"}, Json::array(), Json::array(), Json::array(), true), ""},
      {"name of 101 characters",
       [] {
         // Names are limited to 100 characters: this case with 101 fails and the next with 100
         // passes.
         Json c = cand("k");
         c["name"] = std::string(101, 'n');
         return batch({"c1"}, Json::array({c}));
       }(),
       "候选须有简短名称、pageKey、摘要和直接来源"},
      {"name of 100 characters",
       [] {
         Json c = cand("k");
         c["name"] = std::string(100, 'n');
         return batch({"c1"}, Json::array({c}));
       }(),
       ""},
      {"page key of 181 characters", batch({"c1"}, Json::array({cand(std::string(181, 'k'))})),
       "候选须有简短名称、pageKey、摘要和直接来源"},
      {"no source", batch({"c1"}, Json::array({cand("k", {})})),
       "候选须有简短名称、pageKey、摘要和直接来源"},
      {"page key twice across kinds",
       batch({"c1"}, Json::array({cand("k")}), Json::array({cand("k")})), "本段的 pageKey 重复"},
      {"blank alias", batch({"c1"}, Json::array({cand("k", {"c1"}, {" "})})), "别名过长或为空"},
      {"source of another section", batch({"c1"}, Json::array({cand("k", {"c3"})})),
       "候选引用了本段以外的来源"},
  };
  // Each case starts from an empty previous state, so the checks see only this batch; the
  // duplicate case shows one pageKey may not appear in both entities and concepts.
  for (const Case& c : cases) EXPECT_EQ(appendError(c.submission), c.want) << c.name;
}

TEST(AppendDocumentSection, BatchesAccumulate) {
  // This first batch holds entity a with alias A1 and summary "short", and its result is the saved
  // state for the batches that follow.
  auto first = AppendDocumentSection(
      batch({"c1"}, Json::array({cand("a", {"c1"}, {"A1"}, "short")})).dump(), {}, kSection);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_FALSE(first->Complete);
  const DocumentSectionResult& saved = first->Result;

  // Nothing new: refused; one new alias is enough.
  EXPECT_EQ(appendError(batch({"c1"}, Json::array({cand("a", {"c1"}, {"A1"})})), saved),
            "本批没有新增知识或覆盖范围；请追加未保存条目，全部提取完毕后设置 complete=true");
  // In the refused batch above, the default summary "s" is shorter than the saved "short", so it
  // does not count as new either.
  EXPECT_EQ(appendError(batch({"c1"}, Json::array({cand("a", {"c1"}, {"A2"})})), saved), "");

  // The next batch relates a new concept to the saved entity; bad relations are dropped.
  Json second = batch({"c2", "c1"}, Json::array({cand("a", {"c2"}, {"A2"}, "a longer summary")}),
                      Json::array({cand("b", {"c2"})}),
                      Json::array({rel("b", "a"), rel("b", "a"), rel("b", "b"), rel("b", "zz"),
                                   rel("a", "b", std::string(41, 't')), rel("a", "b", "t", " ")}),
                      true);
  // Of the six relations only the first b to a survives: the repeat, the self-relation b to b, the
  // unknown target zz, a type of 41 characters and a blank description are dropped without failing
  // the batch, and complete=true passes because the saved c1 and the new c2 now cover the section.
  auto done = AppendDocumentSection(second.dump(), saved, kSection);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_TRUE(done->Complete);
  const DocumentSectionResult& r = done->Result;
  // Coverage is the union with the saved c1; the aliases and sources of entity a merge in order,
  // and the longer summary replaces "short".
  EXPECT_EQ(r.CoveredChunkKeys, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_EQ(r.Entities->size(), 1u);
  EXPECT_EQ((*r.Entities)[0].Aliases, (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ((*r.Entities)[0].SourceChunkKeys, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ((*r.Entities)[0].Summary, "a longer summary");
  ASSERT_EQ(r.Concepts->size(), 1u);
  ASSERT_EQ(r.Relations->size(), 1u);
  EXPECT_EQ((*r.Relations)[0].FromPageKey, "b");

  // A saved entity submitted again as a concept now repeats.
  EXPECT_EQ(appendError(batch({"c2"}, Json::array(), Json::array({cand("a", {"c2"})})), saved),
            "本段的 pageKey 重复");

  // The checkpoint's JSON form reads back; "split" only when set.
  std::string text = core::WriteJSON(ToJSON(*done));
  // This checkpoint never set split, so the key is absent from its JSON; reading it back keeps
  // complete and the one relation.
  EXPECT_EQ(text.find("split"), std::string::npos);
  auto back = DocumentSectionCheckpointFromJSON(Json::parse(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Complete);
  EXPECT_EQ(back->Result.Relations->size(), 1u);
}

TEST(ValidateDocumentSection, RecheckOfASavedSection) {
  // A recheck ignores `complete`, erased here, but demands coverage of every chunk, so c1 and c2
  // are both listed.
  Json ok = batch({"c1", "c2"}, Json::array({cand("a")}));
  ok.erase("complete");
  EXPECT_TRUE(ValidateDocumentSection(ok.dump(), kSection).has_value());
  // A truncated object fails with the section's own JSON message.
  EXPECT_EQ(ValidateDocumentSection("{", kSection).error().Text(), "分段结果不是有效 JSON");
  // Against a section of only c1, the saved coverage of c2 lies outside it.
  EXPECT_EQ(ValidateDocumentSection(ok.dump(), {{"c1", {}, ""}}).error().Text(),
            "coveredChunkKeys 包含本段以外的来源");
  // Here a missing relations key gives the summary-and-arrays message, unlike the null entities of
  // an append, which gets the arrays message.
  Json absent = ok;
  absent.erase("relations");
  EXPECT_EQ(ValidateDocumentSection(absent.dump(), kSection).error().Text(),
            "须包含非空 documentSummary 和 entities、concepts、relations 数组");
}

// Builds a finished section with no concepts; the fields go in order summary, coverage, entities,
// concepts, relations.
DocumentSectionResult section(std::string summary, std::vector<std::string> covered,
                              std::vector<DocumentSectionCandidate> entities,
                              std::vector<DocumentSectionRelation> relations = {}) {
  return {summary, covered, entities, std::vector<DocumentSectionCandidate>{}, relations};
}

TEST(MergeDocumentSections, OneAnswerOverTheWholeDocument) {
  // c3 appears in no section, yet the merged result lists it as covered.
  std::vector<DocumentAgentChunk> all = {{"c1", {}, ""}, {"c2", {}, ""}, {"c3", {}, ""}};
  // "entity/a" and "entity-a" normalise to one key, so A from both sections merges; B has no
  // pageKey and a source zz outside the document.
  std::vector<DocumentSectionResult> sections = {
      section("first", {"c1"}, {{"A", "entity/a", {"a"}, "s", {"c1"}}}),
      section("second", {"c2"},
              {{"A", "entity-a", {"b"}, "longer s", {"c2"}}, {"B", "", {}, "t", {"zz"}}},
              {{"entity-a", "entity-b", "r", "d"}}),
  };
  auto text = MergeDocumentSections(sections, all, 0);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  Json got = Json::parse(*text);
  // Section summaries join in section order with a full-width semicolon.
  EXPECT_EQ(got["documentSummary"], "first；second");
  EXPECT_EQ(got["coveredChunkKeys"], Json::parse(R"(["c1","c2","c3"])"));
  EXPECT_EQ(got["concepts"], Json::array());
  ASSERT_EQ(got["entities"].size(), 2u);
  EXPECT_EQ(got["entities"][0]["pageKey"], "entity-a");
  EXPECT_EQ(got["entities"][0]["sourceChunkKeys"], Json::parse(R"(["c1","c2"])"));
  EXPECT_EQ(got["entities"][0]["summary"], "longer s");
  // Sources outside the document: every chunk.
  EXPECT_EQ(got["entities"][1]["sourceChunkKeys"], Json::parse(R"(["c1","c2","c3"])"));
  // The one relation between the two entities survives, and the merged text passes the
  // final-answer check over all three chunks.
  EXPECT_EQ(got["relations"].size(), 1u);
  EXPECT_TRUE(ValidateDocumentAgentResult(*text, all).has_value());

  // With a limit of 1 only one entity is kept, and the relation, now missing one end, is dropped
  // with it.
  auto limited = MergeDocumentSections(sections, all, 1);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(Json::parse(*limited)["entities"].size(), 1u);
  EXPECT_EQ(Json::parse(*limited)["relations"], Json::array());
}

TEST(ValidateDocumentAgentResult, CoverageAndSources) {
  std::vector<DocumentAgentChunk> all = {{"c1", {}, ""}, {"c2", {}, ""}};
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"(Result: {"coveredChunkKeys":["c1","c2","x"],"entities":[{"name":"A","sourceChunkKeys":["c1"]}]} done)",
       ""},
      {"{}", "结果不是有效 JSON: 模型结果不是有效 JSON"},
      {"no json here", "结果不是有效 JSON: 模型结果不是有效 JSON"},
      {R"({"coveredChunkKeys":["c1"]})", "文档 Agent 未确认覆盖 1 个内容分片"},
      {R"({"coveredChunkKeys":["c1","c2"],"concepts":[{"name":"B","sourceChunkKeys":["c9"]}]})",
       "文档 Agent 候选 concept-b 缺少有效来源分片"},
      // Two entries of one page key pool their sources.
      {R"({"coveredChunkKeys":["c1","c2"],"entities":[{"name":"A"},{"name":"A","sourceChunkKeys":["c2"]}]})",
       ""},
  };
  // In the first case the JSON is found inside surrounding prose, an extra covered key x is
  // allowed, and an entity without pageKey is keyed from its name, as the concept case shows with
  // name B becoming concept-b.
  for (const Case& c : cases) {
    core::Status s = ValidateDocumentAgentResult(c.text, all);
    EXPECT_EQ(s ? "" : s.error().Text(), c.want) << c.text;
    // Only the parse failures are checked for errKnowledgeModelJSON, which their message wraps.
    if (!s && c.want.starts_with("结果不是")) {
      EXPECT_TRUE(core::Is(s.error(), errKnowledgeModelJSON));
    }
  }
}

TEST(DocumentSectionErrors, Texts) {
  core::Error timeout = core::Error::Of(core::kErrDeadlineExceeded);
  // Part 2 of 6 failed on a deadline: the text names the part and the cause, and core::Is still
  // reaches the cause.
  core::Error one = NewDocumentSectionError(2, 6, timeout);
  EXPECT_EQ(one.Text(), "第 2/6 段分析未完成：context deadline exceeded");
  EXPECT_TRUE(core::Is(one, core::kErrDeadlineExceeded));
  ASSERT_NE(core::As<DocumentSectionError>(one), nullptr);
  EXPECT_EQ(core::As<DocumentSectionError>(one)->Part, 2);

  // Parts 2 and 5 of six failed with four saved; the text lists the failed parts, core::Is finds
  // the deadline through the failure that wraps it, and the saved sections travel on the error.
  core::Error all = NewDocumentSectionsError(
      {{{2, 6, timeout}, {5, 6, core::Error("other")}}, 4, 6, {DocumentSectionResult{}}});
  EXPECT_EQ(all.Text(), "已保存 4/6 段，第 2、5 段仍未完成；继续时仅补齐未完成段");
  EXPECT_TRUE(core::Is(all, core::kErrDeadlineExceeded));
  const DocumentSectionsError* d = core::As<DocumentSectionsError>(all);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Completed, 4);
  EXPECT_EQ(d->Failures.size(), 2u);
  EXPECT_EQ(d->Sections.size(), 1u);
}

}  // namespace
}  // namespace navoq::kb
