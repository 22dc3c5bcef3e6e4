/*
 * Tests of the Gemini adapter against a scripted ProviderFake. Each test pushes replies for a
 * path, calls the public entry points (Chat, ChatWithTools, ChatStream or Embeddings) with a
 * config from configFor, then checks both the outcome and the requests the fake recorded. Together
 * they cover the key check and version handling, the full request body for every message kind, a
 * stream that ends at its first finish reason, replay of the continuation blob in a second turn,
 * the mapping of failures and the token limit, and batch embeddings.
 */
#include "internal/aicore/gemini.h"

#include <gtest/gtest.h>

#include "internal/aicore/test_messages_test.h"
#include "internal/httpx/httpx.h"
#include "internal/testing/provider_fake.h"

namespace navoq::aicore {
namespace {

using namespace std::chrono_literals;
using core::Json;
using Fake = ::navoq::testing::ProviderFake;
using ::navoq::testing::FakeReply;
using testmsg::message;
using testmsg::ping;
using testmsg::secondTurn;

// Paths for model "m" under the default version "v1beta". On the wire the streamed request also
// carries "?alt=sse", as the body test checks.
const std::string kGenerate = "/v1beta/models/m:generateContent";
const std::string kStream = "/v1beta/models/m:streamGenerateContent";

// An empty base stands for the fake's root, so a config with no base URL at all has to be built
// with BuildRuntimeConfig directly, as the last check of the first test does.
RuntimeConfig configFor(const Fake& fake, std::string base = "") {
  return BuildRuntimeConfig("google", base.empty() ? fake.RootURL() : base, "g-key", {}, {}, {});
}

Json text(const std::string& t) { return {{"text", t}}; }

TEST(GeminiTest, TheKeyIsCheckedBeforeAnyRequestAndTheVersionComesFromTheBase) {
  Fake fake;
  auto ctx = core::Context::Background();
  // The key is only whitespace, so it trims to empty. Both chat and embeddings fail before any
  // HTTP exchange, and the last check of this block proves that nothing reached the fake.
  auto no_key = BuildRuntimeConfig("google", fake.RootURL(), "  \t", {}, {}, {});
  auto chat = Chat(ctx, no_key, "m", ping(), {});
  ASSERT_TRUE(chat.Err);
  EXPECT_EQ(chat.Err->Text(), "Gemini 服务缺少 API 密钥");
  // The status is 400 even though no request was sent; the adapter builds the HttpError itself.
  EXPECT_EQ(core::As<httpx::HttpError>(*chat.Err)->Status, 400);
  auto emb = Embeddings(ctx, no_key, "e", {"x"});
  ASSERT_FALSE(emb);
  EXPECT_EQ(emb.error().Text(), "Gemini 服务缺少 API 密钥");
  EXPECT_TRUE(fake.Requests().empty());

  struct Case {
    std::string base, path;
  };
  // When the base's last segment is a version ("v1alpha", "v1beta/", "v1"), that version is used
  // in place; a trailing slash is not doubled. Any other last segment, such as "/api", stays and
  // gets the default "v1beta" appended after it.
  for (const Case& c :
       std::vector<Case>{{fake.RootURL(), "/v1beta/models/m:generateContent"},
                         {fake.RootURL() + "/v1alpha", "/v1alpha/models/m:generateContent"},
                         {fake.RootURL() + "/v1beta/", "/v1beta/models/m:generateContent"},
                         {fake.RootURL() + "/v1", "/v1/models/m:generateContent"},
                         {fake.RootURL() + "/api", "/api/v1beta/models/m:generateContent"}}) {
    // Each case queues its own reply on the path it expects, so a wrongly built path finds no
    // reply and the assertion below reports it.
    fake.Push(c.path, Fake::GeminiReply(Fake::GeminiResponse(Json::array({text("ok")}), "STOP")));
    auto out = Chat(ctx, configFor(fake, c.base), "m", ping(), {});
    ASSERT_FALSE(out.Err) << c.base << ": " << out.Err->Text();
    EXPECT_EQ(fake.Requests().back().path, c.path);
    EXPECT_EQ(fake.Requests().back().Header("x-goog-api-key"), "g-key");
  }
  RuntimeConfig rc = configFor(fake);
  // The header name is in mixed case. It is expected last in the list, after the key header, and
  // in canonical form.
  rc.Headers = {{"x-custom-THING", "1"}};
  auto settings = googleClient(rc);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->headers.back(), (std::pair<std::string, std::string>{"X-Custom-Thing", "1"}));
  // With no base URL the default is used; its last segment "v1beta" is taken as the version, which
  // leaves only the host root, ending in "/".
  EXPECT_EQ(googleClient(BuildRuntimeConfig("google", "", "k", {}, {}, {}))->baseURL,
            "https://generativelanguage.googleapis.com/");
}

TEST(GeminiTest, RequestBodiesForEveryMessageKindAndOption) {
  Fake fake;
  // The call passes a null delta callback, yet the request still goes to the streamed path.
  fake.Push(kStream, Fake::GeminiStream({Fake::GeminiResponse(Json::array({text("ok")}), "STOP")}));
  // A blob of this model whose call has an id of the provider's own, one without an id.
  std::string mine =
      R"({"protocol":"gemini","model":"m","content":{"parts":[{"text":"let me look",)"
      R"("thoughtSignature":"U0lH"},{"functionCall":{"id":"prov-1","name":"look","args":{}}},)"
      R"({"functionCall":{"name":"peek","args":{"a":1}}}],"role":"model"}})";
  // The system and developer messages both go into systemInstruction, in order. The user message's
  // Content is not sent because its Parts replace it.
  std::vector<ChatMessage> messages = {message("system", "be brief"),
                                       message("developer", "dev rules"),
                                       message("user", "not sent")};
  messages[2].Parts = {{"text", "look", "", "", ""},
                       {"image_url", "", "https://x/a.png", "", "ab"},
                       {"image_url", "", "gs://b/c.jpg", "image/jpeg", ""}};
  // The assistant message carries a blob of the same model "m". Its content is replayed exactly,
  // with the thought signature and "prov-1", instead of being rebuilt from ToolCalls n1 and n2.
  messages.push_back(message("assistant", "", mine));
  messages.back().ToolCalls = {{"n1", "look", "{}"}, {"n2", "peek", R"({"a":1})"}};
  // The tool result for n1 maps to the blob's first call, so its functionResponse takes the id
  // "prov-1" and the name "look". Plain text that is not a JSON object is wrapped as {"result":
  // ...}.
  messages.push_back(message("tool", "plain words"));
  messages.back().ToolCallID = "n1";
  // n2 maps to the call that has no id, so its functionResponse has no id either. A result that is
  // a JSON object becomes the response itself.
  messages.push_back(message("tool", R"({"k":"v"})"));
  messages.back().ToolCallID = "n2";
  // Without a blob the model turn is rebuilt from Content and ToolCalls, and the caller's id "c3"
  // is kept.
  messages.push_back(message("assistant", "calling"));
  messages.back().ToolCalls = {{"c3", "search", R"({"q":"x"})"}};
  // "[1,2]" is valid JSON but not an object, so it is wrapped as a string under "result".
  messages.push_back(message("tool", "[1,2]"));
  messages.back().ToolCallID = "c3";
  // A role the adapter does not know is sent as a user turn.
  messages.push_back(message("narrator", "odd role"));
  GenerationOptions opts;
  opts.Temperature = 0.2;
  opts.JSONMode = true;
  // "search" has neither description nor schema. It gets {"type":"object","properties":{}} and no
  // description key; "fetch" keeps its schema under parametersJsonSchema.
  std::vector<ToolDefinition> tools = {{"search", "", ""},
                                       {"fetch", "gets", R"({"type":"object","required":["u"]})"}};
  auto out = ChatWithTools(core::Context::Background(), configFor(fake), "m", messages, opts, tools,
                           nullptr);
  ASSERT_FALSE(out.Err) << out.Err->Text();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1beta/models/m:streamGenerateContent?alt=sse");
  // Options that were not set still yield maxOutputTokens 8192, and JSONMode becomes
  // responseMimeType "application/json".
  EXPECT_EQ(reqs[0].Json(), Json::parse(R"({
    "contents": [
      {"parts": [{"text": "look"}, {"inlineData": {"data": "YWI=", "mimeType": "image/png"}},
                 {"fileData": {"fileUri": "gs://b/c.jpg", "mimeType": "image/jpeg"}}],
       "role": "user"},
      {"parts": [{"text": "let me look", "thoughtSignature": "U0lH"},
                 {"functionCall": {"id": "prov-1", "name": "look", "args": {}}},
                 {"functionCall": {"name": "peek", "args": {"a": 1}}}], "role": "model"},
      {"parts": [{"functionResponse": {"id": "prov-1", "name": "look",
                                       "response": {"result": "plain words"}}}], "role": "user"},
      {"parts": [{"functionResponse": {"name": "peek", "response": {"k": "v"}}}], "role": "user"},
      {"parts": [{"text": "calling"},
                 {"functionCall": {"id": "c3", "name": "search", "args": {"q": "x"}}}],
       "role": "model"},
      {"parts": [{"functionResponse": {"id": "c3", "name": "search",
                                       "response": {"result": "[1,2]"}}}], "role": "user"},
      {"parts": [{"text": "odd role"}], "role": "user"}],
    "systemInstruction": {"parts": [{"text": "be brief"}, {"text": "dev rules"}]},
    "generationConfig": {"maxOutputTokens": 8192, "temperature": 0.2,
                         "responseMimeType": "application/json"},
    "tools": [{"functionDeclarations": [
      {"name": "search", "parametersJsonSchema": {"type": "object", "properties": {}}},
      {"name": "fetch", "description": "gets",
       "parametersJsonSchema": {"type": "object", "required": ["u"]}}]}]
  })"))
      << reqs[0].body;
  // The temperature is written as the 32-bit float's shortest form.
  EXPECT_NE(reqs[0].body.find(R"("temperature":0.2,)"), std::string::npos) << reqs[0].body;
}

TEST(GeminiTest, RequestsThatCannotBeBuiltSendNothing) {
  Fake fake;
  auto ctx = core::Context::Background();
  // The tool result names a call id that no assistant message made. The error wraps
  // kErrModelIncompleteResponse, and its text is the "%w" form filled with that error's message.
  std::vector<ChatMessage> orphan = ping();
  orphan.push_back(message("tool", "result"));
  orphan.back().ToolCallID = "nobody";
  auto out = Chat(ctx, configFor(fake), "m", orphan, {});
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Text(), "工具结果缺少对应调用：模型响应不完整或格式无效");
  EXPECT_TRUE(core::Is(*out.Err, kErrModelIncompleteResponse));
  // Arguments that are an array, null or not JSON at all each fail as an incomplete response.
  for (std::string args : {"[1]", "null", "{bad"}) {
    std::vector<ChatMessage> bad = ping();
    bad.push_back(message("assistant", ""));
    bad.back().ToolCalls = {{"c", "f", args}};
    auto r = Chat(ctx, configFor(fake), "m", bad, {});
    ASSERT_TRUE(r.Err) << args;
    EXPECT_TRUE(core::Is(*r.Err, kErrModelIncompleteResponse)) << args;
  }
  // A tool schema that cannot be decoded fails with the decoder's error; only its text being
  // non-empty is checked.
  EXPECT_FALSE(ChatWithTools(ctx, configFor(fake), "m", ping(), {}, {{"t", "", "{bad"}}, nullptr)
                   .Err->Text()
                   .empty());
  // None of the failing builds sent anything.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(GeminiTest, AStreamStopsAtItsFirstFinishReason) {
  Fake fake;
  // Four responses: a thought part, then two text parts with interim usage, then two function
  // calls with STOP and the final usage, then a fourth that must never be read.
  FakeReply stream = Fake::GeminiStream({
      Fake::GeminiResponse(Json::array({{{"text", "想"}, {"thought", true}}}), std::nullopt),
      Fake::GeminiResponse(Json::array({text("你"), text("好")}), std::nullopt,
                           Fake::GeminiUsage(40, 2)),
      Fake::GeminiResponse(Json::array({{{"functionCall", {{"name", "a"}, {"args", {{"x", 1}}}}}},
                                        {{"functionCall", {{"name", "b"}}}}}),
                           "STOP", Fake::GeminiUsage(40, 6, 3, 10)),
      Fake::GeminiResponse(Json::array({text("never read")}), "STOP"),
  });
  stream.hold_after = 3;  // the connection stays open after the finishing response
  fake.Push(kStream, stream);
  std::vector<std::string> deltas;
  std::vector<int64_t> progress;
  // Progress reports are cumulative, one for each of the three responses read; the fourth adds
  // none.
  auto ctx =
      withStreamProgress(core::Context::Background(), [&](int64_t n) { progress.push_back(n); });
  // Only "a" is declared as a tool, yet the undeclared call "b" is returned too.
  auto out = ChatWithTools(ctx, configFor(fake), "m", ping(), {}, {{"a", "", ""}},
                           [&](std::string_view d) {
                             deltas.emplace_back(d);
                             return core::Ok();
                           });
  ASSERT_FALSE(out.Err) << out.Err->Text();
  const ChatResult& r = *out.Result;
  // Thought text goes to Reasoning, never to Answer or the deltas. The two text parts of one
  // response arrive as a single delta.
  EXPECT_EQ(r.Answer, "你好");
  EXPECT_EQ(deltas, (std::vector<std::string>{"你好"}));
  EXPECT_EQ(r.Reasoning, "想");
  EXPECT_EQ(r.FinishReason, "stop");
  ASSERT_EQ(r.ToolCalls.size(), 2u);
  // Calls without a provider id get "gemini-call-<index>-<name>", where the index counts calls
  // across the answer: 0 for "a", 1 for "b".
  EXPECT_EQ(r.ToolCalls[0].ID, "gemini-call-0-a");
  EXPECT_EQ(r.ToolCalls[0].ArgsJSON, R"({"x":1})");
  EXPECT_EQ(r.ToolCalls[1].ID, "gemini-call-1-b");
  EXPECT_TRUE(r.HasToolCalls);
  // The last response's usage replaces the interim (40, 2). Output tokens are 6 + 3 = 9, and 10
  // are cached.
  EXPECT_EQ(r.InputTokens, 40);
  EXPECT_EQ(r.OutputTokens, 9);  // candidates + thoughts
  EXPECT_EQ(r.CachedInputTokens, 10);
  Json blob = Json::parse(r.ProviderData);
  EXPECT_EQ(blob["model"], "m");
  EXPECT_EQ(blob["content"]["role"], "model");
  // The blob parts are 1 + 2 + 2 = 5; the unread fourth response adds nothing.
  EXPECT_EQ(blob["content"]["parts"].size(), 5u);  // every part of every response
  EXPECT_EQ(progress, (std::vector<int64_t>{1, 3, 3 + 7 + 2}));
  // The client must close the held connection itself after the finishing response rather than wait
  // for the server to end it.
  EXPECT_TRUE(fake.WaitHeldStreamsClosed(10s));
}

