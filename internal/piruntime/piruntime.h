// The bridge to the Pi agent process.
//
// Every multi-turn agent loop runs in a Node.js child executing the agent script navoq-pi.mjs. The
// script decides when to ask the model, which tool to call and when to stop; the server answers
// its requests (model turns, tool calls, compaction, user instructions) through the callbacks of
// RunOptions. The two sides speak JSON lines over the child's standard input and output:
//
//   server -> child  {"type":"start","version":1,"messages":[...],"tools":[...],"maxTurns":8,
//                     "contextTokens":0,"enableControl":false}
//   child -> server  {"type":"model","id":"1","messages":[...]}
//   server -> child  {"type":"delta","id":"1","delta":"Hel"}        (only while serving "model")
//   server -> child  {"type":"result","id":"1","model":{"text":"Hello","inputTokens":3,...}}
//   child -> server  {"type":"tool","id":"2","call":{"id":"c1","name":"search","arguments":"{}"}}
//   server -> child  {"type":"result","id":"2","text":"...","isError":false}
//   child -> server  {"type":"done","failed":false,"limitReached":false}
//
// One Run is one child and one loop; nothing survives it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::piruntime {

// The loop asked for more model turns than allowed, or the script reports that it reached its
// limit. Test with core::Is.
inline constexpr core::ErrorId kErrTurnLimit{"Pi 已达到模型轮次上限"};

struct ToolCall {
  std::string ID;
  std::string Name;
  // The JSON text of the argument object, carried as a string.
  std::string Arguments;
};

struct Message {
  // Opaque provider content of an earlier model turn (JSON text, empty when none); replayed to
  // the model unchanged.
  std::string ProviderData;
  std::string Role;  // "system", "user", "assistant" or "tool"
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;  // on a tool message: the call it answers
  std::string ToolName;
};

struct Tool {
  std::string Name;
  std::string Description;
  // A JSON Schema as JSON text; empty is written as null.
  std::string Parameters;
};

// A user instruction injected into a running loop.
struct Control {
  int64_t Sequence = 0;
  std::string Mode;
  std::string Text;
};

// The answer to one model turn.
struct ModelResult {
  std::string ProviderData;  // JSON text, empty when none
  std::string Text;
  std::vector<ToolCall> ToolCalls;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
};

// What a tool callback answers for the model.
struct ToolOutput {
  std::string Text;
  bool IsError = false;
};

// What Run sums up: the text of the last model turn answered and the tokens of all of them.
struct Result {
  std::string Text;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

// Streams a piece of answer text to the child; fails when the write fails or when called after
// the model callback returned.
using DeltaFunc = std::function<core::Status(std::string_view text)>;
// Answers the instructions waiting for the loop; an empty optional is written as null.
using ControlsFunc =
    std::function<core::Result<std::optional<std::vector<Control>>>(const core::Context&)>;
// One model turn; an empty optional (no result) fails the loop with "Pi 模型返回为空".
using ModelFunc = std::function<core::Result<std::optional<ModelResult>>(
    const core::Context&, const std::vector<Message>&, const DeltaFunc&)>;
using ToolFunc =
    std::function<core::Result<ToolOutput>(const core::Context&, const std::string& call_id,
                                           const std::string& name, const std::string& arguments)>;
// Summarises the conversation.
using CompactFunc =
    std::function<core::Result<std::string>(const core::Context&, const std::vector<Message>&)>;

struct RunOptions {
  ControlsFunc Controls;               // may be empty
  std::vector<Message> Messages;       // must not be empty
  std::vector<piruntime::Tool> Tools;  // the only tools the child may call
  int MaxTurns = 0;                    // below 1 counts as 1
  int64_t ContextTokens = 0;           // handed to the script only together with Compact
  ModelFunc Model;                     // required
  ToolFunc Tool;                       // may be empty
  CompactFunc Compact;                 // may be empty
};

// Runs one loop in a new child, serving its requests in order on the calling thread, until the
// child sends "done". The Result holds what was summed until Run returned, also with an error.
// Errors: the context's error (when it ends, at any point); "缺少 Pi 模型或消息"; the command
// line's error; "启动 Pi 失败，请安装 Agent 依赖: %w"; "初始化 Pi 失败: %w" (start message);
// "Pi 返回了无效的协议帧"; "Pi 返回了未知的协议事件"; kErrTurnLimit; "Pi 模型返回为空";
// "Pi 请求了未授权的工具"; "Pi 请求了未配置的上下文压缩"; "Pi Agent 执行失败";
// "写入 Pi 响应失败: %w"; "读取 Pi 响应失败: %w" (also for a line of 32 MiB or more);
// "Pi 进程在完成前退出，请检查 Agent 依赖和入口路径"; a callback's error unchanged.
// The child runs with an empty environment in the server's working directory and process group;
// its standard error is discarded. Every way out closes its input, kills it and reaps it.
[[nodiscard]] std::pair<Result, core::Status> Run(const core::Context& ctx, RunOptions opts);

namespace detail {

struct Command {
  std::string Program;
  std::vector<std::string> Args;
};

// The child's command line from agent.pi.command and agent.pi.entry of the configuration:
// the configured command, else the bundled Node.js (noderuntime::Resolve); the configured entry
// unchecked, else navoq-pi.mjs beside the server executable, else the first
// tools/pi-agent/dist/navoq-pi.mjs or apps/api/tools/pi-agent/dist/navoq-pi.mjs from the
// working directory upwards; else "未找到 Pi 入口，请运行 bun run build:agent 或配置
// agent.pi.entry".
[[nodiscard]] core::Result<Command> resolveCommand();

// Longest line read from the child, its line end included.
inline constexpr size_t kMaxLine = 32u << 20;

}  // namespace detail

}  // namespace navoq::piruntime
