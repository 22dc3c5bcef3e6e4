// What every model-configuration handler does the same way: find the local user, read the body
// as one JSON object, answer a deletion with an empty 200.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/core/error.h"
#include "internal/core/json.h"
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

}  // namespace navoq::aisvc
