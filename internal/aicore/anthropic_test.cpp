/*
 * Drives the public Chat, ChatWithTools and ChatStream calls for the "anthropic" family against a
 * ProviderFake, then checks what it recorded (path, headers, parsed JSON body) and the returned
 * outcome. Each test queues replies with Push before calling, and one reply answers each request
 * in the order pushed, so a two-turn test pushes both replies first. Replies are either a whole
 * message or a stream of events built from the same message, which lets a streamed answer be
 * compared with a whole one.
 */
#include "internal/aicore/anthropic.h"

#include <gtest/gtest.h>

#include "internal/aicore/test_messages_test.h"
#include "internal/httpx/httpx.h"
#include "internal/testing/provider_fake.h"

namespace navoq::aicore {
namespace {

using core::Json;
using Fake = ::navoq::testing::ProviderFake;
using ::navoq::testing::FakeReply;
using testmsg::message;
using testmsg::ping;
using testmsg::secondTurn;

// Every base URL form tested below must end up at this one path.
constexpr const char* kPath = "/v1/messages";

// An empty `base` means the fake's own base URL, not the provider default; pass a base to test how
// it is normalised.
RuntimeConfig configFor(const Fake& fake, std::string base = "") {
  return BuildRuntimeConfig("anthropic", base.empty() ? fake.BaseURL() : base, "sk-ant", {}, {},
                            {});
}

// One text block with usage 10 input and 3 output tokens; `stop` goes into the message's stop
// reason.
Json textMessage(const std::string& text, const std::string& stop = "end_turn") {
  return Fake::AnthropicMessage(Json::array({{{"type", "text"}, {"text", text}}}), stop,
                                Fake::AnthropicUsage(10, 3));
}

TEST(AnthropicTest, BaseURLsWithAndWithoutTheVersionSegmentReachTheSameEndpoint) {
  Fake fake;
  // The trailing "/v1" is removed and a "/" appended, so all four forms give the same request
  // path. One reply is pushed per call.
  for (std::string base :
       {fake.RootURL(), fake.RootURL() + "/v1", fake.RootURL() + "/v1/", fake.RootURL() + "/"}) {
    fake.Push(kPath, Fake::AnthropicReply(textMessage("ok")));
    auto out = Chat(core::Context::Background(), configFor(fake, base), "m", ping(), {});
    ASSERT_FALSE(out.Err) << base << ": " << out.Err->Text();
  }
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.path, kPath);
  // With no base URL at all, the provider default is used, with the "/" appended.
  EXPECT_EQ(anthropicOptions(BuildRuntimeConfig("anthropic", "", "", {}, {}, {})).baseURL,
            "https://api.anthropic.com/");
}

TEST(AnthropicTest, RequestBodiesForEveryMessageKindAndOption) {
  Fake fake;
  fake.Push(kPath, Fake::AnthropicStream(textMessage("ok")));
  RuntimeConfig rc = configFor(fake);
  // "x-api-key" in lower case still replaces the built-in key header, so configured headers
  // replace one of the same name regardless of case.
  rc.Headers = {{"anthropic-beta", "x"}, {"x-api-key", "replaced"}};
  // A continuation blob for model "m", the model of this call: its content is replayed as given,
  // and the message's own ToolCalls are not used to build the turn.
  std::string mine =
      R"({"protocol":"anthropic","model":"m","content":[{"type":"thinking","thinking":"hm",)"
      R"("signature":"SIG"},{"type":"tool_use","id":"tu_1","name":"look","input":{}}]})";
  // Both system and developer messages go into the "system" array in order. The user message's
  // Parts take the place of its Content, so "not sent" never appears.
  std::vector<ChatMessage> messages = {message("system", "be brief"),
                                       message("developer", "dev rules"),
                                       message("user", "not sent")};
  // An image with inline data is sent as base64 with its media type and its URL dropped; one
  // without data is sent as a URL source.
  messages[2].Parts = {{"text", "look", "", "", ""},
                       {"image_url", "", "https://x/a.png", "image/webp", "ab"},
                       {"image_url", "", "https://x/b.png", "", ""}};
  messages.push_back(message("assistant", "", mine));
  messages.back().ToolCalls = {{"tu_1", "look", "{}"}};
  // A tool reply becomes a user turn holding a tool_result; "is_error" stays false even though the
  // text mentions an error.
  messages.push_back(message("tool", R"({"error":"not really"})"));
  messages.back().ToolCallID = "tu_1";
  // This blob names model "other", so it is not replayed: the turn is rebuilt from Content and
  // ToolCalls, and the arguments are parsed into "input".
  messages.push_back(message("assistant", "calling",
                             R"({"protocol":"anthropic","model":"other","content":[{"x":1}]})"));
  messages.back().ToolCalls = {{"tu_2", "search", R"({"q":"x"})"}};
  // An unknown role is sent as a user turn.
  messages.push_back(message("narrator", "odd role"));
  GenerationOptions opts;
  opts.Temperature = 0.7;
  // A MaxTokens of 0 is sent as 8192, as the expected body shows.
  opts.MaxTokens = 0;
  opts.JSONMode = true;       // not used
  opts.Thinking = "enabled";  // not used
  // An empty schema becomes an object with no properties; a given schema keeps "properties" and
  // "required", but its "type" is replaced by "object".
  std::vector<ToolDefinition> tools = {
      {"search", "", ""},
      {"fetch", "gets",
       R"({"type":"ignored","properties":{"u":{"type":"string"}},"required":["u"]})"}};
  // ChatWithTools sends "stream": true even with a null delta callback, which is why a stream
  // reply was pushed.
  auto out = ChatWithTools(core::Context::Background(), rc, "m", messages, opts, tools, nullptr);
  ASSERT_FALSE(out.Err) << out.Err->Text();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("x-api-key"), "replaced");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].Header("anthropic-beta"), "x");
  EXPECT_EQ(reqs[0].Header("authorization"), "");
  EXPECT_EQ(reqs[0].Json(), Json::parse(R"({
    "model": "m",
    "max_tokens": 8192,
    "temperature": 0.7,
    "system": [{"type": "text", "text": "be brief"}, {"type": "text", "text": "dev rules"}],
    "messages": [
      {"role": "user", "content": [
        {"type": "text", "text": "look"},
        {"type": "image", "source": {"type": "base64", "media_type": "image/webp", "data": "YWI="}},
        {"type": "image", "source": {"type": "url", "url": "https://x/b.png"}}]},
      {"role": "assistant", "content": [
        {"type": "thinking", "thinking": "hm", "signature": "SIG"},
        {"type": "tool_use", "id": "tu_1", "name": "look", "input": {}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "tu_1",
        "content": [{"type": "text", "text": "{\"error\":\"not really\"}"}], "is_error": false}]},
      {"role": "assistant", "content": [
        {"type": "text", "text": "calling"},
        {"type": "tool_use", "id": "tu_2", "name": "search", "input": {"q": "x"}}]},
      {"role": "user", "content": [{"type": "text", "text": "odd role"}]}],
    "tools": [
      {"name": "search", "description": "", "input_schema": {"type": "object", "properties": {}}},
      {"name": "fetch", "description": "gets", "input_schema": {"type": "object",
        "properties": {"u": {"type": "string"}}, "required": ["u"]}}],
    "stream": true
  })"))
      << reqs[0].body;

  // Tool arguments that are not JSON, and a schema that is not an object, send nothing.
  Fake quiet;
  std::vector<ChatMessage> bad = ping();
  // Plain Chat also turns history tool calls into tool_use blocks, so bad arguments fail here
  // before any request is sent.
  bad.push_back(message("assistant", ""));
  bad.back().ToolCalls = {{"t", "f", "{oops"}};
  auto args = Chat(core::Context::Background(), configFor(quiet), "m", bad, {});
  ASSERT_TRUE(args.Err);
  EXPECT_TRUE(core::Is(*args.Err, kErrModelIncompleteResponse));
  // A schema that is a JSON array is not an object; the call fails with no Result.
  auto schema = ChatWithTools(core::Context::Background(), configFor(quiet), "m", ping(), {},
                              {{"t", "", "[]"}}, nullptr);
  ASSERT_TRUE(schema.Err);
  EXPECT_FALSE(schema.Result);
  EXPECT_TRUE(quiet.Requests().empty());
}

