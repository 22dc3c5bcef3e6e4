/*
 * Tests the AI writing endpoint from request checking to streamed output. validateWriteRequest
 * checks and cuts the JSON body. buildWriteSystemPrompt and buildWriteUserMessage turn the checked
 * payload into the two chat messages. The WriteStream fixture drives "/api/ai/write/stream"
 * against a fake provider: each test binds a chat model, queues one scripted provider reply per
 * request with fake_.Push, then inspects the HTTP answer, what the fake received, the usage table
 * and the log. The streaming cases cover delivery piece by piece, failures before and after the
 * first text, and an editor that disconnects mid-stream.
 */
#include "internal/aisvc/write.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/aisvc/model_fixture_test.h"
#include "internal/core/text.h"
#include "internal/testing/http_client.h"

namespace navoq::aisvc {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::Answer;
using Fake = ::navoq::testing::ProviderFake;

// Repeats a unit n times so that lengths can be given in runes rather than bytes. With the default
// unit, each rune is three bytes in UTF-8.
std::string runes(size_t n, const char* unit = "字") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Returns the error text, or "" when the body is accepted, so one table can hold both passing and
// failing rows.
std::string errorOf(const Json& body) {
  auto p = validateWriteRequest(body);
  if (p) return "";
  return p.error().Text();
}

// Action names must match exactly, so a leading blank or a capital letter is rejected.
// selectedText must be a string, but whitespace-only text passes. continue needs contextBefore,
// and contextAfter alone is not enough. Language and tone are checked only for the actions that
// use them, and they are also matched exactly.
TEST(WriteRequest, ValidationMessages) {
  struct Case {
    Json body;
    std::string msg;
  } cases[] = {
      {Json{{"action", " rewrite"}, {"selectedText", "x"}}, "不支持的写作操作"},
      {Json{{"action", "Rewrite"}, {"selectedText", "x"}}, "不支持的写作操作"},
      {Json{{"action", "rewrite"}}, "请先选中要操作的文本"},
      {Json{{"action", "rewrite"}, {"selectedText", 42}}, "请先选中要操作的文本"},
      {Json{{"action", "rewrite"}, {"selectedText", "   "}}, ""},
      {Json{{"action", "continue"}, {"contextAfter", "后文"}}, "没有可续写的上文"},
      {Json{{"action", "continue"}, {"contextBefore", "前文"}}, ""},
      {Json{{"action", "translate"}, {"selectedText", "x"}, {"language", "EN"}},
       "请选择翻译目标语言"},
      {Json{{"action", "translate"}, {"selectedText", "x"}, {"language", " en"}},
       "请选择翻译目标语言"},
      {Json{{"action", "translate"}, {"selectedText", "x"}, {"language", "en"}}, ""},
      {Json{{"action", "tone"}, {"selectedText", "x"}, {"tone", "angry"}}, "请选择目标语气"},
      {Json{{"action", "rewrite"}, {"selectedText", "x"}, {"tone", "angry"}}, ""},
  };
  // The dumped body shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.body), c.msg) << c.body.dump();
  // On rewrite an unchecked tone is dropped to nullopt while a language is kept as given.
  auto p = validateWriteRequest(
      Json{{"action", "rewrite"}, {"selectedText", "x"}, {"tone", "angry"}, {"language", "fr"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tone, std::nullopt);
  EXPECT_EQ(p->language, "fr");  // kept for any action, unused by rewrite
}

// selectedText is allowed 8000 runes, and each context is allowed 4000 runes. Over the limit,
// selectedText keeps its head and tail, contextBefore keeps its start and contextAfter keeps its
// end, each with a marker where text was dropped.
TEST(WriteRequest, TextsAreCutAtTheirLimits) {
  std::string head = runes(4000, "前"), tail = runes(4000, "后");
  auto whole =
      validateWriteRequest(Json{{"action", "rewrite"}, {"selectedText", runes(7999, "中") + "尾"}});
  ASSERT_TRUE(whole);
  // 7999 runes plus one more is exactly 8000, so nothing is cut.
  EXPECT_EQ(core::RuneCount(whole->selectedText), 8000u);

  auto cut = validateWriteRequest(Json{{"action", "rewrite"},
                                       {"selectedText", head + "X" + tail},
                                       {"contextBefore", "A" + runes(4000, "b")},
                                       {"contextAfter", runes(4000, "c") + "D"}});
  ASSERT_TRUE(cut);
  // 4000 + 1 + 4000 = 8001 runes: the first and last 4000 are kept and only the middle "X" gives
  // way to the marker.
  EXPECT_EQ(cut->selectedText, head + "\n\n[中间已截断]\n\n" + tail);
  // 4001 runes: the first 4000 are kept and the marker goes after them.
  EXPECT_EQ(cut->contextBefore, "A" + runes(3999, "b") + "\n\n[已截断]");
  // The last 4000 runes are kept and the marker goes before them.
  EXPECT_EQ(cut->contextAfter, "[已截断]\n\n" + runes(3999, "c") + "D");
  auto at_limit = validateWriteRequest(Json{{"action", "rewrite"},
                                            {"selectedText", "x"},
                                            {"contextBefore", runes(4000, "b")},
                                            {"contextAfter", runes(4000, "c")}});
  // Exactly 4000 runes is left untouched, with no marker.
  EXPECT_EQ(at_limit->contextBefore, runes(4000, "b"));
  EXPECT_EQ(at_limit->contextAfter, runes(4000, "c"));
}

// The shared opening of every system prompt. Each action appends "\n" and its own task block.
const std::string kBase =
    "你是 Navoq 编辑器内置的中文写作助手。\n硬性规则：\n"
    "- 直接输出可粘贴回编辑器的纯文本结果，不要加任何解释、前缀、引号、Markdown "
    "代码块、章节标题。\n"
    "- 不要重复用户原文，除非操作明确要求保留原文。\n"
    "- 保持与原文一致的 Markdown 格式（段落、列表、链接、加粗等），不要新增章节标题。\n"
    "- 用与用户原文一致的语言风格，除非操作要求改变语言或语气。";

TEST(WritePrompt, SystemPromptsAndUserMessages) {
  EXPECT_EQ(buildWriteSystemPrompt("continue"),
            kBase +
                "\n本次任务：续写。\n- 基于「上文」自然延续，输出 1-3 段新内容，约 80-300 字。\n"
                "- 不要重复上文中已经表达的观点，从上文结束之处自然延伸。\n"
                "- 不要以「接下来」「综上所述」等模板化短语开头。");
  EXPECT_EQ(buildWriteSystemPrompt("shorten"),
            kBase +
                "\n本次任务：精简选中文本。\n- 保留核心信息，剔除冗余修饰、重复说法与无关细节。\n"
                "- 输出长度约为原文 40-60%，保持表达通顺。");
  EXPECT_EQ(buildWriteSystemPrompt("translate"),
            kBase +
                "\n本次任务：翻译选中文本。\n- 译文要符合目标语言的自然表达习惯，不要直译。\n"
                "- 保留原文 Markdown 标记与变量名／代码片段不变。\n"
                "- 专有名词如无通用译法，可保留原文。");

  // Validates and builds in one step. It records a test failure if either step fails.
  auto message = [](const Json& body) {
    auto p = validateWriteRequest(body);
    EXPECT_TRUE(p) << body.dump();
    auto m = buildWriteUserMessage(*p);
    EXPECT_TRUE(m);
    return *m;
  };
  // With only preceding text, the message is that section plus the closing instruction.
  EXPECT_EQ(message(Json{{"action", "continue"}, {"contextBefore", "前文"}}),
            "=== 上文 ===\n前文\n\n请输出续写内容。");
  // Without contextBefore the preceding-text section still appears, with a placeholder. The
  // selection and the following text get their own continue-specific headings.
  EXPECT_EQ(message(Json{{"action", "continue"}, {"selectedText", "引导"}, {"contextAfter", "后"}}),
            "=== 上文 ===\n（无）\n\n=== 用户选中的引导文字（请基于此自然续写） ===\n引导\n\n"
            "=== 下文（仅供参考，避免与之冲突，但不要重复其内容） ===\n后\n\n请输出续写内容。");
  // expand gives three sections in the order before, selection, after, each labelled as context
  // only.
  EXPECT_EQ(message(Json{{"action", "expand"},
                         {"selectedText", "选中"},
                         {"contextBefore", "前"},
                         {"contextAfter", "后"}}),
            "=== 上文（仅供理解语境） ===\n前\n\n=== 选中文本 ===\n选中\n\n"
            "=== 下文（仅供理解语境） ===\n后\n\n请输出扩展后的结果。");
  // For rewrite, empty context sections are left out entirely.
  EXPECT_EQ(message(Json{{"action", "rewrite"}, {"selectedText", "选中"}}),
            "=== 选中文本 ===\n选中\n\n请输出改写后的结果。");
  // The language code is shown by its display name in a header section placed before the
  // selection.
  EXPECT_EQ(message(Json{{"action", "translate"}, {"selectedText", "你好"}, {"language", "en"}}),
            "=== 翻译目标语言：英文 ===\n\n=== 选中文本 ===\n你好\n\n请输出译文。");
  EXPECT_EQ(message(Json{{"action", "tone"}, {"selectedText", "好"}, {"tone", "academic"}}),
            "=== 目标语气：学术 ===\n\n=== 选中文本 ===\n好\n\n请输出调整后的文本。");
  // This payload is built directly, without validation, so tone is nullopt. The message builder
  // reports the missing tone itself.
  writeRequestPayload no_tone{"tone", "x", "", "", std::nullopt, std::nullopt};
  EXPECT_EQ(buildWriteUserMessage(no_tone).error().Text(), "missing tone");
}

// Fixture for the streaming endpoint, built on a real server, a database and a fake provider.
class WriteStream : public testing::ModelTest {
 protected:
  // Saves a provider, syncs one LANGUAGE model and binds it to the CHAT purpose with temperature
  // 1.5 and maxTokens 99. The stream test checks that neither option reaches the provider.
  void bindChat() {
    std::string provider = saveProvider("写作");
    ASSERT_EQ(sync(provider, {{"writer-model", "LANGUAGE"}}).status, 200);
    Answer a =
        post("/api/ai/binding/set", Json{{"purpose", "CHAT"},
                                         {"modelRefId", modelRow(provider, "writer-model")},
                                         {"options", {{"temperature", 1.5}, {"maxTokens", 99}}}});
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // The provider path where the fake receives chat calls.
  const std::string kPath = "/v1/chat/completions";
  // A rewrite with an empty contextAfter, so the user message has no following-text section.
  const std::string kRequest =
      R"({"action":"rewrite","selectedText":"原文","contextBefore":"前","contextAfter":""})";
};

// If the server buffered its output, the gated fake would wait for reads that never come. The gate
// would then time out and the final check would fail.
TEST_F(WriteStream, EachPieceReachesTheEditorBeforeTheNextIsProduced) {
  bindChat();
  // Shared with the fake's connection thread, which may still run after a failed assertion.
  struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    // The number of pieces the client has fully read. The gate waits on this value.
    size_t received = 0;
    // Set by the gate when a wait passes 20 s. The event is still produced in that case.
    bool gate_timed_out = false;
  };
  // Held by a shared pointer so that the fake's thread can still use it after the test body
  // returns.
  auto progress = std::make_shared<Progress>();
  auto advance = [progress](size_t n) {
    {
      std::lock_guard lock(progress->mu);
      progress->received = n;
    }
    progress->cv.notify_all();
  };
  // The destructor runs on every exit, including an early ASSERT return. It raises received to
  // SIZE_MAX, so a waiting gate is let go at once instead of sleeping out its 20 s.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{[advance] { advance(SIZE_MAX); }};
  // Three content events, the last ending with "stop", then a usage event reporting 30 input and 9
  // output tokens.
  navoq::testing::FakeReply reply = Fake::ChatStream({
      Fake::ChatChunk({{"role", "assistant"}, {"content", "第一段"}}),
      Fake::ChatChunk({{"content", "第二段"}}),
      Fake::ChatChunk({{"content", "第三段"}}, "stop"),
      Fake::UsageChunk(30, 9),
  });
  // Event i (i >= 1) is produced only after the client has read the pieces before it.
  reply.gate = [progress](size_t i) {
    // Event 1 waits for one piece to be read and event 2 for two. The usage event (index 3) and
    // any later events wait for all three.
    size_t need = std::min<size_t>(i, 3);
    std::unique_lock lock(progress->mu);
    if (!progress->cv.wait_for(lock, 20s, [&] { return progress->received >= need; })) {
      progress->gate_timed_out = true;
    }
  };
  fake_.Push(kPath, reply);

  navoq::testing::HttpClient client(server_->Port());
  ASSERT_TRUE(client.SendRequest("POST", "/api/ai/write/stream", kRequest,
                                 {{"Content-Type", "application/json"}}));
  auto head = client.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The answer is plain text with caching off and proxy buffering off. The action is echoed in its
  // own header.
  EXPECT_EQ(head->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head->headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(head->headers.Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(head->headers.Get("X-Navoq-Write-Action"), "rewrite");
  std::string body;
  const std::vector<std::string> pieces = {"第一段", "第二段", "第三段"};
  // Reads until the body holds all pieces so far. A piece may arrive split across several chunks.
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string want;
    for (size_t j = 0; j <= i; ++j) want += pieces[j];
    while (body.size() < want.size()) {
      auto chunk = client.ReadChunk();
      ASSERT_TRUE(chunk && !chunk->empty()) << "stream ended after " << body;
      body += *chunk;
    }
    EXPECT_EQ(body, want);
    // Only now may the fake produce the next event.
    advance(i + 1);
  }
  // An empty chunk is the end of the chunked body.
  auto end = client.ReadChunk();
  EXPECT_TRUE(end && end->empty());
  {
    std::lock_guard lock(progress->mu);
    EXPECT_FALSE(progress->gate_timed_out);
  }

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  Json sent = reqs[0].Json();
  EXPECT_EQ(sent["model"], "writer-model");
  // The write call uses 0.4 instead of the bound 1.5, and sends no max_tokens even though 99 is
  // bound.
  EXPECT_EQ(sent["temperature"], 0.4);  // the binding's own options are not used
  EXPECT_FALSE(sent.contains("max_tokens"));
  EXPECT_EQ(sent["stream"], true);
  ASSERT_EQ(sent["messages"].size(), 2u);
  EXPECT_EQ(sent["messages"][0],
            (Json{{"role", "system"}, {"content", buildWriteSystemPrompt("rewrite")}}));
  EXPECT_EQ(
      sent["messages"][1],
      (Json{
          {"role", "user"},
          {"content",
           "=== 上文（仅供理解语境） ===\n前\n\n=== 选中文本 ===\n原文\n\n请输出改写后的结果。"}}));
  // The usage event is recorded under category "writing" with its 30 input tokens.
  auto usage = db::Pool().QueryRow(ctx(), "SELECT category, input_tokens FROM navoq_model_usage");
  ASSERT_TRUE(usage) << usage.error().Text();
  std::string category;
  int64_t in = 0;
  ASSERT_TRUE(usage->Scan(category, in));
  EXPECT_EQ(category, "writing");
  EXPECT_EQ(in, 30);
}

// Before any text is sent, failures are plain JSON errors: 400 without a chat binding, 400 for an
// unknown action, and 502 when the provider rejects the call.
TEST_F(WriteStream, AFailureBeforeAnyTextIsAnErrorAnswer) {
  Answer unbound = post("/api/ai/write/stream", kRequest);
  EXPECT_EQ(unbound.status, 400);
  EXPECT_EQ(unbound.msg(), "未配置对话模型，请前往「模型配置 → 用途绑定」为对话选择一个模型");
  // No model is bound here either, yet the action error wins, so the request is validated before
  // the binding is looked up.
  EXPECT_EQ(post("/api/ai/write/stream", R"({"action":"poem"})").msg(), "不支持的写作操作");

  bindChat();
  // The provider's 401 becomes a 502 whose message carries the provider status and text.
  fake_.Push(kPath, Fake::Error(401, "Incorrect API key provided", "invalid_request_error"));
  auto res = navoq::testing::Do(server_->Port(), "POST", "/api/ai/write/stream", kRequest,
                                {{"Content-Type", "application/json"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502) << res->body;
  // The stream headers are never sent, because the failure comes before the first piece.
  EXPECT_FALSE(res->headers.Has("X-Navoq-Write-Action"));
  EXPECT_EQ(core::ParseJSON(res->body).value("msg", ""),
            "模型调用失败(401)：Incorrect API key provided");
  EXPECT_NE(logText().find("AI 写作模型执行失败"), std::string::npos);
}

// Once text has gone out, the answer stays 200 with the text sent so far. The failure shows only
// in the log.
TEST_F(WriteStream, AFailureAfterTextEndsTheStream) {
  bindChat();
  navoq::testing::FakeReply cut =
      Fake::ChatStream({Fake::ChatChunk({{"role", "assistant"}, {"content", "半句"}}),
                        Fake::ChatChunk({{"content", "x"}})},
                       false);
  // The fake ends the connection after the first event, so "x" never arrives.
  cut.cut_after = 1;
  fake_.Push(kPath, cut);
  auto res = navoq::testing::Do(server_->Port(), "POST", "/api/ai/write/stream", kRequest,
                                {{"Content-Type", "application/json"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("X-Navoq-Write-Action"), "rewrite");
  EXPECT_EQ(res->body, "半句");
  EXPECT_NE(logText().find("AI 写作模型执行失败"), std::string::npos);

  // A complete answer without text is an empty stream under the same headers.
  fake_.Push(kPath, Fake::ChatStream({Fake::ChatChunk({{"role", "assistant"}}, "stop")}));
  // A reply whose content is empty still answers 200 with the write header and an empty body.
  auto empty = navoq::testing::Do(server_->Port(), "POST", "/api/ai/write/stream", kRequest,
                                  {{"Content-Type", "application/json"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->headers.Get("X-Navoq-Write-Action"), "rewrite");
  EXPECT_EQ(empty->body, "");
}

// The fake sends the first event and then holds its connection open, so only the client's
// disconnect can end the call.
TEST_F(WriteStream, AnEditorThatGoesAwayStopsTheModelCall) {
  bindChat();
  navoq::testing::FakeReply held =
      Fake::ChatStream({Fake::ChatChunk({{"role", "assistant"}, {"content", "开头"}}),
                        Fake::ChatChunk({{"content", "不会送到"}})});
  held.hold_after = 1;
  fake_.Push(kPath, held);
  navoq::testing::HttpClient client(server_->Port());
  ASSERT_TRUE(client.SendRequest("POST", "/api/ai/write/stream", kRequest,
                                 {{"Content-Type", "application/json"}}));
  auto head = client.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto first = client.ReadChunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "开头");
  // Closing the editor's side must make the server close the held provider stream.
  client.Abort();
  // The server's request ends with the editor's connection, and the model call with it.
  EXPECT_TRUE(fake_.WaitHeldStreamsClosed(std::chrono::seconds(20)));
  // The interruption may be logged after the held stream closes, so the log is polled for up to 20
  // s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (logText().find("AI 写作流输出中断") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(logText().find("AI 写作流输出中断"), std::string::npos);
  // A disconnect is logged as an interrupted stream and not as a model failure.
  EXPECT_EQ(logText().find("AI 写作模型执行失败"), std::string::npos);
}

}  // namespace
}  // namespace navoq::aisvc
