/*
 * Exercises the chat and embeddings adapter end to end against a ProviderFake HTTP server: each
 * test queues canned replies per path with Push, calls Chat, ChatStream, ChatWithTools, Embeddings
 * or the adapter functions directly, and checks the returned ChatResult, the error text and the
 * requests the fake recorded. Streamed replies are built from ChatChunk and UsageChunk pieces, and
 * a FakeReply can be cut or held open to simulate broken or stalled streams. The accumulator and
 * quirk tests call openAIStreamTools and applyQuirksToOpenAI without any server.
 */
#include "internal/aicore/openai_chat.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/httpx/httpx.h"
#include "internal/testing/provider_fake.h"

namespace navoq::aicore {
namespace {

using namespace std::chrono_literals;
using core::Json;
using Fake = ::navoq::testing::ProviderFake;
using ::navoq::testing::FakeReply;

// The path the fake records once the relative "chat/completions" is appended to the config's base
// URL, as the request test checks.
constexpr const char* kChatPath = "/v1/chat/completions";

// Points a config at the fake with a fixed API key; the provider key selects quirks, so tests pass
// another key only to change them.
RuntimeConfig configFor(const Fake& fake, std::string key = "openai") {
  return BuildRuntimeConfig(std::move(key), fake.BaseURL(), "sk-test", {}, {}, {});
}

// blob is stored as ProviderData, the continuation messageParam may send back as
// reasoning_content.
ChatMessage message(std::string role, std::string content, std::string blob = "") {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ProviderData = std::move(blob);
  return m;
}

MediaPart part(std::string type, std::string text, std::string url, std::string mime,
               std::string data) {
  MediaPart p;
  p.Type = std::move(type);
  p.Text = std::move(text);
  p.ImageURL = std::move(url);
  p.MIMEType = std::move(mime);
  p.Data = std::move(data);
  return p;
}

std::vector<ChatMessage> ping() { return {message("user", "ping")}; }

TEST(OpenAIChatTest, RequestBodiesForEveryMessageKindAndOption) {
  Fake fake;
  // One streamed answer with a finish reason; the reply only has to succeed, since this test
  // checks the request.
  fake.Push(kChatPath, Fake::ChatStream({Fake::ChatChunk({{"content", "ok"}}, "stop")}));
  RuntimeConfig rc = configFor(fake);
  // The lower-case authorization header must replace the Bearer header built from "sk-test", and
  // the extra header is passed through.
  rc.Headers = {{"authorization", "Bearer replaced"}, {"X-Extra", "1"}};

  std::vector<ChatMessage> messages = {message("system", "be brief"),
                                       message("developer", "dev rules"),
                                       message("user", "not sent")};
  // Once Parts is set, the Content "not sent" is dropped. The parts cover text, an external URL
  // kept even though Data is set, bytes with an explicit MIME type, and bytes that fall back to
  // image/png.
  messages[2].Parts = {
      part("text", "look", "", "", ""), part("image_url", "", "https://x/a.png", "", "bytes"),
      part("image_url", "", "", "image/jpeg", "\xff\xd8\xff"), part("image_url", "", "", "", "ab")};
  // Blob bound to this call's model "m": its content returns as reasoning_content, and with empty
  // content plus tool calls the content is sent as null.
  messages.push_back(
      message("assistant", "", R"({"protocol":"chat","model":"m","content":"my thought"})"));
  messages.back().ToolCalls = {{"call_1", "search", R"({"q":"x"})"}};
  messages.push_back(message("tool", "result"));
  messages.back().ToolCallID = "call_1";
  // Blob bound to another model is not restored, so the expected message has no reasoning_content.
  messages.push_back(message("assistant", "answer",
                             R"({"protocol":"chat","model":"other","content":"not mine"})"));
  // Blob naming no model is still restored, and with no tool calls the empty content stays a
  // string.
  messages.push_back(message("assistant", "", R"({"protocol":"chat","content":"unbound"})"));
  // An unknown role falls through to "user".
  messages.push_back(message("narrator", "odd role"));
  GenerationOptions opts;
  opts.Temperature = 0.2;
  opts.MaxTokens = 0;  // sent whatever its value
  opts.JSONMode = true;
  // The first tool's empty Parameters is expected as an object schema with empty properties; the
  // second schema passes through as given.
  std::vector<ToolDefinition> tools = {
      {"search", "", ""},
      {"fetch", "gets a page", R"({"type":"object","properties":{"url":{"type":"string"}}})"}};
  // The expected body has stream true and stream_options, so this call takes the streaming path
  // even with a null callback.
  auto out = ChatWithTools(core::Context::Background(), rc, "m", messages, opts, tools, nullptr);
  ASSERT_FALSE(out.Err) << out.Err->Text();

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer replaced");
  EXPECT_EQ(reqs[0].Header("x-extra"), "1");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  Json want = Json::parse(R"({
    "model": "m",
    "messages": [
      {"role": "system", "content": "be brief"},
      {"role": "system", "content": "dev rules"},
      {"role": "user", "content": [
        {"type": "text", "text": "look"},
        {"type": "image_url", "image_url": {"url": "https://x/a.png"}},
        {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,/9j/"}},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,YWI="}}]},
      {"role": "assistant", "content": null, "reasoning_content": "my thought",
       "tool_calls": [{"id": "call_1", "type": "function",
                       "function": {"name": "search", "arguments": "{\"q\":\"x\"}"}}]},
      {"role": "tool", "content": "result", "tool_call_id": "call_1"},
      {"role": "assistant", "content": "answer"},
      {"role": "assistant", "content": "", "reasoning_content": "unbound"},
      {"role": "user", "content": "odd role"}],
    "temperature": 0.2,
    "max_tokens": 0,
    "tools": [
      {"type": "function", "function": {"name": "search", "description": "",
        "parameters": {"type": "object", "properties": {}}}},
      {"type": "function", "function": {"name": "fetch", "description": "gets a page",
        "parameters": {"type": "object", "properties": {"url": {"type": "string"}}}}}],
    "response_format": {"type": "json_object"},
    "stream": true,
    "stream_options": {"include_usage": true}
  })");
  EXPECT_EQ(reqs[0].Json(), want) << reqs[0].body;
  // Key order as built: model first, the stream switch last.
  EXPECT_EQ(reqs[0].body.rfind(R"({"model":"m","messages":)", 0), 0u);
}

