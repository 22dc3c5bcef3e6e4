/*
 * Exercises the Responses adapter through the public Chat, ChatStream, ChatWithTools and
 * Embeddings calls, against a ProviderFake that records each request and answers on /v1/responses.
 * The cases cover the request body for each message kind and option, and streamed answers with
 * progress and the continuation blob. They also cover replay of stored items in a second turn, how
 * the final response and the streamed deltas are reconciled, the error mapping, a non-streamed
 * call, and the choice of adapter by protocol.
 */
#include "internal/aicore/openai_responses.h"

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

constexpr const char* kPath = "/v1/responses";

// The protocol is written "Responses" here; the last test shows that the match ignores case.
RuntimeConfig configFor(const Fake& fake) {
  return BuildRuntimeConfig("openai", fake.BaseURL(), "sk-test", {}, {}, {}, "Responses");
}

// A completed response with one message item; usage defaults to 9 input and 3 output tokens.
Json answered(const std::string& text, int64_t in = 9, int64_t out = 3) {
  return Fake::ResponseObject(Json::array({Fake::ResponsesMessage(text)}), "completed",
                              Fake::ResponsesUsage(in, out));
}

TEST(OpenAIResponsesTest, RequestBodiesForEveryMessageKindAndOption) {
  Fake fake;
  // The test checks the recorded request. That request ends with "stream": true, so ChatWithTools
  // takes the streamed path even with no callback.
  fake.Push(kPath, Fake::ResponsesStream(answered("ok")));
  // A continuation blob for protocol "responses" and model "m", holding a reasoning item and the
  // c0 call. It is replayed verbatim, so c0 appears once in the body, and that copy comes from the
  // blob.
  std::string mine =
      R"({"protocol":"responses","model":"m","content":[{"id":"rs_1","type":"reasoning",)"
      R"("summary":[],"encrypted_content":"ENC"},{"type":"function_call","call_id":"c0",)"
      R"("name":"look","arguments":"{}"}]})";
  std::vector<ChatMessage> messages = {message("system", "be brief"),
                                       message("developer", "dev rules"),
                                       message("user", "not sent")};
  // With parts present, the message's own content is dropped. The second image has both an address
  // and bytes, and the expected body sends the address. The third has only a MIME type and bytes
  // and becomes a data URL.
  messages[2].Parts = {{"text", "look", "", "", ""},
                       {"image_url", "", "https://x/a.png", "", "bytes"},
                       {"image_url", "", "", "image/jpeg", "\xff\xd8\xff"}};
  messages.push_back(message("assistant", "", mine));
  messages.back().ToolCalls = {{"c0", "look", "{}"}};
  messages.push_back(message("tool", "found"));
  messages.back().ToolCallID = "c0";
  // This blob names model "other", so it is ignored. The turn has no content and one call, which
  // gives a bare function_call c1 and no message item.
  messages.push_back(
      message("assistant", "", R"({"protocol":"responses","model":"other","content":[{"x":1}]})"));
  messages.back().ToolCalls = {{"c1", "search", R"({"q":"x"})"}};
  // A "chat" blob is ignored as well, so this turn sends both its text and its call.
  messages.push_back(message("assistant", "said", R"({"protocol":"chat","content":"thought"})"));
  messages.back().ToolCalls = {{"c2", "fetch", "{}"}};
  // Unknown roles pass through unchanged.
  messages.push_back(message("narrator", "odd role"));
  GenerationOptions opts;
  opts.Temperature = 0.5;
  opts.MaxTokens = 64;
  opts.Thinking = "enabled";  // not sent
  opts.JSONMode = true;
  // The first tool has empty parameters, and the expected body shows them sent as an empty object
  // schema.
  std::vector<ToolDefinition> tools = {
      {"search", "", ""}, {"fetch", "gets", R"({"type":"object","required":["url"]})"}};
  auto out = ChatWithTools(core::Context::Background(), configFor(fake), "m", messages, opts, tools,
                           nullptr);
  ASSERT_FALSE(out.Err) << out.Err->Text();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, kPath);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-test");
  // Items follow the order of the messages, and each replayed or expanded turn stays in its place.
  EXPECT_EQ(reqs[0].Json(), Json::parse(R"({
    "model": "m",
    "input": [
      {"role": "system", "content": "be brief"},
      {"role": "developer", "content": "dev rules"},
      {"role": "user", "content": [
        {"type": "input_text", "text": "look"},
        {"type": "input_image", "image_url": "https://x/a.png", "detail": "auto"},
        {"type": "input_image", "image_url": "data:image/jpeg;base64,/9j/", "detail": "auto"}]},
      {"id": "rs_1", "type": "reasoning", "summary": [], "encrypted_content": "ENC"},
      {"type": "function_call", "call_id": "c0", "name": "look", "arguments": "{}"},
      {"type": "function_call_output", "call_id": "c0", "output": "found"},
      {"type": "function_call", "call_id": "c1", "name": "search", "arguments": "{\"q\":\"x\"}"},
      {"role": "assistant", "content": "said"},
      {"type": "function_call", "call_id": "c2", "name": "fetch", "arguments": "{}"},
      {"role": "narrator", "content": "odd role"}],
    "store": false,
    "include": ["reasoning.encrypted_content"],
    "max_output_tokens": 64,
    "temperature": 0.5,
    "text": {"format": {"type": "json_object"}},
    "tools": [
      {"type": "function", "name": "search", "description": "",
       "parameters": {"type": "object", "properties": {}}, "strict": false},
      {"type": "function", "name": "fetch", "description": "gets",
       "parameters": {"type": "object", "required": ["url"]}, "strict": false}],
    "stream": true
  })"))
      << reqs[0].body;
}

