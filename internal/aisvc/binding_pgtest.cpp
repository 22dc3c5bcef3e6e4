/*
 * Tests of the binding layer in two groups. The BindingReaders tests call the option, purpose and
 * thinking readers directly, with no database. The BindingRoutes tests post to the HTTP routes
 * through the ModelTest fixture, which works against a real database and a fake provider that
 * records each request and answers from a queue filled with Push. Between calls, the route tests
 * also read rows and the log, so each check looks at the stored result as well as the reply.
 */
#include "internal/aisvc/binding.h"

#include <gtest/gtest.h>

#include "internal/aicore/resolve.h"
#include "internal/aisvc/model_fixture_test.h"
#include "internal/httpx/httpx.h"

namespace navoq::aisvc {
namespace {

using core::Json;
using testing::Answer;
using Fake = ::navoq::testing::ProviderFake;

// Each case passes through parseGenerationOptionsRaw and then storedGenerationOptionsJSON, so the
// reader and the writer are checked together. Numeric texts "2048" and "0.3" read as numbers, and
// "off" reads as false. A maxTokens of 0 or 1.5 is dropped. A null maxTokens falls back to
// max_tokens. An unrecognised thinking text is not replaced by deepSeekThinking. A JSON string
// that merely holds an object reads as empty options.
TEST(BindingReaders, OptionsFromARequest) {
  struct Case {
    const char* options;
    const char* stored;
  } cases[] = {
      {R"({"max_tokens": "2048", "temperature": "0.3", "deepSeekThinking": true,
           "disableThinkingForTools": "off"})",
       R"({"temperature":0.3,"maxTokens":2048,"thinking":"enabled","disableThinkingForTools":false})"},
      {R"({"maxTokens": 0})",
       R"({"temperature":null,"maxTokens":null,"thinking":null,"disableThinkingForTools":true})"},
      {R"({"maxTokens": 1.5})",
       R"({"temperature":null,"maxTokens":null,"thinking":null,"disableThinkingForTools":true})"},
      {R"({"maxTokens": null, "max_tokens": 100})",
       R"({"temperature":null,"maxTokens":100,"thinking":null,"disableThinkingForTools":true})"},
      {R"({"temperature": null})",
       R"({"temperature":0,"maxTokens":null,"thinking":null,"disableThinkingForTools":true})"},
      {R"({"thinking": {"type": "Disabled"}})",
       R"({"temperature":null,"maxTokens":null,"thinking":"disabled","disableThinkingForTools":true})"},
      {R"({"thinking": "auto", "deepSeekThinking": true})",
       R"({"temperature":null,"maxTokens":null,"thinking":null,"disableThinkingForTools":true})"},
      {R"("{\"maxTokens\": 5}")",
       R"({"temperature":null,"maxTokens":null,"thinking":null,"disableThinkingForTools":true})"},
  };
  // The streamed input text names the failing case in the test output.
  for (const auto& c : cases) {
    EXPECT_EQ(storedGenerationOptionsJSON(parseGenerationOptionsRaw(Json::parse(c.options))),
              c.stored)
        << c.options;
  }
  // A temperature JSON cannot hold empties the whole text, which reads back as the defaults.
  EXPECT_EQ(storedGenerationOptionsJSON(parseGenerationOptionsRaw(Json{{"temperature", "inf"}})),
            "");
  // An empty stored text gives the defaults: no temperature, and DisableThinkingForTools set to
  // true.
  aicore::GenerationOptions back = parseStoredGenerationOptions(std::string(""));
  EXPECT_FALSE(back.Temperature);
  EXPECT_EQ(back.DisableThinkingForTools, true);
}