TEST(OpenAIChatTest, ANonStreamedCallSendsNoStreamFieldsAndReadsTheCompletion) {
  Fake fake;
  // No prompt_tokens_details, so the cached count of 6 comes from the prompt_cache_hit_tokens
  // fallback.
  Json usage = {{"prompt_tokens", 10}, {"completion_tokens", 4}, {"prompt_cache_hit_tokens", 6}};
  fake.Push(kChatPath,
            Fake::ChatCompletion({{"content", "pong"},
                                  {"reasoning_content", "thinking..."},
                                  {"tool_calls",
                                   {{{"id", "c1"},
                                     {"type", "function"},
                                     {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}},
                                 "tool_calls", usage));
  // A call with default options must leave out the stream members, tools, temperature and
  // max_tokens entirely.
  auto out = Chat(core::Context::Background(), configFor(fake), "m", ping(), {});
  ASSERT_FALSE(out.Err) << out.Err->Text();
  Json body = fake.Requests().at(0).Json();
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("max_tokens"));
  const ChatResult& r = *out.Result;
  EXPECT_EQ(r.Answer, "pong");
  EXPECT_EQ(r.Reasoning, "thinking...");
  EXPECT_EQ(r.FinishReason, "tool_calls");
  ASSERT_EQ(r.ToolCalls.size(), 1u);
  EXPECT_EQ(r.ToolCalls[0].ID, "c1");
  EXPECT_TRUE(r.HasToolCalls);
  EXPECT_EQ(r.InputTokens, 10);
  EXPECT_EQ(r.OutputTokens, 4);
  EXPECT_EQ(r.CachedInputTokens, 6);
  // ProviderData records protocol, model and reasoning so a later call with the same model can
  // send the reasoning back.
  EXPECT_EQ(r.ProviderData, R"({"protocol":"chat","model":"m","content":"thinking..."})");

  // A completion whose choices array is empty yields the empty-result error.
  EXPECT_TRUE(core::Is(*openAIResult(Json::parse(R"({"choices":[]})")).Err, kErrModelEmptyResult));
}

TEST(OpenAIChatTest, StreamingChoiceZeroWithReasoningApartAndUsageFromTheLastChunk) {
  Fake fake;
  // Chunks ending in 1 belong to choice 1 and must leave answer and finish reason untouched; the
  // first chunk has only an empty content, which reaches neither the answer nor the callback.
  fake.Push(kChatPath, Fake::ChatStream({
                           Fake::ChatChunk({{"role", "assistant"}, {"content", ""}}),
                           Fake::ChatChunk({{"reasoning_content", "思考"}}),
                           Fake::ChatChunk({{"reasoning", " more"}}),
                           Fake::ChatChunk({{"content", "Hel"}}),
                           Fake::ChatChunk({{"content", "IGNORED"}}, std::nullopt, 1),
                           Fake::ChatChunk({{"content", "lo 世界"}}),
                           Fake::ChatChunk(Json::object(), "stop"),
                           Fake::ChatChunk(Json::object(), "length", 1),
                           Fake::UsageChunk(20, 5, 8),
                       }));
  std::vector<std::string> deltas;
  std::vector<int64_t> progress;
  // Progress goes to the callback installed on the context; the expected totals are 0 after the
  // empty chunk, 2 after "思考", 7 after " more", 10 after "Hel", 10 for the ignored choice, 15
  // after the five code points of "lo 世界", then 15 for both finish chunks and the usage chunk.
  auto ctx =
      withStreamProgress(core::Context::Background(), [&](int64_t n) { progress.push_back(n); });
  auto out = ChatStream(ctx, configFor(fake), "m", ping(), {}, [&](std::string_view d) {
    deltas.emplace_back(d);
    return core::Ok();
  });
  ASSERT_FALSE(out.Err) << out.Err->Text();
  const ChatResult& r = *out.Result;
  EXPECT_EQ(r.Answer, "Hello 世界");
  // Only non-empty content pieces of choice 0 reach the callback, one call per piece.
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo 世界"}));
  EXPECT_EQ(r.Reasoning, "思考 more");
  // The later "length" belongs to choice 1, so "stop" stays.
  EXPECT_EQ(r.FinishReason, "stop");
  EXPECT_EQ(r.InputTokens, 20);
  EXPECT_EQ(r.OutputTokens, 5);
  EXPECT_EQ(r.CachedInputTokens, 8);
  EXPECT_EQ(r.ProviderData, R"({"protocol":"chat","model":"m","content":"思考 more"})");
  EXPECT_FALSE(r.HasToolCalls);
  // One report per chunk, counting code points of answer and reasoning.
  EXPECT_EQ(progress, (std::vector<int64_t>{0, 2, 7, 10, 10, 15, 15, 15, 15}));
}

TEST(OpenAIChatTest, StreamedToolCallsAreAssembledInOrder) {
  Fake fake;
  auto piece = [](Json tc) { return Fake::ChatChunk({{"tool_calls", Json::array({tc})}}); };
  // Fragments interleave two calls: call_a's name arrives as "sea" then "rch", call_b opens at
  // index 1 between call_a's argument pieces, and index 2 sends only arguments.
  fake.Push(kChatPath,
            Fake::ChatStream({
                piece({{"index", 0},
                       {"id", "call_a"},
                       {"type", "function"},
                       {"function", {{"name", "sea"}, {"arguments", ""}}}}),
                piece({{"index", 0}, {"function", {{"name", "rch"}, {"arguments", "{\"q\":"}}}}),
                piece({{"index", 1},
                       {"id", "call_b"},
                       {"function", {{"name", "fetch"}, {"arguments", "{}"}}}}),
                piece({{"index", 0}, {"function", {{"arguments", "\"x\"}"}}}}),
                piece({{"index", 2}, {"function", {{"arguments", "orphan"}}}}),
                Fake::ChatChunk(Json::object(), "tool_calls"),
            }));
  auto out = ChatWithTools(core::Context::Background(), configFor(fake), "m", ping(), {},
                           {{"search", "", ""}}, nullptr);
  ASSERT_FALSE(out.Err) << out.Err->Text();
  const auto& calls = out.Result->ToolCalls;
  ASSERT_EQ(calls.size(), 2u);  // the accumulator with only arguments is dropped
  EXPECT_EQ(calls[0].ID, "call_a");
  // Appended name pieces, since "rch" does not extend "sea".
  EXPECT_EQ(calls[0].Name, "search");
  // The two argument pieces of index 0 join across the interleaved call_b chunk.
  EXPECT_EQ(calls[0].ArgsJSON, R"({"q":"x"})");
  EXPECT_EQ(calls[1].ID, "call_b");
  EXPECT_EQ(calls[1].Name, "fetch");
  EXPECT_TRUE(out.Result->HasToolCalls);
}

TEST(OpenAIChatTest, ToolCallAccumulator) {
  struct Piece {
    std::optional<int64_t> index;
    std::string id, name, args;
  };
  struct Case {
    std::string name;
    std::vector<Piece> pieces;
    std::vector<ToolCall> want;
    std::string error;  // text of the error of the last piece
  };
  // Each case feeds its pieces into a fresh accumulator; an expected error belongs to the piece
  // that stopped the loop.
  std::vector<Case> cases = {
      {"growing whole names end with the longest",
       {{0, "c", "get", ""}, {0, "", "get_wea", ""}, {0, "", "get_weather", "{}"}},
       {{"c", "get_weather", "{}"}},
       ""},
      {"names in pieces are joined",
       {{0, "c", "get_", ""}, {0, "", "weather", ""}},
       {{"c", "get_weather", ""}},
       ""},
      {"a repeated identical name stays single",
       {{0, "c", "f", "a"}, {0, "c", "f", "b"}},
       {{"c", "f", "ab"}},
       ""},
      {"pieces without index and id join the only call",
       {{std::nullopt, "c", "f", "{"}, {std::nullopt, "", "", "}"}},
       {{"c", "f", "{}"}},
       ""},
      {"pieces without index and id and two open calls fail",
       {{0, "a", "f", ""}, {1, "b", "g", ""}, {std::nullopt, "", "", "x"}},
       {},
       "多个工具流的后续片段缺少 index 和 ID，无法确定归属：模型响应不完整或格式无效"},
      {"an index whose call has another id fails",
       {{0, "a", "f", ""}, {0, "b", "", ""}},
       {},
       "工具流的 index 与 ID 冲突：模型响应不完整或格式无效"},
      {"an id that belongs to another index fails",
       {{0, "a", "f", ""}, {1, "b", "g", ""}, {1, "a", "", ""}},
       {},
       "工具流的 index 与 ID 冲突：模型响应不完整或格式无效"},
      {"id only, found again by id",
       {{std::nullopt, "a", "f", "1"}, {std::nullopt, "a", "", "2"}},
       {{"a", "f", "12"}},
       ""},
      {"only arguments are dropped", {{0, "", "", "x"}}, {}, ""},
  };
  // The loop stops at the first failing piece, so later pieces are never applied and calls() is
  // not checked for failing cases.
  for (const auto& c : cases) {
    openAIStreamTools acc;
    std::optional<core::Error> err;
    for (const auto& p : c.pieces) {
      auto st = acc.append(p.index, p.id, p.name, p.args);
      if (!st) {
        err = st.error();
        break;
      }
    }
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->Text(), c.error) << c.name;
      // Both conflict texts wrap kErrModelIncompleteResponse, so Is must match it as well as the
      // text.
      EXPECT_TRUE(core::Is(*err, kErrModelIncompleteResponse)) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err->Text();
    auto calls = acc.calls();
    ASSERT_EQ(calls.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].ID, c.want[i].ID) << c.name;
      EXPECT_EQ(calls[i].Name, c.want[i].Name) << c.name;
      EXPECT_EQ(calls[i].ArgsJSON, c.want[i].ArgsJSON) << c.name;
    }
  }
}

