/*
 * Tests the tool-call check directly and the model callback end to end against a ProviderFake
 * serving chat streams in the OpenAI style. A table covers valid, repairable and rejected calls,
 * and a second test pins the error offset and both log lines. The PiModelCall fixture scripts one
 * streamed answer per Answer call, and each Turn consumes the answer pushed before it, so pushes
 * and turns must stay paired in order.
 */
#include "internal/aicore/pi_model.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/core/log.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/provider_fake.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace navoq::aicore {
namespace {

using core::Json;
using Fake = ::navoq::testing::ProviderFake;

// The fake queues chat answers under this path, and the client posts to it.
constexpr const char* kChatPath = "/v1/chat/completions";

// A one-call result with id c1 and finish reason tool_calls, as a model returns when it asks for a
// tool.
ChatResult withCall(std::string name, std::string args) {
  ChatResult r;
  r.ToolCalls.push_back(ToolCall{"c1", std::move(name), std::move(args)});
  r.HasToolCalls = true;
  r.FinishReason = "tool_calls";
  return r;
}

// Only the name save_section matters to the check; the schema is never read there.
const std::vector<ToolDefinition> kTools = {{"save_section", "Save", R"({"type":"object"})"}};

TEST(ValidatePiToolArguments, NamesAndArguments) {
  struct Case {
    std::string name;
    std::string args;
    std::string want_error;  // empty: valid
    std::string want_args;
  } cases[] = {
      {"save_section", R"({"a":1})", "", R"({"a":1})"},
      {"save_section", "{\"a\":1,}", "", R"({"a":1})"},
      {"save_section", "```json\n{\"a\":1}\n```", "", R"({"a":1})"},
      {"search", "{}", "模型请求了未声明的工具 \"search\"：模型响应不完整或格式无效", ""},
      {std::string(150, 'n'), "{}",
       "模型请求了未声明的工具 \"" + std::string(100, 'n') + "...\"：模型响应不完整或格式无效", ""},
      {"say\n\"hi\"", "{}", "模型请求了未声明的工具 \"say\\n\\\"hi\\\"\"：模型响应不完整或格式无效",
       ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh result because validation rewrites ArgsJSON in place.
    ChatResult r = withCall(c.name, c.args);
    core::Status s = validatePiToolArguments(r, kTools);
    if (c.want_error.empty()) {
      ASSERT_TRUE(s.has_value()) << c.args << ": " << s.error().Text();
      // Arguments are compared as parsed JSON, so spacing produced by a repair does not matter.
      EXPECT_EQ(Json::parse(r.ToolCalls[0].ArgsJSON), Json::parse(c.want_args));
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Text(), c.want_error);
      // The sentinel must be found by core::Is, not merely appear at the end of the text.
      EXPECT_TRUE(core::Is(s.error(), kErrModelIncompleteResponse));
    }
  }
}

TEST(ValidatePiToolArguments, BrokenArgumentsNameTheOffsetAndAreLogged) {
  navoq::testing::LogCapture logs;
  // Prose instead of JSON is 19 bytes and fails at position 1; OutputTokens 7 makes this case's
  // warning line identifiable.
  ChatResult prose = withCall("save_section", "here is the section");
  prose.OutputTokens = 7;
  core::Status s = validatePiToolArguments(prose, kTools);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(core::Is(s.error(), kErrModelIncompleteResponse));
  EXPECT_TRUE(s.error().Text().starts_with("工具 save_section 参数 JSON 无效（19 字节，位置 1，"))
      << s.error().Text();
  EXPECT_TRUE(s.error().Text().ends_with("）：模型响应不完整或格式无效")) << s.error().Text();

  // Empty arguments also fail, since there is no object to read.
  ChatResult empty = withCall("save_section", "");
  ASSERT_FALSE(validatePiToolArguments(empty, kTools).has_value());

  // The repairable trailing comma succeeds and produces the repair log line checked below.
  ChatResult comma = withCall("save_section", "{\"a\":1,}");
  ASSERT_TRUE(validatePiToolArguments(comma, kTools).has_value());

  std::string text = logs.Text();
  // The empty-argument case logs a second warning, so the search includes outputTokens=7 to pin
  // the prose case's line.
  EXPECT_NE(
      text.find("msg=模型工具调用校验失败 finishReason=tool_calls toolCalls=1 outputTokens=7"),
      std::string::npos)
      << text;
  // This message is quoted in the log line because it contains spaces, while the warning message
  // above has none and is not.
  EXPECT_NE(
      text.find(
          "msg=\"模型工具参数 JSON 已本地修复\" tool=save_section inputBytes=8 outputBytes=7"),
      std::string::npos)
      << text;
}

class PiModelCall : public ::testing::Test {
 protected:
  RuntimeConfig Config() const {
    // The openai adapter is pointed at the fake with a test key.
    return BuildRuntimeConfig("openai", fake_.BaseURL(), "sk-test", {}, {}, {});
  }
  // One streamed answer: text pieces, then the given tool call, then the finish reason.
  void Answer(std::vector<std::string> pieces, std::optional<ToolCall> call,
              std::string finish = "stop") {
    // Events are the text pieces, an optional index-0 tool call carrying its whole arguments at
    // once, a finish chunk, then usage of 30 input, 5 output and 12 cached tokens.
    std::vector<std::string> events;
    for (const std::string& p : pieces) events.push_back(Fake::ChatChunk({{"content", p}}));
    if (call) {
      events.push_back(Fake::ChatChunk(
          {{"tool_calls",
            Json::array(
                {{{"index", 0},
                  {"id", call->ID},
                  {"type", "function"},
                  {"function", {{"name", call->Name}, {"arguments", call->ArgsJSON}}}}})}}));
    }
    events.push_back(Fake::ChatChunk(Json::object(), finish));
    events.push_back(Fake::UsageChunk(30, 5, 12));
    // Each Answer queues exactly one response for the next request.
    fake_.Push(kChatPath, Fake::ChatStream(events));
  }
  core::Result<std::optional<piruntime::ModelResult>> Turn(
      const piruntime::ModelFunc& fn, const std::vector<piruntime::Message>& messages,
      const piruntime::DeltaFunc& delta = nullptr) {
    return fn(core::Context::Background(), messages, delta);
  }
  Fake fake_;
};

TEST_F(PiModelCall, ConvertsTheConversationAndTheAnswer) {
  Answer({"Hel", "lo"}, ToolCall{"call_1", "save_section", R"({"x":1})"}, "tool_calls");
  auto fn = PiModel(Config(), "m", GenerationOptions{}, kTools);
  // The whitespace-only system message is dropped, so four of five messages are sent, with "rules"
  // first and the assistant and tool messages at indexes 2 and 3.
  std::vector<piruntime::Message> messages = {
      {.Role = "system", .Content = " \n\t"},
      {.Role = "system", .Content = "rules"},
      {.Role = "user", .Content = "hi"},
      {.Role = "assistant", .ToolCalls = {{"call_0", "save_section", R"({"y":2})"}}},
      {.Role = "tool", .Content = "saved", .ToolCallID = "call_0", .ToolName = "save_section"},
  };
  std::string streamed;
  // The collected pieces equal the final text, which shows the pieces were forwarded in order.
  auto got = Turn(fn, messages, [&](std::string_view p) -> core::Status {
    streamed += p;
    return core::Ok();
  });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  const piruntime::ModelResult& r = **got;
  EXPECT_EQ(r.Text, "Hello");
  EXPECT_EQ(streamed, "Hello");
  EXPECT_EQ(r.InputTokens, 30);
  EXPECT_EQ(r.OutputTokens, 5);
  EXPECT_EQ(r.CacheReadTokens, 12);
  ASSERT_EQ(r.ToolCalls.size(), 1u);
  EXPECT_EQ(r.ToolCalls[0].ID, "call_1");
  EXPECT_EQ(r.ToolCalls[0].Name, "save_section");
  EXPECT_EQ(r.ToolCalls[0].Arguments, R"({"x":1})");

  // The first recorded request body is what the adapter sent for this turn.
  Json sent = fake_.Requests().at(0).Json();
  ASSERT_EQ(sent["messages"].size(), 4u) << sent.dump();
  EXPECT_EQ(sent["messages"][0]["content"], "rules");
  EXPECT_EQ(sent["messages"][2]["tool_calls"][0]["function"]["arguments"], R"({"y":2})");
  EXPECT_EQ(sent["messages"][3]["tool_call_id"], "call_0");
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "save_section");
}