// Each stored field is read on its own. The unreadable "hot" and the null flag fall back to their
// defaults, while maxTokens 300 is kept. Text that is not JSON gives all defaults.
TEST(BindingReaders, StoredOptionsKeepWhatReadsAndDefaultTheRest) {
  auto o = parseStoredGenerationOptions(
      std::string(R"({"temperature":"hot","maxTokens":300,"disableThinkingForTools":null})"));
  EXPECT_FALSE(o.Temperature);
  EXPECT_EQ(o.MaxTokens, 300);
  EXPECT_EQ(o.DisableThinkingForTools, true);
  auto broken = parseStoredGenerationOptions(std::string("{not json"));
  EXPECT_FALSE(broken.MaxTokens);
  EXPECT_EQ(broken.DisableThinkingForTools, true);
  EXPECT_EQ(parseStoredGenerationOptions(std::string(R"({"disableThinkingForTools":false})"))
                .DisableThinkingForTools,
            false);
}

// parsePurpose trims blanks but compares case-sensitively, so "chat" is refused. normalizeThinking
// lower-cases texts and accepts booleans, but not numbers.
TEST(BindingReaders, Purposes) {
  EXPECT_EQ(parsePurpose(Json(" CHAT ")), "CHAT");
  EXPECT_EQ(parsePurpose(Json("chat")), std::nullopt);
  EXPECT_EQ(parsePurpose(Json(nullptr)), std::nullopt);
  auto bad = requirePurpose(Json("vision"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "用途不能为空，应为 CHAT / VISION / DOC_QA / EMBEDDING 之一");
  EXPECT_EQ(normalizeThinking(Json(" ENABLED ")), "enabled");
  EXPECT_EQ(normalizeThinking(Json(false)), "disabled");
  EXPECT_EQ(normalizeThinking(Json(1)), std::nullopt);
}

// Every route test starts with one provider and four synced models, two of each kind, so a purpose
// can be bound to a model of the matching kind or the wrong one.
class BindingRoutes : public testing::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    provider_ = saveProvider("绑定供应商");
    Answer a = sync(provider_, {{"chat-a", "LANGUAGE"},
                                {"chat-b", "LANGUAGE"},
                                {"emb-a", "EMBEDDING"},
                                {"emb-b", "EMBEDDING"}});
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // With the default null options, no "options" key is sent at all, which tests the route's
  // handling of an absent field.
  Answer bind(const std::string& purpose, const Json& model, const Json& options = nullptr) {
    Json body{{"purpose", purpose}, {"modelRefId", model}};
    if (!options.is_null()) body["options"] = options;
    return post("/api/ai/binding/set", body);
  }
  std::string provider_;
};

