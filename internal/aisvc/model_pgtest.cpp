/*
 * Drives the model routes end to end through the ModelTest fixture against the provider fake and
 * the database. The covered routes are fetch-models marking rows already saved, sync-models
 * updates and refusals, the model list filters and toggle, and dimension probing with the vector
 * indexes it creates. The helpers read the database directly to check what the routes stored. The
 * last test checks the index name helper on its own.
 */
#include "internal/aisvc/model.h"

#include <gtest/gtest.h>

#include "internal/aisvc/model_fixture_test.h"

namespace navoq::aisvc {
namespace {

using core::Json;
using testing::Answer;
using Fake = ::navoq::testing::ProviderFake;

class ModelRoutes : public testing::ModelTest {
 protected:
  // Collects each item's modelId in answer order ("" when absent), so tests can compare whole
  // sequences, ordering included.
  std::vector<std::string> modelIDs(const Json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.value("modelId", ""));
    return out;
  }

  // Index names matching a LIKE pattern come back sorted by name, so the expected vectors can be
  // written in a fixed order.
  std::vector<std::string> indexesLike(const std::string& pattern) {
    auto rows = db::Pool().Query(
        ctx(), "SELECT indexname FROM pg_indexes WHERE indexname LIKE $1::text ORDER BY 1",
        pattern);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    for (const auto& r : *rows) {
      std::string name;
      EXPECT_TRUE(r.Scan(name));
      out.push_back(name);
    }
    return out;
  }

