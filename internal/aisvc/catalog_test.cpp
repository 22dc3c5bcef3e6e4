#include "internal/aisvc/catalog.h"

#include <gtest/gtest.h>

#include "internal/httpx/httpx.h"

namespace navoq::aisvc {
namespace {

using core::Json;

const ProviderDef& entry(std::string_view key) {
  const ProviderDef* def = FindProvider(Json(std::string(key)));
  EXPECT_NE(def, nullptr) << key;
  return *def;
}

TEST(FindProvider, ExactKeyWithoutSurroundingBlanks) {
  EXPECT_EQ(FindProvider(" openai\t")->Name, "OpenAI");
  EXPECT_EQ(FindProvider("openai-compatible")->Key, "openai-compatible");
  EXPECT_EQ(FindProvider("OpenAI"), nullptr);  // the display name, not the key
  EXPECT_EQ(FindProvider("Openai"), nullptr);
  EXPECT_EQ(FindProvider(core::ParseJSON("12")), nullptr);  // looks for the key "12"
  EXPECT_EQ(FindProvider(""), nullptr);
  EXPECT_EQ(FindProvider(nullptr), nullptr);
  EXPECT_EQ(FindProvider(Json::object()), nullptr);
  EXPECT_EQ(providerByKey().size(), 30u);
  EXPECT_EQ(&providerCatalog(), &aicore::ProviderDefs()) << "one table behind both views";
}

TEST(ResolveAPIProtocol, SupportedValueOrTheFirst) {
  struct Case {
    const char* key;  // nullptr: no entry
    Json value;
    std::string want;
  } cases[] = {
      {"openai", " RESPONSES ", "responses"}, {"openai", nullptr, "chat"},
      {"openai", "gemini", "chat"},           {"openai-compatible", "responses", "responses"},
      {"xai", "Responses", "responses"},      {"anthropic", "chat", "messages"},
      {"anthropic", nullptr, "messages"},     {"google", "responses", "gemini"},
      {"azure", "responses", "responses"},    {"azure", "messages", "chat"},
      {"google-vertex", "responses", "chat"}, {"amazon-bedrock", "chat", "chat"},
      {nullptr, "responses", "chat"},         {nullptr, nullptr, "chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key ? c.key : "<none>") + " " + c.value.dump());
    const ProviderDef* def = c.key ? &entry(c.key) : nullptr;
    EXPECT_EQ(ResolveAPIProtocol(def, c.value), c.want);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(SupportedAPIProtocols(nullptr), V{"chat"});
  EXPECT_EQ(SupportedAPIProtocols(&entry("azure")), (V{"chat", "responses"}));
  EXPECT_EQ(SupportedAPIProtocols(&entry("amazon-bedrock")), V{"chat"});
  EXPECT_EQ(SupportedAPIProtocols(&entry("deepseek")), (V{"chat", "responses"}));
}

TEST(ResolveBaseURL, GivenWithoutTrailingSlashesElseTheDefault) {
  const ProviderDef& openai = entry("openai");
  EXPECT_EQ(ResolveBaseURL(&openai, " https://proxy.local/v1// "), "https://proxy.local/v1");
  EXPECT_EQ(ResolveBaseURL(&openai, "  ///  "), openai.DefaultBaseURL);
  EXPECT_EQ(ResolveBaseURL(&openai, nullptr), "https://api.openai.com/v1");
  EXPECT_EQ(ResolveBaseURL(&entry("openai-compatible"), nullptr), std::nullopt);
  EXPECT_EQ(ResolveBaseURL(&entry("azure"), ""), std::nullopt);
  EXPECT_EQ(ResolveBaseURL(nullptr, ""), std::nullopt);
  EXPECT_EQ(ResolveBaseURL(nullptr, "http://x/"), "http://x");
}

TEST(AssertBaseURLSatisfied, OnlyTheCustomEntryNeedsOne) {
  const ProviderDef& custom = entry("openai-compatible");
  for (std::optional<std::string> url :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" // ")}) {
    auto st = AssertBaseURLSatisfied(custom, url);
    ASSERT_FALSE(st);
    const auto* he = core::As<httpx::HttpError>(st.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Status, 400);
    EXPECT_EQ(he->Message, "OpenAI 兼容（自定义） 必须填写 BaseUrl");
  }
  EXPECT_TRUE(AssertBaseURLSatisfied(custom, "http://127.0.0.1:9000/v1"));
  EXPECT_TRUE(AssertBaseURLSatisfied(entry("azure"), std::nullopt)) << "no default, not required";
  EXPECT_TRUE(AssertBaseURLSatisfied(entry("openai"), std::nullopt));
}

TEST(ProviderAPIProtocol, StoredOptionResolved) {
  EXPECT_EQ(ProviderAPIProtocol("openai", R"({"apiProtocol": "responses"})"), "responses");
  EXPECT_EQ(ProviderAPIProtocol("openai", "not json"), "chat");
  EXPECT_EQ(ProviderAPIProtocol("openai", std::nullopt), "chat");
  EXPECT_EQ(ProviderAPIProtocol("anthropic", R"({"apiProtocol": "chat"})"), "messages");
  EXPECT_EQ(ProviderAPIProtocol("anthropic", std::nullopt), "messages");
  EXPECT_EQ(ProviderAPIProtocol("nowhere", R"({"apiProtocol": "responses"})"), "chat");
  EXPECT_EQ(ProviderAPIProtocol("google", "[]"), "gemini");
}

TEST(FindCatalogModel, ExactIDWithoutBlanks) {
  const ProviderDef& openai = entry("openai");
  ASSERT_NE(FindCatalogModel(openai, " gpt-4.1 "), nullptr);
  EXPECT_EQ(FindCatalogModel(openai, "gpt-4.1")->ContextWindow, 1047576);
  EXPECT_EQ(FindCatalogModel(openai, "GPT-4.1"), nullptr);
  EXPECT_EQ(FindCatalogModel(openai, "claude-opus-4-5"), nullptr);
  EXPECT_EQ(FindCatalogModel(entry("groq"), "anything"), nullptr);
}

TEST(GuessModelKind, EmbeddingMarkers) {
  for (std::string_view id :
       {"BAAI/bge-m3", "embed-v4.0", "mistral-embed", "text2vec", "TEXT-EMBEDDING-3-large",
        "thenlper/gte-large", "intfloat/e5-base", "moka-ai/m3e-base", "jina-clip-v2"}) {
    EXPECT_EQ(GuessModelKind(id), "EMBEDDING") << id;
  }
  for (std::string_view id : {"gpt-4o", "MiniMax-M2", "bge", "", "claude-opus-4-5"}) {
    EXPECT_EQ(GuessModelKind(id), "LANGUAGE") << id;
  }
}

TEST(GuessContextWindow, FirstMatchingRule) {
  struct Case {
    std::string_view id;
    int64_t want;
  } cases[] = {
      {"anthropic.claude-sonnet-4-5-20250929-v1:0", 200000},
      {"CLAUDE-3", 200000},
      {"gemini-2.5-flash", 2000000},  // before the general gemini rule
      {"gemini-1.5-pro", 2000000},
      {"gemini-1.5-flash", 1000000},
      {"deepseek-v4", 1000000},
      {"deepseek-chat", 1000000},
      {"deepseek-reasoner", 1000000},
      {"deepseek-v3", 64000},
      {"deepseek-r1", 64000},
      {"DeepSeek-R1-Distill", 64000},
      {"deepseek-coder", 128000},
      {"qwen3.6-plus", 1000000},
      {"qwen-3.6", 1000000},
      {"qwen-max", 128000},
      {"glm-5", 200000},
      {"glm-4.6", 128000},
      {"kimi-k2", 128000},
      {"moonshot-v1-8k", 128000},
      {"grok-4", 256000},
      {"gpt-4.1", 400000},
      {"gpt-5-mini", 400000},
      {"gpt-4o", 128000},
      {"gpt-4-turbo", 128000},
      {"o1-preview", 128000},
      {"O3-mini", 128000},
      {"my-o3", 128000},  // falls through to the default
      {"gpt-3.5", 16385},
      {"GPT-3.5-turbo", 16385},
      {"MiniMax-M2", 128000},
      {"sonar", 128000},
      {"text-embedding-3-large", 128000},
      {"", 128000},
  };
  for (const Case& c : cases) EXPECT_EQ(GuessContextWindow(c.id), c.want) << c.id;
}

TEST(CatalogSummaries, ShapeOfEveryItem) {
  core::OrderedJson items = listCatalogSummaries();
  ASSERT_EQ(items.size(), 30u);
  const std::vector<std::string> keys = {"key",
                                         "name",
                                         "description",
                                         "accent",
                                         "defaultBaseUrl",
                                         "baseUrlRequired",
                                         "apiKeyOptional",
                                         "kinds",
                                         "apiProtocols",
                                         "supportsModelListing",
                                         "credentialFields",
                                         "presetModels",
                                         "docUrl"};
  for (size_t i = 0; i < items.size(); ++i) {
    const core::OrderedJson& item = items[i];
    const ProviderDef& def = providerCatalog()[i];
    SCOPED_TRACE(def.Key);
    std::vector<std::string> got;
    for (const auto& [k, v] : item.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(item["key"], def.Key);
    EXPECT_TRUE(item["credentialFields"].is_array());
    EXPECT_TRUE(item["presetModels"].is_array());
    EXPECT_EQ(item["supportsModelListing"], def.Listing != "none");
    EXPECT_EQ(item["apiProtocols"], SupportedAPIProtocols(&def));
    for (const auto& m : item["presetModels"]) {
      if (m["kind"] == "EMBEDDING") {
        EXPECT_FALSE(m.contains("contextWindow"));
        EXPECT_FALSE(m.contains("capabilities"));
      }
      EXPECT_FALSE(m.contains("label"));
    }
  }
  for (size_t i : {3u, 4u, 5u, 29u}) EXPECT_TRUE(items[i]["defaultBaseUrl"].is_null()) << i;
  EXPECT_EQ(items[4]["apiProtocols"], (std::vector<std::string>{"chat", "responses"}));
  EXPECT_EQ(items[3]["apiProtocols"], std::vector<std::string>{"chat"});
  EXPECT_EQ(items[5]["supportsModelListing"], false);

  // Whole items, byte for byte as the answer writes them.
  EXPECT_EQ(
      core::WriteJSON(items[4]),
      R"({"key":"azure","name":"Azure OpenAI","description":"Azure 托管的 OpenAI 模型，按部署名调用",)"
      R"("accent":"cyan","defaultBaseUrl":null,"baseUrlRequired":false,"apiKeyOptional":false,)"
      R"("kinds":["LANGUAGE","EMBEDDING"],"apiProtocols":["chat","responses"],)"
      R"("supportsModelListing":false,"credentialFields":[)"
      R"({"key":"resourceName","label":"资源名称","placeholder":"my-openai-resource","required":true,"secret":false},)"
      R"({"key":"apiVersion","label":"API Version（可选）","placeholder":"2024-10-01-preview","required":false,"secret":false}],)"
      R"("presetModels":[],"docUrl":"https://learn.microsoft.com/azure/ai-services/openai/"})");
  EXPECT_EQ(core::WriteJSON(items[2]["presetModels"]),
            R"([{"id":"gemini-2.5-pro","kind":"LANGUAGE","contextWindow":2000000,)"
            R"("capabilities":["tools","vision","reasoning","json"]},)"
            R"({"id":"gemini-2.5-flash","kind":"LANGUAGE","contextWindow":1000000,)"
            R"("capabilities":["tools","vision","json"]},)"
            R"({"id":"text-embedding-004","kind":"EMBEDDING"}])");
  EXPECT_EQ(core::WriteJSON(items[3]["credentialFields"][0]),
            R"({"key":"project","label":"GCP Project ID","required":true,"secret":false})");
  EXPECT_EQ(items[27]["apiKeyOptional"], true);
  EXPECT_EQ(items[29]["baseUrlRequired"], true);
}

TEST(CatalogDisplayNames, EveryEntryInOrder) {
  auto names = CatalogDisplayNames();
  ASSERT_EQ(names.size(), 30u);
  EXPECT_EQ(names.front(), (std::pair<std::string, std::string>{"openai", "OpenAI"}));
  EXPECT_EQ(names[19], (std::pair<std::string, std::string>{"alibaba", "阿里云百炼（通义千问）"}));
}

}  // namespace
}  // namespace navoq::aisvc