TEST_F(PiModelCall, ValidationOnlyWhenAsked) {
  std::vector<piruntime::Message> hi = {{.Role = "user", .Content = "hi"}};
  // Off: an undeclared tool with broken arguments reaches the child as it came.
  Answer({}, ToolCall{"c", "other", "not json"}, "tool_calls");
  // PiModel never validates, so an undeclared name with non-JSON arguments passes through.
  auto off = Turn(PiModel(Config(), "m", {}, kTools), hi);
  ASSERT_TRUE(off.has_value()) << off.error().Text();
  EXPECT_EQ((*off)->ToolCalls.at(0).Arguments, "not json");

  // One callback serves every later turn, each consuming the answer pushed just before it.
  auto on = piModel(Config(), "m", {}, kTools, true);
  Answer({}, ToolCall{"c", "other", "{}"}, "tool_calls");
  auto undeclared = Turn(on, hi);
  ASSERT_FALSE(undeclared.has_value());
  EXPECT_TRUE(core::Is(undeclared.error(), kErrModelIncompleteResponse));

  Answer({}, ToolCall{"c", "save_section", "{\"a\":1,}"}, "tool_calls");
  auto repaired = Turn(on, hi);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().Text();
  EXPECT_EQ(Json::parse((*repaired)->ToolCalls.at(0).Arguments), Json::parse(R"({"a":1})"));

  // Text alongside valid tool calls is accepted.
  Answer({"some text"}, ToolCall{"c", "save_section", "{}"}, "tool_calls");
  EXPECT_TRUE(Turn(on, hi).has_value());

  // A "length" finish fails as truncated even though the tool call itself is valid.
  Answer({"cut"}, ToolCall{"c", "save_section", "{}"}, "length");
  auto truncated = Turn(on, hi);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_TRUE(core::Is(truncated.error(), kErrModelOutputTruncated));

  // Whitespace-only text with no tool calls fails as an empty result.
  Answer({"  "}, std::nullopt);
  auto blank = Turn(on, hi);
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(core::Is(blank.error(), kErrModelEmptyResult));

  // An HTTP 429 from the fake reaches the caller with the provider's message in the text.
  fake_.Push(kChatPath, Fake::Error(429, "slow down"));
  auto failed = Turn(on, hi);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("slow down"), std::string::npos) << failed.error().Text();
}

}  // namespace
}  // namespace navoq::aicore
