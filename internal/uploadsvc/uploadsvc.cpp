#include "internal/uploadsvc/uploadsvc.h"

#include <array>
#include <optional>
#include <utility>

#include "internal/auth/user.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/serve_file.h"
#include "internal/storage/storage.h"

namespace navoq::uploadsvc {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kContentTypes{{
    {".gif", "image/gif"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".m4v", "video/mp4"},
    {".mov", "video/quicktime"},
    {".mp4", "video/mp4"},
    {".ogv", "video/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
}};

core::Error badKey(std::string_view msg) { return httpx::NewHttpError(400, std::string(msg)); }

// A text member of a JSON body: absent or null is empty; another type fails to decode.
struct TextField {
  const char* key;
  std::string value;
};

core::Status readTextField(httpx::Request& req, TextField& field) {
  auto value = httpx::ReadJSONValue(req);
  if (!value) return core::Fail(value.error());
  if (value->is_null()) return core::Ok();
  auto fail = [] { return core::Fail(httpx::NewHttpError(400, "请求体必须是合法 JSON")); };
  if (!value->is_object()) return fail();
  auto it = value->find(field.key);
  if (it == value->end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return fail();
  field.value = it->get<std::string>();
  return core::Ok();
}

// The current user, or an answer of 503 when a route lacks its guard.
auth::UserPtr requireUser(httpx::Request& req, httpx::ResponseWriter& w) {
  auth::UserPtr user = auth::CurrentUser(req);
  if (!user) httpx::ErrorJSON(req, w, 503, "本机用户尚未就绪");
  return user;
}

}  // namespace

core::Result<std::string> resolveLocalObjectKey(std::string_view raw) {
  if (raw.starts_with("/")) raw.remove_prefix(1);
  std::string key(core::TrimSpace(storage::StripS4KeyPrefix(raw)));
  if (key.empty()) return core::Fail(badKey("对象键不能为空"));
  if (key.front() == '/' || key.size() > storage::kMaxKeyBytes) {
    return core::Fail(badKey("对象键不合法"));
  }
  const std::vector<std::string> segs = core::Split(key, "/");
  if (segs.size() > storage::kMaxKeySegments) return core::Fail(badKey("对象键不合法"));
  for (const std::string& seg : segs) {
    if (seg.empty() || seg == "." || seg == ".." || seg.starts_with(storage::kUploadTempPrefix) ||
        seg.starts_with(storage::kImportTempPrefix)) {
      return core::Fail(badKey("对象键不合法"));
    }
  }
  return key;
}

std::string ContentTypeForKey(std::string_view key) {
  std::string k = storage::StripS4KeyPrefix(key);
  std::string_view name = k;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(kOctetStream);
  std::string ext = core::ToLowerASCII(name.substr(dot));
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return std::string(type);
  }
  return std::string(kOctetStream);
}

void PresignPutObject(httpx::Request& req, httpx::ResponseWriter& w) {
  auth::UserPtr user = requireUser(req, w);
  if (!user) return;
  TextField field{"filename", {}};
  if (httpx::HandleError(req, w, readTextField(req, field))) return;
  std::string_view name = core::TrimSpace(field.value);
  if (name.empty()) return httpx::ErrorJSON(req, w, 400, "filename 不能为空");
  std::string key = storage::BuildObjectKey(name, user->ID, "");
  std::string url = storage::LocalObjectURL(key);
  if (size_t at = url.find("/upload/local/"); at != std::string::npos) {
    url.replace(at, std::string_view("/upload/local/").size(), "/upload/object/");
  }
  httpx::OK(req, w, core::Json{{"objectKey", key}, {"presignedUrl", url}});
}

void PresignGetObject(httpx::Request& req, httpx::ResponseWriter& w) {
  if (!requireUser(req, w)) return;
  TextField field{"objectKey", {}};
  if (httpx::HandleError(req, w, readTextField(req, field))) return;
  std::string_view raw = core::TrimSpace(field.value);
  if (raw.empty()) return httpx::ErrorJSON(req, w, 400, "objectKey 不能为空");
  auto key = resolveLocalObjectKey(raw);
  if (!key) return httpx::HandleError(req, w, key.error());
  httpx::OK(req, w, core::Json{{"url", storage::LocalObjectURL(*key)}});
}

void UploadObject(httpx::Request& req, httpx::ResponseWriter& w) {
  auth::UserPtr user = requireUser(req, w);
  if (!user) return;
  auto key = resolveLocalObjectKey(req.Param("objectKey"));
  if (!key) return httpx::HandleError(req, w, key.error());
  if (!key->starts_with(fmt::format("uploads/{}/", user->ID))) {
    return httpx::ErrorJSON(req, w, 403, "不能上传到其他用户的目录");
  }
  // A large file on a slow disk or link must not be cut by the server's time-outs.
  req.LiftDeadlines();
  storage::Reader body = [&req](char* buf, size_t n) { return req.ReadBody(buf, n); };
  auto st = storage::WriteObjectStream(req.Context(), *key, body, ContentTypeForKey(*key), 0);
  if (!st) {
    constexpr std::string_view kMsg = "文件接收或保存失败，请重试上传";
    return httpx::HandleError(req, w,
                              core::Wrap(std::string(kMsg), st.error())
                                  .WithDetail(httpx::HttpError{500, std::string(kMsg)}));
  }
  w.WriteHeader(204);
}

void UploadLocalObject(httpx::Request& req, httpx::ResponseWriter& w) { UploadObject(req, w); }

void ServeLocalObject(httpx::Request& req, httpx::ResponseWriter& w) {
  auto key = resolveLocalObjectKey(req.Param("objectKey"));
  if (!key) return httpx::HandleError(req, w, key.error());
  auto obj = storage::OpenLocalObject(*key);
  if (!obj) {
    if (core::Is(obj.error(), storage::kErrNotExist)) {
      req.RecordError(obj.error());
      return httpx::ErrorJSON(req, w, 404, "文件不存在");
    }
    return httpx::HandleError(req, w, core::Wrap("打开对象失败", obj.error()));
  }
  w.Header().Set("Cache-Control", "private, max-age=3600");
  w.Header().Set("Content-Type", ContentTypeForKey(*key));
  httpx::ServeOpenFile(req, w, obj->file.fd(), *key);
  // The file closes with `obj`.
}

}  // namespace navoq::uploadsvc
