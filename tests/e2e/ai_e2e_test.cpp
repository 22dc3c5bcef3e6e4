// The model configuration and the writing stream through the real navoq-server, against a
// provider fake on loopback: a provider's models are listed, synced and bound, and the editor's
// writing action streams the model's text.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/testing/http_client.h"
#include "internal/testing/provider_fake.h"
#include "tests/e2e/server_harness.h"

namespace navoq::e2e {
namespace {

using namespace std::chrono_literals;
using core::Json;
using Fake = ::navoq::testing::ProviderFake;

// The start of the server's stderr line once it serves; WaitForStderr blocks until a line
// containing it appears.
const std::string kStarted = "Navoq 已启动：http://";

// One pass through the AI routes, in the order each depends on the one before: a credential, a
// provider that uses it and points at the fake, the fetched and synced models, the CHAT binding,
// and a streamed rewrite. The server is then stopped with SIGTERM and must exit 0 without the API
// key in its stderr.
TEST(AIModelRoutes, ListSyncBindAndWriteAgainstAProvider) {
  const int port = FreeLoopbackPort();
  ServerOptions opts;
  // The port and data directory belong to this test, so the server starts an embedded database of
  // its own.
  opts.config_text = "[server]\nport = " + std::to_string(port) +
                     "\n\n[database.embedded]\nruntime_dir = \"" NAVOQ_SOURCE_DIR
                     "/runtime/postgres\"\ndata_dir = \"pgdata\"\n"
                     "password = \"e2e-password-0123456789\"\n"
                     "[storage]\nlocal_directory = \"data\"\n";
  auto started = ServerProcess::Start(opts);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  std::unique_ptr<ServerProcess> server = std::move(*started);
  ASSERT_TRUE(server->WaitForStderr(kStarted, 120s)) << server->Stderr();

  // Every AI route here is a JSON POST under /api/ai. A failed exchange records a failure and
  // returns an empty response, so the caller's status check fails instead of reading a missing
  // value.
  auto post = [&](const std::string& path, const Json& body) {
    auto res = navoq::testing::Do(port, "POST", "/api/ai" + path, core::WriteJSON(body),
                                  {{"Content-Type", "application/json"}});
    EXPECT_TRUE(res.has_value()) << path;
    return res.value_or(navoq::testing::HttpResponse{});
  };
  auto json = [](const navoq::testing::HttpResponse& r) { return core::ParseJSON(r.body); };

  Fake fake;
  // Every call for the model list gets these two ids, and the listing reports the second one with
  // kind EMBEDDING.
  fake.SetDefault("/v1/models", Fake::Models({"fake-writer", "fake-embedding-small"}));
  auto credential = post("/credential/create", Json{{"name", "假凭证"}, {"apiKey", "sk-e2e"}});
  ASSERT_EQ(credential.status, 200) << credential.body;
  auto provider = post("/provider/create", Json{{"providerKey", "openai-compatible"},
                                                {"name", "本地假服务"},
                                                {"baseUrl", fake.BaseURL()},
                                                {"credentialId", json(credential)["id"]}});
  ASSERT_EQ(provider.status, 200) << provider.body;
  std::string provider_id = json(provider)["id"];

  auto fetched = post("/provider/fetch-models", Json{{"id", provider_id}});
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  Json listing = json(fetched);
  EXPECT_EQ(listing["fetched"], true);
  ASSERT_EQ(listing["items"].size(), 2u);
  EXPECT_EQ(listing["items"][0]["modelId"], "fake-writer");
  EXPECT_EQ(listing["items"][1]["kind"], "EMBEDDING");

  // The sync request sends back exactly the listed ids and kinds.
  Json models = Json::array();
  for (const auto& item : listing["items"]) {
    models.push_back({{"modelId", item["modelId"]}, {"kind", item["kind"]}});
  }
  auto synced =
      post("/provider/sync-models", Json{{"providerId", provider_id}, {"models", models}});
  ASSERT_EQ(synced.status, 200) << synced.body;
  std::string writer_id;
  Json synced_models = json(synced);
  // The synced rows carry the server's own ids, so the writer's id is found by its modelId rather
  // than by position.
  for (const auto& m : synced_models["items"]) {
    if (m["modelId"] == "fake-writer") writer_id = m["id"];
  }
  ASSERT_FALSE(writer_id.empty()) << synced.body;

  auto bound = post("/binding/set", Json{{"purpose", "CHAT"}, {"modelRefId", writer_id}});
  ASSERT_EQ(bound.status, 200) << bound.body;
  auto bindings = post("/binding/list", Json::object());
  EXPECT_EQ(json(bindings)["items"][0]["binding"]["modelId"], "fake-writer") << bindings.body;

  // Queues one streamed reply: two content chunks, the second ending with "stop", then a usage
  // chunk of 20 input and 6 output tokens.
  fake.Push("/v1/chat/completions",
            Fake::ChatStream({Fake::ChatChunk({{"role", "assistant"}, {"content", "润色"}}),
                              Fake::ChatChunk({{"content", "之后的句子。"}}, "stop"),
                              Fake::UsageChunk(20, 6)}));
  auto written = post("/write/stream", Json{{"action", "rewrite"}, {"selectedText", "原句"}});
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(written.headers.Get("X-Navoq-Write-Action"), "rewrite");
  EXPECT_EQ(written.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // The response body is the content of the two chunks joined as plain text, without the stream
  // framing.
  EXPECT_EQ(written.body, "润色之后的句子。");
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  // The fake's last request names the bound model and carries the credential's key as a bearer
  // token.
  EXPECT_EQ(reqs.back().Json()["model"], "fake-writer");
  EXPECT_EQ(reqs.back().Header("authorization"), "Bearer sk-e2e");

  server->Signal(SIGTERM);
  auto status = server->WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << server->Stderr();
  EXPECT_EQ(status->code, 0) << server->Stderr();
  EXPECT_EQ(server->Stderr().find("sk-e2e"), std::string::npos);
}

}  // namespace
}  // namespace navoq::e2e