  // Reads the model row's dimensions column. NULL, or a row that cannot be read, gives
  // std::nullopt.
  std::optional<int32_t> storedDimensions(const std::string& model) {
    auto row = db::Pool().QueryRow(ctx(), "SELECT dimensions FROM kestrabel_ai_model WHERE id = $1",
                                   std::stoll(model));
    EXPECT_TRUE(row) << row.error().Text();
    std::optional<int32_t> d;
    if (row) {
      EXPECT_TRUE(row->Scan(d));
    }
    return d;
  }
};

TEST_F(ModelRoutes, FetchMarksTheModelsAlreadySaved) {
  // SetDefault serves this listing to every /v1/models request, so both the draft fetch and the
  // saved fetch below see the same three ids.
  fake_.SetDefault("/v1/models", Fake::Models({"gpt-4o", "text-embedding-3-small", "new-one"}));
  // A draft that is not saved yet: nothing is marked saved.
  Answer draft = post(
      "/api/ai/provider/fetch-models",
      Json{{"providerKey", "openai"}, {"credentialId", credential_}, {"baseUrl", fake_.BaseURL()}});
  ASSERT_EQ(draft.status, 200) << draft.body;
  EXPECT_EQ(draft.json["fetched"], true);
  EXPECT_TRUE(draft.json["warning"].is_null());
  ASSERT_GE(draft.json["items"].size(), 3u);
  // label and contextWindow are copied from the answer itself, so only the remaining fields are
  // pinned. A model not yet synced reports enabled false and dimensions null.
  EXPECT_EQ(draft.json["items"][0],
            (Json{{"modelId", "gpt-4o"},
                  {"kind", "LANGUAGE"},
                  {"label", draft.json["items"][0]["label"]},
                  {"contextWindow", draft.json["items"][0]["contextWindow"]},
                  {"preset", false},
                  {"saved", false},
                  {"enabled", false},
                  {"dimensions", nullptr}}));
  EXPECT_EQ(draft.json["items"][1]["kind"], "EMBEDDING");
  for (const auto& item : draft.json["items"]) EXPECT_EQ(item["saved"], false);
  // The credential's key "sk-m" reaches the service as a Bearer authorization header.
  EXPECT_EQ(fake_.Requests().at(0).Header("authorization"), "Bearer sk-m");

  std::string provider = saveProvider("主 OpenAI");
  ASSERT_EQ(sync(provider, {{"text-embedding-3-small", "EMBEDDING"}}).status, 200);
  // The synced row's dimensions and enabled flag are set directly in the database. The fetch by
  // provider id must then report them from the stored row: saved true, enabled false, dimensions
  // 1536.
  ASSERT_TRUE(db::Pool().Exec(ctx(),
                              "UPDATE kestrabel_ai_model SET dimensions = 1536, enabled = false "
                              "WHERE provider_id = $1",
                              std::stoll(provider)));
  Answer saved = post("/api/ai/provider/fetch-models", Json{{"id", provider}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json& embedding = saved.json["items"][1];
  EXPECT_EQ(embedding["modelId"], "text-embedding-3-small");
  EXPECT_EQ(embedding["saved"], true);
  EXPECT_EQ(embedding["enabled"], false);
  EXPECT_EQ(embedding["dimensions"], 1536);
  EXPECT_EQ(saved.json["items"][0]["saved"], false);
}

TEST_F(ModelRoutes, SyncKeepsBoundModelsAndUpdatesInPlace) {
  std::string provider = saveProvider("同步");
  Answer first = sync(provider, {{"x", "LANGUAGE"}, {"y", "LANGUAGE"}, {"z", "EMBEDDING"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // Ordered by kind, then model id: embedding models first.
  EXPECT_EQ(modelIDs(first.json["items"]), (std::vector<std::string>{"z", "x", "y"}));
  std::string x = modelRow(provider, "x"), y = modelRow(provider, "y");
  // Binding y to CHAT protects it from removal by a later sync that leaves it out.
  ASSERT_TRUE(db::Pool().Exec(ctx(),
                              "INSERT INTO kestrabel_ai_binding (user_id, purpose, model_ref_id) "
                              "VALUES ($1, 'CHAT', $2)",
                              user_id_, std::stoll(y)));

  // This sync submits only x, with providerId as a number. z is neither submitted nor bound, so it
  // disappears, while the bound y stays. x is matched after trimming " x ", displayName is
  // trimmed, and the text "128000" becomes the number. Capabilities lose the repeated "tools" and
  // the unknown "audio", and come back as tools, vision, json rather than in submission order.
  // enabled 0 is false.
  Answer second = post(
      "/api/ai/provider/sync-models",
      Json{{"providerId", std::stoll(provider)},
           {"models", Json::array({{{"modelId", " x "},
                                    {"kind", "LANGUAGE"},
                                    {"displayName", "  新名字 "},
                                    {"contextWindow", "128000"},
                                    {"capabilities", {"json", "tools", "vision", "tools", "audio"}},
                                    {"enabled", 0}}})}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(modelIDs(second.json["items"]), (std::vector<std::string>{"x", "y"}));
  const Json& updated = second.json["items"][0];
  EXPECT_EQ(updated["id"], x);  // updated in place
  EXPECT_EQ(updated["displayName"], "新名字");
  EXPECT_EQ(updated["contextWindow"], 128000);
  EXPECT_EQ(updated["capabilities"], (Json{"tools", "vision", "json"}));
  EXPECT_EQ(updated["enabled"], false);
  EXPECT_TRUE(updated["providerName"].is_null());
  EXPECT_EQ(second.json["items"][1]["id"], y);  // bound, not submitted: kept as it was

  // Here 1.5 gives a null window rather than 1. An absent displayName clears the stored one.
  // Capabilities sent as JSON text are parsed, and an absent enabled becomes true.
  Answer third = post("/api/ai/provider/sync-models",
                      Json{{"providerId", provider},
                           {"models", Json::array({{{"modelId", "x"},
                                                    {"kind", "LANGUAGE"},
                                                    {"contextWindow", 1.5},
                                                    {"capabilities", "[\"reasoning\"]"}}})}});
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_TRUE(third.json["items"][0]["contextWindow"].is_null());
  EXPECT_TRUE(third.json["items"][0]["displayName"].is_null());
  EXPECT_EQ(third.json["items"][0]["capabilities"], (Json{"reasoning"}));
  EXPECT_EQ(third.json["items"][0]["enabled"], true);
}

TEST_F(ModelRoutes, SyncRefusals) {
  std::string provider = saveProvider("拒绝");
  struct Case {
    Json body;
    int status;
    std::string msg;
  } cases[] = {
      {Json{{"providerId", provider}, {"models", Json::array()}}, 400, "请至少勾选一个模型"},
      {Json{{"providerId", provider}, {"models", "not a list"}}, 400, "请至少勾选一个模型"},
      {Json{{"providerId", provider},
            {"models", Json::array({{{"modelId", "a"}, {"kind", "language"}}})}},
       400, "模型类型应为 LANGUAGE 或 EMBEDDING"},
      {Json{{"providerId", provider}, {"models", Json::array({{{"modelId", "  "}}})}}, 400,
       "模型 ID 不能为空"},
      {Json{{"providerId", "1x"}, {"models", Json::array()}}, 400, "供应商 ID非法"},
      {Json{{"providerId", "999999"}, {"models", Json::array()}}, 404, "供应商不存在"},
  };
  for (const auto& c : cases) {
    Answer a = post("/api/ai/provider/sync-models", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " " << a.body;
    EXPECT_EQ(a.msg(), c.msg) << c.body.dump();
  }
  // The same id twice: the first copy is inserted, the second runs into the unique key.
  Answer twice = sync(provider, {{"dup", "LANGUAGE"}, {"dup", "LANGUAGE"}});
  EXPECT_EQ(twice.status, 500) << twice.body;
  Answer list = post("/api/ai/model/list", Json{{"providerId", provider}});
  EXPECT_EQ(modelIDs(list.json["items"]), (std::vector<std::string>{"dup"}));
}

TEST_F(ModelRoutes, ListFiltersAndToggle) {
  // b is saved before a, yet the full list below puts a's model first. Within b, the embedding
  // model precedes the chat model.
  std::string b = saveProvider("B 供应商");
  std::string a = saveProvider("A 供应商");
  ASSERT_EQ(sync(b, {{"b-chat", "LANGUAGE"}, {"b-embed", "EMBEDDING"}}).status, 200);
  ASSERT_EQ(sync(a, {{"a-chat", "LANGUAGE"}}).status, 200);
  std::string b_chat = modelRow(b, "b-chat");

  // A toggle without "enabled" switches the model off. Its answer carries no providerKey.
  Answer off = post("/api/ai/model/toggle", Json{{"id", b_chat}});  // "enabled" absent: off
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json["enabled"], false);
  EXPECT_TRUE(off.json["providerKey"].is_null());
  EXPECT_EQ(post("/api/ai/model/toggle", Json{{"id", "999999"}, {"enabled", true}}).msg(),
            "模型不存在");

  Answer all = post("/api/ai/model/list", Json::object());
  EXPECT_EQ(modelIDs(all.json["items"]), (std::vector<std::string>{"a-chat", "b-embed", "b-chat"}));
  EXPECT_EQ(all.json["items"][0]["providerName"], "A 供应商");
  EXPECT_EQ(all.json["items"][0]["providerKey"], "openai");
  struct Case {
    Json body;
    std::vector<std::string> want;
  } cases[] = {
      {Json{{"kind", "embedding"}}, {"a-chat", "b-embed", "b-chat"}},  // lower case: no filter
      {Json{{"kind", " EMBEDDING "}}, {"b-embed"}},
      {Json{{"enabledOnly", "no"}}, {"a-chat", "b-embed"}},  // a non-empty text is truthy
      {Json{{"enabledOnly", false}}, {"a-chat", "b-embed", "b-chat"}},
      {Json{{"providerId", std::stoll(b)}, {"kind", "LANGUAGE"}}, {"b-chat"}},
  };
  for (const auto& c : cases) {
    Answer got = post("/api/ai/model/list", c.body);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(modelIDs(got.json["items"]), c.want) << c.body.dump();
  }
}

TEST_F(ModelRoutes, ProbeStoresTheWidthAndCreatesItsIndexes) {
  std::string provider = saveProvider("向量");
  ASSERT_EQ(sync(provider, {{"emb-1024", "EMBEDDING"},
                            {"emb-3072", "EMBEDDING"},
                            {"emb-4", "EMBEDDING"},
                            {"emb-0", "EMBEDDING"},
                            {"chat", "LANGUAGE"}})
                .status,
            200);
  // The fake answers the probe with one 1024-wide vector.
  fake_.Push("/v1/embeddings", Fake::Embeddings({std::vector<float>(1024, 0.5f)}, {0}, 2));
  Answer ok = post("/api/ai/model/probe-dimensions", Json{{"id", modelRow(provider, "emb-1024")}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json, (Json{{"id", modelRow(provider, "emb-1024")},
                           {"modelId", "emb-1024"},
                           {"dimensions", 1024},
                           {"indexable", true},
                           {"warning", nullptr}}));
  // The probe sends the single input "dimension probe" and stores the width it got back on the
  // model row.
  EXPECT_EQ(fake_.Requests().back().Json()["input"], (Json{"dimension probe"}));
  EXPECT_EQ(storedDimensions(modelRow(provider, "emb-1024")), 1024);
  // One index per embedding table, named idx_navoq_<table>_embedding_d<width>.
  EXPECT_EQ(
      indexesLike("idx_navoq_%_d1024"),
      (std::vector<std::string>{"idx_navoq_kestrabel_agent_memory_embedding_d1024",
                                "idx_navoq_kestrabel_assistant_message_embedding_embedding_d1024",
                                "idx_navoq_kestrabel_kb_article_chunk_index_embedding_d1024",
                                "idx_navoq_kestrabel_kb_wiki_tree_node_embedding_d1024"}));
  // A partial cosine HNSW index over the rows of that width.
  auto def = db::Pool().QueryRow(ctx(),
                                 "SELECT indexdef FROM pg_indexes WHERE indexname = "
                                 "'idx_navoq_kestrabel_kb_article_chunk_index_embedding_d1024'");
  ASSERT_TRUE(def) << def.error().Text();
  std::string text;
  ASSERT_TRUE(def->Scan(text));
  EXPECT_NE(text.find("USING hnsw (((embedding)::vector(1024)) vector_cosine_ops)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("WHERE (vector_dims(embedding) = 1024)"), std::string::npos) << text;
  // Probing the same width again finds its indexes present.
  fake_.Push("/v1/embeddings", Fake::Embeddings({std::vector<float>(1024, 0.5f)}, {0}, 2));
  EXPECT_EQ(
      post("/api/ai/model/probe-dimensions", Json{{"id", modelRow(provider, "emb-1024")}}).status,
      200);

  // 3072 exceeds the HNSW limit of 2000. The width is still stored, but no index is created, and
  // the answer reports indexable false with a warning.
  fake_.Push("/v1/embeddings", Fake::Embeddings({std::vector<float>(3072, 0.1f)}, {0}, 2));
  Answer wide =
      post("/api/ai/model/probe-dimensions", Json{{"id", modelRow(provider, "emb-3072")}});
  ASSERT_EQ(wide.status, 200) << wide.body;
  EXPECT_EQ(wide.json["indexable"], false);
  EXPECT_EQ(wide.json["warning"],
            "该模型输出 3072 维，超过 pgvector HNSW 索引上限 2000，检索会退化为顺序扫描");
  EXPECT_EQ(storedDimensions(modelRow(provider, "emb-3072")), 3072);
  EXPECT_TRUE(indexesLike("idx_navoq_%_d3072").empty());

  struct Bad {
    std::string model;
    std::vector<float> vector;
    std::string msg;
  } bad[] = {{"emb-4", std::vector<float>(4, 1.0f), "探测维度失败：模型返回的向量维度异常：4"},
             {"emb-0", {}, "探测维度失败：模型返回的向量维度异常：0"}};
  for (const auto& c : bad) {
    fake_.Push("/v1/embeddings", Fake::Embeddings({c.vector}, {0}, 2));
    Answer a = post("/api/ai/model/probe-dimensions", Json{{"id", modelRow(provider, c.model)}});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.msg(), c.msg);
    EXPECT_EQ(storedDimensions(modelRow(provider, c.model)), std::nullopt);
  }
  // A language model is refused before any call goes out, so the fake's request count stays
  // unchanged.
  size_t calls = fake_.Requests().size();
  Answer language =
      post("/api/ai/model/probe-dimensions", Json{{"id", modelRow(provider, "chat")}});
  EXPECT_EQ(language.status, 400);
  EXPECT_EQ(language.msg(), "只有向量模型需要探测维度");
  EXPECT_EQ(fake_.Requests().size(), calls);
  // The service's 500 status and message are carried into the probe failure text. An id of "0"
  // finds no model.
  fake_.Push("/v1/embeddings", Fake::Error(500, "upstream down", "server_error"));
  Answer failed = post("/api/ai/model/probe-dimensions", Json{{"id", modelRow(provider, "emb-4")}});
  EXPECT_EQ(failed.msg(), "探测维度失败：模型调用失败(500)：upstream down");
  EXPECT_EQ(post("/api/ai/model/probe-dimensions", Json{{"id", "0"}}).msg(), "模型不存在");
}

TEST(VectorIndexNames, TheLongestNameFitsTheIdentifierLimit) {
  EXPECT_EQ(vectorIndexName("kestrabel_kb_article_chunk_index", 1024),
            "idx_navoq_kestrabel_kb_article_chunk_index_embedding_d1024");
  // The longest table name with the widest indexable width comes to exactly 63 characters, the
  // PostgreSQL identifier limit.
  EXPECT_EQ(vectorIndexName("kestrabel_assistant_message_embedding", 2000).size(), 63u);
}

}  // namespace
}  // namespace navoq::aisvc