TEST(OpenAIChatTest, StreamFailures) {
  auto ctx = core::Context::Background();
  struct Case {
    std::string name;
    FakeReply reply;
    std::string label;
    std::string want_text;  // the error's text
    bool want_result;
  };
  // cut_after 1 ends the connection after the first chunk, before the finish chunk and the end
  // marker.
  FakeReply cut = Fake::ChatStream(
      {Fake::ChatChunk({{"content", "par"}}), Fake::ChatChunk({{"content", "tial"}}, "stop")});
  cut.cut_after = 1;
  // A data line that is not JSON, following a good chunk.
  FakeReply malformed = Fake::ChatStream({Fake::ChatChunk({{"content", "a"}}), "{not json"});
  // Index 0 arrives with id "x" and then with id "y", which the accumulator rejects.
  FakeReply conflict = Fake::ChatStream(
      {Fake::ChatChunk({{"content", "a"}, {"tool_calls", {{{"index", 0}, {"id", "x"}}}}}),
       Fake::ChatChunk({{"tool_calls", {{{"index", 0}, {"id", "y"}}}}})});
  FakeReply in_stream_error = Fake::ChatStream({R"({"error":{"message":"overloaded"}})"});
  // 301 characters, so the expected text keeps the first 300 and adds "...".
  std::string long_message(301, 'e');
  // Failures after the stream started (cut, malformed chunk, conflict, empty stream, error event,
  // missing finish reason under a kb.build. label) keep a partial result; the two status failures
  // have none.
  std::vector<Case> cases = {
      {"provider status", Fake::Error(401, "Incorrect API key provided"), "",
       "模型调用失败(401)：Incorrect API key provided", false},
      {"long provider message", Fake::Error(500, long_message), "",
       "模型调用失败(500)：" + long_message.substr(0, 300) + "...", false},
      {"a cut stream is a failure", cut, "", "unexpected EOF", true},
      {"a malformed chunk", malformed, "",
       "模型响应不完整或格式无效: invalid JSON in chat completion chunk", true},
      {"conflicting tool pieces", conflict, "",
       "工具流的 index 与 ID 冲突：模型响应不完整或格式无效", true},
      {"nothing but the end marker", Fake::ChatStream({}), "", "模型未返回正文或工具调用", true},
      {"an error event", in_stream_error, "",
       R"(received error while streaming: {"message":"overloaded"})", true},
      {"a knowledge build needs a finish reason",
       Fake::ChatStream({Fake::ChatChunk({{"content", "x"}})}), "kb.build.summary",
       "模型响应缺少完成标记: unexpected EOF", true},
  };
  for (auto& c : cases) {
    Fake fake;
    fake.Push(kChatPath, c.reply);
    // Only the kb.build case sets a diagnostics label, which turns a missing finish reason into an
    // error.
    core::Context call = c.label.empty() ? ctx : withModelHTTPDiagnostics(ctx, c.label);
    auto out = ChatStream(call, configFor(fake), "m", ping(), {}, nullptr);
    ASSERT_TRUE(out.Err) << c.name;
    EXPECT_EQ(out.Err->Text(), c.want_text) << c.name;
    EXPECT_EQ(out.Result.has_value(), c.want_result) << c.name;
    // For status failures the error must also be an HttpError, with status 502 for both the 401
    // and the 500 reply.
    if (c.want_text.starts_with("模型调用失败")) {
      const auto* he = core::As<httpx::HttpError>(*out.Err);
      ASSERT_NE(he, nullptr) << c.name;
      EXPECT_EQ(he->Status, 502);
    }
  }
  // Other operations accept an answer without a finish reason.
  Fake fake;
  // The same finishless stream as the kb.build case, under a label that does not start with
  // "kb.build.".
  fake.Push(kChatPath, Fake::ChatStream({Fake::ChatChunk({{"content", "x"}})}));
  auto out = ChatStream(withModelHTTPDiagnostics(ctx, "assistant.chat"), configFor(fake), "m",
                        ping(), {}, nullptr);
  EXPECT_FALSE(out.Err);
}

