/*
 * Turns upload and serving requests into object-storage operations. Handlers check for a current
 * user where needed and decode the body, then call the plain functions, whose refusals are
 * HttpErrors that HandleError answers. Every key from a path or a body passes
 * resolveLocalObjectKey before it reaches storage, and ContentTypeForKey picks the media type from
 * the extension. Uploads need a user and must stay below that user's directory; serving needs
 * neither.
 */
#include "internal/uploadsvc/uploadsvc.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

#include "internal/auth/user.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/serve_file.h"
#include "internal/storage/storage.h"

namespace navoq::uploadsvc {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Looked up by a linear scan on the lower-cased extension, so order does not matter. Any extension
// missing here, such as .svg or .html, is served as octet-stream.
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

// A text member of a JSON body: absent or null leaves it empty; another type fails decoding.
void readText(const core::Json& j, const char* key, std::string& out) {
  // A null body leaves the field empty, so the caller's blank-value check answers it.
  if (j.is_null()) return;
  if (!j.is_object()) throw std::invalid_argument("body must be an object");
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();  // throws for another type
}

struct presignPutRequest {
  std::string filename;
};
void from_json(const core::Json& j, presignPutRequest& r) { readText(j, "filename", r.filename); }

struct presignGetRequest {
  std::string objectKey;
};
void from_json(const core::Json& j, presignGetRequest& r) { readText(j, "objectKey", r.objectKey); }

// The current user, or an answer of 503 when a route lacks its guard.
auth::UserPtr requireUser(httpx::Request& req, httpx::ResponseWriter& w) {
  auth::UserPtr user = auth::CurrentUser(req);
  // The error answer is already written here. Callers must return on a null result and write
  // nothing more.
  if (!user) httpx::ErrorJSON(req, w, 503, "本机用户尚未就绪");
  return user;
}

}  // namespace

core::Result<std::string> resolveLocalObjectKey(std::string_view raw) {
  // Only one slash is dropped, so "//uploads/1/a" keeps a leading "/" and is refused below.
  if (raw.starts_with("/")) raw.remove_prefix(1);
  std::string key(core::TrimSpace(storage::StripS4KeyPrefix(raw)));
  if (key.empty()) return core::Fail(badKey("对象键不能为空"));
  if (key.front() == '/' || key.size() > storage::kMaxKeyBytes) {
    return core::Fail(badKey("对象键不合法"));
  }
  // Empty pieces show up as segments, e.g. "uploads/1/" ends in an empty segment and is refused.
  const std::vector<std::string> segs = core::Split(key, "/");
  if (segs.size() > storage::kMaxKeySegments) return core::Fail(badKey("对象键不合法"));
  for (const std::string& seg : segs) {
    // A segment that merely starts with dots, such as "..x", passes. No segment may name a write's
    // temporary file.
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
  // Only the last segment counts, so "uploads/1.png/noext" has no extension.
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(kOctetStream);
  // The extension runs from the last dot: "x.png.gz" gives ".gz", and a bare ".png" gives ".png".
  std::string ext = core::ToLowerASCII(name.substr(dot));
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return std::string(type);
  }
  return std::string(kOctetStream);
}

core::Result<PresignedPut> PresignPut(int64_t user_id, std::string_view file_name) {
  std::string_view name = core::TrimSpace(file_name);
  if (name.empty()) return core::Fail(httpx::NewHttpError(400, "filename 不能为空"));
  PresignedPut out;
  out.ObjectKey = storage::BuildObjectKey(name, user_id, "");
  out.PresignedURL = storage::LocalObjectURL(out.ObjectKey);
  constexpr std::string_view kLocal = "/upload/local/";
  // Turns the serving path into the PUT path. A URL without "/upload/local/" is returned as built.
  if (size_t at = out.PresignedURL.find(kLocal); at != std::string::npos) {
    out.PresignedURL.replace(at, kLocal.size(), "/upload/object/");
  }
  return out;
}

core::Result<std::string> PresignGet(std::string_view object_key) {
  std::string_view raw = core::TrimSpace(object_key);
  if (raw.empty()) return core::Fail(httpx::NewHttpError(400, "objectKey 不能为空"));
  std::string key = TRY(resolveLocalObjectKey(raw));
  return storage::LocalObjectURL(key);
}

core::Result<std::string> UploadKey(int64_t user_id, std::string_view raw) {
  std::string key = TRY(resolveLocalObjectKey(raw));
  // The prefix includes the slash after the id, so for user 1 the key "uploads/10/x.png" does not
  // match and gets 403.
  if (!key.starts_with(fmt::format("uploads/{}/", user_id))) {
    return core::Fail(httpx::NewHttpError(403, "不能上传到其他用户的目录"));
  }
  return key;
}

core::Status SaveUpload(const core::Context& ctx, std::string_view key,
                        const storage::Reader& body) {
  auto st = storage::WriteObjectStream(ctx, key, body, ContentTypeForKey(key), 0);
  if (!st) {
    constexpr std::string_view kMsg = "文件接收或保存失败，请重试上传";
    // The wrapped cause stays for logging, while the HttpError detail fixes what the client sees:
    // 500 with the retry message.
    return core::Fail(core::Wrap(std::string(kMsg), st.error())
                          .WithDetail(httpx::HttpError{500, std::string(kMsg)}));
  }
  return core::Ok();
}

void PresignPutObject(httpx::Request& req, httpx::ResponseWriter& w) {
  auth::UserPtr user = requireUser(req, w);
  if (!user) return;
  presignPutRequest in;
  if (auto st = httpx::ReadJSON(req, in); !st) return httpx::HandleError(req, w, st.error());
  auto out = PresignPut(user->ID, in.filename);
  if (!out) return httpx::HandleError(req, w, out.error());
  httpx::OK(req, w, core::Json{{"objectKey", out->ObjectKey}, {"presignedUrl", out->PresignedURL}});
}

void PresignGetObject(httpx::Request& req, httpx::ResponseWriter& w) {
  if (!requireUser(req, w)) return;
  presignGetRequest in;
  if (auto st = httpx::ReadJSON(req, in); !st) return httpx::HandleError(req, w, st.error());
  auto url = PresignGet(in.objectKey);
  if (!url) return httpx::HandleError(req, w, url.error());
  httpx::OK(req, w, core::Json{{"url", *url}});
}

void UploadObject(httpx::Request& req, httpx::ResponseWriter& w) {
  auth::UserPtr user = requireUser(req, w);
  if (!user) return;
  auto key = UploadKey(user->ID, req.Param("objectKey"));
  if (!key) return httpx::HandleError(req, w, key.error());
  // A large file on a slow disk or link must not be cut by the server's time-outs.
  req.LiftDeadlines();
  // The reader borrows req by reference and is used only inside the SaveUpload call below.
  storage::Reader body = [&req](char* buf, size_t n) { return req.ReadBody(buf, n); };
  if (auto st = SaveUpload(req.Context(), *key, body); !st) {
    return httpx::HandleError(req, w, st.error());
  }
  w.WriteHeader(204);
}

void UploadLocalObject(httpx::Request& req, httpx::ResponseWriter& w) { UploadObject(req, w); }

// No user check here, so serving works before the local user exists and for any user's directory.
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
  // Headers must be set before ServeOpenFile, which writes the status and the body.
  w.Header().Set("Cache-Control", "private, max-age=3600");
  w.Header().Set("Content-Type", ContentTypeForKey(*key));
  httpx::ServeOpenFile(req, w, obj->file.fd(), *key);
  // The file closes with `obj`.
}

}  // namespace navoq::uploadsvc
