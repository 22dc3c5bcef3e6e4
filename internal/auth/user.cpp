/*
 * Keeps the single local user in a process-wide cache and serves it over HTTP. EnsureLocalUser
 * loads the first row, inserting one with the default nickname when the table is empty, and stores
 * it in the cache. RequireUser puts the cached pointer into each request's context, where Me and
 * ProfileUpdate read it. ProfileUpdate checks the input, writes it with UpdateProfile and replaces
 * the cache with the stored row. The cache holds a const User that is swapped whole, so a request
 * keeps the snapshot it started with.
 */
#include "internal/auth/user.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "internal/core/text.h"
#include "internal/db/db.h"
#include "internal/httpx/httpx.h"

namespace navoq::auth {

namespace {

constexpr std::string_view kSuperAdmin = "SUPER_ADMIN";
constexpr std::string_view kDefaultNickname = "我";
constexpr size_t kMaxNicknameRunes = 32;
constexpr size_t kMaxAvatarBytes = 2048;

// Readers take it shared and writers take it exclusively.
std::shared_mutex g_mu;
UserPtr g_user;  // guarded by g_mu

// The six columns every query of the user returns, in the order scanUser reads them.
core::Result<User> scanUser(const db::Row& row) {
  User u;
  // The column order must match the RETURNING and SELECT lists below.
  TRY(row.Scan(u.ID, u.Nickname, u.Avatar, u.NicknameConfirmedAt, u.CreatedAt, u.UpdatedAt));
  return u;
}

constexpr std::string_view kSelectFirstUser = R"sql(
SELECT id, nickname, avatar, nickname_confirmed_at, created_at, updated_at
FROM kestrabel_user
ORDER BY id
LIMIT 1)sql";

constexpr std::string_view kInsertLocalUser = R"sql(
INSERT INTO kestrabel_user (nickname) VALUES ($1)
RETURNING id, nickname, avatar, nickname_confirmed_at, created_at, updated_at)sql";

// $4 tells whether the nickname was given: only then is its first confirmation recorded.
constexpr std::string_view kUpdateProfile = R"sql(
UPDATE kestrabel_user
SET nickname = $2,
    avatar = $3,
    updated_at = now(),
    nickname_confirmed_at = CASE WHEN $4::boolean
                                 THEN COALESCE(nickname_confirmed_at, now())
                                 ELSE nickname_confirmed_at END
WHERE id = $1
RETURNING id, nickname, avatar, nickname_confirmed_at, created_at, updated_at)sql";

}  // namespace

bool User::IsSuperAdmin() const { return SystemRole == kSuperAdmin; }

// The id is sent as a string. nicknameConfirmed tells only whether a confirmation time is set.
core::Json User::ToUserResponse() const {
  core::Json j = core::Json::object();
  j["avatar"] = Avatar ? core::Json(*Avatar) : core::Json(nullptr);
  j["id"] = std::to_string(ID);
  j["nickname"] = Nickname;
  j["nicknameConfirmed"] = NicknameConfirmedAt.has_value();
  return j;
}

void setLocalUser(User user) {
  // The copy is made before the lock is taken, so the lock only covers the pointer swap.
  auto next = std::make_shared<const User>(std::move(user));
  std::unique_lock lock(g_mu);
  g_user = std::move(next);
}

UserPtr cachedLocalUser() {
  std::shared_lock lock(g_mu);
  return g_user;
}

void ResetLocalUserForTesting() {
  std::unique_lock lock(g_mu);
  g_user.reset();
}

core::Result<User> EnsureLocalUser(const core::Context& ctx, db::RowQueryer& q) {
  auto row = q.QueryRow(ctx, kSelectFirstUser);
  // Only "no rows" leads to the insert. Any other query error is returned as it is.
  if (!row && core::Is(row.error(), db::kErrNoRows)) {
    row = q.QueryRow(ctx, kInsertLocalUser, std::string(kDefaultNickname));
  }
  if (!row) return core::Fail(row.error());
  auto user = scanUser(*row);
  if (!user) return core::Fail(user.error());
  setLocalUser(*user);
  return user;
}

