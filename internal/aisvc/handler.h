// What every model-configuration handler does the same way: find the local user, read the body
// as one JSON object, answer a deletion with an empty 200.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/httpx/request.h"

namespace navoq::aisvc {

// The local user's id; without a user in the request (a route registered without RequireUser)
// answers 503 "本机用户尚未就绪" and gives nothing.
std::optional<int64_t> currentUserID(httpx::Request& req, httpx::ResponseWriter& w);

// The body as a JSON object (null reads as an empty object). Anything else fails like ReadJSON:
// 413 "请求体超过允许大小" or 400 "请求体必须是合法 JSON". The parser's own text is not kept in
// the error, since it can quote a stretch of the body (an API key) into the error log.
[[nodiscard]] core::Result<core::Json> readBodyObject(httpx::Request& req);

// Status 200 with an empty body.
void writeEmptyOK(httpx::ResponseWriter& w);

// The plain functions behind the handlers that read a body: the user's id and the body object in,
// the answer object (or nothing, for a deletion) out.
using BodyAction = core::Result<core::Json> (*)(const core::Context&, db::Querier&, int64_t,
                                                const core::Json&);
using DeleteAction = core::Status (*)(const core::Context&, db::Querier&, int64_t,
                                      const core::Json&);

// The whole handler around an action on the shared pool: the local user, readBodyObject, the
// action, then 200 with its answer (an empty body for a deletion) or the error's answer.
void serveBodyAction(httpx::Request& req, httpx::ResponseWriter& w, BodyAction action);
void serveDeleteAction(httpx::Request& req, httpx::ResponseWriter& w, DeleteAction action);

}  // namespace navoq::aisvc
