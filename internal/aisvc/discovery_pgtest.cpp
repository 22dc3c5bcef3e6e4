/*
 * Exercises the connection-test route and model-usage metering against a real database and a fake
 * provider server. Each fixture brings up the server, resets metering to write through the shared
 * pool, and creates one credential with key "sk-abc". Tests save providers pointing at the fake
 * and queue canned replies on it. They then post to /api/ai/provider/test and compare the answer,
 * the stored last check, the requests the fake saw and the rows in navoq_model_usage. TearDown
 * resets metering again so its state does not carry into later tests.
 */
#include "internal/aisvc/discovery.h"

#include <gtest/gtest.h>

#include "internal/aisvc/catalog.h"
#include "internal/aisvc/server_fixture_test.h"
#include "internal/db/db.h"
#include "internal/testing/provider_fake.h"
#include "internal/usage/usage.h"

namespace navoq::aisvc {
namespace {

using core::Json;
using testing::Answer;
using Fake = ::navoq::testing::ProviderFake;

constexpr const char* kChatPath = "/v1/chat/completions";

class ConnectionTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    usage::ResetForTesting();
    // Metering is reset before it is pointed at the pool and enabled, so each test starts from the
    // same metering state.
    usage::SetExecerSource([]() -> db::Execer& { return db::Pool(); });
    usage::Enable(std::map<std::string, std::string>{});
    Answer a = post("/api/ai/credential/create", Json{{"name", "主凭证"}, {"apiKey", "sk-abc"}});
    ASSERT_EQ(a.status, 200) << a.body;
    credential_ = a.json["id"];
  }
  void TearDown() override {
    usage::ResetForTesting();
    ServerTest::TearDown();
  }

