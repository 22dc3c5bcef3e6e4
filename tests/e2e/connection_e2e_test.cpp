// The connection test of a model provider, black box: the real navoq-server with its embedded
// database calls the provider fake on loopback in each wire format it speaks.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/testing/provider_fake.h"
#include "tests/e2e/curl_post.h"
#include "tests/e2e/shared_server.h"

namespace navoq::e2e {
namespace {

using namespace std::chrono_literals;
using core::Json;
using Fake = ::navoq::testing::ProviderFake;

// The access token configured on the shared server; post sends it in the X-Navoq-Access header.
const std::string kToken = "ai-e2e-token";

using Answer = CurlAnswer;

// One SharedServer serves the whole suite and is started once in SetUpTestSuite. If it did not
// start, each test is skipped instead of failing on every request.
class ProviderTestRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_.Start(EmbeddedServerConfig("access_token = \"" + kToken + "\""));
  }
  static void TearDownTestSuite() { server_.Stop(); }
  void SetUp() override {
    if (!server_.Started()) GTEST_SKIP() << "server did not start";
  }

  // Sends the body with its length rather than chunked, and allows 60 s for the server's own call
  // to the provider.
  static Answer post(const std::string& path, const Json& body) {
    return CurlPost(server_.Base() + path, core::WriteJSON(body), {"X-Navoq-Access: " + kToken},
                    false, 60);
  }

  // A credential for the provider key; its id.
  static std::string credential(const std::string& key) {
    static int serial = 0;  // credential names are unique per user
    Answer a = post("/api/ai/credential/create", {{"name", "e2e " + std::to_string(++serial)},
                                                  {"providerKey", key},
                                                  {"apiKey", "sk-e2e-" + key}});
    EXPECT_EQ(a.status, 200) << a.raw;
    // An empty id comes back when the answer is not an object with a string id, so a failed create
    // shows up as a failed provider test rather than as a JSON exception here.
    return a.body.is_object() && a.body["id"].is_string() ? a.body["id"].get<std::string>() : "";
  }

  static SharedServer server_;
};

SharedServer ProviderTestRoute::server_;

// One unsaved draft per protocol kind: the server sends "ping" with a limit of 16 output tokens
// in that kind's wire format and answers with the sample.
TEST_F(ProviderTestRoute, EveryProtocolKindAnswersThroughTheRunningServer) {
  // One fake answers all cases; each case queues its reply on its own path before the call.
  Fake fake;
  struct Case {
    std::string key, protocol, base, path;
    ::navoq::testing::FakeReply reply;
    std::string limit_pointer;  // where the 16 tokens are in the request
  };
  // The "openai" key is tested under both its chat and responses protocols, while the other keys
  // send no apiProtocol. The "google" base URL ends in /v1beta, and the model id m appears in that
  // format's request path.
  std::vector<Case> cases = {
      {"openai", "chat", fake.BaseURL(), "/v1/chat/completions",
       Fake::ChatCompletion({{"content", " pong "}}, "stop", Fake::Usage(3, 1)), "/max_tokens"},
      {"openai", "responses", fake.BaseURL(), "/v1/responses",
       Fake::ResponsesReply(Fake::ResponseObject(Json::array({Fake::ResponsesMessage("pong")}),
                                                 "completed", Fake::ResponsesUsage(3, 1))),
       "/max_output_tokens"},
      {"anthropic", "", fake.BaseURL(), "/v1/messages",
       Fake::AnthropicReply(
           Fake::AnthropicMessage(Json::array({{{"type", "text"}, {"text", "pong"}}}), "end_turn",
                                  Fake::AnthropicUsage(3, 1))),
       "/max_tokens"},
      {"google", "", fake.RootURL() + "/v1beta", "/v1beta/models/m:generateContent",
       Fake::GeminiReply(Fake::GeminiResponse(Json::array({{{"text", "pong"}}}), "STOP",
                                              Fake::GeminiUsage(3, 1))),
       "/generationConfig/maxOutputTokens"},
  };
  for (auto& c : cases) {
    std::string name = c.key + "/" + c.protocol;
    fake.Push(c.path, c.reply);
    std::string id = credential(c.key);
    Json form = {
        {"providerKey", c.key}, {"credentialId", id}, {"baseUrl", c.base}, {"modelId", "m"}};
    if (!c.protocol.empty()) form["apiProtocol"] = c.protocol;
    // Counting the requests before the call lets the check below require exactly one new request
    // to the fake.
    size_t before = fake.Requests().size();
    Answer a = post("/api/ai/provider/test", form);
    ASSERT_EQ(a.status, 200) << name << ": " << a.raw;
    EXPECT_EQ(a.body["status"], "OK") << name << ": " << a.raw;
    EXPECT_EQ(a.body["sample"], "pong") << name;
    ASSERT_TRUE(a.body["latencyMs"].is_number_integer()) << name;
    // The message embeds the measured latency, so the expected text is built from the returned
    // latencyMs.
    EXPECT_EQ(a.body["message"],
              "连通正常，耗时 " + std::to_string(a.body["latencyMs"].get<int64_t>()) + "ms")
        << name;
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), before + 1) << name;
    EXPECT_EQ(reqs.back().path, c.path) << name;
    Json sent = reqs.back().Json();
    // The JSON pointer finds the output limit wherever the wire format keeps it; for example,
    // /generationConfig/maxOutputTokens for the "google" format.
    EXPECT_EQ(sent.at(Json::json_pointer(c.limit_pointer)), 16) << name << ": " << reqs.back().body;
    EXPECT_NE(reqs.back().body.find("ping"), std::string::npos) << name;
  }
}

// A provider that refuses the call is still a 200 answer, with the provider's words.
TEST_F(ProviderTestRoute, AFailedCallIsAnAnswerWithTheProvidersMessage) {
  // Each provider answers with an error status. The route still answers 200, with status FAILED, a
  // message carrying the provider's status code and text, and a null sample.
  Fake fake;
  struct Case {
    std::string key, path;
    ::navoq::testing::FakeReply reply;
    std::string want;
  };
  std::vector<Case> cases = {
      {"anthropic", "/v1/messages",
       Fake::AnthropicError(401, "authentication_error", "invalid x-api-key"),
       "模型调用失败(401)：invalid x-api-key"},
      {"google", "/v1beta/models/m:generateContent",
       Fake::GeminiError(400, "API key not valid.", "INVALID_ARGUMENT"),
       "模型调用失败(400)：API key not valid."},
  };
  for (auto& c : cases) {
    fake.Push(c.path, c.reply);
    Answer a = post("/api/ai/provider/test", {{"providerKey", c.key},
                                              {"credentialId", credential(c.key)},
                                              {"baseUrl", fake.RootURL()},
                                              {"modelId", "m"}});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["status"], "FAILED") << a.raw;
    EXPECT_EQ(a.body["message"], c.want) << a.raw;
    EXPECT_TRUE(a.body["sample"].is_null()) << a.raw;
  }
}

}  // namespace
}  // namespace navoq::e2e