TEST(GeminiTest, ContinuationContentRoundTripsThroughASecondTurn) {
  Fake fake;
  // Both parts carry thought signatures, and one is a thought, so replaying them exactly is what
  // this test proves.
  Json parts = Json::array({{{"text", "thinking"}, {"thought", true}, {"thoughtSignature", "U0k="}},
                            {{"functionCall", {{"name", "search"}, {"args", {{"q", "猫"}}}}},
                             {"thoughtSignature", "U0lH"}}});
  fake.Push(kStream, Fake::GeminiStream({Fake::GeminiResponse(parts, "STOP")}));
  fake.Push(kStream,
            Fake::GeminiStream({Fake::GeminiResponse(Json::array({text("三只")}), "STOP")}));
  auto ctx = core::Context::Background();
  auto turn1 = ChatWithTools(ctx, configFor(fake), "m", ping(), {}, {{"search", "", ""}}, nullptr);
  ASSERT_FALSE(turn1.Err) << turn1.Err->Text();
  ASSERT_EQ(turn1.Result->ToolCalls.size(), 1u);
  // The history built from the first result gives three contents: the user turn, the model turn
  // and the tool result.
  std::vector<ChatMessage> history =
      secondTurn(*turn1.Result, turn1.Result->ToolCalls[0].ID, R"({"count":3})");
  auto turn2 = ChatWithTools(ctx, configFor(fake), "m", history, {}, {{"search", "", ""}}, nullptr);
  ASSERT_FALSE(turn2.Err) << turn2.Err->Text();
  Json contents = fake.Requests().at(1).Json()["contents"];
  ASSERT_EQ(contents.size(), 3u);
  // The model turn equals the first answer's parts, byte for byte, signatures and thought flag
  // included.
  EXPECT_EQ(contents[1], Json({{"parts", parts}, {"role", "model"}}));
  // The generated call id is not sent because the call had no provider id, and the object result
  // is the response itself.
  EXPECT_EQ(contents[2], Json::parse(R"({"parts":[{"functionResponse":{"name":"search",
      "response":{"count":3}}}],"role":"user"})"));
}

