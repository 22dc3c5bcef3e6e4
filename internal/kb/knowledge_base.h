// Knowledge bases: the five library handlers of /api/kb/knowledge-base/ and the record
// operations that the handlers and the assistant's write actions share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/httpx/request.h"
#include "internal/kb/request.h"
#include "internal/kb/rows.h"

namespace navoq::kb {

inline constexpr std::string_view kMsgKBName = "知识库名称必须在 1 到 120 个字符之间";
inline constexpr std::string_view kMsgKBNotEmpty = "文档库已有内容或不存在，不能撤销新建";

// {"createdAt", "description" (text or null), "id" (decimal text), "name", "updatedAt"}.
core::Json toKBResponse(const KBRow& kb);

// Inserts the user's knowledge base. The name must hold 1 to 120 code points, else HttpError
// 400 "知识库名称必须在 1 到 120 个字符之间"; it is stored as given.
[[nodiscard]] core::Result<KBRow> CreateKnowledgeBaseRecord(
    const core::Context& ctx, db::RowQueryer& q, int64_t user_id, std::string_view name,
    const std::optional<std::string>& description);
// Sets name, description (none clears it) and updated_at. The name check comes before the
// ownership check (404 "知识库不存在").
[[nodiscard]] core::Result<KBRow> UpdateKnowledgeBaseRecord(
    const core::Context& ctx, db::RowQueryer& q, int64_t user_id, int64_t knowledge_base_id,
    std::string_view name, const std::optional<std::string>& description);
// Deletes the user's knowledge base only when no node and no trash item refers to it; otherwise
// (or when there is no such knowledge base) HttpError 400 "文档库已有内容或不存在，不能撤销新建".
[[nodiscard]] core::Status DeleteEmptyKnowledgeBase(const core::Context& ctx, db::Execer& ex,
                                                    int64_t user_id, int64_t knowledge_base_id);
// Deletes the knowledge base with all its content, on the process-wide pool: ownership (404
// "知识库不存在"); the stored objects its articles and trash items keep; its import jobs through
// the import store (their queued tasks removed, their originals collected); the row, with the
// wiki and chunk rows of the knowledge base in the same transaction; then the clean-up of the
// collected objects is scheduled. Stops at the first failing step with its error.
[[nodiscard]] core::Status DeleteKnowledgeBaseRecord(const core::Context& ctx, int64_t user_id,
                                                     int64_t knowledge_base_id);

// Handlers (POST).
// {"pageNum", "pageSize", "isAsc", "orderByColumn"} → the list body of the user's knowledge
// bases by updated_at (newest first unless ascending).
LibraryResult ListKnowledgeBases(httpx::Request& req, httpx::ResponseWriter& w);
// {"name", "description"} → the new knowledge base.
LibraryResult CreateKnowledgeBase(httpx::Request& req, httpx::ResponseWriter& w);
// {"knowledgeBaseId"} → the knowledge base.
LibraryResult DetailKnowledgeBase(httpx::Request& req, httpx::ResponseWriter& w);
// {"knowledgeBaseId", "name", "description"} → the knowledge base after the update.
LibraryResult UpdateKnowledgeBase(httpx::Request& req, httpx::ResponseWriter& w);
// {"knowledgeBaseId"} → {"knowledgeBaseId"}.
LibraryResult DeleteKnowledgeBase(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::kb
