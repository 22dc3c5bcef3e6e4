// The frame every library handler runs in: the adapter `run` that the route table calls, the
// readers of the loosely typed JSON body, the error makers, the ownership and placement checks
// with which every library operation begins, and the tag rules.
//
//   LibraryResult DetailThing(httpx::Request& req, httpx::ResponseWriter&) {
//     core::Json body = TRY(readBody(req));
//     int64_t id = TRY(reqID(field(body, "knowledgeBaseId"), kMsgBadID));
//     KBRow kb = TRY(assertKnowledgeBaseOwner(req.Context(), db::Pool(), currentUser(req).ID, id));
//     return core::Json{{"id", std::to_string(kb.ID)}};
//   }
//   g.POST("/thing/detail", kb::Library(DetailThing));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/user.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/httpx/httpx.h"
#include "internal/kb/rows.h"

namespace navoq::kb {

inline constexpr std::string_view kMsgBadBody = "请求体必须是合法 JSON";
inline constexpr std::string_view kMsgBadID = "ID 必须是正整数";
inline constexpr std::string_view kMsgKBNotFound = "知识库不存在";
inline constexpr std::string_view kMsgNodeNotFound = "节点不存在";
inline constexpr std::string_view kMsgBadParent = "父节点必须是当前知识库下的文件夹";
inline constexpr std::string_view kMsgTooManyTags = "标签数量不能超过 20";
inline constexpr std::string_view kMsgTagTooLong = "标签长度不能超过 80";

// Frame.

// A library handler's outcome: an answer written as JSON with 200, none (the handler answered
// itself), or an error for the common mapping.
using LibraryResult = core::Result<std::optional<core::Json>>;
using LibraryHandler = std::function<LibraryResult(httpx::Request&, httpx::ResponseWriter&)>;

// Runs `handler`: an error goes to httpx::HandleError; a value is written with status 200;
// neither writes nothing.
void run(httpx::Request& req, httpx::ResponseWriter& w, const LibraryHandler& handler);
// The route table's adapter: a handler that runs `handler` through `run`.
httpx::Handler Library(LibraryHandler handler);

// The user the RequireUser guard put into the request (the guard guarantees it is set).
const auth::User& currentUser(const httpx::Request& req);

// The body as one JSON object. Every failure (no body, empty, not JSON, not an object, cut
// short by the body limit) is HttpError 400 "请求体必须是合法 JSON" (never 413); the literal null
// gives an empty object.
[[nodiscard]] core::Result<core::Json> readBody(httpx::Request& req);

// Body readers. A member holding null counts as missing.

// Base-10 signed 64-bit integer with an optional sign ("+42", "-7") and nothing else.
std::optional<int64_t> parseInt64(std::string_view s);
// A JSON number without fraction within the 64-bit range, or a text that, trimmed, is one as
// parseInt64 reads it; anything else gives none. The sign is the caller's to check.
std::optional<int64_t> integerValue(const core::Json& v);
// The member `key` of `body`, or nullptr when it is missing or null.
const core::Json* field(const core::Json& body, std::string_view key);
// A required id above 0: a number without fraction, or a text that, trimmed, is a base-10
// signed 64-bit integer ("+42" allowed). Anything else is HttpError 400 with `message`.
[[nodiscard]] core::Result<int64_t> reqID(const core::Json* value, std::string_view message);
// The same accepted forms; anything else gives none, never an error.
std::optional<int64_t> parseOptionalID(const core::Json& body, std::string_view key);
// toStr of the member, trimmed; "" when missing.
std::string trimmedString(const core::Json& body, std::string_view key);
// Missing, null or blank gives none; otherwise the trimmed text, at most `max_runes` code
// points, else HttpError 400 "<key> 长度不能超过 <max>".
[[nodiscard]] core::Result<std::optional<std::string>> nullableTrimmed(const core::Json& body,
                                                                       std::string_view key,
                                                                       size_t max_runes);
// The member when it is a JSON boolean, else false (the text "true" is false).
bool rawBool(const core::Json& body, std::string_view key);

// Error makers (HttpError).
core::Error badReq(std::string_view message);
// An empty message becomes "数据不存在".
core::Error notFoundErr(std::string_view message);

// Ownership and placement.

// The user's knowledge base; none is HttpError 404 "知识库不存在".
[[nodiscard]] core::Result<KBRow> assertKnowledgeBaseOwner(const core::Context& ctx,
                                                           db::RowQueryer& q, int64_t user_id,
                                                           int64_t knowledge_base_id);
// The user's node in any of the user's knowledge bases; none is HttpError 404 "节点不存在".
[[nodiscard]] core::Result<NodeRow> assertNodeOwner(const core::Context& ctx, db::RowQueryer& q,
                                                    int64_t user_id, int64_t node_id);
// No parent id: the root, no node. Otherwise the user's node (404 "节点不存在"), which must be a
// FOLDER of the knowledge base, else HttpError 400 "父节点必须是当前知识库下的文件夹".
[[nodiscard]] core::Result<std::optional<NodeRow>> assertFolderParent(
    const core::Context& ctx, db::RowQueryer& q, int64_t user_id, int64_t knowledge_base_id,
    std::optional<int64_t> parent_id);
// One more than the largest sort order among the user's nodes under that parent of the
// knowledge base (1 for the first child). Read without a lock.
[[nodiscard]] core::Result<int32_t> nextSortOrder(const core::Context& ctx, db::RowQueryer& q,
                                                  int64_t user_id, int64_t knowledge_base_id,
                                                  std::optional<int64_t> parent_id);

// Tags.

// The article's tags in ascending order; empty when it has none.
[[nodiscard]] core::Result<std::vector<std::string>> loadTags(const core::Context& ctx,
                                                              db::Queryer& q, int64_t article_id);
// Each element through toStr, trimmed, empty ones dropped; more than 20 left (counted before
// duplicates go) is 400 "标签数量不能超过 20"; one over 80 code points is 400 "标签长度不能超过
// 80"; exact duplicates removed, first occurrence kept. A value that is not a list gives none.
[[nodiscard]] core::Result<std::vector<std::string>> normalizeTags(const core::Json& list);
// Deletes every tag of the article, then inserts the tags in order (a repeated tag is ignored).
[[nodiscard]] core::Status replaceArticleTags(const core::Context& ctx, db::Execer& ex,
                                              int64_t article_id,
                                              const std::vector<std::string>& tags);

}  // namespace navoq::kb
