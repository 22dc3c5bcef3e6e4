/*
 * Runs ListModels against an in-process provider fake that replies with bodies queued per path and
 * logs every request it gets. For each protocol family the tests check the request paths, auth
 * headers and paging, and the order and metadata of the returned entries. They also check how a
 * failing page, an unsupported key and a context deadline end the listing. Each test builds its
 * RuntimeConfig with BuildRuntimeConfig and then reads the fake's request log.
 */
#include "internal/aicore/list_models.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/httpx/httpx.h"
#include "internal/testing/provider_fake.h"

namespace navoq::aicore {
namespace {

using namespace std::chrono_literals;
using core::Json;
using Fake = ::navoq::testing::ProviderFake;

// Reduces a listing to its ids in order, so a whole listing can be compared with a single vector
// equality.
std::vector<std::string> ids(const std::vector<ListedModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.ID);
  return out;
}

// Prefers the HttpError's Message, the text a user sees. Errors that carry no HttpError detail
// fall back to their full Text().
std::string messageOf(const core::Error& err) {
  if (const auto* he = core::As<httpx::HttpError>(err)) return he->Message;
  return err.Text();
}

TEST(ListModelsTest, OpenAIListsEveryEntryWithItsWholeObject) {
  Fake fake;
  fake.Push("/v1/models", Fake::Models({"gpt-4o", "text-embedding-3-small", "gpt-4o"}));
  // BuildRuntimeConfig removes the trailing "/", so the single request checked below goes to
  // /v1/models with no doubled slash.
  RuntimeConfig rc =
      BuildRuntimeConfig("openai", fake.BaseURL() + "/", "sk-list", {}, {{"X-Team", "t1"}}, {});
  auto listed = ListModels(core::Context::Background(), rc);
  ASSERT_TRUE(listed) << listed.error().Text();
  // Nothing filtered, nothing merged: duplicates are the caller's business.
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"gpt-4o", "text-embedding-3-small", "gpt-4o"}));
  // Metadata is the service's whole entry object, so fields other than the id come through as
  // listed.
  EXPECT_EQ((*listed)[0].Metadata["owned_by"], "fake");
  EXPECT_EQ((*listed)[0].Metadata["object"], "model");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/models");
  // The API key goes out as a bearer token, and the configured extra header is sent as well; the
  // fake finds headers by lower-case name.
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-list");
  EXPECT_EQ(reqs[0].Header("x-team"), "t1");
}

TEST(ListModelsTest, AnthropicFollowsPagesOfAThousand) {
  // Runs once with the bare root and once with a base ending in /v1; both must produce requests to
  // /v1/models.
  for (std::string suffix : {"", "/v1"}) {
    SCOPED_TRACE("base URL ending " + suffix);
    Fake fake;
    // The first page reports that more follow; its last id, claude-b, is what the second request
    // sends as after_id.
    fake.Push("/v1/models", Fake::AnthropicModelsPage({"claude-a", "claude-b"}, true));
    fake.Push("/v1/models", Fake::AnthropicModelsPage({"claude-c"}, false));
    RuntimeConfig rc =
        BuildRuntimeConfig("anthropic", fake.RootURL() + suffix, "sk-ant", {}, {}, {});
    auto listed = ListModels(core::Context::Background(), rc);
    ASSERT_TRUE(listed) << listed.error().Text();
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"claude-a", "claude-b", "claude-c"}));
    EXPECT_EQ((*listed)[2].Metadata["display_name"], "Model claude-c");
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/v1/models?limit=1000");
    // limit stays kAnthropicListPageSize on every page; only after_id is added.
    EXPECT_EQ(reqs[1].path, "/v1/models?after_id=claude-b&limit=1000");
    EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-ant");
    EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
    // Anthropic gets its own key header, and no bearer authorization header is sent at all.
    EXPECT_EQ(reqs[0].Header("authorization"), "");
  }
}

