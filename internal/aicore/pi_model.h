// Model turns of the Pi agent loop: the callback that answers the child's "model" requests by
// calling the model with tools, and turns the answer back into what the child replays.
//
//   piruntime::RunOptions o;
//   o.Tools = {...};
//   o.Model = aicore::PiModel(rc, "gpt-4o-mini", opts, definitions_of(o.Tools));
//
// The callback keeps only what it was built with; it may serve any number of turns.
#pragma once

#include <string>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/core/error.h"
#include "internal/piruntime/piruntime.h"

namespace navoq::aicore {

// The agent runtime's model callback: the model's answer goes to the child as it came, tool
// calls unchecked. Call and context errors are returned unchanged.
piruntime::ModelFunc PiModel(RuntimeConfig rc, std::string model, GenerationOptions opts,
                             std::vector<ToolDefinition> tools);

// The same callback; with `validate` each answer must also be complete (an error stands, finish
// reason "length" is kErrModelOutputTruncated, a blank answer without tool calls is
// kErrModelEmptyResult) and its tool calls must pass validatePiToolArguments.
piruntime::ModelFunc piModel(RuntimeConfig rc, std::string model, GenerationOptions opts,
                             std::vector<ToolDefinition> tools, bool validate);

// Checks the calls in order and stops at the first failure: a name outside `tools` is
// "模型请求了未声明的工具 %q：%w" (name cut to 100 bytes + "..."), arguments that modeljson::Object
// cannot read are "工具 %s 参数 JSON 无效（%d 字节，位置 %d，%v）：%w"; both wrap
// kErrModelIncompleteResponse. Arguments are replaced by the text Object returned (repairs are
// logged "模型工具参数 JSON 已本地修复"); a failure is logged "模型工具调用校验失败".
[[nodiscard]] core::Status validatePiToolArguments(ChatResult& result,
                                                   const std::vector<ToolDefinition>& tools);

// The conversation as the model call takes it: system messages that are blank are dropped.
std::vector<ChatMessage> piChatMessages(const std::vector<piruntime::Message>& messages);
// What goes back to the child.
piruntime::ModelResult piModelResult(const ChatResult& result);

}  // namespace navoq::aicore