// The final response holds a reasoning item, a message item, and usage whose third value comes
// back as 8 cached tokens.
TEST(OpenAIResponsesTest, AStreamedAnswerWithReasoningUsageAndItsBlob) {
  Fake fake;
  Json response = Fake::ResponseObject(Json::array({Fake::ResponsesReasoning("先想一想", "ENC=="),
                                                    Fake::ResponsesMessage("你好世界")}),
                                       "completed", Fake::ResponsesUsage(30, 12, 8));
  fake.Push(kPath, Fake::ResponsesStream(response));
  std::vector<std::string> deltas;
  std::vector<int64_t> progress;
  auto ctx =
      withStreamProgress(core::Context::Background(), [&](int64_t n) { progress.push_back(n); });
  auto out = ChatStream(ctx, configFor(fake), "m", ping(), {}, [&](std::string_view d) {
    deltas.emplace_back(d);
    return core::Ok();
  });
  ASSERT_FALSE(out.Err) << out.Err->Text();
  const ChatResult& r = *out.Result;
  EXPECT_EQ(r.Answer, "你好世界");
  // The callback sees the answer in the pieces the fake streams, and never the reasoning.
  EXPECT_EQ(deltas, (std::vector<std::string>{"你好", "世界"}));
  EXPECT_EQ(r.Reasoning, "先想一想");
  EXPECT_EQ(r.FinishReason, "stop");
  EXPECT_EQ(r.InputTokens, 30);
  EXPECT_EQ(r.OutputTokens, 12);
  EXPECT_EQ(r.CachedInputTokens, 8);
  Json blob = Json::parse(r.ProviderData);
  EXPECT_EQ(blob["protocol"], "responses");
  EXPECT_EQ(blob["model"], "m");
  // The blob keeps the whole output array, message item included, under the calling model.
  EXPECT_EQ(blob["content"], response["output"]);
  ASSERT_FALSE(progress.empty());
  // The count is in characters: four of reasoning and four of answer give 8, though the same text
  // is 24 bytes in UTF-8.
  EXPECT_EQ(progress.back(), 8);  // reasoning and answer characters
}