// Usage is 100 input, 20 output, 30 cache read and 5 cache creation tokens. The text block's null
// "citations" field is missing from the expected ProviderData below.
Json thinkingToolMessage() {
  return Fake::AnthropicMessage(
      Json::array({{{"type", "thinking"}, {"thinking", "让我想想"}, {"signature", "SIG=="}},
                   {{"type", "text"}, {"text", "查一下"}, {"citations", nullptr}},
                   {{"type", "tool_use"},
                    {"id", "toolu_1"},
                    {"name", "search"},
                    {"input", {{"q", "猫"}}}}}),
      "tool_use", Fake::AnthropicUsage(100, 20, 30, 5));
}

TEST(AnthropicTest, AStreamIsFoldedIntoTheMessage) {
  Fake fake;
  fake.Push(kPath, Fake::AnthropicStream(thinkingToolMessage()));
  std::vector<std::string> deltas;
  std::vector<int64_t> progress;
  auto ctx =
      withStreamProgress(core::Context::Background(), [&](int64_t n) { progress.push_back(n); });
  auto out = ChatWithTools(ctx, configFor(fake), "m", ping(), {}, {{"search", "", ""}},
                           [&](std::string_view d) {
                             deltas.emplace_back(d);
                             return core::Ok();
                           });
  ASSERT_FALSE(out.Err) << out.Err->Text();
  const ChatResult& r = *out.Result;
  EXPECT_EQ(r.Answer, "查一下");
  // Only the text reaches the delta callback; the thinking and tool input do not. The fake splits
  // the text into two pieces.
  EXPECT_EQ(deltas, (std::vector<std::string>{"查", "一下"}));
  EXPECT_EQ(r.Reasoning, "让我想想");
  ASSERT_EQ(r.ToolCalls.size(), 1u);
  EXPECT_EQ(r.ToolCalls[0].ID, "toolu_1");
  EXPECT_EQ(r.ToolCalls[0].Name, "search");
  EXPECT_EQ(Json::parse(r.ToolCalls[0].ArgsJSON), Json::parse(R"({"q":"猫"})"));
  EXPECT_TRUE(r.HasToolCalls);
  EXPECT_EQ(r.FinishReason, "tool_use");
  EXPECT_EQ(r.InputTokens, 135);  // input + cache read + cache creation
  EXPECT_EQ(r.CachedInputTokens, 30);
  EXPECT_EQ(r.OutputTokens, 20);
  EXPECT_EQ(Json::parse(r.ProviderData), Json::parse(R"({"protocol":"anthropic","model":"m",
    "content":[{"type":"thinking","thinking":"让我想想","signature":"SIG=="},
               {"type":"text","text":"查一下"},
               {"type":"tool_use","id":"toolu_1","name":"search","input":{"q":"猫"}}]})"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 4 + 3 + 9);  // thinking, text and the input JSON text {"q":"猫"}

  // The same message answered whole gives the same result.
  Fake plain;
  // Answered whole, the same message gives the same blob and the same token sum, and the request
  // has no "stream" key.
  plain.Push(kPath, Fake::AnthropicReply(thinkingToolMessage()));
  auto whole = Chat(core::Context::Background(), configFor(plain), "m", ping(), {});
  ASSERT_FALSE(whole.Err) << whole.Err->Text();
  EXPECT_EQ(whole.Result->ProviderData, r.ProviderData);
  EXPECT_EQ(whole.Result->InputTokens, 135);
  EXPECT_FALSE(plain.Requests().at(0).Json().contains("stream"));
}

