/*
 * Builds the server's router. Build copies limits and paths from the configuration into
 * RouterOptions and passes a register_api callback that runs each area registration against the
 * "/api" group. The access-token middleware on that group runs before any guard added below it.
 * Registrations attach auth::RequireUser either to a whole sub-group or to single routes. Upload
 * is the area that mixes guarded writes with unguarded reads. internalGroup stacks the user guard
 * and an internal-token guard on a sub-group.
 */
#include "internal/routes/routes.h"

#include <utility>

#include "internal/aisvc/binding.h"
#include "internal/aisvc/catalog.h"
#include "internal/aisvc/credential.h"
#include "internal/aisvc/discovery.h"
#include "internal/aisvc/model.h"
#include "internal/aisvc/provider.h"
#include "internal/aisvc/write.h"
#include "internal/auth/token.h"
#include "internal/auth/user.h"
#include "internal/kb/article.h"
#include "internal/kb/article_revision.h"
#include "internal/kb/folder.h"
#include "internal/kb/knowledge_base.h"
#include "internal/kb/source_locate.h"
#include "internal/kb/trash.h"
#include "internal/kb/tree.h"
#include "internal/quicksearch/quicksearch.h"
#include "internal/uploadsvc/uploadsvc.h"
#include "internal/usage/overview.h"

namespace navoq::routes {

void registerAuthRoutes(httpx::Group& api) {
  // The guard on the sub-group applies to both routes. Me answers GET and profile update answers
  // POST.
  httpx::Group g = api.Sub("/auth", {auth::RequireUser()});
  g.GET("/me", auth::Me);
  g.POST("/profile/update", auth::ProfileUpdate);
}

void registerKBRoutes(httpx::Group& api) {
  // Every kb route needs the local user. All handlers except the source-file server are wrapped in
  // kb::Library.
  httpx::Group g = api.Sub("/kb", {auth::RequireUser()});
  g.POST("/knowledge-base/list", kb::Library(kb::ListKnowledgeBases));
  g.POST("/knowledge-base/create", kb::Library(kb::CreateKnowledgeBase));
  g.POST("/knowledge-base/detail", kb::Library(kb::DetailKnowledgeBase));
  g.POST("/knowledge-base/update", kb::Library(kb::UpdateKnowledgeBase));
  g.POST("/knowledge-base/delete", kb::Library(kb::DeleteKnowledgeBase));
  g.POST("/node/roots", kb::Library(kb::RootNodes));
  g.POST("/node/children", kb::Library(kb::ChildNodes));
  g.POST("/node/tree", kb::Library(kb::TreeNodes));
  g.POST("/node/detail", kb::Library(kb::DetailNode));
  g.POST("/node/move", kb::Library(kb::MoveNode));
  g.POST("/node/create-folder", kb::Library(kb::CreateFolder));
  g.POST("/node/update-folder", kb::Library(kb::UpdateFolder));
  g.POST("/node/delete-folder", kb::Library(kb::DeleteFolder));
  g.POST("/article/create", kb::Library(kb::CreateArticle));
  g.POST("/article/detail", kb::Library(kb::DetailArticle));
  g.POST("/article/update", kb::Library(kb::UpdateArticle));
  g.POST("/article/delete", kb::Library(kb::DeleteArticle));
  g.POST("/article/search", kb::Library(kb::SearchArticles));
  g.POST("/article/brief", kb::Library(kb::ArticleBrief));
  g.POST("/article/source/detail", kb::Library(kb::ArticleSourceDetail));
  g.POST("/article/source/origin", kb::Library(kb::ArticleSourceOrigin));
  g.POST("/article/source/relink", kb::Library(kb::ArticleSourceRelink));
  g.POST("/article/source/locate", kb::Library(kb::LocateArticleSource));
  // The source file is served for both GET and HEAD, with the article id as a path parameter, and
  // is not wrapped in kb::Library.
  g.GET("/article/source/file/:articleId", kb::ServeArticleSourceFile);
  g.HEAD("/article/source/file/:articleId", kb::ServeArticleSourceFile);
  g.POST("/article/revision/list", kb::Library(kb::ArticleRevisionList));
  g.POST("/article/revision/detail", kb::Library(kb::ArticleRevisionDetail));
  g.POST("/article/revision/restore", kb::Library(kb::ArticleRevisionRestore));
  g.POST("/trash/list", kb::Library(kb::TrashList));
  g.POST("/trash/restore", kb::Library(kb::TrashRestore));
  g.POST("/trash/purge", kb::Library(kb::TrashPurge));
  g.POST("/trash/empty", kb::Library(kb::TrashEmpty));
}

void registerUploadRoutes(httpx::Group& api) {
  // There is no group guard here. Each write route adds RequireUser itself, which lets the GET and
  // HEAD of local objects stay open.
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
  // Every AI route is POST only and needs the local user; other methods get the router's 404.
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
  g.POST("/provider/fetch-models", aisvc::FetchProviderModels);
  g.POST("/provider/sync-models", aisvc::SyncProviderModels);
  g.POST("/model/list", aisvc::ListModels);
  g.POST("/model/toggle", aisvc::ToggleModel);
  g.POST("/model/probe-dimensions", aisvc::ProbeModelDimensions);
  g.POST("/binding/list", aisvc::ListBindings);
  g.POST("/binding/set", aisvc::SetBinding);
  g.POST("/binding/clear", aisvc::ClearBinding);
  g.POST("/write/stream", aisvc::StreamWrite);
}

void registerWorkspaceRoutes(httpx::Group& api) {
  // These are registered straight on the api group, not a sub-group, so each route carries its own
  // RequireUser.
  api.POST("/search/quick", quicksearch::Handle, {auth::RequireUser()});
  api.POST("/usage/overview", usage::HandleOverview, {auth::RequireUser()});
}

httpx::Group internalGroup(const httpx::Group& api, std::string_view prefix,
                           std::string internal_token) {
  // The user guard is listed before the internal token, so without the local user a request gets
  // 503 before the token is checked.
  return api.Sub(prefix,
                 {auth::RequireUser(), auth::RequireInternalToken(std::move(internal_token))});
}

std::unique_ptr<httpx::Router> Build(const Options& opts) {
  // opts.config must be set; it is dereferenced without a check.
  const config::Config& cfg = *opts.config;
  httpx::RouterOptions ro;
  ro.static_dir = cfg.StaticDir;
  ro.json_body_bytes = cfg.RequestLimits.JSONBodyBytes;
  ro.upload_body_bytes = cfg.RequestLimits.UploadBytes;
  // PUT bodies under the two upload prefixes are listed as unlimited.
  ro.body_limit_routes.unlimited_put_prefixes = {"/api/upload/local/", "/api/upload/object/"};
  // The two article write paths are the POST paths named as large bodies.
  ro.body_limit_routes.large_post_paths = {"/api/kb/article/create", "/api/kb/article/update"};
  ro.readiness = opts.readiness;
  // This applies to every /api route. With an empty configured token, requests pass without the
  // header.
  ro.api_middleware = {auth::RequireAccessToken(cfg.AccessToken)};
  // The lambda captures nothing and only calls the area registrations in a fixed order.
  ro.register_api = [](httpx::Group& api) {
    registerAuthRoutes(api);
    registerKBRoutes(api);
    registerUploadRoutes(api);
    registerAIRoutes(api);
    registerWorkspaceRoutes(api);
  };
  return httpx::newRouter(std::move(ro));
}

}  // namespace navoq::routes