TEST(GeminiTest, FailuresAndTheTokenLimit) {
  auto ctx = core::Context::Background();
  // The connection is cut after the first response, so "a" arrives but "b" never does.
  FakeReply cut = Fake::GeminiStream({Fake::GeminiResponse(Json::array({text("a")}), std::nullopt),
                                      Fake::GeminiResponse(Json::array({text("b")}), "STOP")});
  cut.cut_after = 1;
  // A blocked prompt has usage but no candidates.
  Json blocked = {{"promptFeedback", {{"blockReason", "SAFETY"}}},
                  {"usageMetadata", Fake::GeminiUsage(5, 0)}};
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want;
    bool want_result;
    std::string want_answer = "";
  };
  // Streamed failures keep a partial result except a provider status error, which has none. "no
  // finish reason" keeps "half", a safety stop keeps "ok " but not "bad", and a blocked prompt
  // yields an empty answer.
  std::vector<Case> cases = {
      {"no finish reason",
       Fake::GeminiStream({Fake::GeminiResponse(Json::array({text("half")}), std::nullopt)}),
       "模型响应缺少完成标记: unexpected EOF", true, "half"},
      {"a cut connection", cut, "unexpected EOF", true, "a"},
      {"a blocked prompt", Fake::GeminiStream({blocked}), "Gemini 拒绝了输入：SAFETY", true},
      {"a safety stop",
       Fake::GeminiStream({Fake::GeminiResponse(Json::array({text("ok ")}), std::nullopt),
                           Fake::GeminiResponse(Json::array({text("bad")}), "SAFETY")}),
       "Gemini 响应未完成：SAFETY", true, "ok "},
      {"provider status", Fake::GeminiError(400, "API key not valid.", "INVALID_ARGUMENT"),
       "模型调用失败(400)：API key not valid.", false},
      {"an error inside the stream",
       Fake::GeminiStream({Json::parse(
           R"({"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})")}),
       "模型调用失败(503)：overloaded", true},
  };
  // Each case gets a fresh fake, so an unread reply cannot leak into the next case.
  for (auto& c : cases) {
    Fake fake;
    fake.Push(kStream, c.reply);
    auto out = ChatStream(ctx, configFor(fake), "m", ping(), {}, nullptr);
    ASSERT_TRUE(out.Err) << c.name;
    EXPECT_EQ(out.Err->Text(), c.want) << c.name;
    ASSERT_EQ(out.Result.has_value(), c.want_result) << c.name;
    if (out.Result) {
      EXPECT_EQ(out.Result->Answer, c.want_answer) << c.name;
    }
  }
  // Not streamed: the merge's error comes back with the result; MAX_TOKENS is "length".
  Fake fake;
  // Not streamed, the blocked prompt's error still comes with a result that counts 5 input tokens.
  fake.Push(kGenerate, Fake::GeminiReply(blocked));
  auto refused = Chat(ctx, configFor(fake), "m", ping(), {});
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err->Text(), "Gemini 拒绝了输入：SAFETY");
  EXPECT_EQ(refused.Result->InputTokens, 5);
  // MAX_TOKENS is a success, reported as "length"; the output tokens come from usage.
  fake.Push(kGenerate, Fake::GeminiReply(Fake::GeminiResponse(
                           Json::array({text("cut sh")}), "MAX_TOKENS", Fake::GeminiUsage(3, 8))));
  auto limited = Chat(ctx, configFor(fake), "m", ping(), {});
  ASSERT_FALSE(limited.Err) << limited.Err->Text();
  EXPECT_EQ(limited.Result->FinishReason, "length");
  EXPECT_EQ(limited.Result->OutputTokens, 8);
  // Without options, generationConfig holds only the default token limit: no temperature and no
  // mime type.
  EXPECT_EQ(fake.Requests().back().Json()["generationConfig"],
            Json::parse(R"({"maxOutputTokens":8192})"));
}