UserPtr CurrentUser(const core::Context& ctx) {
  const UserPtr* u = ctx.Value(kUserKey);
  return u ? *u : nullptr;
}

UserPtr CurrentUser(const httpx::Request& req) { return CurrentUser(req.Context()); }

httpx::Middleware RequireUser() {
  return [](httpx::Request& req, httpx::ResponseWriter& w, const httpx::Next& next) {
    UserPtr user = cachedLocalUser();
    if (!user) {
      httpx::ErrorJSON(req, w, 503, "本机用户尚未就绪");
      return;
    }
    // Every later handler in the chain sees this pointer, even if the cache is replaced during the
    // request.
    req.SetContext(core::WithValue(req.Context(), kUserKey, std::move(user)));
    next();
  };
}

void Me(httpx::Request& req, httpx::ResponseWriter& w) {
  UserPtr user = CurrentUser(req);
  if (!user) {
    // Only reachable when the route is registered without RequireUser.
    httpx::ErrorJSON(req, w, 503, "本机用户尚未就绪");
    return;
  }
  httpx::OK(req, w, user->ToUserResponse());
}

// Absent and null members stay empty; any other value than text is a decoding failure.
void from_json(const core::Json& j, ProfileInput& in) {
  // A null body leaves both fields empty, so nothing changes.
  if (j.is_null()) return;
  if (!j.is_object()) throw std::invalid_argument("profile must be an object");
  auto member = [&](const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    out = it->get<std::string>();  // throws for another type
  };
  member("nickname", in.Nickname);
  member("avatar", in.Avatar);
}

core::Result<User> UpdateProfile(const core::Context& ctx, db::RowQueryer& q, const User& current,
                                 const ProfileInput& in) {
  std::string nickname = current.Nickname;
  std::optional<std::string> avatar = current.Avatar;
  // The nickname is trimmed and then counted in runes, so it must be 1 to 32. "  " fails and 32
  // CJK characters pass.
  if (in.Nickname) {
    std::string_view trimmed = core::TrimSpace(*in.Nickname);
    size_t runes = core::RuneCount(trimmed);
    if (runes < 1 || runes > kMaxNicknameRunes) {
      return core::Fail(httpx::NewHttpError(400, "昵称长度应为 1 到 32 个字符"));
    }
    nickname = std::string(trimmed);
  }
  if (in.Avatar) {
    std::string_view trimmed = core::TrimSpace(*in.Avatar);
    // The avatar's limit is 2048 bytes after trimming. A blank avatar becomes null and clears the
    // stored one.
    if (trimmed.size() > kMaxAvatarBytes)
      return core::Fail(httpx::NewHttpError(400, "头像地址过长"));
    avatar = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }
  // in.Nickname.has_value() fills $4, so sending only an avatar does not mark the nickname as
  // confirmed.
  auto row = q.QueryRow(ctx, kUpdateProfile, current.ID, nickname, avatar, in.Nickname.has_value());
  if (!row) return core::Fail(core::Wrap("更新用户资料失败", row.error()));
  auto updated = scanUser(*row);
  if (!updated) return core::Fail(core::Wrap("更新用户资料失败", updated.error()));
  // SystemRole is not among the returned columns, so it is carried over from the current user.
  updated->SystemRole = current.SystemRole;
  return updated;
}

void ProfileUpdate(httpx::Request& req, httpx::ResponseWriter& w) {
  UserPtr user = CurrentUser(req);
  if (!user) return httpx::ErrorJSON(req, w, 503, "本机用户尚未就绪");
  ProfileInput in;
  if (auto st = httpx::ReadJSON(req, in); !st) {
    req.RecordError(st.error());
    return httpx::ErrorJSON(req, w, 400, "请求参数错误");
  }
  auto updated = UpdateProfile(req.Context(), db::Pool(), *user, in);
  if (!updated) return httpx::HandleError(req, w, updated.error());
  // The cache is replaced only after the database write and scan succeed.
  setLocalUser(*updated);
  httpx::OK(req, w, updated->ToUserResponse());
}

}  // namespace navoq::auth
