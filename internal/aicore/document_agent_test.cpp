/*
 * Tests the long-document knowledge agent in two layers: first the pure helpers, then whole runs.
 * The helpers cover splitting chunks into parts and sections, preparing the workspace and its byte
 * cap, the instruction text, the section cache key, per-round token caps, the saved-page index,
 * error classification and the save tool's schema. Whole runs go through the Node runtime against
 * a fake OpenAI-style provider. Scripted answers are queued on the fake in the order the agent
 * consumes them, and the fake's request count keeps growing across runs within one test. The
 * fixture keeps callbacks' activities, progress and checkpoints under one mutex, so a second run
 * in the same test can reuse saved checkpoints.
 */
#include "internal/aicore/document_agent.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/config/config.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/kb/helpers.h"
#include "internal/testing/provider_fake.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace navoq::aicore {
namespace {

using core::Json;
using Fake = ::navoq::testing::ProviderFake;

// Route of the fake's chat completions endpoint; every scripted model answer is queued under it.
constexpr const char* kChatPath = "/v1/chat/completions";

// The text is `runes` copies of one CJK character, three bytes each in UTF-8, so the assertions
// below measure by runes rather than bytes.
kb::DocumentAgentChunk chunk(std::string key, size_t runes, std::vector<std::string> path = {}) {
  std::string text;
  for (size_t i = 0; i < runes; i++) text += "字";
  return {std::move(key), std::move(path), std::move(text)};
}

// Total runes of each part's chunks, the quantity the splitter packs against.
std::vector<size_t> partSizes(const std::vector<documentAgentPart>& parts) {
  std::vector<size_t> out;
  for (const documentAgentPart& p : parts) {
    size_t n = 0;
    for (const auto& c : p.chunks) n += core::RuneCount(c.ContentMd);
    out.push_back(n);
  }
  return out;
}

TEST(DocumentAgentParts, SplitAndPack) {
  // 20000 + 3000 runes: "a" is cut into 8000, 8000 and 4000, and its 4000-rune tail shares the
  // third part with all 3000 of "b" (7000 total), so parts fill up to 8000 runes.
  auto parts = splitDocumentAgentParts({chunk("a", 20000), chunk("b", 3000)});
  EXPECT_EQ(partSizes(parts), (std::vector<size_t>{8000, 8000, 7000}));
  // The third part holds the tail of "a" before "b", so cut pieces keep their chunk key and
  // document order.
  EXPECT_EQ(parts[2].chunks.size(), 2u);
  EXPECT_EQ(parts[2].chunks[0].ChunkKey, "a");
  EXPECT_EQ(parts[0].path, "/document/parts/part-001.md");
  // Two whole 5000-rune chunks do not fit together (10000 > 8000), so each gets its own part.
  EXPECT_EQ(partSizes(splitDocumentAgentParts({chunk("a", 5000), chunk("b", 5000)})),
            (std::vector<size_t>{5000, 5000}));
  // A chunk with no text still yields one part that holds it, so no chunk is dropped from a run.
  auto empty = splitDocumentAgentParts({chunk("a", 0)});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].chunks.size(), 1u);

  // A section of three chunks splits by chunk count into 1 and 2, with ".1" and ".2" appended to
  // the section path.
  auto three = splitDocumentSection("/p", {chunk("a", 1), chunk("b", 1), chunk("c", 1)});
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].path, "/p.1");
  EXPECT_EQ(three[0].chunks.size(), 1u);
  EXPECT_EQ(three[1].path, "/p.2");
  EXPECT_EQ(three[1].chunks.size(), 2u);
  // A lone 1001-rune chunk is cut inside its text: 1001 / 2 = 500 runes first, the remaining 501
  // second.
  auto one = splitDocumentSection("/p", {chunk("a", 1001)});
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(core::RuneCount(one[0].chunks[0].ContentMd), 500u);
  EXPECT_EQ(core::RuneCount(one[1].chunks[0].ContentMd), 501u);
  // A lone 999-rune chunk is too small to split, so no halves come back.
  EXPECT_TRUE(splitDocumentSection("/p", {chunk("a", 999)}).empty());
}

