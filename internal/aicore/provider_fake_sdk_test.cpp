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

// Holds the node check scripts and their installed packages, rooted at the source directory given
// by NAVOQ_SOURCE_DIR.
const std::string kSDKDir = std::string(NAVOQ_SOURCE_DIR) + "/tests/provider-sdk";

// Runs one check script of the SDK directory against `url` and returns what it printed.
Json runCheck(const std::string& script, const std::string& url) {
  // Failures are reported with ADD_FAILURE and a null Json, so each caller's is_object assertion
  // stops the test.
  core::RunOptions o;
  // The fake's URL is the only argument; each script prints one JSON object to stdout.
  o.argv = {"node", kSDKDir + "/" + script, url};
  o.cwd = kSDKDir;
  o.timeout = std::chrono::seconds(60);
  auto run = core::Run(core::Context::Background(), o);
  if (!run) {
    ADD_FAILURE() << run.error().Text();
    return nullptr;
  }
  if (!run->status.Success()) {
    ADD_FAILURE() << script << ": " << run->stderr_data;
    return nullptr;
  }
  Json got = core::ParseJSON(run->stdout_data);
  // Output that is not JSON is reported, and the discarded value still fails the caller's
  // is_object check.
  if (got.is_discarded()) ADD_FAILURE() << run->stdout_data;
  return got;
}

// Checking node_modules first turns a missing install into a clear message instead of a node
// error.
bool installed(const std::string& package) {
  return std::filesystem::exists(kSDKDir + "/node_modules/" + package);
}

// check.mjs consumes the seven scripted responses in the order they are pushed, so the push order
// must match the script's request order.
TEST(ProviderFakeSDKTest, TheOfficialClientParsesWhatTheFakeSends) {
  // Same directory as kSDKDir, built again locally.
  std::string dir = std::string(NAVOQ_SOURCE_DIR) + "/tests/provider-sdk";
  ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/openai"))
      << "run scripts/setup (npm ci in tests/provider-sdk)";
  Fake fake;
  const std::string chat = "/v1/chat/completions";
  // The chunk for choice index 1 must stay apart as "second" while choice 0 joins to "Hello";
  // "chunks" counts all six events, usage included.
  fake.Push(chat, Fake::ChatStream({
                      Fake::ChatChunk({{"role", "assistant"}, {"content", ""}}),
                      Fake::ChatChunk({{"reasoning_content", "thinking"}}),
                      Fake::ChatChunk({{"content", "Hel"}}),
                      Fake::ChatChunk({{"content", "other"}}, std::nullopt, 1),
                      Fake::ChatChunk({{"content", "lo"}}, "stop"),
                      Fake::UsageChunk(11, 2, 4),
                  }));
  // The tool call is split over two chunks: the first carries id, name and empty arguments, and
  // the second appends "{}" by index 0, which the client joins.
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
  // The client must expose the status, message and error type "requests" of a 429.
  fake.Push(chat, Fake::Error(429, "Rate limit reached", "requests"));
  auto cut = Fake::ChatStream(
      {Fake::ChatChunk({{"content", "par"}}), Fake::ChatChunk({{"content", "tial"}}, "stop")});
  // cut_after ends the stream early, before its finish chunk, and the client must report the read
  // as failed.
  cut.cut_after = 1;
  fake.Push(chat, cut);
  // Indices 1 and 0 are sent out of order; the expected data pairs each index with its vector,
  // [[1,[0.5,-1]],[0,[2,0.25]]], and 5 prompt tokens.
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

  // Parsed usage must show total 13, which is 11 prompt plus 2 completion, and 4 cached tokens.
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
  // Seven pushes and seven requests mean each scripted response was requested once; the last is
  // the model list fetched with GET.
  ASSERT_EQ(reqs.size(), 7u);
  // The scripts authenticate as sk-sdk, and the header shows that key reached the fake.
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-sdk");
  EXPECT_EQ(reqs[6].method, "GET");
  EXPECT_EQ(reqs[6].path, "/v1/models");
}

