/*
 * Shared plumbing for the model-configuration handlers. currentUserID writes the 503 itself when
 * the request has no user. readBodyObject parses through bodyObject's from_json, so null becomes
 * an empty object and any other non-object throws while ReadJSON converts the body. The two serve
 * functions run user, body and action on the shared pool, then answer with success or HandleError,
 * stopping at the first failure.
 */
#include "internal/aisvc/handler.h"

#include <stdexcept>

#include "internal/auth/user.h"
#include "internal/httpx/httpx.h"

namespace navoq::aisvc {

std::optional<int64_t> currentUserID(httpx::Request& req, httpx::ResponseWriter& w) {
  auth::UserPtr user = auth::CurrentUser(req);
  if (!user) {
    httpx::ErrorJSON(req, w, 503, "本机用户尚未就绪");
    return std::nullopt;
  }
  return user->ID;
}

namespace {

// A body of the model-configuration routes: one JSON object; null counts as an empty one.
struct bodyObject {
  core::Json fields;
};

void from_json(const core::Json& j, bodyObject& b) {
  if (j.is_null()) {
    b.fields = core::Json::object();
    return;
  }
  if (!j.is_object()) throw std::invalid_argument("request body must be a JSON object");
  b.fields = j;
}

}  // namespace

core::Result<core::Json> readBodyObject(httpx::Request& req) {
  bodyObject body;
  if (auto st = httpx::ReadJSON(req, body); !st) {
    const httpx::HttpError* he = core::As<httpx::HttpError>(st.error());
    // A non-HTTP error passes through as it is; an HTTP one is rebuilt from its status and message
    // alone.
    if (he == nullptr) return core::Fail(st.error());
    return core::Fail(httpx::NewHttpError(he->Status, he->Message));
  }
  return std::move(body.fields);
}

void writeEmptyOK(httpx::ResponseWriter& w) { w.WriteHeader(200); }

void serveBodyAction(httpx::Request& req, httpx::ResponseWriter& w, BodyAction action) {
  auto user_id = currentUserID(req, w);
  // currentUserID has already answered, so nothing more is written.
  if (!user_id) return;
  auto body = readBodyObject(req);
  if (!body) return httpx::HandleError(req, w, body.error());
  auto out = action(req.Context(), db::Pool(), *user_id, *body);
  if (!out) return httpx::HandleError(req, w, out.error());
  httpx::OK(req, w, *out);
}

void serveDeleteAction(httpx::Request& req, httpx::ResponseWriter& w, DeleteAction action) {
  auto user_id = currentUserID(req, w);
  if (!user_id) return;
  auto body = readBodyObject(req);
  if (!body) return httpx::HandleError(req, w, body.error());
  if (auto st = action(req.Context(), db::Pool(), *user_id, *body); !st) {
    return httpx::HandleError(req, w, st.error());
  }
  writeEmptyOK(w);
}

}  // namespace navoq::aisvc