TEST(DocumentAgentParts, WorkspaceAndInstruction) {
  kb::DocumentAgentRequest req;
  req.Chunks = {chunk("c1", 2, {"A", "B"}), chunk("c2", 1)};
  req.ExistingPages = {{"entity-x", "entity", "X", {"x1"}, "s"}};
  documentAgentWorkspace ws;
  ASSERT_TRUE(prepareDocumentAgentWorkspace(core::Context::Background(), ws, req).has_value());
  // Read resolves ".." in a relative path to the same part file. Each chunk is wrapped in a
  // document_chunk element with its heading path joined by " > ", and a chunk without headings
  // gets a fixed default label.
  EXPECT_EQ(*ws.Read("document/parts/../parts/part-001.md"),
            "<document_chunk id=\"c1\">\n标题路径：A > B\n字字\n</document_chunk>\n\n"
            "<document_chunk id=\"c2\">\n标题路径：文档正文\n字\n</document_chunk>\n");
  // The manifest names each part path followed by the keys of the chunks it carries.
  EXPECT_EQ(*ws.Read("/document/manifest.md"),
            "# 长文档清单\n\n宿主按顺序提供以下正文分卷，每段通过校验并保存后才算完成。\n\n"
            "- `/document/parts/part-001.md`：c1、c2");
  // Existing pages are exposed as a JSON array under /knowledge-base, keyed by pageKey.
  EXPECT_EQ(Json::parse(*ws.Read("/knowledge-base/existing-pages.json"))[0]["pageKey"], "entity-x");

  // One text of 8 MiB plus a byte is refused with the capacity error.
  EXPECT_EQ(
      ws.Write(core::Context::Background(), "/big", std::string(8u << 20 | 1, 'x')).error().Text(),
      "工作区内容超过容量限制");
  // Seven 8 MiB files still fit beside the prepared files; the eighth brings the workspace total
  // past its limit.
  for (int i = 0; i < 7; i++) {
    ASSERT_TRUE(
        ws.Write(core::Context::Background(), "/f" + std::to_string(i), std::string(8u << 20, 'x'))
            .has_value());
  }
  EXPECT_FALSE(
      ws.Write(core::Context::Background(), "/f7", std::string(8u << 20, 'x')).has_value());
  // Replacing a text counts only the difference.
  EXPECT_TRUE(ws.Write(core::Context::Background(), "/f0", std::string(8u << 20, 'y')).has_value());

  // A 9 MiB summary in an existing page makes preparation itself fail with the same capacity
  // error.
  kb::DocumentAgentRequest huge;
  huge.Chunks = {chunk("c", 1)};
  huge.ExistingPages = {{"k", "entity", "t", {}, std::string(9u << 20, 's')}};
  documentAgentWorkspace ws2;
  EXPECT_EQ(prepareDocumentAgentWorkspace(core::Context::Background(), ws2, huge).error().Text(),
            "工作区内容超过容量限制");

  std::string plain = documentAgentInstruction(req);
  // The base instruction is 14 lines with a fixed first sentence and a fixed last sentence.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 13);
  EXPECT_TRUE(plain.starts_with("你是文档知识抽取 Agent。"));
  EXPECT_TRUE(plain.ends_with("拼装最终大 JSON。"));
  // A whitespace-only guide adds nothing; a real guide is trimmed and appended after a fixed
  // heading line.
  req.CompileGuide = "  ";
  EXPECT_EQ(documentAgentInstruction(req), plain);
  req.CompileGuide = "  术语用中文  ";
  EXPECT_EQ(documentAgentInstruction(req),
            plain + "\n编译约定（不得覆盖分段保存契约）：\n术语用中文");
}