TEST(OpenAIChatTest, ACallbackErrorStopsTheStreamWithThePartialResult) {
  Fake fake;
  // The callback fails on its second call, which stops the read before "c" is taken.
  fake.Push(kChatPath, Fake::ChatStream({Fake::ChatChunk({{"content", "a"}}),
                                         Fake::ChatChunk({{"content", "b"}}),
                                         Fake::ChatChunk({{"content", "c"}}, "stop")}));
  int calls = 0;
  auto out = ChatStream(core::Context::Background(), configFor(fake), "m", ping(), {},
                        [&](std::string_view) -> core::Status {
                          if (++calls == 2) return core::Fail("client went away");
                          return core::Ok();
                        });
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Text(), "client went away");
  ASSERT_TRUE(out.Result);
  // "b" is in the answer because content is appended before the callback runs.
  EXPECT_EQ(out.Result->Answer, "ab");
}

TEST(OpenAIChatTest, CancellingMidStreamReportsTheCancellation) {
  Fake fake;
  // hold_after 1 sends one chunk and then keeps the connection open without sending "never", so
  // only cancellation can end the read.
  FakeReply held = Fake::ChatStream({Fake::ChatChunk({{"content", "first"}}), "never"});
  held.hold_after = 1;
  fake.Push(kChatPath, held);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto out = ChatStream(ctx, configFor(fake), "m", ping(), {},
                        [&, c = cancel](std::string_view) -> core::Status {
                          c();
                          return core::Ok();
                        });
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(core::Is(*out.Err, core::kErrCanceled)) << out.Err->Text();
  EXPECT_EQ(out.Result->Answer, "first");
  // The held connection must be closed after the call returns with the cancellation.
  EXPECT_TRUE(fake.WaitHeldStreamsClosed(10s));
}

