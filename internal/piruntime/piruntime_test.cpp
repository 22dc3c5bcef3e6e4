/*
 * Tests Run against small Node.js scripts written to a temporary directory. Each fake child begins
 * with kPreamble, which reads the start frame, and UseScript makes it the configured entry so that
 * resolveCommand picks it. The cases cover a full conversation in order, each protocol error, the
 * line limit at its edge, the turn limit, callback errors and cancellation, start failures, and
 * one run of the real agent script. node must be found on PATH.
 */
#include "internal/piruntime/piruntime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/core/json.h"
#include "internal/core/process.h"
#include "internal/testing/temp_dir.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace navoq::piruntime {
namespace {

using core::Context;
using core::Json;

// Every fake child starts with this: a line reader, a writer and the start message.
constexpr std::string_view kPreamble = R"js(
import { createInterface } from 'node:readline';
const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
const it = rl[Symbol.asyncIterator]();
const next = async () => { const r = await it.next(); return r.done ? null : JSON.parse(r.value); };
const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const raw = (s) => process.stdout.write(s);
const start = await next();
)js";

// Each test has its own temporary directory, and every UseEntry replaces the whole configuration
// through SetForTesting.
class PiRuntime : public ::testing::Test {
 protected:
  // Writes a fake child whose conversation is `body` and makes it the configured entry.
  void UseScript(std::string_view name, std::string_view body) {
    std::string path = dir_.Join(std::string(name) + ".mjs");
    std::ofstream(path) << kPreamble << body << "\n";
    UseEntry(path);
  }
  // The command defaults to the node found on PATH; StartFailures passes a program that does not
  // exist.
  void UseEntry(const std::string& entry, std::string command = "") {
    config::Config cfg;
    cfg.Agent.Pi.Command = command.empty() ? *core::LookPath("node") : command;
    cfg.Agent.Pi.Entry = entry;
    config::SetForTesting(cfg);
  }
  // Minimal valid options: one user message, one tool named search, and a model answering "ok"
  // with 1 input and 2 output tokens. MaxTurns stays 0, which Run raises to 1.
  static RunOptions Options() {
    RunOptions o;
    o.Messages = {Message{.Role = "user", .Content = "hi"}};
    o.Tools = {Tool{.Name = "search", .Description = "d", .Parameters = R"({"type":"object"})"}};
    o.Model = [](const Context&, const std::vector<Message>&,
                 const DeltaFunc&) -> core::Result<std::optional<ModelResult>> {
      return ModelResult{.Text = "ok", .InputTokens = 1, .OutputTokens = 2};
    };
    return o;
  }
  testing::TempDir dir_{"piruntime"};
};