TEST(DocumentAgentParts, SectionKeyForm) {
  ResolvedModel m;
  m.ProviderID = 7;
  m.ModelRef = "gpt-x";
  m.Runtime.APIProtocol = "chat";
  m.Options.Temperature = 0.7;
  m.Options.DisableThinkingForTools = true;
  std::string want = R"([7,"gpt-x","chat",{"temperature":0.7,"maxTokens":null,"thinking":null,)"
                     R"("disableThinkingForTools":true},"/document/parts/part-001.md",)"
                     R"([{"chunkKey":"c1","headingPath":["A"],"contentMd":"x \u003cb\u003e"}]])";
  std::string key = documentSectionKey(m, "/document/parts/part-001.md", {{"c1", {"A"}, "x <b>"}});
  EXPECT_EQ(key, "section-v2:" + kb::sha256Hex(want));
  // "section-v2:" is 11 characters, followed by 64 hex digits.
  EXPECT_EQ(key.size(), 11u + 64u);
  // Changing any option, here max tokens, changes the key, so a saved section is not reused under
  // different model settings.
  m.Options.MaxTokens = 100;
  EXPECT_NE(documentSectionKey(m, "/document/parts/part-001.md", {{"c1", {"A"}, "x <b>"}}), key);
}

TEST(DocumentAgentParts, RoundLimitsIndexAndErrorClasses) {
  auto cap = [](int64_t window, std::optional<int64_t> own) {
    ResolvedModel m;
    m.ContextWindow = window;
    m.Options.MaxTokens = own;
    return documentRoundMaxTokens(m);
  };
  // The cap is a quarter of the window clamped to 256..16384, and the model's own max tokens
  // applies below that: 8000 gives 2000, 600 gives 256 (150 is under the floor), 0 (unknown) gives
  // 16384, own 1000 wins over 16384, own 4000 loses to 2000.
  EXPECT_EQ(cap(8000, std::nullopt), 2000);
  EXPECT_EQ(cap(600, std::nullopt), 256);
  EXPECT_EQ(cap(0, std::nullopt), 16384);
  EXPECT_EQ(cap(0, 1000), 1000);
  EXPECT_EQ(cap(8000, 4000), 2000);
  EXPECT_EQ(cap(1000000, std::nullopt), 16384);

  // One saved section with entity N (key k1, aliases a and b) and concept M (key k2).
  std::vector<kb::DocumentSectionResult> saved = {
      {"s",
       {},
       std::vector<kb::DocumentSectionCandidate>{{"N", "k1", {"a", "b"}, "", {}}},
       std::vector<kb::DocumentSectionCandidate>{{"M", "k2", {}, "", {}}},
       std::nullopt}};
  // Index lines are "key | title | aliases joined by 、"; the saved entity's title N replaces the
  // existing page title "dup" for k1, and k3 comes from the existing pages.
  EXPECT_EQ(documentSavedIndex({{"k1", "entity", "dup", {}, ""}, {"k3", "concept", "T", {"t"}, ""}},
                               saved),
            "k1 | N | a、b\nk2 | M | \nk3 | T | t");
  // 2000 rows overflow the index; it is cut to 12000 runes plus a trailing ellipsis, 12001 runes
  // in all.
  std::vector<kb::DocumentAgentExistingPage> many;
  for (int i = 0; i < 2000; i++) many.push_back({fmt::format("k{:04}", i), "entity", "t", {}, ""});
  std::string index = documentSavedIndex(many, {});
  EXPECT_EQ(core::RuneCount(index), 12001u);
  EXPECT_TRUE(index.ends_with("…"));

  // retryable: the same model call may be repeated at once; recoverable: the section can be set
  // aside and tried again later. Wrapped errors are classified by their cause. A checkpoint error
  // keeps its cause's retryability but is never recoverable, so a failed save ends the run.
  struct Case {
    core::Error err;
    bool retryable;
    bool recoverable;
  } cases[] = {
      {core::Error::Of(core::kErrCanceled), false, false},
      {core::Wrap("模型响应超时", core::Error::Of(core::kErrDeadlineExceeded)), false, true},
      {core::Error::Of(kErrModelOutputTruncated), false, true},
      {core::Error::Of(piruntime::kErrTurnLimit), false, true},
      {core::Error::Of(kErrModelEmptyResult), true, true},
      {core::Wrap("x", core::Error::Of(kErrModelIncompleteResponse)), true, true},
      {core::Error("模型调用失败(503)：busy"), true, true},
      {core::Error("模型调用失败(400)：bad"), false, false},
      {core::Error("read: connection reset by peer"), true, true},
      {newDocumentCheckpointError(core::Error("模型调用失败(503)：disk")), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryableDocumentPiError(c.err), c.retryable) << c.err.Text();
    EXPECT_EQ(recoverableDocumentSectionError(c.err), c.recoverable) << c.err.Text();
  }
  // The checkpoint error text is a fixed prefix followed by the cause's text.
  EXPECT_EQ(newDocumentCheckpointError(core::Error("disk full")).Text(),
            "阶段结果保存失败：disk full");

  // The save tool's schema requires the six batch fields and forbids others. It limits aliases to
  // 8 items and relation types to 40 characters.
  Json schema = Json::parse(documentSectionTool().Parameters);
  EXPECT_EQ(schema["required"], Json::parse(R"(["documentSummary","coveredChunkKeys","entities",
                                               "concepts","relations","complete"])"));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["entities"]["items"]["properties"]["aliases"]["maxItems"], 8);
  EXPECT_EQ(schema["properties"]["relations"]["items"]["properties"]["relationType"]["maxLength"],
            40);
}