TEST(ProviderFakeSDKTest, TheResponsesClientParsesWhatTheFakeSends) {
  ASSERT_TRUE(installed("openai")) << "run scripts/setup (npm ci in tests/provider-sdk)";
  Fake fake;
  const std::string path = "/v1/responses";
  // A reasoning item with encrypted content precedes the message; usage 30, 12, 8 must surface 8
  // as cached input tokens.
  Json streamed = Fake::ResponseObject(Json::array({Fake::ResponsesReasoning("想一想", "ENC=="),
                                                    Fake::ResponsesMessage("你好世界")}),
                                       "completed", Fake::ResponsesUsage(30, 12, 8));
  fake.Push(path, Fake::ResponsesStream(streamed));
  fake.Push(path,
            Fake::ResponsesStream(Fake::ResponseObject(
                Json::array({Fake::ResponsesFunctionCall("call_1", "search", R"({"q":"x"})")}),
                "completed", Fake::ResponsesUsage(3, 4))));
  fake.Push(path,
            Fake::ResponsesReply(Fake::ResponseObject(Json::array({Fake::ResponsesMessage("pong")}),
                                                      "completed", Fake::ResponsesUsage(2, 1))));
  // An incomplete response with reason max_output_tokens must surface as a response.incomplete
  // event.
  fake.Push(path, Fake::ResponsesStream(Fake::ResponseObject(
                      Json::array({Fake::ResponsesMessage("cut")}), "incomplete",
                      Fake::ResponsesUsage(2, 16), "max_output_tokens")));
  // A stream holding only an error event; the client must surface its message.
  fake.Push(path, Fake::NamedStream({{"error", Fake::ResponsesEvent(
                                                   "error", {{"code", "server_error"},
                                                             {"message", "The server had an error"},
                                                             {"param", nullptr}})}}));
  // With false the stream lacks its completion event, so the last type the client sees is
  // response.output_item.done.
  fake.Push(path,
            Fake::ResponsesStream(Fake::ResponseObject(Json::array({Fake::ResponsesMessage("x")}),
                                                       "completed", Fake::ResponsesUsage(1, 1)),
                                  false));
  // A 401 HTTP error; the client must expose status and message.
  fake.Push(path, Fake::Error(401, "Incorrect API key provided", "invalid_request_error"));

  Json got = runCheck("check_responses.mjs", fake.BaseURL());
  ASSERT_TRUE(got.is_object());
  Json st = got["stream"];
  EXPECT_EQ(st["text"], "你好世界");
  EXPECT_EQ(st["reasoning"], "想一想");
  EXPECT_EQ(st["status"], "completed");
  EXPECT_EQ(st["usage"]["input_tokens_details"]["cached_tokens"], 8);
  // Items appear in output order, reasoning before message.
  EXPECT_EQ(st["items"], Json::parse(R"(["reasoning","message"])"));
  EXPECT_EQ(st["encrypted"], "ENC==");
  // The fake must frame the stream with created and completed events.
  EXPECT_EQ(st["types"].front(), "response.created");
  EXPECT_EQ(st["types"].back(), "response.completed");
  EXPECT_EQ(got["call"], Json::parse(R"([{"call_id":"call_1","name":"search",
      "arguments":"{\"q\":\"x\"}"}])"));
  EXPECT_EQ(got["plain"]["output_text"], "pong");
  EXPECT_EQ(got["plain"]["usage"]["output_tokens"], 1);
  EXPECT_EQ(got["incomplete"], Json::parse(R"({"type":"response.incomplete",
      "status":"incomplete","reason":"max_output_tokens"})"));
  EXPECT_EQ(got["errorEvent"]["message"], "The server had an error");
  EXPECT_EQ(got["unfinished"]["last"], "response.output_item.done");
  EXPECT_EQ(got["error"], Json::parse(R"({"status":401,"message":"Incorrect API key provided"})"));
  EXPECT_EQ(fake.Requests().at(0).Header("authorization"), "Bearer sk-sdk");
}