// The list answers all four purposes even when the user has no rows; unbound purposes carry a null
// binding.
TEST_F(BindingRoutes, ListAlwaysHasFourPurposes) {
  Answer empty = post("/api/ai/binding/list", "");
  ASSERT_EQ(empty.status, 200) << empty.body;
  ASSERT_EQ(empty.json["items"].size(), 4u);
  EXPECT_EQ(empty.json["items"][0],
            (Json{{"purpose", "CHAT"}, {"requiredKind", "LANGUAGE"}, {"binding", nullptr}}));
  EXPECT_EQ(empty.json["items"][3]["purpose"], "EMBEDDING");
  EXPECT_EQ(empty.json["items"][3]["requiredKind"], "EMBEDDING");

  std::string chat = modelRow(provider_, "chat-a");
  // Blanks around the purpose and the model id are trimmed. The text "512" comes back as the
  // number 512, with the other options at their defaults.
  Answer set = bind(" CHAT ", " " + chat + " ", Json{{"maxTokens", "512"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json["purpose"], "CHAT");
  EXPECT_EQ(set.json["modelRefId"], chat);
  EXPECT_EQ(set.json["modelId"], "chat-a");
  EXPECT_EQ(set.json["providerId"], provider_);
  EXPECT_EQ(set.json["providerName"], "绑定供应商");
  EXPECT_EQ(set.json["providerKey"], "openai");
  EXPECT_EQ(set.json["options"], (Json{{"temperature", nullptr},
                                       {"maxTokens", 512},
                                       {"thinking", nullptr},
                                       {"disableThinkingForTools", true}}));
  Answer listed = post("/api/ai/binding/list", "");
  // The binding shown by the list equals the answer of set, field for field.
  EXPECT_EQ(listed.json["items"][0]["binding"], set.json);

  // Deleting the model takes its binding with it.
  ASSERT_TRUE(
      db::Pool().Exec(ctx(), "DELETE FROM kestrabel_ai_model WHERE id = $1", std::stoll(chat)));
  // After the model row is deleted, the list shows no binding for CHAT.
  EXPECT_TRUE(post("/api/ai/binding/list", "").json["items"][0]["binding"].is_null());
}

// Each case pairs a bad input with its status and message. "12a", -1 and 1.5 fail as malformed ids
// (400), while 0 is well formed but matches no row (404). Toggling chat-b with no "enabled" value
// leaves it disabled, which the VISION case relies on.
TEST_F(BindingRoutes, SetRefusals) {
  std::string chat = modelRow(provider_, "chat-a");
  std::string emb = modelRow(provider_, "emb-a");
  ASSERT_EQ(post("/api/ai/model/toggle", Json{{"id", modelRow(provider_, "chat-b")}}).status, 200);
  struct Case {
    std::string purpose;
    Json model;
    int status;
    std::string msg;
  } cases[] = {
      {"chat", chat, 400, "用途不能为空，应为 CHAT / VISION / DOC_QA / EMBEDDING 之一"},
      {"CHAT", "12a", 400, "模型 ID非法"},
      {"CHAT", -1, 400, "模型 ID非法"},
      {"CHAT", 1.5, 400, "模型 ID非法"},
      {"CHAT", 0, 404, "模型不存在"},
      {"CHAT", emb, 400, "该用途只能绑定语言模型"},
      {"EMBEDDING", chat, 400, "向量嵌入用途只能绑定向量模型"},
      {"VISION", modelRow(provider_, "chat-b"), 400, "该模型已停用，请先在供应商下启用它"},
  };
  for (const auto& c : cases) {
    Answer a = bind(c.purpose, c.model);
    EXPECT_EQ(a.status, c.status) << c.purpose << " " << c.model.dump() << " " << a.body;
    EXPECT_EQ(a.msg(), c.msg) << c.purpose << " " << c.model.dump();
  }
  // The number 12 and the text "12" name the same model.
  EXPECT_EQ(bind("DOC_QA", std::stoll(chat)).status, 200);
  // Disabling the provider refuses the binding even though the model itself is still enabled.
  ASSERT_EQ(post("/api/ai/provider/update", Json{{"id", provider_}, {"enabled", false}}).status,
            200);
  EXPECT_EQ(bind("CHAT", chat).msg(), "该模型所属的供应商已停用");
}

// The fake queues one embeddings answer of 768 values. Binding emb-a sends exactly one probe with
// the input "dimension probe", and the answer reports 768. The pg_indexes count then expects four
// indexes whose names end in d768.
TEST_F(BindingRoutes, EmbeddingBindingProbesDimensionsOnce) {
  std::string a = modelRow(provider_, "emb-a"), b = modelRow(provider_, "emb-b");
  fake_.Push("/v1/embeddings", Fake::Embeddings({std::vector<float>(768, 0.25f)}, {0}, 2));
  Answer first = bind("EMBEDDING", a);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["dimensions"], 768);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Json()["input"], (Json{"dimension probe"}));
  auto idx = db::Pool().QueryRow(ctx(),
                                 "SELECT count(*) FROM pg_indexes WHERE indexname LIKE "
                                 "'idx_navoq_%_embedding_d768'");
  ASSERT_TRUE(idx);
  int64_t n = 0;
  ASSERT_TRUE(idx->Scan(n));
  EXPECT_EQ(n, 4);

  // A failing probe is only logged: the binding is written without dimensions, and stays one row.
  fake_.Push("/v1/embeddings", Fake::Error(503, "busy", "server_error"));
  // The 503 makes the probe fail, yet the call still returns 200. The id stays the same because a
  // purpose keeps one row per user, so binding emb-b replaces emb-a's model in that row.
  Answer second = bind("EMBEDDING", b);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json["id"], first.json["id"]);
  EXPECT_EQ(second.json["modelId"], "emb-b");
  EXPECT_TRUE(second.json["dimensions"].is_null());
  EXPECT_NE(logText().find("[ai] 绑定向量模型时探测维度失败，将在首次调用时重试"),
            std::string::npos);
  // A model with a known width is not probed again.
  size_t calls = fake_.Requests().size();
  EXPECT_EQ(bind("EMBEDDING", a).json["dimensions"], 768);
  EXPECT_EQ(fake_.Requests().size(), calls);

  EXPECT_EQ(post("/api/ai/binding/clear", Json{{"purpose", "EMBEDDING"}}).status, 200);
  // Clearing a purpose that is already unbound still answers 200. Only an unknown purpose is
  // refused.
  EXPECT_EQ(post("/api/ai/binding/clear", Json{{"purpose", "EMBEDDING"}}).status, 200);
  EXPECT_EQ(post("/api/ai/binding/clear", Json{{"purpose", "x"}}).status, 400);
  EXPECT_TRUE(post("/api/ai/binding/list", "").json["items"][3]["binding"].is_null());
}