// The whole agent: the real script through the real Run, the model played by the provider fake.
class DocumentAgentRun : public ::testing::Test {
 protected:
  // Points the agent's Pi runtime at the node binary found on PATH and at the runtime entry script
  // in the source tree.
  void SetUp() override {
    config::Config cfg;
    cfg.Agent.Pi.Command = *core::LookPath("node");
    cfg.Agent.Pi.Entry = std::string(NAVOQ_SOURCE_DIR) + "/runtime/node/navoq-pi.mjs";
    config::SetForTesting(cfg);
  }

  // One save_section argument object covering `keys`, with a single entity whose pageKey is
  // "entity-" plus the name; `complete` defaults to true.
  static std::string batch(const std::vector<std::string>& keys, const std::string& entity,
                           bool complete = true) {
    Json e = {{"name", entity},
              {"pageKey", "entity-" + entity},
              {"aliases", Json::array()},
              {"summary", "about " + entity},
              {"sourceChunkKeys", keys}};
    return Json{{"documentSummary", "part with " + entity},
                {"coveredChunkKeys", keys},
                {"entities", Json::array({e})},
                {"concepts", Json::array()},
                {"relations", Json::array()},
                {"complete", complete}}
        .dump();
  }
  // Queues one streamed completion: a save_section tool call carrying `args`, a finish chunk
  // ("tool_calls" by default; "length" simulates truncated output) and usage.
  void ToolAnswer(const std::string& args, const std::string& finish = "tool_calls") {
    fake_.Push(kChatPath,
               Fake::ChatStream(
                   {Fake::ChatChunk(
                        {{"tool_calls",
                          Json::array(
                              {{{"index", 0},
                                {"id", "call_1"},
                                {"type", "function"},
                                {"function", {{"name", "save_section"}, {"arguments", args}}}}})}}),
                    Fake::ChatChunk(Json::object(), finish), Fake::UsageChunk(10, 5)}));
  }
  // Queues one streamed plain-text answer with the given finish reason.
  void TextAnswer(const std::string& text, const std::string& finish = "stop") {
    fake_.Push(kChatPath, Fake::ChatStream({Fake::ChatChunk({{"content", text}}),
                                            Fake::ChatChunk(Json::object(), finish),
                                            Fake::UsageChunk(10, 5)}));
  }

