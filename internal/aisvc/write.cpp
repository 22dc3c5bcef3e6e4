/*
 * Serves the editor's AI writing request. validateWriteRequest reads the body and cuts its texts,
 * then buildWriteSystemPrompt and buildWriteUserMessage turn the action into a system prompt and a
 * sectioned user message. StreamWrite runs these in order and then streams the CHAT model's reply.
 * The fixed tables of actions, labels and prompt lines are function-local statics, built on first
 * use and only read afterwards. StreamWrite holds back the 200 status and headers until the first
 * piece of text, so any failure before then can still go out as an ordinary error answer.
 */
#include "internal/aisvc/write.h"

#include <map>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/aicore/quirks.h"
#include "internal/aicore/resolve.h"
#include "internal/aisvc/handler.h"
#include "internal/aisvc/readers.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"
#include "internal/usage/usage.h"

namespace navoq::aisvc {

using core::Fail;
using core::Json;

namespace {

// Limits count Unicode code points, not bytes. A long selection keeps kContextLimit runes from
// each end: a 9000-rune selection keeps its first and last 4000 and drops the middle 1000 behind a
// marker.
constexpr size_t kSelectionLimit = 8000;
constexpr size_t kContextLimit = 4000;

const std::vector<std::string>& writeActions() {
  static const std::vector<std::string> actions = {"continue", "rewrite",   "expand",
                                                   "shorten",  "translate", "tone"};
  return actions;
}

// Keys are the codes a request may send, and values are the labels placed in the user message. A
// code outside this map fails translate's validation.
const std::map<std::string, std::string>& translateLanguageLabels() {
  static const std::map<std::string, std::string> labels = {
      {"zh", "中文（简体）"}, {"en", "英文"}, {"ja", "日文"},
      {"ko", "韩文"},         {"fr", "法文"}, {"es", "西班牙文"}};
  return labels;
}

const std::map<std::string, std::string>& tonePresetLabels() {
  static const std::map<std::string, std::string> labels = {{"professional", "专业"},
                                                            {"casual", "轻松"},
                                                            {"friendly", "友好"},
                                                            {"concise", "简洁"},
                                                            {"academic", "学术"}};
  return labels;
}

bool isWriteAction(const std::string& a) {
  for (const auto& x : writeActions()) {
    if (x == a) return true;
  }
  return false;
}
bool isTranslateLanguage(const std::string& l) { return translateLanguageLabels().count(l) > 0; }
bool isTonePreset(const std::string& t) { return tonePresetLabels().count(t) > 0; }

// Only rewrite, expand and shorten reach the branch that uses this label; any other action gives
// an empty label.
std::string writeActionLabel(const std::string& action) {
  if (action == "rewrite") return "改写";
  if (action == "expand") return "扩展";
  if (action == "shorten") return "精简";
  return "";
}

const std::string& writeSystemPromptBase() {
  static const std::string base = core::Join(
      {"你是 Navoq 编辑器内置的中文写作助手。", "硬性规则：",
       "- 直接输出可粘贴回编辑器的纯文本结果，不要加任何解释、前缀、引号、Markdown "
       "代码块、章节标题。",
       "- 不要重复用户原文，除非操作明确要求保留原文。",
       "- 保持与原文一致的 Markdown 格式（段落、列表、链接、加粗等），不要新增章节标题。",
       "- 用与用户原文一致的语言风格，除非操作要求改变语言或语气。"},
      "\n");
  return base;
}

// Each action's task lines are appended after the base rules. An action missing here would get
// only the base.
const std::map<std::string, std::vector<std::string>>& writeActionLines() {
  static const std::map<std::string, std::vector<std::string>> lines = {
      {"continue",
       {"本次任务：续写。", "- 基于「上文」自然延续，输出 1-3 段新内容，约 80-300 字。",
        "- 不要重复上文中已经表达的观点，从上文结束之处自然延伸。",
        "- 不要以「接下来」「综上所述」等模板化短语开头。"}},
      {"rewrite",
       {"本次任务：改写选中文本。", "- 保留原意与关键信息，改换表达方式与措辞。",
        "- 输出长度与原文相近，不要刻意拉长或精简。"}},
      {"expand",
       {"本次任务：扩展选中文本。", "- 在原意基础上补充背景、细节、例子或论证，使内容更丰满。",
        "- 输出长度约为原文 1.5-2.5 倍，保持自然过渡，避免堆砌。"}},
      {"shorten",
       {"本次任务：精简选中文本。", "- 保留核心信息，剔除冗余修饰、重复说法与无关细节。",
        "- 输出长度约为原文 40-60%，保持表达通顺。"}},
      {"translate",
       {"本次任务：翻译选中文本。", "- 译文要符合目标语言的自然表达习惯，不要直译。",
        "- 保留原文 Markdown 标记与变量名／代码片段不变。",
        "- 专有名词如无通用译法，可保留原文。"}},
      {"tone",
       {"本次任务：调整选中文本的语气。", "- 保留原意与事实，只改变语气与措辞。",
        "- 输出长度与原文相近。"}}};
  return lines;
}

// A non-text value, such as a number sent as selectedText, reads as empty rather than being
// converted.
std::string stringValueOrEmpty(const Json& v) { return v.is_string() ? v.get<std::string>() : ""; }

enum class clampKind { selection, before, after };

// Text within the limit comes back unchanged. Example: a contextBefore of 5000 runes becomes its
// first 4000 plus the marker, while a 5000-rune contextAfter keeps its last 4000 behind the
// marker.
std::string clampWriteText(const std::string& text, clampKind kind) {
  std::u32string r = core::ToRunes(text);
  size_t limit = kind == clampKind::selection ? kSelectionLimit : kContextLimit;
  if (r.size() <= limit) return text;
  switch (kind) {
    case clampKind::selection:
      return core::FromRunes(r.substr(0, kContextLimit)) + "\n\n[中间已截断]\n\n" +
             core::FromRunes(r.substr(r.size() - kContextLimit));
    case clampKind::before:
      return core::FromRunes(r.substr(0, kContextLimit)) + "\n\n[已截断]";
    case clampKind::after:
      return "[已截断]\n\n" + core::FromRunes(r.substr(r.size() - kContextLimit));
  }
  return text;
}

core::Error badRequest(std::string message) { return httpx::NewHttpError(400, std::move(message)); }

}  // namespace

core::Result<writeRequestPayload> validateWriteRequest(const Json& body) {
  writeRequestPayload p;
  // A non-text action becomes its JSON text and fails the membership test instead of throwing.
  p.action = flexToString(member(body, "action"));
  if (!isWriteAction(p.action)) return Fail(badRequest("不支持的写作操作"));
  // Cutting happens before the emptiness checks and never turns a non-empty text into an empty
  // one.
  p.selectedText =
      clampWriteText(stringValueOrEmpty(member(body, "selectedText")), clampKind::selection);
  p.contextBefore =
      clampWriteText(stringValueOrEmpty(member(body, "contextBefore")), clampKind::before);
  p.contextAfter =
      clampWriteText(stringValueOrEmpty(member(body, "contextAfter")), clampKind::after);
  // Every action except continue needs a selection; continue accepts either a selection or text
  // before the cursor.
  if (p.action != "continue" && p.selectedText.empty()) {
    return Fail(badRequest("请先选中要操作的文本"));
  }
  if (p.action == "continue" && p.selectedText.empty() && p.contextBefore.empty()) {
    return Fail(badRequest("没有可续写的上文"));
  }
  std::optional<std::string> language, tone;
  // Language and tone are read for every action but kept only when they name a known key. An
  // unknown one is an error for translate or tone and is silently dropped for other actions.
  if (const Json& v = member(body, "language"); !v.is_null()) language = flexToString(v);
  if (const Json& v = member(body, "tone"); !v.is_null()) tone = flexToString(v);
  bool language_ok = language && isTranslateLanguage(*language);
  bool tone_ok = tone && isTonePreset(*tone);
  if (p.action == "translate" && !language_ok) return Fail(badRequest("请选择翻译目标语言"));
  if (p.action == "tone" && !tone_ok) return Fail(badRequest("请选择目标语气"));
  if (language_ok) p.language = language;
  if (tone_ok) p.tone = tone;
  return p;
}

std::string buildWriteSystemPrompt(const std::string& action) {
  std::vector<std::string> lines = {writeSystemPromptBase()};
  if (auto it = writeActionLines().find(action); it != writeActionLines().end()) {
    lines.insert(lines.end(), it->second.begin(), it->second.end());
  }
  return core::Join(lines, "\n");
}

core::Result<std::string> buildWriteUserMessage(const writeRequestPayload& p) {
  std::vector<std::string> lines;
  if (p.action == "tone") {
    if (!p.tone) return Fail(core::Error("missing tone"));
    // at() cannot throw for a validated payload, because validation keeps a tone only when it is a
    // key of this same map.
    lines = {"=== 目标语气：" + tonePresetLabels().at(*p.tone) + " ===",
             "",
             "=== 选中文本 ===",
             p.selectedText,
             "",
             "请输出调整后的文本。"};
  } else if (p.action == "translate") {
    if (!p.language) return Fail(core::Error("missing language"));
    lines = {"=== 翻译目标语言：" + translateLanguageLabels().at(*p.language) + " ===",
             "",
             "=== 选中文本 ===",
             p.selectedText,
             "",
             "请输出译文。"};
  } else if (p.action == "continue") {
    // When nothing precedes the cursor the section still appears, filled with （无）; validation
    // guarantees a selection in that case.
    lines = {"=== 上文 ===", p.contextBefore.empty() ? "（无）" : p.contextBefore};
    if (!p.selectedText.empty()) {
      lines.insert(lines.end(),
                   {"", "=== 用户选中的引导文字（请基于此自然续写） ===", p.selectedText});
    }
    if (!p.contextAfter.empty()) {
      lines.insert(
          lines.end(),
          {"", "=== 下文（仅供参考，避免与之冲突，但不要重复其内容） ===", p.contextAfter});
    }
    lines.insert(lines.end(), {"", "请输出续写内容。"});
  } else {
    // Optional context before and after frames the selection, with each section separated by an
    // empty line.
    if (!p.contextBefore.empty()) {
      lines.insert(lines.end(), {"=== 上文（仅供理解语境） ===", p.contextBefore, ""});
    }
    lines.insert(lines.end(), {"=== 选中文本 ===", p.selectedText});
    if (!p.contextAfter.empty()) {
      lines.insert(lines.end(), {"", "=== 下文（仅供理解语境） ===", p.contextAfter});
    }
    lines.insert(lines.end(), {"", "请输出" + writeActionLabel(p.action) + "后的结果。"});
  }
  return core::Join(lines, "\n");
}

namespace {

constexpr core::ErrorId kErrClientGone{"客户端已断开"};

// Every header is set before WriteHeader(200), since headers cannot change once the status is
// sent. X-Accel-Buffering: no asks a proxy not to buffer, so flushed pieces reach the editor
// promptly.
void startWriteStream(httpx::ResponseWriter& w, const std::string& action) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Accel-Buffering", "no");
  w.Header().Set("X-Navoq-Write-Action", action);
  w.WriteHeader(200);
}

}  // namespace

