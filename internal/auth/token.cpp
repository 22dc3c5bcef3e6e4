/*
 * Implements the access-token and internal-token middlewares, plus their two helpers. The access
 * check takes the header or falls back to the query-decoded cookie. The internal check reads only
 * its header. Both compare with ConstantTimeEqual.
 */
#include "internal/auth/token.h"

#include <openssl/crypto.h>

#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::auth {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The presented access token: the header, or the cookie when the header is empty.
std::string presentedAccessToken(const httpx::Request& req) {
  std::string_view header = req.Header().Get(kAccessTokenHeader);
  if (!header.empty()) return std::string(header);
  auto cookie = req.Cookie(kAccessTokenCookie);
  if (!cookie) return {};
  // A cookie that cannot be decoded becomes "", which never matches a configured token.
  return QueryUnescape(*cookie).value_or(std::string());
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A "%" needs two more characters. "%" at the end or "%2" fails the whole decode.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

httpx::Middleware RequireAccessToken(std::string token) {
  return [token = std::move(token)](httpx::Request& req, httpx::ResponseWriter& w,
                                    const httpx::Next& next) {
    // An empty token turns the check off.
    if (token.empty()) return next();
    if (!ConstantTimeEqual(presentedAccessToken(req), token)) {
      httpx::ErrorJSON(req, w, 401, "访问令牌无效");
      return;
    }
    next();
  };
}

httpx::Middleware RequireInternalToken(std::string token) {
  return [token = std::move(token)](httpx::Request& req, httpx::ResponseWriter& w,
                                    const httpx::Next& next) {
    std::string_view presented = req.Header().Get(kInternalTokenHeader);
    // Here an empty token blocks every request instead of letting them through.
    if (token.empty() || !ConstantTimeEqual(presented, token)) {
      httpx::ErrorJSON(req, w, 403, "无权访问");
      return;
    }
    next();
  };
}

}  // namespace navoq::auth