TEST_F(BindingRoutes, ResolutionFollowsTheBinding) {
  std::string chat = modelRow(provider_, "chat-a"), other = modelRow(provider_, "chat-b");
  std::string emb = modelRow(provider_, "emb-a");
  // Resolves for the fixture's user and goes through aicore directly, not through HTTP.
  auto resolve = [&](const char* purpose, std::optional<int64_t> override = std::nullopt) {
    return aicore::ResolveModelForPurpose(ctx(), user_id_, purpose, override);
  };
  auto unbound = resolve("CHAT");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().Text(),
            "未配置对话模型，请前往「模型配置 → 用途绑定」为对话选择一个模型");

  // The temperature 0.7 given at bind time must come back in the resolved options. The runtime
  // fields come from the provider and the fake's base URL.
  ASSERT_EQ(bind("CHAT", chat, Json{{"temperature", 0.7}}).status, 200);
  auto bound = resolve("CHAT");
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->ModelRef, "chat-a");
  EXPECT_EQ(bound->Options.Temperature, 0.7);
  EXPECT_EQ(bound->Runtime.APIKey, "sk-m");
  EXPECT_EQ(bound->Runtime.BaseURL, fake_.BaseURL());
  EXPECT_EQ(bound->Runtime.APIProtocol, "chat");

  // An override of an enabled language model wins with default options; one of an embedding
  // model, or 0, leaves the binding in charge.
  auto overridden = resolve("CHAT", std::stoll(other));
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->ModelRef, "chat-b");
  EXPECT_FALSE(overridden->Options.Temperature);
  EXPECT_EQ(resolve("CHAT", std::stoll(emb))->ModelRef, "chat-a");
  EXPECT_EQ(resolve("CHAT", 0)->ModelRef, "chat-a");

  // Disabling the bound model makes resolution fail with the invalid-binding message rather than
  // fall back to another model. Enabling it again restores resolution.
  ASSERT_EQ(post("/api/ai/model/toggle", Json{{"id", chat}, {"enabled", false}}).status, 200);
  auto disabled = resolve("CHAT");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(),
            "对话绑定的模型已失效（模型或供应商被删除、停用），请重新绑定");
  ASSERT_EQ(post("/api/ai/model/toggle", Json{{"id", chat}, {"enabled", true}}).status, 200);
  EXPECT_TRUE(resolve("CHAT"));

  // Stored protocols count only for the OpenAI families.
  EXPECT_EQ(aicore::providerAPIProtocol("openai", std::string(R"({"apiProtocol":"responses"})")),
            "responses");
  EXPECT_EQ(aicore::providerAPIProtocol("anthropic", std::string(R"({"apiProtocol":"responses"})")),
            "chat");
  // The stored value is not lower-cased on this path, so "Responses" is not taken and the default
  // "chat" applies.
  EXPECT_EQ(aicore::providerAPIProtocol("openai", std::string(R"({"apiProtocol":"Responses"})")),
            "chat");
}

}  // namespace
}  // namespace navoq::aisvc