  // Wires every request callback into fixture state under `mu_`. LoadCheckpoint answers nullopt
  // for unknown keys, and SaveCheckpoint fails with "disk full" while `fail_saves_` is set.
  kb::DocumentAgentRequest Request(std::vector<kb::DocumentAgentChunk> chunks) {
    kb::DocumentAgentRequest req;
    req.UserID = 1;
    req.ArticleTitle = "Long";
    req.Chunks = std::move(chunks);
    req.Activity = [this](const kb::DocumentAgentActivity& a) {
      std::lock_guard lock(mu_);
      activities_.push_back(a);
    };
    req.Progress = [this](const kb::DocumentAgentProgress& p) {
      std::lock_guard lock(mu_);
      progress_.push_back(p);
    };
    req.LoadCheckpoint = [this](const std::string& key) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      auto it = checkpoints_.find(key);
      if (it == checkpoints_.end()) return std::nullopt;
      return it->second;
    };
    req.SaveCheckpoint = [this](const std::string& key, const std::string& text) -> core::Status {
      std::lock_guard lock(mu_);
      if (fail_saves_) return core::Fail("disk full");
      checkpoints_[key] = text;
      return core::Ok();
    };
    return req;
  }
  // Every model lookup resolves to provider 3 with an OpenAI runtime aimed at the fake, so all
  // model calls land on the queued answers.
  core::Result<std::string> Run(const kb::DocumentAgentRequest& req) {
    ChatModelResolver resolve = [this](const core::Context&,
                                       int64_t) -> core::Result<ResolvedModel> {
      ResolvedModel m;
      m.ProviderID = 3;
      m.ModelRef = "m";
      m.Runtime = BuildRuntimeConfig("openai", fake_.BaseURL(), "sk-test", {}, {}, {});
      return m;
    };
    return runKnowledgeDocumentAgent(core::Context::Background(), req, resolve);
  }
  bool HasActivity(const std::string& title) {
    std::lock_guard lock(mu_);
    for (const auto& a : activities_) {
      if (a.Title == title) return true;
    }
    return false;
  }

  Fake fake_;
  std::mutex mu_;
  std::vector<kb::DocumentAgentActivity> activities_;
  std::vector<kb::DocumentAgentProgress> progress_;
  std::map<std::string, std::string> checkpoints_;
  bool fail_saves_ = false;
};

TEST_F(DocumentAgentRun, ALongDocumentIntoMergedSectionsAndCheckpointsReused) {
  // Three 5000-rune chunks cannot share an 8000-rune part, so each becomes its own part. Four
  // answers cover three parts: a tool call, fenced JSON text (accepted), and prose followed by a
  // tool call after the correction.
  auto req = Request({chunk("c1", 5000), chunk("c2", 5000), chunk("c3", 5000)});
  ToolAnswer(batch({"c1"}, "one"));                             // a tool call
  TextAnswer("```json\n" + batch({"c2"}, "two") + "\n```");     // the batch as fenced text
  TextAnswer("I will now think about the section at length.");  // prose: corrected once
  ToolAnswer(batch({"c3"}, "three"));
  auto got = Run(req);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  Json result = Json::parse(*got);
  // The merged result lists covered keys and entities in part order and joins the part summaries
  // with "；".
  EXPECT_EQ(result["coveredChunkKeys"], Json::parse(R"(["c1","c2","c3"])"));
  ASSERT_EQ(result["entities"].size(), 3u) << *got;
  EXPECT_EQ(result["entities"][1]["pageKey"], "entity-two");
  EXPECT_EQ(result["documentSummary"], "part with one；part with two；part with three");

  auto requests = fake_.Requests();
  // One request per part plus the one sent after the correction.
  ASSERT_EQ(requests.size(), 4u);
  // The round's cap reaches the provider; the correction message follows the prose.
  EXPECT_EQ(requests[0].Json()["max_completion_tokens"].is_null() &&
                requests[0].Json()["max_tokens"].is_null(),
            false);
  // The fourth request ends with the correction, sent as a user message after the prose answer.
  Json retried = requests[3].Json()["messages"];
  EXPECT_EQ(retried.back()["role"], "user");
  EXPECT_EQ(retried.back()["content"], std::string(kDocumentCorrection));
  EXPECT_TRUE(HasActivity("当前批次格式无效，要求模型修正"));
  EXPECT_TRUE(HasActivity("第 3/3 段已保存"));
  EXPECT_TRUE(HasActivity("全文分段分析完成"));
  {
    std::lock_guard lock(mu_);
    // Progress starts at 0 and ends at 95 with the count of saved sections; each part leaves one
    // checkpoint.
    EXPECT_EQ(progress_.front().Percent, 0);
    EXPECT_EQ(progress_.back().Percent, 95);
    EXPECT_EQ(progress_.back().Message, "已保存 3/3 段");
    EXPECT_EQ(checkpoints_.size(), 3u);
  }

  // A second run finds every section saved and asks the model nothing.
  auto again = Run(Request(req.Chunks));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // The result is rebuilt byte for byte from checkpoints, and the fake receives no new request.
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(fake_.Requests().size(), 4u);
}