TEST_F(PiRuntime, ServesAConversationInOrder) {
  // The child reports everything it saw through a last tool call.
  UseScript("conversation", R"js(
const seen = { start, env: Object.keys(process.env), cwd: process.cwd(), got: [] };
send({ type: 'model', id: 'm1', messages: [{ role: 'user', content: 'q', providerData: { a: [1, 2] } }] });
for (;;) { const m = await next(); seen.got.push(m); if (m.type === 'result') break; }
send({ type: 'tool', id: 't1', call: { id: 'c1', name: 'search', arguments: '{"q":1}' } });
seen.got.push(await next());
send({ type: 'compact', id: 'k1', messages: [] });
seen.got.push(await next());
send({ type: 'control', id: 'x1' });
seen.got.push(await next());
send({ type: 'tool', id: 't2', call: { id: 'c2', name: 'search', arguments: JSON.stringify(seen) } });
await next();
send({ type: 'done', failed: false, limitReached: false });
)js");
  // With Compact also set below, the start frame carries 1000 rather than 0.
  RunOptions o = Options();
  o.ContextTokens = 1000;
  std::vector<Message> model_saw;
  o.Model = [&](const Context&, const std::vector<Message>& msgs,
                const DeltaFunc& delta) -> core::Result<std::optional<ModelResult>> {
    model_saw = msgs;
    // Both deltas succeed because they are sent while the model callback runs, and they reach the
    // child before the result.
    EXPECT_TRUE(delta("Hel"));
    EXPECT_TRUE(delta("lo"));
    return ModelResult{.ProviderData = R"({"sig":"x"})",
                       .Text = "Hello",
                       .ToolCalls = {ToolCall{"c9", "search", "{}"}},
                       .InputTokens = 3,
                       .OutputTokens = 4};
  };
  std::string report;
  o.Tool = [&](const Context&, const std::string& id, const std::string& name,
               const std::string& args) -> core::Result<ToolOutput> {
    EXPECT_EQ(name, "search");
    // The last tool call, c2, carries the child's report as its arguments.
    if (id == "c2") report = args;
    // For arguments {"q":1}, the first 7 characters give "found {"q":1}", answered as an error.
    return ToolOutput{.Text = "found " + args.substr(0, 7), .IsError = true};
  };
  o.Compact = [](const Context&, const std::vector<Message>&) -> core::Result<std::string> {
    return std::string("summary");
  };
  o.Controls = [](const Context&) -> core::Result<std::optional<std::vector<Control>>> {
    return std::vector<Control>{{7, "steer", "go"}};
  };
  auto [res, st] = piruntime::Run(Context::Background(), o);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(res.Text, "Hello");
  EXPECT_EQ(res.InputTokens, 3);
  EXPECT_EQ(res.OutputTokens, 4);
  ASSERT_EQ(model_saw.size(), 1u);
  // The child sent providerData as an object, and Run passes it on as compact JSON text.
  EXPECT_EQ(model_saw[0].ProviderData, R"({"a":[1,2]})");

  Json seen = core::ParseJSON(report);
  ASSERT_FALSE(seen.is_discarded()) << report;
  // The child saw no environment variables at all.
  EXPECT_EQ(seen["env"], Json::array());
  char cwd[4096];
  EXPECT_EQ(seen["cwd"], std::string(::getcwd(cwd, sizeof cwd)));
  EXPECT_EQ(seen["start"], Json::parse(R"({"type":"start","version":1,
    "messages":[{"role":"user","content":"hi"}],
    "tools":[{"name":"search","description":"d","parameters":{"type":"object"}}],
    "maxTurns":1,"contextTokens":1000,"enableControl":true})"));
  // Deltas come before the model result, and the answers keep the order of the requests.
  EXPECT_EQ(seen["got"], Json::parse(R"([
    {"type":"delta","id":"m1","delta":"Hel"},
    {"type":"delta","id":"m1","delta":"lo"},
    {"type":"result","id":"m1","model":{"providerData":{"sig":"x"},"text":"Hello",
      "toolCalls":[{"id":"c9","name":"search","arguments":"{}"}],"inputTokens":3,"outputTokens":4}},
    {"type":"result","id":"t1","text":"found {\"q\":1}","isError":true},
    {"type":"result","id":"k1","text":"summary"},
    {"type":"result","id":"x1","controls":[{"sequence":7,"mode":"steer","text":"go"}]}])"));
}