TEST(OpenAIResponsesTest, ContinuationItemsRoundTripThroughASecondTurn) {
  Fake fake;
  // The first turn has a reasoning item with no summary text and one tool call, so it finishes
  // with "tool_calls".
  Json first = Fake::ResponseObject(
      Json::array({Fake::ResponsesReasoning("", "SECRET-REASONING"),
                   Fake::ResponsesFunctionCall("call_7", "search", R"({"q":"猫"})")}),
      "completed", Fake::ResponsesUsage(5, 5));
  fake.Push(kPath, Fake::ResponsesStream(first));
  fake.Push(kPath, Fake::ResponsesStream(answered("done")));
  auto ctx = core::Context::Background();
  auto turn1 = ChatWithTools(ctx, configFor(fake), "m", ping(), {}, {{"search", "", ""}}, nullptr);
  ASSERT_FALSE(turn1.Err) << turn1.Err->Text();
  ASSERT_EQ(turn1.Result->ToolCalls.size(), 1u);
  EXPECT_EQ(turn1.Result->FinishReason, "tool_calls");
  EXPECT_EQ(turn1.Result->ToolCalls[0].ArgsJSON, R"({"q":"猫"})");

  std::vector<ChatMessage> history = secondTurn(*turn1.Result, "call_7", "three cats");
  auto turn2 = ChatWithTools(ctx, configFor(fake), "m", history, {}, {{"search", "", ""}}, nullptr);
  ASSERT_FALSE(turn2.Err) << turn2.Err->Text();
  Json input = fake.Requests().at(1).Json()["input"];
  // One item comes first, then the two stored items replayed unchanged, then the tool output.
  ASSERT_EQ(input.size(), 4u) << input;
  EXPECT_EQ(input[1], first["output"][0]);
  EXPECT_EQ(input[2], first["output"][1]);
  EXPECT_EQ(input[3], Json::parse(R"({"type":"function_call_output","call_id":"call_7",
                                      "output":"three cats"})"));
  // The same history for another model sends the plain fields.
  auto other = ChatWithTools(ctx, configFor(fake), "m2", history, {}, {}, nullptr);
  // Under m2 the blob does not match, so the call is rebuilt from the plain fields and the
  // reasoning item is not sent.
  Json plain = fake.Requests().at(2).Json()["input"];
  EXPECT_EQ(plain[1], Json::parse(R"({"type":"function_call","call_id":"call_7","name":"search",
                                      "arguments":"{\"q\":\"猫\"}"})"));
}

TEST(OpenAIResponsesTest, TheFinalResponseAndTheStreamedText) {
  auto ctx = core::Context::Background();
  // Only the deltas carried the text: the streamed text is the answer.
  {
    Fake fake;
    // An empty output array leaves the final answer empty, so the streamed text fills it.
    Json final = Fake::ResponseObject(Json::array(), "completed", Fake::ResponsesUsage(1, 1));
    fake.Push(kPath,
              Fake::NamedStream({
                  {"response.output_text.delta",
                   Fake::ResponsesEvent("response.output_text.delta", {{"delta", "only "}})},
                  {"response.output_text.delta",
                   Fake::ResponsesEvent("response.output_text.delta", {{"delta", "deltas"}})},
                  {"response.completed",
                   Fake::ResponsesEvent("response.completed", {{"response", final}})},
              }));
    auto out = ChatStream(ctx, configFor(fake), "m", ping(), {}, nullptr);
    ASSERT_FALSE(out.Err) << out.Err->Text();
    EXPECT_EQ(out.Result->Answer, "only deltas");
  }
  // The final text extends the streamed one: only the extension goes to the callback.
  {
    Fake fake;
    fake.Push(kPath,
              Fake::NamedStream({
                  {"response.output_text.delta",
                   Fake::ResponsesEvent("response.output_text.delta", {{"delta", "Hel"}})},
                  {"response.completed",
                   Fake::ResponsesEvent("response.completed", {{"response", answered("Hello")}})},
              }));
    std::vector<std::string> deltas;
    auto out = ChatStream(ctx, configFor(fake), "m", ping(), {}, [&](std::string_view d) {
      deltas.emplace_back(d);
      return core::Ok();
    });
    ASSERT_FALSE(out.Err) << out.Err->Text();
    EXPECT_EQ(out.Result->Answer, "Hello");
    // The callback gets the streamed "Hel" and then only the "lo" that the final response adds.
    EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo"}));
  }
}

