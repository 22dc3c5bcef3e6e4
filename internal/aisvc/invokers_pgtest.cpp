// The library's model hooks as start-up installs them, over real bindings and a provider fake.
#include "internal/aicore/invokers.h"

#include <gtest/gtest.h>

#include "internal/aicore/resolve.h"
#include "internal/aisvc/model_fixture_test.h"
#include "internal/bootstrap/bootstrap.h"
#include "internal/kb/build_progress.h"

namespace navoq::aisvc {
namespace {

using core::Json;
using testing::Answer;
using Fake = ::navoq::testing::ProviderFake;

// Every chat reply the provider fake gives is queued on this path before the call that consumes
// it. The fake keeps each request it receives, so a check can read back what the hook actually
// sent.
constexpr const char* kChatPath = "/v1/chat/completions";

// ModelTest supplies the database, the test user, the provider fake and the HTTP helpers. This
// fixture adds one saved provider with two language models and one embedding model, and helpers
// that bind a purpose, build a chat request and read the last metered usage category.
class ModelHooks : public testing::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    provider_ = saveProvider("钩子");
    // The sync must succeed before anything is bound. chat-m and qa-m are saved as LANGUAGE and
    // emb-m as EMBEDDING, so the bindings below can name them by model id.
    ASSERT_EQ(
        sync(provider_, {{"chat-m", "LANGUAGE"}, {"qa-m", "LANGUAGE"}, {"emb-m", "EMBEDDING"}})
            .status,
        200);
  }
  // Binds through the HTTP route, so the hooks read bindings exactly as the service stores them.
  // Options are only sent when given. A non-200 answer aborts the test and prints the body.
  void bind(const std::string& purpose, const std::string& model, const Json& options = nullptr) {
    Json body{{"purpose", purpose}, {"modelRefId", modelRow(provider_, model)}};
    if (!options.is_null()) body["options"] = options;
    Answer a = post("/api/ai/binding/set", body);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // A max_tokens of 0 leaves the limit to the binding: in the cases below, kb.mindmap with 0 is
  // sent the CHAT binding's 2000.
  kb::ChatRequest request(std::string op, int64_t max_tokens = 0) {
    kb::ChatRequest r;
    r.UserID = user_id_;
    r.SystemPrompt = "系统";
    r.Message = "问题";
    r.Op = std::move(op);
    r.MaxTokens = max_tokens;
    return r;
  }
  // The highest id is the newest row, so this reflects the call just made. A query failure is
  // recorded and leaves the result empty.
  std::string lastCategory() {
    auto row = db::Pool().QueryRow(
        ctx(), "SELECT category FROM navoq_model_usage ORDER BY id DESC LIMIT 1");
    EXPECT_TRUE(row) << row.error().Text();
    std::string c;
    if (row) {
      EXPECT_TRUE(row->Scan(c));
    }
    return c;
  }
  // The provider id as saveProvider returns it; modelRow takes it to find a saved model's row id.
  std::string provider_;
};

// CHAT is bound with maxTokens 2000 and DOC_QA with no options. The cases show that a binding's
// value replaces the request's, as with kb.summary where 5000 becomes 2000. They also show that
// DOC_QA in all-upper or all-lower case picks its own binding, while every other op falls back to
// CHAT.
TEST_F(ModelHooks, ChatPicksThePurposeLimitsTokensAndMeters) {
  bind("CHAT", "chat-m", Json{{"maxTokens", 2000}});
  bind("DOC_QA", "qa-m");
  // Each case gives the op and its requested limit, then the model, the max_tokens and the usage
  // category the call must produce.
  struct Case {
    std::string op;
    int64_t max_tokens;
    std::string model;
    Json sent_max;  // null: none sent
    std::string category;
  } cases[] = {
      {"DOC_QA", 5000, "qa-m", 5000, "other"},  // no binding value: the request's
      {"doc_qa", 5000, "qa-m", 5000, "other"},
      {"Doc_QA", 500, "chat-m", 500, "other"},  // mixed case is not the label
      {"kb.summary", 5000, "chat-m", 2000, "writing"},
      {"kb.mindmap", 0, "chat-m", 2000, "writing"},
      {"kb.questions", 0, "chat-m", 2000, "knowledge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The usage numbers in the reply are only there so that a usage row is written for
    // lastCategory to read.
    fake_.Push(kChatPath, Fake::ChatCompletion({{"content", "回答"}}, "stop", Fake::Usage(3, 1)));
    auto answer = aicore::wiredChatInvoker(ctx(), request(c.op, c.max_tokens));
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(*answer, "回答");
    Json sent = fake_.Requests().back().Json();
    EXPECT_EQ(sent["model"], c.model);
    // value() yields null when the key is absent, which is how a null sent_max means no limit went
    // out.
    EXPECT_EQ(sent.value("max_tokens", Json()), c.sent_max);
    // A missing stream key passes, and so does stream set to false; only true fails, because these
    // ops are answered without streaming.
    EXPECT_FALSE(sent.contains("stream") && sent["stream"] == true);
    EXPECT_EQ(sent["messages"][0], (Json{{"role", "system"}, {"content", "系统"}}));
    EXPECT_EQ(lastCategory(), c.category);
  }
  // A category the caller set stays.
  fake_.Push(kChatPath, Fake::ChatCompletion({{"content", "x"}}, "stop", Fake::Usage(1, 1)));
  // A category already on the context is kept: kb.summary would otherwise be metered as "writing".
  ASSERT_TRUE(
      aicore::wiredChatInvoker(usage::WithCategory(ctx(), "assistant"), request("kb.summary")));
  EXPECT_EQ(lastCategory(), "assistant");
  // JSON mode follows the request; an empty answer is the empty-result error, not empty text.
  auto json_request = request("kb.anything");
  // With RequireJSON set and an empty system prompt, the body must carry response_format
  // json_object and only the user message.
  json_request.RequireJSON = true;
  json_request.SystemPrompt = "";
  // Content made only of spaces counts as empty and must give kErrModelEmptyResult rather than
  // blank text.
  fake_.Push(kChatPath, Fake::ChatCompletion({{"content", "  "}}, "stop", Fake::Usage(1, 0)));
  auto empty = aicore::wiredChatInvoker(ctx(), json_request);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(core::Is(empty.error(), aicore::kErrModelEmptyResult)) << empty.error().Text();
  Json sent = fake_.Requests().back().Json();
  EXPECT_EQ(sent["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_EQ(sent["messages"].size(), 1u);
  // Without a binding for the purpose: resolution's message.
  auto unbound = aicore::wiredChatInvoker(ctx(), request("vision"));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().Text(),
            "未配置多模态模型，请前往「模型配置 → 用途绑定」为多模态选择一个模型");
}

// Every kb.build op streams, and the activity record found on the context must show the receiving
// state and a positive character count.
TEST_F(ModelHooks, PageGenerationStreamsAndReportsProgress) {
  bind("CHAT", "chat-m");
  for (std::string op : {"kb.build.page", "kb.build.pages", "kb.build.taxonomy"}) {
    SCOPED_TRACE(op);
    fake_.Push(kChatPath, Fake::ChatStream({Fake::ChatChunk({{"content", "页面"}}),
                                            Fake::ChatChunk({{"content", "正文"}}, "stop"),
                                            Fake::UsageChunk(5, 4)}));
    // The invoker finds the record through kKnowledgePageActivityKey and updates it under its
    // mutex. That is why the record's mu is held before its fields are read.
    auto record = std::make_shared<kb::KnowledgePageActivity>();
    core::Context c = core::WithValue(ctx(), kb::kKnowledgePageActivityKey, record);
    auto answer = aicore::wiredChatInvoker(c, request(op));
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(*answer, "页面正文");
    EXPECT_EQ(fake_.Requests().back().Json()["stream"], true);
    std::lock_guard lock(record->mu);
    EXPECT_EQ(record->State, "正在接收模型输出");
    EXPECT_GT(record->Chars, 0);
    EXPECT_EQ(lastCategory(), "knowledge");
  }
}

TEST_F(ModelHooks, EmbeddingsAndTheWiring) {
  auto unbound = aicore::wiredEmbeddingInvoker(ctx(), user_id_, {"a"}, "kb.chunks");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().Text(),
            "未配置向量嵌入模型，请前往「模型配置 → 用途绑定」为向量嵌入选择一个模型");
  // Binding EMBEDDING probes the width, so a reply must be queued before bind. Its 8 floats give
  // the minimum valid width.
  fake_.Push("/v1/embeddings", Fake::Embeddings({std::vector<float>(8, 0.5f)}, {0}, 1));
  bind("EMBEDDING", "emb-m");  // probes the width
  // The reply lists its vectors with indices {1, 0}, so the 2.0 vector has index 0. It must come
  // back first: results follow the index, not the order in the response.
  fake_.Push(
      "/v1/embeddings",
      Fake::Embeddings({std::vector<float>(8, 1.0f), std::vector<float>(8, 2.0f)}, {1, 0}, 4));
  auto vectors = aicore::wiredEmbeddingInvoker(ctx(), user_id_, {"一", "二"}, "kb.chunks");
  ASSERT_TRUE(vectors) << vectors.error().Text();
  ASSERT_EQ(vectors->size(), 2u);
  EXPECT_EQ((*vectors)[0][0], 2.0f);
  EXPECT_EQ(fake_.Requests().back().Json()["model"], "emb-m");

  // A hook set before the wiring stays; the unset one is filled.
  kb::ChatInvoker = [](const core::Context&, const kb::ChatRequest&) -> core::Result<std::string> {
    return std::string("earlier");
  };
  // The chat hook is set and the embedding hook cleared, so WireInvokers has one hook to keep and
  // one to fill.
  kb::EmbeddingInvoker = nullptr;
  // Wiring fills only the hooks that are still unset and logs the wiring line checked below.
  aicore::WireInvokers();
  EXPECT_EQ(*kb::ChatInvoker(ctx(), request("x")), "earlier");
  ASSERT_TRUE(kb::EmbeddingInvoker);
  EXPECT_NE(logText().find("[aicore] LLM 注入点已接线"), std::string::npos);
  // The hooks are globals; clearing them keeps this test's lambda out of later tests.
  kb::ChatInvoker = nullptr;
  kb::EmbeddingInvoker = nullptr;
}

TEST_F(ModelHooks, VisionSendsThePictureThenTheText) {
  // With no override id and no VISION binding, the call fails with resolution's message before any
  // request is sent.
  auto unbound = bootstrap::visionChatInvoker(ctx(), user_id_, std::nullopt, "看图", "描述",
                                              "\x89PNG", "image/png");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().Text(),
            "未配置多模态模型，请前往「模型配置 → 用途绑定」为多模态选择一个模型");
  bind("VISION", "chat-m", Json{{"temperature", 0.2}});
  // The override below names qa-m, a LANGUAGE model of the same user, so it is used instead of the
  // bound chat-m.
  fake_.Push(kChatPath, Fake::ChatCompletion({{"content", "一张图"}}, "stop", Fake::Usage(9, 2)));
  // The override names another language model of the user: it is used.
  auto answer =
      bootstrap::visionChatInvoker(ctx(), user_id_, std::stoll(modelRow(provider_, "qa-m")), "看图",
                                   "描述", "abc", "image/jpeg");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "一张图");
  Json sent = fake_.Requests().back().Json();
  EXPECT_EQ(sent["model"], "qa-m");
  // The second message holds the picture first, as a base64 data URL with the given MIME type
  // ("abc" becomes YWJj), then the text.
  EXPECT_EQ(sent["messages"][1]["content"],
            (Json{{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,YWJj"}}}},
                  {{"type", "text"}, {"text", "描述"}}}));
  // Picture calls are metered under "parse".
  EXPECT_EQ(lastCategory(), "parse");
}

}  // namespace
}  // namespace navoq::aisvc