// o.Tool is set so that the unauthorized case fails on the tool name rather than on a missing
// callback.
TEST_F(PiRuntime, EndsWithThePartsMessages) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // done_failed shows that failed wins over limitReached. long_line writes 32 MiB before its
  // newline, one byte past the limit.
  const Case cases[] = {
      {"done_failed", "send({ type: 'done', failed: true, limitReached: true });",
       "Pi Agent 执行失败"},
      {"done_limit", "send({ type: 'done', limitReached: true });", "Pi 已达到模型轮次上限"},
      {"blank_line", "raw('\\n');", "Pi 返回了无效的协议帧"},
      {"not_json", "raw('hello\\n');", "Pi 返回了无效的协议帧"},
      {"object_arguments",
       "send({ type: 'tool', id: '1', call: { id: 'c', name: 'search', arguments: {} } });",
       "Pi 返回了无效的协议帧"},
      {"unknown", "send({ type: 'bogus', id: '1' });", "Pi 返回了未知的协议事件"},
      {"unauthorized", "send({ type: 'tool', id: '1', call: { id: 'c', name: 'rm' } });",
       "Pi 请求了未授权的工具"},
      {"no_compact", "send({ type: 'compact', id: '1', messages: [] });",
       "Pi 请求了未配置的上下文压缩"},
      {"early_exit", "process.exit(0);", "Pi 进程在完成前退出，请检查 Agent 依赖和入口路径"},
      {"long_line", "raw('x'.repeat(32 * 1024 * 1024) + '\\n'); await next();",
       "读取 Pi 响应失败: bufio.Scanner: token too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseScript(c.name, c.body);
    RunOptions o = Options();
    o.Tool = [](const Context&, const std::string&, const std::string&,
                const std::string&) -> core::Result<ToolOutput> { return ToolOutput{}; };
    auto [res, st] = piruntime::Run(Context::Background(), o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

// The line, its newline included, is exactly 32 MiB: the slice drops the closing quote and brace,
// the padding fills the rest, and the last three bytes add them back with the newline.
TEST_F(PiRuntime, ALineJustUnderTheLimitIsRead) {
  UseScript("under_limit", R"js(
const frame = JSON.stringify({ type: 'done', pad: '' });
raw(frame.slice(0, -2) + 'x'.repeat(32 * 1024 * 1024 - frame.length - 1) + '"}\n');
)js");
  auto [res, st] = piruntime::Run(Context::Background(), Options());
  EXPECT_TRUE(st) << st.error().Text();
}

TEST_F(PiRuntime, CountsModelTurnsAgainstTheLimit) {
  // The script asks for the model forever, so only the turn limit ends the run.
  UseScript("greedy", R"js(
for (let i = 0; ; i++) { send({ type: 'model', id: String(i), messages: [] }); await next(); }
)js");
  for (int max_turns : {0, 3}) {
    RunOptions o = Options();
    o.MaxTurns = max_turns;
    int calls = 0;
    o.Model = [&](const Context&, const std::vector<Message>&,
                  const DeltaFunc&) -> core::Result<std::optional<ModelResult>> {
      ++calls;
      return ModelResult{.Text = "t" + std::to_string(calls), .InputTokens = 1, .OutputTokens = 1};
    };
    auto [res, st] = piruntime::Run(Context::Background(), o);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), kErrTurnLimit));
    // MaxTurns 0 counts as 1, so the model is called 1 and 3 times before the next model frame
    // fails.
    EXPECT_EQ(calls, std::max(1, max_turns));
    // Tokens of every served turn stay in the Result although Run fails, and Text is that of the
    // last served turn.
    EXPECT_EQ(res.InputTokens, calls);
    EXPECT_EQ(res.Text, "t" + std::to_string(calls));
  }
}

TEST_F(PiRuntime, CallbackErrorsAndCancellationPassThrough) {
  static constexpr core::ErrorId kMine{"mine"};
  UseScript("model_once", R"js(
send({ type: 'model', id: '1', messages: [] }); await next(); setInterval(() => {}, 1000);
)js");
  RunOptions o = Options();
  o.Model = [](const Context&, const std::vector<Message>&,
               const DeltaFunc&) -> core::Result<std::optional<ModelResult>> {
    return core::Fail(core::Error::Of(kMine));
  };
  auto [r1, st1] = piruntime::Run(Context::Background(), o);
  ASSERT_FALSE(st1);
  // The callback's error comes back unchanged.
  EXPECT_TRUE(core::Is(st1.error(), kMine));

  // Cancelled while the callback runs: the answer cannot be written any more.
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  // Cancelling inside Model ends run_ctx, which kills the child, so writing the result fails with
  // the context's reason.
  o.Model = [&](const Context&, const std::vector<Message>&,
                const DeltaFunc&) -> core::Result<std::optional<ModelResult>> {
    cancel();
    return ModelResult{};
  };
  auto [r2, st2] = piruntime::Run(ctx, o);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Text(), "写入 Pi 响应失败: context canceled");

  // Cancelled while waiting for the next line: the context's error, although the child is hung.
  std::string fifo = dir_.Join("ready");
  // The fifo holds the canceller until the child has received its answer and hangs, so the
  // cancellation reaches Run while it waits for a line.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UseScript("hang",
            "send({ type: 'model', id: '1', messages: [] }); await next();\n"
            "const fs = await import('node:fs'); fs.writeFileSync('" +
                fifo + "', 'x'); setInterval(() => {}, 1000);");
  auto [ctx3, cancel3] = core::WithCancel(Context::Background());
  std::jthread canceller([&, cancel3] {
    std::ifstream in(fifo);  // opens once the child has had its answer
    char c;
    in.get(c);
    cancel3();
  });
  auto [r3, st3] = piruntime::Run(ctx3, Options());
  ASSERT_FALSE(st3);
  EXPECT_TRUE(core::Is(st3.error(), core::kErrCanceled)) << st3.error().Text();
  // The one served turn is still in the Result after cancellation.
  EXPECT_EQ(r3.Text, "ok");
}