// Each early step returns through HandleError before anything is written. A bad body, an invalid
// request or an unbound model therefore gets a proper error status.
void StreamWrite(httpx::Request& req, httpx::ResponseWriter& w) {
  auto user_id = currentUserID(req, w);
  if (!user_id) return;
  auto body = readBodyObject(req);
  if (!body) return httpx::HandleError(req, w, body.error());
  auto payload = validateWriteRequest(*body);
  if (!payload) return httpx::HandleError(req, w, payload.error());
  auto model = aicore::ResolveModelForPurpose(req.Context(), *user_id, "CHAT");
  if (!model) return httpx::HandleError(req, w, model.error());
  auto message = buildWriteUserMessage(*payload);
  // A missing tone or language surfaces here as a 400 carrying the builder's text.
  if (!message) return httpx::HandleError(req, w, badRequest(message.error().Text()));

  aicore::ChatMessage system;
  system.Role = "system";
  system.Content = buildWriteSystemPrompt(payload->action);
  aicore::ChatMessage user;
  user.Role = "user";
  user.Content = *message;
  aicore::GenerationOptions opts;
  opts.Temperature = 0.4;
  opts.DisableThinkingForTools = true;
  aicore::RuntimeConfig rc = model->Runtime;
  rc.quirks = aicore::ResolveQuirks(rc.ProviderKey, model->ModelRef);
  core::Context ctx = usage::WithCategory(req.Context(), "writing");

  // Set by the first piece. From then on the status is fixed, and a failure can only end the
  // stream.
  bool started = false;
  aicore::ChatOutcome out = aicore::ChatStream(ctx, rc, model->ModelRef, {system, user}, opts,
                                               [&](std::string_view piece) -> core::Status {
                                                 if (!started) {
                                                   startWriteStream(w, payload->action);
                                                   started = true;
                                                 }
                                                 // A failed write or flush means the client is gone.
                                                 // Returning kErrClientGone lets the code below tell
                                                 // a disconnect from a model failure.
                                                 if (!w.Write(piece) || !w.Flush())
                                                   return Fail(core::Error::Of(kErrClientGone));
                                                 return core::Ok();
                                               });
  if (out.Err) {
    // A cancelled request context also counts as a disconnect and is logged as a warning rather
    // than an error.
    bool gone = core::Is(*out.Err, kErrClientGone) || req.Context().Err().has_value();
    std::initializer_list<core::LogAttr> attrs = {{"userId", static_cast<long long>(*user_id)},
                                                  {"provider", rc.ProviderKey},
                                                  {"model", model->ModelRef},
                                                  {"action", payload->action},
                                                  {"err", *out.Err}};
    if (gone) {
      core::LogWarn("AI 写作流输出中断", attrs);
    } else {
      core::LogError("AI 写作模型执行失败", attrs);
    }
    // Before any text the editor gets a real error answer; after it the stream just ends.
    if (!started) httpx::HandleError(req, w, *out.Err);
    return;
  }
  // Example: a model that finishes with zero pieces still gets a 200 with the stream headers and
  // an empty body.
  if (!started) {
    // A complete answer without any text: an empty body under the stream's headers.
    startWriteStream(w, payload->action);
    w.Flush();
  }
}

}  // namespace navoq::aisvc