TEST(OpenAIResponsesTest, ErrorsAndTruncation) {
  auto ctx = core::Context::Background();
  // One byte over the limit, so the expected text is the first 300 bytes plus "...".
  std::string long_message(301, 'x');
  auto output = Json::array({Fake::ResponsesMessage("partial")});
  auto usage = Fake::ResponsesUsage(4, 2);
  FakeReply cut = Fake::ResponsesStream(answered("never finished"));
  // A reply that stops early. The test expects the reader's end-of-stream error, with a partial
  // result and no usage.
  cut.cut_after = 4;
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want;  // the error's text
    bool want_result;
    int64_t want_input = 0;  // a partial answer keeps the usage of its final response
    std::string want_finish = "";
  };
  // Only the failed HTTP status gives no result, because the request itself failed. Cases that
  // reach a final response keep its 4 input tokens, and the others keep 0. A "failed" response
  // with the message "boom" gives the 502 failure, since the message wins over the status.
  // "in_progress" counts as unfinished even inside a completed event.
  std::vector<Case> cases = {
      {"error event",
       Fake::NamedStream({{"error", Fake::ResponsesEvent("error", {{"code", "server_error"},
                                                                   {"message", long_message},
                                                                   {"param", nullptr}})}}),
       "模型调用失败：" + long_message.substr(0, 300) + "...", true},
      {"response error",
       Fake::ResponsesStream(Fake::ResponseObject(output, "failed", usage, std::nullopt, "boom")),
       "模型调用失败：boom", true, 4},
      {"cut at the output limit",
       Fake::ResponsesStream(
           Fake::ResponseObject(output, "incomplete", usage, "max_output_tokens")),
       "模型输出达到长度上限，结果被截断", true, 4, "length"},
      {"incomplete for another reason",
       Fake::ResponsesStream(Fake::ResponseObject(output, "incomplete", usage, "content_filter")),
       "模型响应未完成：content_filter", true, 4},
      {"failed", Fake::ResponsesStream(Fake::ResponseObject(output, "failed", usage)),
       "模型响应未完成：failed", true, 4},
      {"no final event", Fake::ResponsesStream(answered("x"), false),
       "模型响应缺少完成标记: unexpected EOF", true},
      {"in progress at the end",
       Fake::NamedStream(
           {{"response.completed",
             Fake::ResponsesEvent(
                 "response.completed",
                 {{"response", Fake::ResponseObject(output, "in_progress", usage)}})}}),
       "模型响应缺少完成标记: unexpected EOF", true, 4},
      {"a cut connection", cut, "unexpected EOF", true},
      {"provider status", Fake::Error(401, "Incorrect API key provided"),
       "模型调用失败(401)：Incorrect API key provided", false},
  };
  for (auto& c : cases) {
    Fake fake;
    fake.Push(kPath, c.reply);
    auto out = ChatStream(ctx, configFor(fake), "m", ping(), {}, nullptr);
    ASSERT_TRUE(out.Err) << c.name;
    EXPECT_EQ(out.Err->Text(), c.want) << c.name;
    EXPECT_EQ(out.Result.has_value(), c.want_result) << c.name;
    if (c.want.starts_with("模型调用失败")) {
      const auto* he = core::As<httpx::HttpError>(*out.Err);
      ASSERT_NE(he, nullptr) << c.name;
      EXPECT_EQ(he->Status, 502) << c.name;
    }
    if (out.Result) {
      EXPECT_EQ(out.Result->InputTokens, c.want_input) << c.name;
    }
    // Only the truncation case sets a finish reason, "length"; every other error leaves it empty.
    EXPECT_EQ(out.Result ? out.Result->FinishReason : "", c.want_finish) << c.name;
  }
  // The tool schema is checked before anything is sent.
  Fake fake;
  // A schema of "[1]" is not an object, so the call fails with no result and the fake records no
  // request.
  auto out = ChatWithTools(ctx, configFor(fake), "m", ping(), {}, {{"t", "", "[1]"}}, nullptr);
  ASSERT_TRUE(out.Err);
  EXPECT_FALSE(out.Result);
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(OpenAIResponsesTest, ANonStreamedCall) {
  Fake fake;
  // The reply is a plain JSON body rather than a stream, which fits a call made without streaming.
  fake.Push(kPath,
            Fake::ResponsesReply(Fake::ResponseObject(
                Json::array({Fake::ResponsesReasoning("why", ""), Fake::ResponsesMessage("pong"),
                             Fake::ResponsesFunctionCall("c9", "f", "{}")}),
                "completed", Fake::ResponsesUsage(7, 2, 1))));
  auto out = Chat(core::Context::Background(), configFor(fake), "m", ping(), {});
  ASSERT_FALSE(out.Err) << out.Err->Text();
  Json body = fake.Requests().at(0).Json();
  // Unset options and an empty tool list leave their keys out, and a non-streamed call sends no
  // "stream" key.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("max_output_tokens"));
  EXPECT_EQ(out.Result->Answer, "pong");
  EXPECT_EQ(out.Result->Reasoning, "why");
  // A function call in the output makes the finish reason "tool_calls", although the answer also
  // has text.
  EXPECT_EQ(out.Result->FinishReason, "tool_calls");
  EXPECT_EQ(out.Result->CachedInputTokens, 1);
  ASSERT_EQ(out.Result->ToolCalls.size(), 1u);
  EXPECT_EQ(out.Result->ToolCalls[0].ID, "c9");
}