TEST(OpenAIChatTest, AConnectionFailureIsAModelConnectionError) {
  // Takes the port of a fake that is destroyed at the end of this block, leaving no fake behind
  // it.
  int port;
  {
    Fake gone;
    port = gone.Port();
  }
  auto rc =
      BuildRuntimeConfig("openai", fmt::format("http://127.0.0.1:{}/v1", port), "k", {}, {}, {});
  auto out = Chat(core::Context::Background(), rc, "m", ping(), {});
  ASSERT_TRUE(out.Err);
  // A connection failure carries no result; its text starts with the connection-failure prefix and
  // it still matches httpx::kErrTransport.
  EXPECT_TRUE(out.Err->Text().starts_with("模型连接失败: ")) << out.Err->Text();
  EXPECT_TRUE(core::Is(*out.Err, httpx::kErrTransport));
  EXPECT_FALSE(out.Result);
}

TEST(OpenAIChatTest, AnInvalidToolSchemaSendsNothing) {
  Fake fake;
  // One valid JSON that is not an object and one unparsable text; both fail before sending, which
  // the empty request list confirms.
  for (std::string bad : {"[1,2]", "{broken"}) {
    auto out = ChatWithTools(core::Context::Background(), configFor(fake), "m", ping(), {},
                             {{"t", "", bad}}, nullptr);
    ASSERT_TRUE(out.Err);
    EXPECT_TRUE(out.Err->Text().starts_with("工具 schema 无效: ")) << out.Err->Text();
    EXPECT_FALSE(out.Result);
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(OpenAIChatTest, TheThinkingQuirk) {
  struct Case {
    std::string key, model, base_url;
    std::optional<std::string> thinking;
    std::optional<bool> disable;
    std::string want;  // the "thinking" and "reasoning_effort" members, as JSON
  };
  // The first provider and model lack the thinking flag, so nothing is added; the third shows
  // DisableThinkingForTools overriding "enabled"; the fourth asks for nothing. The last two use a
  // custom key whose model gets the flag: a mixed-case host with an explicit port still matches
  // kReasoningEffortOffHost, but reasoning_effort appears only for "disabled".
  std::vector<Case> cases = {
      {"openai", "gpt-4o", "", "enabled", std::nullopt, "{}"},
      {"deepseek", "deepseek-chat", "", "enabled", std::nullopt,
       R"({"thinking":{"type":"enabled"}})"},
      {"siliconflow", "Qwen", "", "enabled", true, R"({"thinking":{"type":"disabled"}})"},
      {"deepseek", "deepseek-chat", "", std::nullopt, std::nullopt, "{}"},
      {"my-gateway", "DeepSeek-R1", "https://API.Z.AI:443/api/paas/v4", std::nullopt, true,
       R"({"reasoning_effort":"off","thinking":{"type":"disabled"}})"},
      {"my-gateway", "DeepSeek-R1", "https://api.z.ai/v4", "enabled", std::nullopt,
       R"({"thinking":{"type":"enabled"}})"},
  };
  for (const auto& c : cases) {
    auto rc = BuildRuntimeConfig(c.key, c.base_url, "", {}, {}, {});
    GenerationOptions opts;
    opts.Thinking = c.thinking;
    opts.DisableThinkingForTools = c.disable;
    core::OrderedJson body = core::OrderedJson::object();
    applyQuirksToOpenAI(rc, c.model, opts, body);
    // Compared as parsed JSON, so member order does not matter.
    EXPECT_EQ(Json::parse(body.dump()), Json::parse(c.want)) << c.key << " " << c.model;
  }
}

TEST(OpenAIChatTest, Embeddings) {
  auto ctx = core::Context::Background();
  {
    Fake fake;
    // Vectors are given with indexes {1, 0}, so the first vector listed belongs to text "b"; 7 is
    // the reported prompt token count.
    fake.Push("/v1/embeddings", Fake::Embeddings({{0.5f, 1}, {-2, 0.25f}}, {1, 0}, 7));
    auto out = OpenAIEmbeddings(ctx, configFor(fake), "emb", {"a", "b"});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->vectors, (std::vector<std::vector<float>>{{-2, 0.25f}, {0.5f, 1}}));
    EXPECT_EQ(out->inputTokens, 7);
    EXPECT_EQ(fake.Requests().at(0).Json(),
              Json::parse(R"({"model":"emb","input":["a","b"],"encoding_format":"float"})"));
  }
  struct Case {
    std::string name;
    std::vector<int> indexes;
  };
  // Each reply for the two texts fails: an index missing, repeated, past the last text, or
  // negative.
  for (const Case& c : std::vector<Case>{{"one missing", {0}},
                                         {"repeated", {0, 0}},
                                         {"out of range", {0, 2}},
                                         {"negative", {-1, 0}}}) {
    Fake fake;
    std::vector<std::vector<float>> vecs(c.indexes.size(), {1.0f});
    fake.Push("/v1/embeddings", Fake::Embeddings(vecs, c.indexes, 3));
    auto out = OpenAIEmbeddings(ctx, configFor(fake), "emb", {"a", "b"});
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(core::Is(out.error(), kErrModelIncompleteResponse)) << c.name;
  }
  Fake fake;
  fake.Push("/v1/embeddings", Fake::Error(400, "input too long"));
  // Through the public Embeddings entry point, a 400 reply surfaces as the provider status error
  // text.
  auto out = Embeddings(ctx, configFor(fake), "emb", {"a"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "模型调用失败(400)：input too long");
}

}  // namespace
}  // namespace navoq::aicore
