// Message builders shared by the adapter tests.
#pragma once

#include <string>
#include <vector>

#include "internal/aicore/model.h"

namespace navoq::aicore::testmsg {

inline ChatMessage message(std::string role, std::string content, std::string blob = "") {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ProviderData = std::move(blob);
  return m;
}

inline std::vector<ChatMessage> ping() { return {message("user", "ping")}; }

// The history of a second turn: "ping", the first turn's answer with its blob and tool calls,
// and one tool result for `call_id`.
inline std::vector<ChatMessage> secondTurn(const ChatResult& first, std::string call_id,
                                           std::string tool_output) {
  std::vector<ChatMessage> history = ping();
  ChatMessage assistant = message("assistant", first.Answer, first.ProviderData);
  assistant.ToolCalls = first.ToolCalls;
  history.push_back(assistant);
  history.push_back(message("tool", std::move(tool_output)));
  history.back().ToolCallID = std::move(call_id);
  return history;
}

}  // namespace navoq::aicore::testmsg
