// Test support of the model, binding and writing routes: the server fixture with metering on, a
// credential, and providers that point at a loopback provider fake.
#pragma once

#include <string>
#include <vector>

#include "internal/aisvc/server_fixture_test.h"
#include "internal/testing/provider_fake.h"
#include "internal/usage/usage.h"

namespace navoq::aisvc::testing {

class ModelTest : public ServerTest {
 protected:
  using Fake = ::navoq::testing::ProviderFake;

  void SetUp() override {
    ServerTest::SetUp();
    usage::ResetForTesting();
    usage::SetExecerSource([]() -> db::Execer& { return db::Pool(); });
    usage::Enable(std::map<std::string, std::string>{});
    Answer a =
        post("/api/ai/credential/create", core::Json{{"name", "主凭证"}, {"apiKey", "sk-m"}});
    ASSERT_EQ(a.status, 200) << a.body;
    credential_ = a.json["id"];
  }
  void TearDown() override {
    usage::ResetForTesting();
    ServerTest::TearDown();
  }

  // A saved provider of `key` at the fake; its id as text.
  std::string saveProvider(const std::string& name, const std::string& key = "openai") {
    Answer a = post("/api/ai/provider/create", core::Json{{"providerKey", key},
                                                          {"name", name},
                                                          {"baseUrl", fake_.BaseURL()},
                                                          {"credentialId", credential_}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json.value("id", "");
  }

  // Syncs the models (model id, kind) under the provider; the answer.
  Answer sync(const std::string& provider,
              const std::vector<std::pair<std::string, std::string>>& models) {
    core::Json list = core::Json::array();
    for (const auto& [id, kind] : models) list.push_back({{"modelId", id}, {"kind", kind}});
    return post("/api/ai/provider/sync-models",
                core::Json{{"providerId", provider}, {"models", list}});
  }

  // The id of the provider's model row with this model id.
  std::string modelRow(const std::string& provider, const std::string& model_id) {
    auto row = db::Pool().QueryRow(
        ctx(), "SELECT id FROM kestrabel_ai_model WHERE provider_id = $1 AND model_id = $2::text",
        std::stoll(provider), model_id);
    EXPECT_TRUE(row) << row.error().Text();
    int64_t id = 0;
    if (row) {
      EXPECT_TRUE(row->Scan(id));
    }
    return std::to_string(id);
  }

  Fake fake_;
  std::string credential_;
};

}  // namespace navoq::aisvc::testing
