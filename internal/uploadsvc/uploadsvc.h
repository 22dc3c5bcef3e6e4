// The HTTP face of object storage: upload addresses, uploads by PUT and serving stored objects
// by their local URL. On this single-machine server a "presigned" address is a plain API path.
//
//   POST /api/upload/presign-put {"filename":"报告.PDF"}
//     →
//     {"objectKey":"uploads/1/<uuid>.pdf","presignedUrl":"/api/upload/object/uploads/1/<uuid>.pdf"}
//   PUT  /api/upload/object/uploads/1/<uuid>.pdf  <bytes>  → 204
//   GET  /api/upload/local/uploads/1/<uuid>.pdf            → the bytes (ranges, conditions)
#pragma once

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpx/request.h"
#include "internal/storage/storage.h"

namespace navoq::uploadsvc {

// A new key of the user for a file and the path to PUT it to.
struct PresignedPut {
  std::string ObjectKey;     // uploads/<user id>/<uuid><lower-cased extension>
  std::string PresignedURL;  // /api/upload/object/<encoded key>
};

// The handlers below decode their body with ReadJSON and call these; their refusals are HttpErrors.

// HttpError 400 "filename 不能为空" for a blank file name.
[[nodiscard]] core::Result<PresignedPut> PresignPut(int64_t user_id, std::string_view file_name);
// The serving path of a key: HttpError 400 "objectKey 不能为空" for a blank key, else the key
// rules' refusals. The object's existence plays no part.
[[nodiscard]] core::Result<std::string> PresignGet(std::string_view object_key);
// The key of an upload by `user_id`: the key rules, then HttpError 403 "不能上传到其他用户的目录"
// unless it lies below "uploads/<user_id>/".
[[nodiscard]] core::Result<std::string> UploadKey(int64_t user_id, std::string_view raw);
// Streams `body` atomically into the object without size limit. Any failure carries HttpError
// 500 "文件接收或保存失败，请重试上传"; the previous object stays as it was.
[[nodiscard]] core::Status SaveUpload(const core::Context& ctx, std::string_view key,
                                      const storage::Reader& body);

// POST presign-put {"filename": text}: 400 "filename 不能为空" for a blank name; else 200 with a
// new key of the current user and the PUT path for it.
void PresignPutObject(httpx::Request& req, httpx::ResponseWriter& w);

// POST presign-get {"objectKey": text}: 400 "objectKey 不能为空" or a key-rule refusal; else 200
// {"url": the serving path}. The object's existence plays no part.
void PresignGetObject(httpx::Request& req, httpx::ResponseWriter& w);

// PUT /api/upload/object/*objectKey and /api/upload/local/*objectKey (the same handler): streams
// the body, without size limit or read time-out, atomically into the object. The key must lie
// below "uploads/<current user id>/" (else 403 "不能上传到其他用户的目录"); a failed write
// answers 500 "文件接收或保存失败，请重试上传" and leaves any previous object as it was.
// Success: 204.
void UploadObject(httpx::Request& req, httpx::ResponseWriter& w);
void UploadLocalObject(httpx::Request& req, httpx::ResponseWriter& w);

// GET and HEAD /api/upload/local/*objectKey: serves the object with "Cache-Control: private,
// max-age=3600", the content type of its extension, Last-Modified, conditional requests and byte
// ranges. A missing object answers 404 "文件不存在"; anything else that cannot be opened (a
// directory, a key storage refuses, no storage root) 500.
void ServeLocalObject(httpx::Request& req, httpx::ResponseWriter& w);

// The key rules applied to a path parameter or a presign-get key: one leading "/" dropped,
// blanks and an "s4key:" prefix removed; empty → HttpError 400 "对象键不能为空"; a leading "/",
// an empty, "." or ".." segment, more than storage::kMaxKeyBytes bytes or kMaxKeySegments
// segments, or a segment naming a write's temporary file → HttpError 400 "对象键不合法".
// Otherwise the key unchanged.
[[nodiscard]] core::Result<std::string> resolveLocalObjectKey(std::string_view raw);

// The content type of a key's extension (from the fixed table of served media types), or
// "application/octet-stream".
std::string ContentTypeForKey(std::string_view key);

}  // namespace navoq::uploadsvc