TEST(ListModelsTest, GeminiReadsEveryPageStripsThePrefixAndKeepsTheInputLimit) {
  Fake fake;
  // The next-page token holds a space and a slash, so the second request shows that it is
  // percent-encoded in the query.
  fake.Push("/v1beta/models",
            Fake::GeminiModelsPage({{"models/gemini-2.5-flash", 1048576}, {"tuned-x", 32768}},
                                   "page 2/token"));
  fake.Push("/v1beta/models", Fake::GeminiModelsPage({{"models/text-embedding-004", 2048}}));
  RuntimeConfig rc =
      BuildRuntimeConfig("google", fake.GeminiBaseURL(), "  g-key  ", {}, {{"x-team", "t1"}}, {});
  auto listed = ListModels(core::Context::Background(), rc);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(ids(*listed),
            (std::vector<std::string>{"gemini-2.5-flash", "tuned-x", "text-embedding-004"}));
  // Gemini metadata keeps only inputTokenLimit, so the whole object compares equal to a one-key
  // object.
  EXPECT_EQ((*listed)[0].Metadata, (Json{{"inputTokenLimit", 1048576}}));
  EXPECT_EQ((*listed)[2].Metadata, (Json{{"inputTokenLimit", 2048}}));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1beta/models");
  EXPECT_EQ(reqs[1].path, "/v1beta/models?pageToken=page%202%2Ftoken");
  EXPECT_EQ(reqs[0].Header("x-goog-api-key"), "g-key");
  EXPECT_EQ(reqs[0].Header("x-team"), "t1");
}

// A key that is blank after trimming fails with a 400 HttpError before any request is made, so the
// fake's log stays empty.
TEST(ListModelsTest, GeminiWithoutKeySendsNothing) {
  Fake fake;
  RuntimeConfig rc = BuildRuntimeConfig("google", fake.GeminiBaseURL(), " ", {}, {}, {});
  auto listed = ListModels(core::Context::Background(), rc);
  ASSERT_FALSE(listed);
  const auto* he = core::As<httpx::HttpError>(listed.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Status, 400);
  EXPECT_EQ(he->Message, "Gemini 服务缺少 API 密钥");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(ListModelsTest, AFailingPageEndsTheListingWithTheMappedError) {
  Fake fake;
  fake.Push("/v1/models", Fake::AnthropicModelsPage({"claude-a"}, true));
  // Page one succeeds and page two fails, so the whole listing fails and claude-a is not returned.
  fake.Push("/v1/models", Fake::Error(401, "invalid x-api-key", "authentication_error"));
  RuntimeConfig rc = BuildRuntimeConfig("anthropic", fake.RootURL(), "bad", {}, {}, {});
  auto listed = ListModels(core::Context::Background(), rc);
  ASSERT_FALSE(listed);
  // The provider's own message reaches the user through sdkError's 502 mapping, and the status
  // inside the text is the provider's 401.
  EXPECT_EQ(messageOf(listed.error()), "模型调用失败(401)：invalid x-api-key");

  // A body that is not JSON is an incomplete answer.
  Fake broken;
  // A reply whose only set field is a body that does not parse as JSON.
  navoq::testing::FakeReply garbage;
  garbage.body = "<html>";
  broken.Push("/v1/models", garbage);
  auto bad = ListModels(core::Context::Background(),
                        BuildRuntimeConfig("openai", broken.BaseURL(), "k", {}, {}, {}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), kErrModelIncompleteResponse)) << bad.error().Text();
}

// amazon-bedrock has no listing client; only the unsupportedProtocolError text is checked.
TEST(ListModelsTest, KindsWithoutAListingClientAreRefused) {
  auto listed =
      ListModels(core::Context::Background(),
                 BuildRuntimeConfig("amazon-bedrock", "http://127.0.0.1:1", "k", {}, {}, {}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(
      listed.error().Text(),
      "该供应商(amazon-bedrock)的协议暂不支持，请改用 OpenAI 兼容 / Anthropic / Google 供应商");
}

// The fake's reply blocks on a condition variable until release is set, so only the 200 ms context
// deadline can end ListModels. The gate is opened afterwards so the blocked reply can finish
// before the fake goes out of scope.
TEST(ListModelsTest, TheContextDeadlineBoundsASlowService) {
  Fake fake;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  navoq::testing::FakeReply slow = Fake::Models({"late"});
  slow.gate = [&](size_t) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  fake.Push("/v1/models", slow);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 200ms);
  auto listed = ListModels(ctx, BuildRuntimeConfig("openai", fake.BaseURL(), "k", {}, {}, {}));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  cancel();
  ASSERT_FALSE(listed);
  // The deadline error is reported rather than a transport error, because sdkError returns the
  // context's own error once the context has ended.
  EXPECT_TRUE(core::Is(listed.error(), core::kErrDeadlineExceeded)) << listed.error().Text();
}

}  // namespace
}  // namespace navoq::aicore
