// The editor's AI writing stream, POST /api/ai/write/stream (behind RequireUser): continue,
// rewrite, expand, shorten, translate or change the tone of the user's text with the "CHAT"
// model, answered as plain text written and flushed piece by piece as the model produces it.
//
// The status line and headers go out with the first piece: a failure before any text (no model
// bound, a provider refusing the call) is an ordinary error answer, never an empty 200 the editor
// would take for a finished, empty result. Once text has gone out a failure only ends the stream
// (and is logged).
#pragma once

#include <optional>
#include <string>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/httpx/request.h"

namespace navoq::aisvc {

struct writeRequestPayload {
  std::string action;
  std::string selectedText;
  std::string contextBefore;
  std::string contextAfter;
  std::optional<std::string> language;  // one of the six codes
  std::optional<std::string> tone;      // one of the five tones
};

// HttpError 400 "不支持的写作操作", "请先选中要操作的文本", "没有可续写的上文",
// "请选择翻译目标语言" or "请选择目标语气". Texts are cut: a selection over 8000 characters to its
// first and last 4000 around "\n\n[中间已截断]\n\n", the text before to its first 4000 +
// "\n\n[已截断]", the text after to "[已截断]\n\n" + its last 4000.
[[nodiscard]] core::Result<writeRequestPayload> validateWriteRequest(const core::Json& body);
std::string buildWriteSystemPrompt(const std::string& action);
// Fails with "missing tone" / "missing language" when the action needs one that is absent.
[[nodiscard]] core::Result<std::string> buildWriteUserMessage(const writeRequestPayload& p);

void StreamWrite(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::aisvc
