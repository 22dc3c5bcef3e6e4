// The two token checks in front of the HTTP API: the access token on every "/api" route and the
// internal token on the routes only the desktop shell calls. Both compare in constant time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/httpx/router.h"

namespace navoq::auth {

inline constexpr std::string_view kAccessTokenHeader = "X-Navoq-Access";
inline constexpr std::string_view kAccessTokenCookie = "navoq_access";
inline constexpr std::string_view kInternalTokenHeader = "X-Navoq-Internal";

// With an empty token every request passes. Otherwise the header "X-Navoq-Access" must equal the
// token; when the header is empty, the cookie "navoq_access" (URL-query decoded; undecodable
// counts as empty) is used instead. Mismatch: 401 "访问令牌无效".
httpx::Middleware RequireAccessToken(std::string token);

// The header "X-Navoq-Internal" must equal the token, which must not be empty; otherwise
// 403 "无权访问". With no internal token configured every guarded route answers 403.
httpx::Middleware RequireInternalToken(std::string token);

// Equal length and equal bytes, in time that depends only on the length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Decodes a URL query component ("+" is a blank, "%XX" a byte); empty on a broken escape.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace navoq::auth