TEST(AnthropicTest, ThinkingBlocksRoundTripThroughASecondTurn) {
  Fake fake;
  fake.Push(kPath, Fake::AnthropicStream(thinkingToolMessage()));
  fake.Push(kPath, Fake::AnthropicStream(textMessage("三只猫")));
  auto ctx = core::Context::Background();
  auto turn1 = ChatWithTools(ctx, configFor(fake), "m", ping(), {}, {{"search", "", ""}}, nullptr);
  ASSERT_FALSE(turn1.Err) << turn1.Err->Text();
  // The history is the user ping, the assistant turn carrying turn 1's blob, and the tool result,
  // so three messages are sent.
  std::vector<ChatMessage> history = secondTurn(*turn1.Result, "toolu_1", "three");
  auto turn2 = ChatWithTools(ctx, configFor(fake), "m", history, {}, {{"search", "", ""}}, nullptr);
  ASSERT_FALSE(turn2.Err) << turn2.Err->Text();
  EXPECT_EQ(turn2.Result->Answer, "三只猫");
  Json sent = fake.Requests().at(1).Json()["messages"];
  ASSERT_EQ(sent.size(), 3u);
  // The assistant turn is the blob's content, unchanged, thinking signature included.
  EXPECT_EQ(sent[1]["content"], Json::parse(turn1.Result->ProviderData)["content"]);
  EXPECT_EQ(sent[2]["content"][0]["tool_use_id"], "toolu_1");
}

