/*
 * Tests the provider-neutral layer's helpers and its routing. It covers config building and base
 * URL defaults, continuation blob round trips, the completeness check and its warning line, and
 * sdkError's mapping table. It also checks that keys without an adapter are refused, that unknown
 * keys fall back to the OpenAI-compatible adapter, and the JSON form of GenerationOptions. Routing
 * tests run against the in-process provider fake and check its request log, in particular that
 * refused calls send nothing.
 */
#include "internal/aicore/model.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/core/log.h"
#include "internal/httpx/httpx.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/provider_fake.h"

namespace navoq::aicore {
namespace {

using core::Error;
using Fake = ::navoq::testing::ProviderFake;

// A plain text message; every other field stays empty.
ChatMessage message(std::string role, std::string content) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

TEST(ModelTest, BuildRuntimeConfigTrimsTheBaseURLAndPicksTheProtocol) {
  auto rc = BuildRuntimeConfig("openai", " http://h/v1// ", "k", {{"a", "b"}}, {{"X", "y"}}, {});
  EXPECT_EQ(rc.BaseURL, " http://h/v1// ");  // nothing but trailing "/" is removed
  EXPECT_EQ(rc.APIProtocol, "chat");
  // All the trailing slashes go, and the protocol keeps its case after its spaces are trimmed.
  rc = BuildRuntimeConfig("openai", "http://h/v1///", "k", {}, {}, {}, "  Responses ");
  EXPECT_EQ(rc.BaseURL, "http://h/v1");
  EXPECT_EQ(rc.APIProtocol, "Responses");
  // An empty base URL stays empty here; effectiveBaseURL then falls back to the default with its
  // slash removed.
  rc = BuildRuntimeConfig("openai", "", "k", {}, {}, {}, "   ");
  EXPECT_EQ(rc.APIProtocol, "chat");
  EXPECT_EQ(effectiveBaseURL(rc, "https://d/v1/"), "https://d/v1");
  rc.BaseURL = "http://mine/";
  EXPECT_EQ(effectiveBaseURL(rc, "https://d/v1/"), "http://mine");
}

TEST(ModelTest, ContinuationBlobsReplayOnlyForTheirProtocolAndModel) {
  std::string blob = continuation("chat", "thought");
  // There is no model key before binding, and the keys follow insertion order.
  EXPECT_EQ(blob, R"({"protocol":"chat","content":"thought"})");
  core::OrderedJson dest;
  // Not yet bound: replayed for any model.
  ASSERT_TRUE(restoreContinuation(blob, "chat", "any", dest));
  EXPECT_EQ(dest, "thought");
  EXPECT_FALSE(restoreContinuation(blob, "responses", "any", dest));

  ChatResult r;
  r.ProviderData = blob;
  // Binding inserts the model between protocol and content.
  bindContinuationModel(r, "m1");
  EXPECT_EQ(r.ProviderData, R"({"protocol":"chat","model":"m1","content":"thought"})");
  EXPECT_TRUE(restoreContinuation(r.ProviderData, "chat", "m1", dest));
  EXPECT_FALSE(restoreContinuation(r.ProviderData, "chat", "m2", dest));

  // Each bad blob fails decodeBlob for one reason: it is empty, not JSON, not an object, or has no
  // protocol. bindContinuationModel leaves every one of them byte-for-byte unchanged.
  for (std::string bad : {"", "not json", "[1]", R"({"content":"x"})"}) {
    EXPECT_FALSE(restoreContinuation(bad, "chat", "m1", dest)) << bad;
    ChatResult keep;
    keep.ProviderData = bad;
    bindContinuationModel(keep, "m1");
    EXPECT_EQ(keep.ProviderData, bad);
  }
}

TEST(ModelTest, TheCompletenessCheck) {
  // HasToolCalls is kept in step with ToolCalls, although the check reads only ToolCalls.
  auto result = [](std::string answer, std::string finish, int tool_calls) {
    ChatResult r;
    r.Answer = std::move(answer);
    r.FinishReason = std::move(finish);
    for (int i = 0; i < tool_calls; ++i) r.ToolCalls.push_back({"id", "n", "{}"});
    r.HasToolCalls = tool_calls > 0;
    return r;
  };
  struct Case {
    std::string name;
    ChatOutcome in;
    const core::ErrorId* want;  // nullptr: no error
  };
  Error own("own failure");
  // The whitespace case includes U+3000, which TrimSpace strips. The last case pairs a length-cut
  // result with an existing error, and that error stands in place of a truncation error.
  std::vector<Case> cases = {
      {"text", {result("hi", "stop", 0), {}}, nullptr},
      {"only white space", {result(" \n\t\u3000", "stop", 0), {}}, &kErrModelEmptyResult},
      {"only tool calls", {result("", "tool_calls", 1), {}}, nullptr},
      {"no result", {std::nullopt, {}}, &kErrModelEmptyResult},
      {"cut at the limit", {result("text", "length", 0), {}}, &kErrModelOutputTruncated},
      {"an error stands",
       {result("text", "length", 0), Error::Of(kErrModelIncompleteResponse)},
       &kErrModelIncompleteResponse},
  };
  for (auto& c : cases) {
    // Copied before the move, so the test can confirm the check leaves the result untouched.
    ChatOutcome before = c.in;
    ChatOutcome out = validateCompleteModelResult("kb.build.x", {}, std::move(c.in));
    if (c.want) {
      ASSERT_TRUE(out.Err) << c.name;
      EXPECT_TRUE(core::Is(*out.Err, *c.want)) << c.name << ": " << out.Err->Text();
    } else {
      EXPECT_FALSE(out.Err) << c.name;
    }
    EXPECT_EQ(out.Result.has_value(), before.Result.has_value()) << c.name;
    if (out.Result) {
      EXPECT_EQ(out.Result->Answer, before.Result->Answer) << c.name;
    }
  }
}

TEST(ModelTest, ATruncatedResultLogsOneWarning) {
  // Collects the log lines written while the test runs.
  navoq::testing::LogCapture logs;
  ChatResult r;
  r.Answer = "中文ab";
  r.Reasoning = "想";
  r.OutputTokens = 16;
  r.FinishReason = "length";
  GenerationOptions opts;
  opts.MaxTokens = 16;
  // The answer counts 4 runes, from 中, 文, a and b; the reasoning 想 counts 1.
  auto out = validateCompleteModelResult("document.agent", opts, {r, std::nullopt});
  ASSERT_TRUE(out.Err);
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The fields appear in the order logTruncatedResult passes them.
  EXPECT_NE(lines[0].find("level=WARN msg=模型输出达到长度上限 op=document.agent maxTokens=16 "
                          "outputTokens=16 answerRunes=4 reasoningRunes=1 toolCalls=0"),
            std::string::npos)
      << lines[0];
}

TEST(ModelTest, ErrorMapping) {
  // An error whose detail is an APIStatusError, the form the API clients return.
  auto api = [](int status, std::string message) {
    return Error("api").WithDetail(APIStatusError{status, std::move(message)});
  };
  auto ctx = core::Context::Background();
  // Provider status: 502 with the provider's message, cut after 300 bytes.
  std::string m300(300, 'a');
  std::string m301(301, 'b');
  struct Case {
    Error in;
    int status;
    std::string text;
  };
  std::vector<Case> cases = {
      {api(429, "slow down"), 502, "模型调用失败(429)：slow down"},
      {api(400, m300), 502, "模型调用失败(400)：" + m300},
      {api(400, m301), 502, "模型调用失败(400)：" + std::string(300, 'b') + "..."},
  };
  for (const auto& c : cases) {
    Error out = sdkError(ctx, c.in);
    const auto* he = core::As<httpx::HttpError>(out);
    ASSERT_NE(he, nullptr) << out.Text();
    EXPECT_EQ(he->Status, c.status);
    EXPECT_EQ(he->Message, c.text);
  }
  // The mapped error keeps both identities, the new one and its JSON cause.
  Error json = sdkError(ctx, Error(kErrJSONSyntax, "invalid JSON in x"));
  EXPECT_TRUE(core::Is(json, kErrModelIncompleteResponse));
  EXPECT_TRUE(core::Is(json, kErrJSONSyntax));
  EXPECT_EQ(json.Text(), "模型响应不完整或格式无效: invalid JSON in x");
  Error transport = sdkError(ctx, Error(httpx::kErrTransport, "refused"));
  // A transport error gets the connection prefix and stays matchable as kErrTransport.
  EXPECT_EQ(transport.Text(), "模型连接失败: refused");
  EXPECT_TRUE(core::Is(transport, httpx::kErrTransport));
  Error other("something else");
  EXPECT_EQ(sdkError(ctx, other).Text(), "something else");
  // A cancelled call reports the cancellation, whatever the client said.
  auto [cancelled, cancel] = core::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(core::Is(sdkError(cancelled, transport), core::kErrCanceled));
  EXPECT_TRUE(core::Is(sdkError(cancelled, api(500, "x")), core::kErrCanceled));

  // Even an empty result comes back alongside the error.
  auto inc = incompleteStream(ChatResult{});
  ASSERT_TRUE(inc.Err && inc.Result);
  EXPECT_EQ(inc.Err->Text(), "模型响应缺少完成标记: unexpected EOF");
  EXPECT_TRUE(core::Is(*inc.Err, httpx::kErrUnexpectedEOF));
}

TEST(ModelTest, ProvidersWithoutAnAdapterFailBeforeSendingAnything) {
  Fake fake;
  auto ctx = core::Context::Background();
  std::vector<ChatMessage> ping = {message("user", "ping")};
  struct Case {
    std::string key;
    std::string base_url;
    std::string protocol;
    std::string text;  // between the parentheses
  };
  // no-such-key without a base URL takes the OpenAI-compatible route but is refused for lacking
  // one. The ollama row has empty text and is not run.
  std::vector<Case> cases = {
      {"azure", fake.BaseURL(), "chat", "azure"},
      {"amazon-bedrock", fake.BaseURL(), "chat", "amazon-bedrock"},
      {"google-vertex", fake.BaseURL(), "chat", "google-vertex"},
      {"no-such-key", "", "chat", "no-such-key:缺少 BaseUrl"},
      {"ollama", "", "chat", ""},  // has a default base URL: not refused here
  };
  for (const auto& c : cases) {
    // Rows with empty text only document a case and are skipped.
    if (c.text.empty()) continue;
    auto rc = BuildRuntimeConfig(c.key, c.base_url, "k", {}, {}, {}, c.protocol);
    auto out = Chat(ctx, rc, "m", ping, {});
    ASSERT_TRUE(out.Err) << c.key;
    EXPECT_FALSE(out.Result);
    EXPECT_EQ(
        out.Err->Text(),
        "该供应商(" + c.text + ")的协议暂不支持，请改用 OpenAI 兼容 / Anthropic / Google 供应商");
    auto emb = Embeddings(ctx, rc, "m", {"x"});
    ASSERT_FALSE(emb);
    EXPECT_EQ(emb.error().Text(), out.Err->Text());
  }
  // Anthropic providers have no embeddings.
  auto anthropic = BuildRuntimeConfig("anthropic", fake.BaseURL(), "k", {}, {}, {});
  auto emb = Embeddings(ctx, anthropic, "m", {"x"});
  ASSERT_FALSE(emb);
  EXPECT_EQ(emb.error().Text(),
            "该供应商(anthropic)的协议暂不支持，请改用 OpenAI 兼容 / Anthropic / Google 供应商");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(ModelTest, AnUnknownKeyWithABaseURLIsServedAsOpenAICompatible) {
  Fake fake;
  fake.Push("/v1/chat/completions",
            Fake::ChatCompletion({{"content", "pong"}}, "stop", Fake::Usage(3, 1)));
  // An unknown key with a base URL is served as OpenAI-compatible, and the trailing slash is
  // trimmed before the chat completions path is added.
  auto rc = BuildRuntimeConfig("my-own-gateway", fake.BaseURL() + "/", "", {}, {}, {});
  auto out = Chat(core::Context::Background(), rc, "m", {message("user", "ping")}, {});
  ASSERT_FALSE(out.Err) << out.Err->Text();
  EXPECT_EQ(out.Result->Answer, "pong");
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].Header("authorization"), "");  // empty key: no header
}

TEST(ModelTest, GenerationOptionsJSONForm) {
  // The JSON form uses camelCase keys, and each value has the type from_json requires.
  GenerationOptions o = core::Json::parse(
                            R"({"temperature":0.3,"maxTokens":512,"thinking":"enabled",
                               "disableThinkingForTools":true})")
                            .get<GenerationOptions>();
  EXPECT_EQ(o.Temperature, 0.3);
  EXPECT_EQ(o.MaxTokens, 512);
  EXPECT_EQ(o.Thinking, "enabled");
  EXPECT_EQ(o.DisableThinkingForTools, true);
  // The written keys come out sorted alphabetically, unlike the insertion order that the
  // OrderedJson blobs keep.
  EXPECT_EQ(
      core::WriteJSON(core::Json(o)),
      R"({"disableThinkingForTools":true,"maxTokens":512,"temperature":0.3,"thinking":"enabled"})");
  // Default options write an empty object.
  EXPECT_EQ(core::WriteJSON(core::Json(GenerationOptions{})), "{}");
}

}  // namespace
}  // namespace navoq::aicore