// "responses" in any mix of cases picks this adapter for the OpenAI families only; the other
// families and the embedding call ignore it.
TEST(OpenAIResponsesTest, TheProtocolChoosesTheAdapterOfOpenAIFamiliesOnly) {
  Fake fake;
  auto ctx = core::Context::Background();
  // Defaults answer every request on each path, so the recorded path alone shows which adapter
  // ran.
  fake.SetDefault(kPath, Fake::ResponsesReply(answered("r")));
  fake.SetDefault("/v1/messages", Fake::AnthropicReply(Fake::AnthropicMessage(
                                      Json::array({{{"type", "text"}, {"text", "a"}}}), "end_turn",
                                      Fake::AnthropicUsage(1, 1))));
  fake.SetDefault("/v1/embeddings", Fake::Embeddings({{1}}, {0}, 1));
  struct Case {
    std::string key, protocol, path;
  };
  // The custom key and "openai" both reach /v1/responses, whatever the case of "responses";
  // "anthropic" keeps its messages path.
  for (const Case& c : std::vector<Case>{{"my-gateway", "rEsPoNsEs", kPath},
                                         {"openai", "RESPONSES", kPath},
                                         {"anthropic", "responses", "/v1/messages"}}) {
    auto rc = BuildRuntimeConfig(c.key, fake.BaseURL(), "k", {}, {}, {}, c.protocol);
    auto out = Chat(ctx, rc, "m", ping(), {});
    ASSERT_FALSE(out.Err) << c.key << ": " << out.Err->Text();
    EXPECT_EQ(fake.Requests().back().path, c.path) << c.key;
  }
  // Embeddings use their own path even with a config whose protocol is "responses".
  auto emb = Embeddings(ctx, configFor(fake), "e", {"x"});
  ASSERT_TRUE(emb) << emb.error().Text();
  EXPECT_EQ(fake.Requests().back().path, "/v1/embeddings");
}

}  // namespace
}  // namespace navoq::aicore