TEST_F(PiRuntime, StartFailures) {
  // node may exit before or after the start line is written, so either the early-exit error or a
  // failed start write is accepted.
  UseEntry(dir_.Join("missing.mjs"));
  auto [r1, st1] = piruntime::Run(Context::Background(), Options());
  ASSERT_FALSE(st1);
  EXPECT_TRUE(st1.error().Text() == "Pi 进程在完成前退出，请检查 Agent 依赖和入口路径" ||
              st1.error().Text().starts_with("初始化 Pi 失败: "))
      << st1.error().Text();

  // A command that does not exist fails in Process::Start.
  UseEntry(dir_.Join("x.mjs"), dir_.Join("no-such-program"));
  auto [r2, st2] = piruntime::Run(Context::Background(), Options());
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Text().starts_with("启动 Pi 失败，请安装 Agent 依赖: "))
      << st2.error().Text();

  RunOptions o = Options();
  o.Messages.clear();
  // Empty messages fail before any command is resolved or started.
  EXPECT_EQ(piruntime::Run(Context::Background(), o).second.error().Text(), "缺少 Pi 模型或消息");
}

TEST_F(PiRuntime, TheAgentScriptRunsATwoToolConversation) {
  // The real agent script from the source tree: the first turn asks for two tools, and the second
  // answers with text.
  UseEntry(std::string(NAVOQ_SOURCE_DIR) + "/runtime/node/navoq-pi.mjs");
  RunOptions o = Options();
  o.MaxTurns = 4;
  o.Tools.push_back(Tool{.Name = "fetch", .Description = "f", .Parameters = "{}"});
  int turn = 0;
  std::vector<Message> last;
  o.Model = [&](const Context&, const std::vector<Message>& msgs,
                const DeltaFunc& delta) -> core::Result<std::optional<ModelResult>> {
    last = msgs;
    if (turn++ == 0) {
      return ModelResult{.ProviderData = R"({"k":1})",
                         .ToolCalls = {{"a", "search", R"({"q":"x"})"}, {"b", "fetch", "{}"}},
                         .InputTokens = 5,
                         .OutputTokens = 6};
    }
    EXPECT_TRUE(delta("do"));
    return ModelResult{.Text = "done", .InputTokens = 7, .OutputTokens = 8};
  };
  std::vector<std::string> tools_called;
  o.Tool = [&](const Context&, const std::string& id, const std::string& name,
               const std::string&) -> core::Result<ToolOutput> {
    tools_called.push_back(id + ":" + name);
    return ToolOutput{.Text = "out-" + id, .IsError = id == "b"};
  };
  auto [res, st] = piruntime::Run(Context::Background(), o);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(res.Text, "done");
  // 5+7 input and 6+8 output tokens, summed over both turns.
  EXPECT_EQ(res.InputTokens, 12);
  EXPECT_EQ(res.OutputTokens, 14);
  EXPECT_EQ(tools_called, (std::vector<std::string>{"a:search", "b:fetch"}));
  // The second model call sees the user message, the assistant message with its providerData and
  // both tool calls, then one tool message per call.
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[1].Role, "assistant");
  EXPECT_EQ(last[1].ProviderData, R"({"k":1})");
  ASSERT_EQ(last[1].ToolCalls.size(), 2u);
  EXPECT_EQ(last[2].ToolCallID, "a");
  EXPECT_EQ(last[2].Content, "out-a");
  EXPECT_EQ(last[3].ToolName, "fetch");
}

}  // namespace
}  // namespace navoq::piruntime
