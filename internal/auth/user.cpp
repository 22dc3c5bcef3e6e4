#include "internal/auth/user.h"

#include <mutex>
#include <shared_mutex>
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

std::shared_mutex g_mu;
UserPtr g_user;  // guarded by g_mu

// The six columns every query of the user returns, in the order scanUser reads them.
core::Result<User> scanUser(const db::Row& row) {
  User u;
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

struct ProfileInput {
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
};

// Absent and null members stay empty; any other non-text value is a decoding failure.
core::Result<ProfileInput> decodeProfile(std::string_view body) {
  auto value = httpx::ParseFirstJSON(body);
  if (!value) return core::Fail(value.error());
  ProfileInput in;
  if (value->is_null()) return in;
  if (!value->is_object()) return core::Fail("json: cannot unmarshal into profile");
  auto member = [&](const char* key, std::optional<std::string>& out) -> core::Status {
    auto it = value->find(key);
    if (it == value->end() || it->is_null()) return core::Ok();
    if (!it->is_string()) return core::Fail(core::Errorf("json: cannot unmarshal {}", key));
    out = it->get<std::string>();
    return core::Ok();
  };
  TRY(member("nickname", in.nickname));
  TRY(member("avatar", in.avatar));
  return in;
}

}  // namespace

bool User::IsSuperAdmin() const { return SystemRole == kSuperAdmin; }

core::Json User::ToUserResponse() const {
  core::Json j = core::Json::object();
  j["avatar"] = Avatar ? core::Json(*Avatar) : core::Json(nullptr);
  j["id"] = std::to_string(ID);
  j["nickname"] = Nickname;
  j["nicknameConfirmed"] = NicknameConfirmedAt.has_value();
  return j;
}

void setLocalUser(User user) {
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

core::Result<User> EnsureLocalUser(const core::Context& ctx) {
  auto row = db::Pool().QueryRow(ctx, kSelectFirstUser);
  if (!row && core::Is(row.error(), db::kErrNoRows)) {
    row = db::Pool().QueryRow(ctx, kInsertLocalUser, std::string(kDefaultNickname));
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

void ProfileUpdate(httpx::Request& req, httpx::ResponseWriter& w) {
  UserPtr user = CurrentUser(req);
  if (!user) {
    httpx::ErrorJSON(req, w, 503, "本机用户尚未就绪");
    return;
  }
  auto body = req.ReadAllBody();
  core::Result<ProfileInput> in =
      body ? decodeProfile(*body) : core::Result<ProfileInput>(core::Fail(body.error()));
  if (!in) {
    req.RecordError(in.error());
    httpx::ErrorJSON(req, w, 400, "请求参数错误");
    return;
  }

  std::string nickname = user->Nickname;
  std::optional<std::string> avatar = user->Avatar;
  if (in->nickname) {
    std::string_view trimmed = core::TrimSpace(*in->nickname);
    size_t runes = core::RuneCount(trimmed);
    if (runes < 1 || runes > kMaxNicknameRunes) {
      httpx::ErrorJSON(req, w, 400, "昵称长度应为 1 到 32 个字符");
      return;
    }
    nickname = std::string(trimmed);
  }
  if (in->avatar) {
    std::string_view trimmed = core::TrimSpace(*in->avatar);
    if (trimmed.size() > kMaxAvatarBytes) {
      httpx::ErrorJSON(req, w, 400, "头像地址过长");
      return;
    }
    avatar = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }

  auto row = db::Pool().QueryRow(req.Context(), kUpdateProfile, user->ID, nickname, avatar,
                                 in->nickname.has_value());
  if (!row) return httpx::HandleError(req, w, core::Wrap("更新用户资料失败", row.error()));
  auto updated = scanUser(*row);
  if (!updated) return httpx::HandleError(req, w, core::Wrap("更新用户资料失败", updated.error()));
  updated->SystemRole = user->SystemRole;
  setLocalUser(*updated);
  httpx::OK(req, w, updated->ToUserResponse());
}

}  // namespace navoq::auth
