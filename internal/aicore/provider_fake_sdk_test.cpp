// The provider fake read by the official client library: whatever the fake sends must parse
// there as it would from the real service.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/core/json.h"
#include "internal/core/process.h"
#include "internal/testing/provider_fake.h"

namespace navoq::aicore {
namespace {

using core::Json;
using Fake = ::navoq::testing::ProviderFake;

TEST(ProviderFakeSDKTest, TheOfficialClientParsesWhatTheFakeSends) {
  std::string dir = std::string(NAVOQ_SOURCE_DIR) + "/tests/provider-sdk";
  ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/openai"))
      << "run scripts/setup (npm ci in tests/provider-sdk)";
  Fake fake;
  const std::string chat = "/v1/chat/completions";
  fake.Push(chat, Fake::ChatStream({
                      Fake::ChatChunk({{"role", "assistant"}, {"content", ""}}),
                      Fake::ChatChunk({{"reasoning_content", "thinking"}}),
                      Fake::ChatChunk({{"content", "Hel"}}),
                      Fake::ChatChunk({{"content", "other"}}, std::nullopt, 1),
                      Fake::ChatChunk({{"content", "lo"}}, "stop"),
                      Fake::UsageChunk(11, 2, 4),
                  }));
  fake.Push(
      chat,
      Fake::ChatStream({
          Fake::ChatChunk({{"tool_calls",
                            {{{"index", 0},
                              {"id", "call_1"},
                              {"type", "function"},
                              {"function", {{"name", "search"}, {"arguments", ""}}}}}}}),
          Fake::ChatChunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{}"}}}}}}}),
          Fake::ChatChunk(Json::object(), "tool_calls"),
      }));
  fake.Push(chat, Fake::ChatCompletion({{"content", "pong"}}, "stop", Fake::Usage(3, 1)));
  fake.Push(chat, Fake::Error(429, "Rate limit reached", "requests"));
  auto cut = Fake::ChatStream(
      {Fake::ChatChunk({{"content", "par"}}), Fake::ChatChunk({{"content", "tial"}}, "stop")});
  cut.cut_after = 1;
  fake.Push(chat, cut);
  fake.Push("/v1/embeddings", Fake::Embeddings({{0.5f, -1}, {2, 0.25f}}, {1, 0}, 5));
  fake.Push("/v1/models", Fake::Models({"m-1", "m-2"}));

  core::RunOptions o;
  o.argv = {"node", dir + "/check.mjs", fake.BaseURL()};
  o.cwd = dir;
  o.timeout = std::chrono::seconds(60);
  auto run = core::Run(core::Context::Background(), o);
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_TRUE(run->status.Success()) << run->stderr_data;
  Json got = core::ParseJSON(run->stdout_data);
  ASSERT_FALSE(got.is_discarded()) << run->stdout_data;

  EXPECT_EQ(got["stream"], Json::parse(R"({"content":"Hello","reasoning":"thinking",
      "second":"other","finish":"stop","chunks":6,
      "usage":{"prompt_tokens":11,"completion_tokens":2,"total_tokens":13,
               "prompt_tokens_details":{"cached_tokens":4},
               "completion_tokens_details":{"reasoning_tokens":0}}})"));
  EXPECT_EQ(got["tools"], Json::parse(R"([{"id":"call_1","name":"search","args":"{}"}])"));
  EXPECT_EQ(got["completion"]["content"], "pong");
  EXPECT_EQ(got["completion"]["finish"], "stop");
  EXPECT_EQ(got["completion"]["usage"]["prompt_tokens"], 3);
  EXPECT_EQ(got["error"], Json::parse(R"({"status":429,"message":"Rate limit reached",
      "type":"requests"})"));
  EXPECT_EQ(got["cut"]["failed"], true) << got["cut"];
  EXPECT_EQ(got["embeddings"]["data"], Json::parse("[[1,[0.5,-1]],[0,[2,0.25]]]"));
  EXPECT_EQ(got["embeddings"]["usage"]["prompt_tokens"], 5);
  EXPECT_EQ(got["models"], Json::parse(R"(["m-1","m-2"])"));
  // The library asked for what the fake is scripted to serve.
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-sdk");
  EXPECT_EQ(reqs[6].method, "GET");
  EXPECT_EQ(reqs[6].path, "/v1/models");
}

}  // namespace
}  // namespace navoq::aicore
