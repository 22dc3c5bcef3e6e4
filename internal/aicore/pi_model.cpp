/*
 * Bridges the agent runtime's model callback to ChatWithTools. piModel returns a lambda that
 * converts the runtime's messages with piChatMessages and calls the model with the captured
 * config, model, options and tools. It may then validate the answer, and it converts the
 * ChatResult back with piModelResult. Validation runs validateCompleteModelResult first and only
 * then validatePiToolArguments, which rejects undeclared tool names and replaces each call's
 * arguments with the text modeljson::Object returns. quotedName and incomplete shape the
 * tool-check errors, and each of those wraps kErrModelIncompleteResponse.
 */
#include "internal/aicore/pi_model.h"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/modeljson/modeljson.h"

namespace navoq::aicore {
namespace {

using core::Error;

// A text printed as a double-quoted literal with escapes, the way error messages quote names the
// model made up: printable characters as they are, everything else escaped, broken UTF-8 byte by
// byte.
std::string quotedName(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = core::DecodeRune(s.substr(i));
    // DecodeRune yields 0xFFFD both for a broken byte and for a real encoded U+FFFD, so checking
    // for its three-byte encoding tells them apart; a genuine replacement character falls through
    // and is copied unchanged.
    bool invalid = c == 0xFFFD && !s.substr(i).starts_with("\xEF\xBF\xBD");
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Advancing one byte gives each broken byte its own escape, e.g. bytes FF 41 print as \xff
      // then A.
      i += 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Control characters without a named escape, and DEL, get two hex digits, e.g. 0x1B
        // becomes \x1b.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if ((c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          // Everything else, multi-byte characters included, is copied as its original n bytes.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

// Callers end the message with the sentinel's name themselves; the attached cause is what lets
// core::Is(err, kErrModelIncompleteResponse) match, as the tests check.
Error incomplete(std::string message) {
  Error e(std::move(message));
  e.WithCauseInMessage(Error::Of(kErrModelIncompleteResponse));
  return e;
}

std::optional<Error> checkToolCalls(ChatResult& result, const std::vector<ToolDefinition>& tools) {
  // The set holds views into `tools`, which outlives this function, so names are not copied.
  std::set<std::string_view> declared;
  for (const ToolDefinition& t : tools) declared.insert(t.Name);
  // The first failing call returns at once; calls before it keep the arguments already rewritten.
  for (ToolCall& call : result.ToolCalls) {
    if (!declared.contains(call.Name)) {
      // A name of 150 bytes becomes its first 100 bytes plus "..."; a cut inside a UTF-8 sequence
      // shows up as \x escapes from quotedName.
      std::string name = call.Name.size() > 100 ? call.Name.substr(0, 100) + "..." : call.Name;
      return incomplete(fmt::format("模型请求了未声明的工具 {}：{}", quotedName(name),
                                    kErrModelIncompleteResponse.name));
    }
    core::Result<modeljson::ObjectText> obj = modeljson::Object(call.ArgsJSON);
    if (!obj) {
      // The message gives the argument size in bytes, the offset from SyntaxErrorOffset and the
      // parser's text, e.g. "here is the section" reports 19 bytes at position 1.
      return incomplete(fmt::format("工具 {} 参数 JSON 无效（{} 字节，位置 {}，{}）：{}", call.Name,
                                    call.ArgsJSON.size(), modeljson::SyntaxErrorOffset(obj.error()),
                                    obj.error().Text(), kErrModelIncompleteResponse.name));
    }
    // Object can accept fixable input such as a trailing comma or a json code fence; "{\"a\":1,}"
    // is logged as 8 input bytes and 7 output bytes.
    if (obj->repaired) {
      core::LogInfo("模型工具参数 JSON 已本地修复", {{"tool", call.Name},
                                                     {"inputBytes", call.ArgsJSON.size()},
                                                     {"outputBytes", obj->text.size()}});
    }
    // Each call's arguments become Object's text, repaired or not, so the child receives the
    // normalized JSON.
    call.ArgsJSON = std::move(obj->text);
  }
  return std::nullopt;
}

}  // namespace

// Success is silent; a failure is logged with finish reason, call count and output tokens before
// being returned as a failed Status.
core::Status validatePiToolArguments(ChatResult& result, const std::vector<ToolDefinition>& tools) {
  std::optional<Error> err = checkToolCalls(result, tools);
  if (!err) return core::Ok();
  core::LogWarn("模型工具调用校验失败", {{"finishReason", result.FinishReason},
                                         {"toolCalls", result.ToolCalls.size()},
                                         {"outputTokens", result.OutputTokens},
                                         {"reason", *err}});
  return core::Fail(std::move(*err));
}

std::vector<ChatMessage> piChatMessages(const std::vector<piruntime::Message>& messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const piruntime::Message& m : messages) {
    // Only system messages are dropped when blank after trimming; blank user or assistant messages
    // pass, e.g. an assistant turn that carries only tool calls.
    if (m.Role == "system" && core::TrimSpace(m.Content).empty()) continue;
    ChatMessage c;
    c.ProviderData = m.ProviderData;
    c.Role = m.Role;
    c.Content = m.Content;
    c.ToolCallID = m.ToolCallID;
    for (const piruntime::ToolCall& call : m.ToolCalls) {
      c.ToolCalls.push_back(ToolCall{call.ID, call.Name, call.Arguments});
    }
    out.push_back(std::move(c));
  }
  return out;
}

piruntime::ModelResult piModelResult(const ChatResult& result) {
  piruntime::ModelResult r;
  r.ProviderData = result.ProviderData;
  r.Text = result.Answer;
  r.InputTokens = result.InputTokens;
  r.OutputTokens = result.OutputTokens;
  // Only provider data, text, token counts and tool calls are carried back; FinishReason and
  // HasToolCalls are not.
  r.CacheReadTokens = result.CachedInputTokens;
  for (const ToolCall& call : result.ToolCalls) {
    r.ToolCalls.push_back(piruntime::ToolCall{call.ID, call.Name, call.ArgsJSON});
  }
  return r;
}

piruntime::ModelFunc PiModel(RuntimeConfig rc, std::string model, GenerationOptions opts,
                             std::vector<ToolDefinition> tools) {
  // Validation is always off on this path.
  return piModel(std::move(rc), std::move(model), std::move(opts), std::move(tools), false);
}

piruntime::ModelFunc piModel(RuntimeConfig rc, std::string model, GenerationOptions opts,
                             std::vector<ToolDefinition> tools, bool validate) {
  // Everything is captured by value, so the callback owns its config, model name, options and
  // tools and can be called for any number of turns.
  return [rc = std::move(rc), model = std::move(model), opts = std::move(opts),
          tools = std::move(tools),
          validate](const core::Context& ctx, const std::vector<piruntime::Message>& messages,
                    const piruntime::DeltaFunc& on_delta)
             -> core::Result<std::optional<piruntime::ModelResult>> {
    DeltaFunc delta;
    // With no runtime callback the DeltaFunc stays empty; otherwise each piece is forwarded and
    // its Status returned.
    if (on_delta) delta = [&on_delta](std::string_view piece) { return on_delta(piece); };
    ChatOutcome out = ChatWithTools(ctx, rc, model, piChatMessages(messages), opts, tools, delta);
    if (validate) {
      // Completeness is checked before tool arguments, so a "length" finish reports
      // kErrModelOutputTruncated even when its tool calls are valid.
      out = validateCompleteModelResult("document.agent", opts, std::move(out));
      if (!out.Err) {
        // Tool arguments are checked, and rewritten in place, only when the completeness check
        // left no error; a failed Status becomes the outcome's error.
        if (core::Status s = validatePiToolArguments(*out.Result, tools); !s) out.Err = s.error();
      }
    }
    if (out.Err) return core::Fail(std::move(*out.Err));
    // An outcome with neither error nor result becomes an empty optional, not a failure.
    if (!out.Result) return std::optional<piruntime::ModelResult>();
    return std::optional<piruntime::ModelResult>(piModelResult(*out.Result));
  };
}

}  // namespace navoq::aicore