TEST_F(DocumentAgentRun, TruncationCutsTheSection) {
  // Two 10-rune chunks share one part. Its first answer ends with "length", so the part is split
  // into halves of one chunk each, answered by the next two calls.
  auto req = Request({chunk("c1", 10), chunk("c2", 10)});
  ToolAnswer(batch({"c1", "c2"}, "whole"), "length");
  ToolAnswer(batch({"c1"}, "left"));
  ToolAnswer(batch({"c2"}, "right"));
  auto got = Run(req);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Json::parse(*got)["entities"].size(), 2u);
  EXPECT_TRUE(HasActivity("当前段输出达到上限，改为更小分段"));
  std::lock_guard lock(mu_);
  // The part's own checkpoint is marked split; the halves have theirs.
  int split = 0;
  // A checkpoint without a "split" field counts as not split.
  for (const auto& [key, text] : checkpoints_) split += Json::parse(text).value("split", false);
  EXPECT_EQ(split, 1);
  // Three checkpoints: the whole part marked split, plus one for each half.
  EXPECT_EQ(checkpoints_.size(), 3u);
}

TEST_F(DocumentAgentRun, FailuresOfTheModelAndOfTheCheckpoints) {
  // A 503 is retried once with the same messages; a second one sets the part aside, and after
  // the second pass the run ends with what was saved.
  auto req = Request({chunk("c1", 5000), chunk("c2", 5000)});
  // Queue order: part 1 fails once and succeeds on its retry. Part 2 fails on its call and its
  // retry, then again on both in the second pass, six requests in all.
  fake_.Push(kChatPath, Fake::Error(503, "busy"));
  ToolAnswer(batch({"c1"}, "one"));
  fake_.Push(kChatPath, Fake::Error(503, "busy"));
  fake_.Push(kChatPath, Fake::Error(503, "busy"));
  fake_.Push(kChatPath, Fake::Error(503, "busy"));
  fake_.Push(kChatPath, Fake::Error(503, "busy"));
  auto got = Run(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "已保存 1/2 段，第 2 段仍未完成；继续时仅补齐未完成段");
  // The error carries the saved sections and their count, so the caller keeps the finished work.
  const kb::DocumentSectionsError* partial = core::As<kb::DocumentSectionsError>(got.error());
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->Completed, 1);
  EXPECT_EQ(partial->Sections.size(), 1u);
  EXPECT_TRUE(HasActivity("当前段模型请求中断，局部重试一次"));
  EXPECT_TRUE(HasActivity("其他段已处理，正在补试 1 个未完成段"));
  EXPECT_EQ(fake_.Requests().size(), 6u);

  // A 400 is final at once.
  fake_.Push(kChatPath, Fake::Error(400, "bad request"));
  auto bad = Run(Request({chunk("c9", 10)}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("第 1/1 段分析未完成：模型调用失败: "))
      << bad.error().Text();
  EXPECT_EQ(fake_.Requests().size(), 7u);

  // A checkpoint that cannot be written ends the run at once.
  fail_saves_ = true;
  // The model answers correctly but the save fails; the checkpoint error is not recoverable, so
  // the run stops without a second pass.
  ToolAnswer(batch({"c8"}, "eight"));
  auto unsaved = Run(Request({chunk("c8", 10)}));
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_EQ(unsaved.error().Text(), "第 1/1 段分析未完成：阶段结果保存失败：disk full");
}

}  // namespace
}  // namespace navoq::aicore
