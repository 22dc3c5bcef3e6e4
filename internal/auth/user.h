// The one local user of the server: the row made at start-up, the process-wide cache of it, the
// guard that puts it into the request context, and the two profile handlers.
//
//   // start-up, after the migrations and the pool:
//   auto user = auth::EnsureLocalUser(startup_ctx, db::Pool());
//   if (!user) return core::Fail(core::Wrap("初始化本机用户失败", user.error()));
//
//   // any handler of a group guarded by RequireUser:
//   auto user = auth::CurrentUser(req);           // null only outside such groups
//   int64_t uid = user->ID;
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/db/db.h"
#include "internal/httpx/request.h"
#include "internal/httpx/router.h"

namespace navoq::auth {

// The local user as read from kestrabel_user. Never changed once shared: an update makes a new
// record.
struct User {
  int64_t ID = 0;
  std::string Nickname;
  std::optional<std::string> Avatar;
  // The table has no role column: always empty for the local user.
  std::string SystemRole;
  std::optional<core::Time> NicknameConfirmedAt;
  core::Time CreatedAt;
  core::Time UpdatedAt;

  // True exactly for the role "SUPER_ADMIN" (so never for the local user).
  bool IsSuperAdmin() const;
  // {"avatar": text or null, "id": "<decimal>", "nickname": text, "nicknameConfirmed": bool}.
  core::Json ToUserResponse() const;
};

using UserPtr = std::shared_ptr<const User>;

// Request-context key under which RequireUser stores the cached user.
inline const core::ContextKey<UserPtr> kUserKey{"navoq.user"};

// Loads the user row with the smallest id through `q`, or inserts one with the nickname "我" when
// the table is empty, stores it in the cache and returns it. Database errors are returned
// unchanged.
[[nodiscard]] core::Result<User> EnsureLocalUser(const core::Context& ctx, db::RowQueryer& q);

// The user stored under "navoq.user", or null when none is stored.
UserPtr CurrentUser(const core::Context& ctx);
UserPtr CurrentUser(const httpx::Request& req);

// Guard of the route groups that act for the user: stores the cached user in the request
// context, or answers 503 "本机用户尚未就绪" while there is none.
httpx::Middleware RequireUser();

// GET /api/auth/me: 200 with the current user's ToUserResponse.
void Me(httpx::Request& req, httpx::ResponseWriter& w);

// The body of a profile update: {"nickname"?: text, "avatar"?: text}. An absent or null member
// stays empty (the field is left unchanged); a member of another type fails decoding.
struct ProfileInput {
  std::optional<std::string> Nickname;
  std::optional<std::string> Avatar;
};
void from_json(const core::Json& j, ProfileInput& in);

// Updates the profile of `current` through `q` and returns the updated user (the cache is left
// to the caller). A given nickname is trimmed and must hold 1..32 code points (HttpError 400
// "昵称长度应为 1 到 32 个字符"); its first confirmation is recorded. A given avatar is trimmed and
// must hold at most 2048 bytes (HttpError 400 "头像地址过长"); a blank one clears it. A database
// failure, or a row that is gone, is wrapped as "更新用户资料失败".
[[nodiscard]] core::Result<User> UpdateProfile(const core::Context& ctx, db::RowQueryer& q,
                                               const User& current, const ProfileInput& in);

// POST /api/auth/profile/update: decodes ProfileInput (any failure: 400 "请求参数错误"), runs
// UpdateProfile on the pool (its refusals as they are, a database failure 500), stores the
// updated user in the cache and answers 200 with it.
void ProfileUpdate(httpx::Request& req, httpx::ResponseWriter& w);

// The cache, under a reader-writer lock.
void setLocalUser(User user);
UserPtr cachedLocalUser();
// Empties the cache (tests: the state before start-up made the user).
void ResetLocalUserForTesting();

}  // namespace navoq::auth