TEST(AnthropicTest, StreamFailuresAndTheTokenLimit) {
  auto ctx = core::Context::Background();
  FakeReply cut = Fake::AnthropicStream(textMessage("never finished"));
  // The connection drops partway through the stream; the partial answer kept is "never f".
  cut.cut_after = 4;
  FakeReply out_of_order = Fake::NamedStream(
      {{"message_start",
        R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant",)"
        R"("content":[],"usage":{"input_tokens":3,"output_tokens":1}}})"},
       {"content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"}});
  FakeReply error_event = Fake::NamedStream(
      {{"error",
        R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}});
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want;
    bool want_result;
    std::string want_answer = "";
  };
  // want_result tells whether a failure still carries the partial result. Only the HTTP status
  // failure has none.
  std::vector<Case> cases = {
      {"no message_stop", Fake::AnthropicStream(textMessage("almost"), false),
       "模型响应缺少完成标记: unexpected EOF", true, "almost"},
      {"a cut connection", cut, "unexpected EOF", true, "never f"},
      {"a delta before its block", out_of_order,
       "模型响应不完整或格式无效: received content_block_delta for block 0 that was "
       "not started",
       true},
      {"an error event", error_event,
       R"(received error while streaming: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       true},
      {"provider status", Fake::AnthropicError(529, "overloaded_error", "Overloaded"),
       "模型调用失败(529)：Overloaded", false},
  };
  for (auto& c : cases) {
    Fake fake;
    fake.Push(kPath, c.reply);
    auto out = ChatStream(ctx, configFor(fake), "m", ping(), {}, nullptr);
    ASSERT_TRUE(out.Err) << c.name;
    EXPECT_EQ(out.Err->Text(), c.want) << c.name;
    ASSERT_EQ(out.Result.has_value(), c.want_result) << c.name;
    if (out.Result) {
      EXPECT_EQ(out.Result->Answer, c.want_answer) << c.name;
    }
  }
  // A malformed sequence stays testable as an incomplete response.
  {
    Fake fake;
    fake.Push(kPath, out_of_order);
    auto out = ChatStream(ctx, configFor(fake), "m", ping(), {}, nullptr);
    EXPECT_TRUE(core::Is(*out.Err, kErrModelIncompleteResponse));
    EXPECT_EQ(out.Result->InputTokens, 3);
  }
  // Stopping at the token limit is an answer whose completeness check fails.
  Fake fake;
  // A "max_tokens" stop is reported as FinishReason "length" with no error. Only
  // validateCompleteModelResult turns it into kErrModelOutputTruncated.
  fake.Push(kPath, Fake::AnthropicStream(textMessage("cut sh", "max_tokens")));
  auto out = ChatStream(ctx, configFor(fake), "m", ping(), {}, nullptr);
  ASSERT_FALSE(out.Err) << out.Err->Text();
  EXPECT_EQ(out.Result->FinishReason, "length");
  auto checked = validateCompleteModelResult("x", {}, out);
  EXPECT_TRUE(core::Is(*checked.Err, kErrModelOutputTruncated));
}

}  // namespace
}  // namespace navoq::aicore
