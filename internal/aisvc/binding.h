// Bindings: which configured model serves each of the four purposes, with the generation options
// given for it, on kestrabel_ai_binding (at most one row per user and purpose).
//
// Handlers of POST /api/ai/binding/{list,set,clear} (behind RequireUser), each over one plain
// function:
//   auto out = SetBindingRecord(ctx, db::Pool(), user_id, body);   // the binding answer
// Binding an embedding model whose width is unknown probes it at once; a failed probe is only
// logged ("[ai] 绑定向量模型时探测维度失败，将在首次调用时重试") and the binding stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/httpx/request.h"

namespace navoq::aisvc {

// (purpose, required model kind) in list order: CHAT, VISION, DOC_QA (LANGUAGE), EMBEDDING.
const std::vector<std::pair<std::string, std::string>>& bindingPurposes();
// The required kind of a purpose; empty for a text that is not one.
std::string purposeModelKind(std::string_view purpose);

// An object: normalizeThinking of its "type"; true "enabled", false "disabled"; a text that is
// "enabled" or "disabled" once trimmed and lower-cased; else absent.
std::optional<std::string> normalizeThinking(const core::Json& value);
// The options object of a request (anything else reads as empty); see the readers of maxTokens /
// max_tokens, temperature (present null gives 0), thinking / deepSeekThinking and
// disableThinkingForTools (default true). JSONMode is false.
aicore::GenerationOptions parseGenerationOptionsRaw(const core::Json& value);
// The stored options text read back; the same rule as model resolution's.
aicore::GenerationOptions parseStoredGenerationOptions(const std::optional<std::string>& text);
// {"temperature","maxTokens","thinking","disableThinkingForTools"} with nulls for absent values;
// empty when a value cannot be written as JSON (a temperature of infinity or not-a-number).
std::string storedGenerationOptionsJSON(const aicore::GenerationOptions& opts);

// The value's text without surrounding blanks when it is exactly one of the four purposes.
std::optional<std::string> parsePurpose(const core::Json& value);
// HttpError 400 "用途不能为空，应为 CHAT / VISION / DOC_QA / EMBEDDING 之一" otherwise.
[[nodiscard]] core::Result<std::string> requirePurpose(const core::Json& value);

[[nodiscard]] core::Result<core::Json> LoadBindingList(const core::Context& ctx, db::Querier& q,
                                                       int64_t user_id, const core::Json& body);
[[nodiscard]] core::Result<core::Json> SetBindingRecord(const core::Context& ctx, db::Querier& q,
                                                        int64_t user_id, const core::Json& body);
[[nodiscard]] core::Status ClearBindingRecord(const core::Context& ctx, db::Querier& q,
                                              int64_t user_id, const core::Json& body);

void ListBindings(httpx::Request& req, httpx::ResponseWriter& w);
void SetBinding(httpx::Request& req, httpx::ResponseWriter& w);
void ClearBinding(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::aisvc
