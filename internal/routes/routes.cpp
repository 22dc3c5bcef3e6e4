#include "internal/routes/routes.h"

#include <utility>

#include "internal/aisvc/catalog.h"
#include "internal/aisvc/credential.h"
#include "internal/aisvc/discovery.h"
#include "internal/aisvc/provider.h"
#include "internal/auth/token.h"
#include "internal/auth/user.h"
#include "internal/uploadsvc/uploadsvc.h"
#include "internal/usage/overview.h"

namespace navoq::routes {

void registerAuthRoutes(httpx::Group& api) {
  httpx::Group g = api.Sub("/auth", {auth::RequireUser()});
  g.GET("/me", auth::Me);
  g.POST("/profile/update", auth::ProfileUpdate);
}

void registerUploadRoutes(httpx::Group& api) {
  httpx::Group g = api.Sub("/upload");
  g.POST("/presign-put", uploadsvc::PresignPutObject, {auth::RequireUser()});
  g.POST("/presign-get", uploadsvc::PresignGetObject, {auth::RequireUser()});
  g.PUT("/object/*objectKey", uploadsvc::UploadObject, {auth::RequireUser()});
  g.PUT("/local/*objectKey", uploadsvc::UploadLocalObject, {auth::RequireUser()});
  // Stored objects are shown by plain URLs (images in articles), also before the user is loaded.
  g.GET("/local/*objectKey", uploadsvc::ServeLocalObject);
  g.HEAD("/local/*objectKey", uploadsvc::ServeLocalObject);
}

void registerAIRoutes(httpx::Group& api) {
  httpx::Group g = api.Sub("/ai", {auth::RequireUser()});
  g.POST("/credential/list", aisvc::ListCredentials);
  g.POST("/credential/create", aisvc::CreateCredential);
  g.POST("/credential/update", aisvc::UpdateCredential);
  g.POST("/credential/delete", aisvc::DeleteCredential);
  g.POST("/provider/catalog", aisvc::ListProviderCatalog);
  g.POST("/provider/list", aisvc::ListProviders);
  g.POST("/provider/create", aisvc::CreateProvider);
  g.POST("/provider/update", aisvc::UpdateProvider);
  g.POST("/provider/delete", aisvc::DeleteProvider);
  g.POST("/provider/test", aisvc::TestProvider);
}

void registerWorkspaceRoutes(httpx::Group& api) {
  api.POST("/usage/overview", usage::HandleOverview, {auth::RequireUser()});
}

httpx::Group internalGroup(const httpx::Group& api, std::string_view prefix,
                           std::string internal_token) {
  return api.Sub(prefix,
                 {auth::RequireUser(), auth::RequireInternalToken(std::move(internal_token))});
}

std::unique_ptr<httpx::Router> Build(const Options& opts) {
  const config::Config& cfg = *opts.config;
  httpx::RouterOptions ro;
  ro.environment = cfg.Environment;
  ro.static_dir = cfg.StaticDir;
  ro.json_body_bytes = cfg.RequestLimits.JSONBodyBytes;
  ro.upload_body_bytes = cfg.RequestLimits.UploadBytes;
  ro.readiness = opts.readiness;
  ro.diagnostics = opts.diagnostics;
  ro.api_middleware = {auth::RequireAccessToken(cfg.AccessToken)};
  ro.register_api = [](httpx::Group& api) {
    registerAuthRoutes(api);
    registerUploadRoutes(api);
    registerAIRoutes(api);
    registerWorkspaceRoutes(api);
  };
  return httpx::newRouter(std::move(ro));
}

}  // namespace navoq::routes