  // The extra header lets the first test check that stored headers are forwarded to the provider.
  Json saveProvider(const std::string& key, const std::string& base_url) {
    Answer a = post("/api/ai/provider/create", Json{{"providerKey", key},
                                                    {"name", "测试 " + key},
                                                    {"baseUrl", base_url},
                                                    {"credentialId", credential_},
                                                    {"headers", {{"X-Team", "t1"}}}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["id"];
  }

  struct Check {
    std::optional<std::string> status, message;
    bool checked = false;
  };
  // The third column is true only when the check's write was the row's latest update, since
  // kRecordCheck sets last_checked_at and updated_at to the same now().
  Check lastCheck(const Json& id) {
    auto row = db::Pool().QueryRow(ctx(),
                                   "SELECT last_check_status, last_check_message, "
                                   "last_checked_at IS NOT NULL AND last_checked_at = updated_at "
                                   "FROM kestrabel_ai_provider WHERE id = $1",
                                   std::stoll(id.get<std::string>()));
    EXPECT_TRUE(row) << row.error().Text();
    Check c;
    if (row) {
      EXPECT_TRUE(row->Scan(c.status, c.message, c.checked));
    }
    return c;
  }

  struct UsageRow {
    std::string category, provider, model;
    std::optional<int64_t> kb;
    int64_t in = 0, out = 0, cached = 0;
  };
  // Ordered by id, so the rows come back in the order the calls were metered.
  std::vector<UsageRow> usageRows() {
    auto rows = db::Pool().Query(ctx(),
                                 "SELECT category, provider_key, model, knowledge_base_id, "
                                 "input_tokens, output_tokens, cached_input_tokens "
                                 "FROM navoq_model_usage ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<UsageRow> out;
    for (const auto& r : *rows) {
      UsageRow u;
      EXPECT_TRUE(r.Scan(u.category, u.provider, u.model, u.kb, u.in, u.out, u.cached));
      out.push_back(u);
    }
    return out;
  }

  Fake fake_;
  std::string credential_;
};

TEST_F(ConnectionTest, ASavedProviderThatAnswersIsOKAndStoredAsChecked) {
  Json id = saveProvider("openai", fake_.BaseURL());
  fake_.Push(kChatPath, Fake::ChatCompletion({{"content", "  pong\n"}}, "stop", Fake::Usage(9, 2)));
  // The padded model id is trimmed before it is sent, and the reply's "  pong\n" comes back as the
  // sample "pong".
  Answer a = post("/api/ai/provider/test", Json{{"id", id}, {"modelId", " gpt-test "}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["status"], "OK");
  int64_t latency = a.json["latencyMs"].get<int64_t>();
  EXPECT_GE(latency, 0);
  EXPECT_EQ(a.json["message"], fmt::format("连通正常，耗时 {}ms", latency));
  EXPECT_EQ(a.json["sample"], "pong");
  Check c = lastCheck(id);
  EXPECT_EQ(c.status, "OK");
  EXPECT_EQ(c.message, a.json["message"].get<std::string>());
  EXPECT_TRUE(c.checked);

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The whole body is compared, so any field beyond model, messages and max_tokens would fail the
  // test.
  EXPECT_EQ(reqs[0].Json(), Json::parse(R"({"model":"gpt-test",
      "messages":[{"role":"user","content":"ping"}],"max_tokens":16})"));
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-abc");
  EXPECT_EQ(reqs[0].Header("x-team"), "t1");
  // Metered like every model call.
  auto rows = usageRows();
  ASSERT_EQ(rows.size(), 1u);
  // RunProviderTest sets no category of its own, and the row shows "other"; the 9 input and 2
  // output tokens are the fake's usage figures.
  EXPECT_EQ(rows[0].category, "other");
  EXPECT_EQ(rows[0].provider, "openai");
  EXPECT_EQ(rows[0].model, "gpt-test");
  EXPECT_EQ(rows[0].in, 9);
  EXPECT_EQ(rows[0].out, 2);
  // The key never reaches the log.
  EXPECT_EQ(logText().find("sk-abc"), std::string::npos);
}

TEST_F(ConnectionTest, AFailedCallIsAnAnswerOfStatusFailed) {
  Json id = saveProvider("openai", fake_.BaseURL());
  // A 401 from the provider becomes the test's FAILED message, both in the answer and in the
  // stored check.
  fake_.Push(kChatPath, Fake::Error(401, "Incorrect API key provided"));
  Answer a = post("/api/ai/provider/test", Json{{"id", id}, {"modelId", "m"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["status"], "FAILED");
  EXPECT_EQ(a.json["message"], "模型调用失败(401)：Incorrect API key provided");
  EXPECT_TRUE(a.json["sample"].is_null());
  EXPECT_TRUE(a.json["latencyMs"].is_number_integer());
  EXPECT_EQ(lastCheck(id).status, "FAILED");
  EXPECT_EQ(lastCheck(id).message, "模型调用失败(401)：Incorrect API key provided");
  // A call that failed with an error reply leaves no usage row.
  EXPECT_TRUE(usageRows().empty());
}

TEST_F(ConnectionTest, ADraftUsesTheFirstLanguagePresetAndStoresNothing) {
  fake_.Push(kChatPath, Fake::ChatCompletion({{"content", "hi"}}, "stop", Fake::Usage(1, 1)));
  // No id and no modelId: the trimmed key is looked up and the model falls back to the catalog's
  // first language preset.
  Answer a = post("/api/ai/provider/test", Json{{"providerKey", " openai "},
                                                {"credentialId", credential_},
                                                {"baseUrl", fake_.BaseURL()}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["status"], "OK");
  const auto* def = FindProvider(Json("openai"));
  ASSERT_NE(def, nullptr);
  std::string first_language;
  for (const auto& m : def->Models) {
    if (m.Kind == "LANGUAGE") {
      first_language = m.ID;
      break;
    }
  }
  EXPECT_EQ(fake_.Requests().at(0).Json()["model"], first_language);
  // No provider row exists after the test, so a draft is never stored and its check is never
  // recorded.
  auto rows = db::Pool().QueryRow(ctx(), "SELECT count(*) FROM kestrabel_ai_provider");
  ASSERT_TRUE(rows);
  int64_t n = -1;
  ASSERT_TRUE(rows->Scan(n));
  EXPECT_EQ(n, 0);
}

TEST_F(ConnectionTest, RefusalsBeforeAnyCall) {
  // An entry without a language preset and no model id: 400 naming the entry.
  const aicore::ProviderDef* bare = nullptr;
  // Needs a catalog entry that uses the OpenAI-compatible SDK yet has no language preset; the
  // ASSERT below stops the test if the catalog has none.
  for (const auto& def : providerCatalog()) {
    bool has_language = false;
    for (const auto& m : def.Models) has_language |= m.Kind == "LANGUAGE";
    if (!has_language && def.Sdk == "openai-compatible") {
      bare = &def;
      break;
    }
  }
  ASSERT_NE(bare, nullptr);
  Answer a = post("/api/ai/provider/test", Json{{"providerKey", bare->Key},
                                                {"credentialId", credential_},
                                                {"baseUrl", fake_.BaseURL()}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.msg(),
            bare->Name + " 没有内置可用于测试的模型，请先点「获取模型列表」并选择一个测试用模型");
  a = post("/api/ai/provider/test", Json{{"providerKey", "nope"}, {"credentialId", credential_}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.msg(), "请选择供应商");
  a = post("/api/ai/provider/test", Json{{"providerKey", "openai"}, {"credentialId", "x"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.msg(), "凭证 ID非法");
  a = post("/api/ai/provider/test", Json{{"id", "999999"}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.msg(), "供应商不存在");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ConnectionTest, UnsupportedProtocolsAreReportedAsTheTestsMessage) {
  // No reply is queued and the URL is not the fake's; the unsupported protocol still comes back as
  // a 200 FAILED answer rather than an error.
  Json id = saveProvider("azure", "https://example.invalid/openai");
  Answer a = post("/api/ai/provider/test", Json{{"id", id}, {"modelId", "gpt"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["status"], "FAILED");
  EXPECT_EQ(a.json["message"],
            "该供应商(azure)的协议暂不支持，请改用 OpenAI 兼容 / Anthropic / Google 供应商");
}

TEST_F(ConnectionTest, UsageRowsPerCategoryAlsoForPartialResults) {
  // Calls the model layer directly, with the category and knowledge base carried on the context,
  // to check metering outside the route.
  auto rc = aicore::BuildRuntimeConfig("deepseek", fake_.BaseURL(), "k", {}, {}, {});
  auto base = core::Context::Background();
  // A knowledge call with its knowledge base.
  fake_.Push(kChatPath,
             Fake::ChatStream({Fake::ChatChunk({{"content", "a"}}, "stop"),
                               Fake::UsageChunk(100, 10, 150)}));  // cached clamps to input
  auto kb = usage::WithKnowledgeBase(usage::WithCategory(base, "knowledge"), 42);
  aicore::ChatMessage ping;
  ping.Role = "user";
  ping.Content = "ping";
  auto out = aicore::ChatStream(kb, rc, "deepseek-chat", {ping}, {}, nullptr);
  ASSERT_FALSE(out.Err) << out.Err->Text();
  // A stream cut after its usage came: a failure whose tokens still count.
  auto cut_reply = Fake::ChatStream({Fake::UsageChunk(7, 3), Fake::ChatChunk({{"content", "x"}})});
  // The stream is cut after its first chunk, the usage one, so it fails with unexpected EOF yet
  // its 7 input and 3 output tokens are recorded.
  cut_reply.cut_after = 1;
  fake_.Push(kChatPath, cut_reply);
  auto cut = aicore::ChatStream(usage::WithCategory(base, "chat"), rc, "deepseek-chat", {ping}, {},
                                nullptr);
  ASSERT_TRUE(cut.Err);
  EXPECT_EQ(cut.Err->Text(), "unexpected EOF");
  // An embedding whose provider reports no tokens: the estimate ("中文汉字abcde" gives 6).
  fake_.Push("/v1/embeddings", Fake::Embeddings({{1, 2}}, {0}, 0));
  // Although it is asked with category "writing", the embedding is recorded under "embed", as the
  // row checks below expect.
  auto emb = aicore::Embeddings(usage::WithCategory(base, "writing"), rc, "emb", {"中文汉字abcde"});
  ASSERT_TRUE(emb) << emb.error().Text();
  // A refused call records nothing.
  auto refused =
      aicore::Chat(base, aicore::BuildRuntimeConfig("azure", "", "k", {}, {}, {}), "m", {ping}, {});
  ASSERT_TRUE(refused.Err);

  auto rows = usageRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].category, "knowledge");
  EXPECT_EQ(rows[0].kb, 42);
  EXPECT_EQ(rows[0].in, 100);
  EXPECT_EQ(rows[0].out, 10);
  // 150 cached tokens against 100 input tokens are stored as 100.
  EXPECT_EQ(rows[0].cached, 100);
  EXPECT_EQ(rows[1].category, "chat");
  EXPECT_FALSE(rows[1].kb);
  EXPECT_EQ(rows[1].in, 7);
  EXPECT_EQ(rows[1].out, 3);
  EXPECT_EQ(rows[2].category, "embed");
  EXPECT_EQ(rows[2].model, "emb");
  EXPECT_EQ(rows[2].in, 6);
  EXPECT_EQ(rows[2].out, 0);
}

}  // namespace
}  // namespace navoq::aisvc