TEST(ProviderFakeSDKTest, TheAnthropicClientParsesWhatTheFakeSends) {
  ASSERT_TRUE(installed("@anthropic-ai/sdk")) << "run scripts/setup (npm ci in tests/provider-sdk)";
  Fake fake;
  const std::string path = "/v1/messages";
  // Content holds a thinking block with a signature, a text block and a tool_use block whose input
  // is an object.
  Json content = Json::array(
      {{{"type", "thinking"}, {"thinking", "让我想想"}, {"signature", "SIG=="}},
       {{"type", "text"}, {"text", "查一下"}},
       {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "search"}, {"input", {{"q", "猫"}}}}});
  // Usage 10, 20, 3, 4 must surface 20 output tokens and 3 cache-read tokens.
  fake.Push(path, Fake::AnthropicStream(Fake::AnthropicMessage(
                      content, "tool_use", Fake::AnthropicUsage(10, 20, 3, 4))));
  fake.Push(path, Fake::AnthropicReply(
                      Fake::AnthropicMessage(Json::array({{{"type", "text"}, {"text", "pong"}}}),
                                             "end_turn", Fake::AnthropicUsage(5, 1))));
  // The same overload is sent once as an HTTP 529 and once as an error event inside a stream.
  fake.Push(path, Fake::AnthropicError(529, "overloaded_error", "Overloaded"));
  fake.Push(path, Fake::NamedStream({{"error", R"({"type":"error","error":{"type":)"
                                               R"("overloaded_error","message":"Overloaded"}})"}}));
  Json short_message = Fake::AnthropicMessage(Json::array({{{"type", "text"}, {"text", "half"}}}),
                                              "end_turn", Fake::AnthropicUsage(1, 1));
  // With false the stream has no stop event, so the script sees sawStop false and last
  // message_delta.
  fake.Push(path, Fake::AnthropicStream(short_message, false));
  auto cut = Fake::AnthropicStream(short_message);
  // cut_after ends the same message's stream early, and the client must fail.
  cut.cut_after = 3;
  fake.Push(path, cut);

  // This client is given RootURL, yet its recorded request path still starts with /v1/messages.
  Json got = runCheck("check_anthropic.mjs", fake.RootURL());
  ASSERT_TRUE(got.is_object());
  Json st = got["stream"];
  EXPECT_EQ(st["text"], "查一下");
  EXPECT_EQ(st["stop_reason"], "tool_use");
  ASSERT_EQ(st["content"].size(), 3u) << st;
  EXPECT_EQ(st["content"][0]["thinking"], "让我想想");
  EXPECT_EQ(st["content"][0]["signature"], "SIG==");
  EXPECT_EQ(st["content"][2]["input"], Json::parse(R"({"q":"猫"})"));
  EXPECT_EQ(st["usage"]["output_tokens"], 20);
  EXPECT_EQ(st["usage"]["cache_read_input_tokens"], 3);
  EXPECT_EQ(st["types"].front(), "message_start");
  EXPECT_EQ(st["types"].back(), "message_stop");
  EXPECT_EQ(got["plain"]["content"], Json::parse(R"([{"type":"text","text":"pong"}])"));
  EXPECT_EQ(got["plain"]["usage"]["input_tokens"], 5);
  EXPECT_EQ(got["error"],
            Json::parse(R"({"status":529,"type":"overloaded_error","message":"Overloaded"})"));
  EXPECT_EQ(got["errorEvent"],
            Json::parse(R"({"type":"overloaded_error","message":"Overloaded"})"));
  EXPECT_EQ(got["unfinished"], Json::parse(R"({"sawStop":false,"last":"message_delta"})"));
  EXPECT_EQ(got["cut"]["failed"], true) << got["cut"];
  auto reqs = fake.Requests();
  // Six pushes and six requests; the first is a streamed post with stream true.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].Json()["stream"], true);
}