TEST(GeminiTest, Embeddings) {
  auto ctx = core::Context::Background();
  Fake fake;
  const std::string path = "/v1beta/models/text-embedding-004:batchEmbedContents";
  fake.Push(path, Fake::GeminiEmbeddings({{0.5f, 1}, {-2, 0.25f}}));
  auto out = Embeddings(ctx, configFor(fake), "text-embedding-004", {"a", "b"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, (std::vector<std::vector<float>>{{0.5f, 1}, {-2, 0.25f}}));
  // One request per text, each naming the model with the "models/" prefix.
  EXPECT_EQ(fake.Requests().at(0).Json(), Json::parse(R"({"requests":[
      {"model":"models/text-embedding-004","content":{"parts":[{"text":"a"}]}},
      {"model":"models/text-embedding-004","content":{"parts":[{"text":"b"}]}}]})"));
  // One vector for two texts is an incomplete response, not a partial success.
  fake.Push(path, Fake::GeminiEmbeddings({{1}}));
  auto short_answer = Embeddings(ctx, configFor(fake), "text-embedding-004", {"a", "b"});
  ASSERT_FALSE(short_answer);
  EXPECT_TRUE(core::Is(short_answer.error(), kErrModelIncompleteResponse));
}

}  // namespace
}  // namespace navoq::aicore