TEST(ProviderFakeSDKTest, TheGeminiClientParsesWhatTheFakeSends) {
  ASSERT_TRUE(installed("@google/genai")) << "run scripts/setup (npm ci in tests/provider-sdk)";
  Fake fake;
  const std::string stream = "/v1beta/models/m:streamGenerateContent";
  const std::string generate = "/v1beta/models/m:generateContent";
  // Three chunks: thought text, answer text, then a function call with a thoughtSignature, finish
  // STOP and usage 12, 5, 2, 4, whose 2 and 4 surface as thought and cached token counts.
  fake.Push(
      stream,
      Fake::GeminiStream(
          {Fake::GeminiResponse(Json::array({{{"text", "想"}, {"thought", true}}}), std::nullopt),
           Fake::GeminiResponse(Json::array({{{"text", "你好"}}}), std::nullopt),
           Fake::GeminiResponse(
               Json::array({{{"functionCall", {{"name", "search"}, {"args", {{"q", "x"}}}}},
                             {"thoughtSignature", "U0lH"}}}),
               "STOP", Fake::GeminiUsage(12, 5, 2, 4))}));
  fake.Push(generate, Fake::GeminiReply(Fake::GeminiResponse(Json::array({{{"text", "pong"}}}),
                                                             "STOP", Fake::GeminiUsage(3, 1))));
  fake.Push(generate, Fake::GeminiError(400, "API key not valid. Please pass a valid API key.",
                                        "INVALID_ARGUMENT"));
  // A stream with no finish reason; the client reports finish null with the partial text.
  fake.Push(stream, Fake::GeminiStream(
                        {Fake::GeminiResponse(Json::array({{{"text", "half"}}}), std::nullopt)}));
  // A reply blocked by promptFeedback carries no candidates, only a block reason and usage.
  fake.Push(generate, Fake::GeminiReply({{"promptFeedback", {{"blockReason", "SAFETY"}}},
                                         {"usageMetadata", Fake::GeminiUsage(5, 0)}}));
  fake.Push("/v1beta/models/e:batchEmbedContents",
            Fake::GeminiEmbeddings({{0.5f, -1}, {2, 0.25f}}));

  Json got = runCheck("check_gemini.mjs", fake.RootURL());
  ASSERT_TRUE(got.is_object());
  Json st = got["stream"];
  EXPECT_EQ(st["text"], "你好");
  EXPECT_EQ(st["thought"], "想");
  EXPECT_EQ(st["finish"], "STOP");
  EXPECT_EQ(st["usage"]["thoughtsTokenCount"], 2);
  EXPECT_EQ(st["usage"]["cachedContentTokenCount"], 4);
  EXPECT_EQ(st["calls"], Json::parse(R"([{"name":"search","args":{"q":"x"}}])"));
  EXPECT_EQ(got["plain"]["text"], "pong");
  EXPECT_EQ(got["plain"]["finish"], "STOP");
  // Only the status and the presence of a message are pinned for this error.
  EXPECT_EQ(got["error"], Json::parse(R"({"status":400,"hasMessage":true})"));
  EXPECT_EQ(got["unfinished"], Json::parse(R"({"finish":null,"text":"half"})"));
  EXPECT_EQ(got["blocked"]["reason"], "SAFETY");
  EXPECT_EQ(got["embeddings"], Json::parse("[[0.5,-1],[2,0.25]]"));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  // Streaming requests carry ?alt=sse, and the key travels in x-goog-api-key.
  EXPECT_EQ(reqs[0].path, stream + "?alt=sse");
  EXPECT_EQ(reqs[0].Header("x-goog-api-key"), "g-sdk");
  // The library's embedding request has the form our adapter sends.
  EXPECT_EQ(reqs[5].Json()["requests"][0]["content"]["parts"][0]["text"], "a");
  EXPECT_EQ(reqs[5].Json()["requests"][0]["model"], "models/e");
}

}  // namespace
}  // namespace navoq::aicore
