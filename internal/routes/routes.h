// The route table: the one place that binds every API path to its handler and its guards.
//
// Start-up builds the whole router once, before listening:
//   auto router = routes::Build({.config = config::Get(),
//                                .readiness = [](const core::Context& c) { return db::Ping(c); }});
//   auto srv = httpx::Server::Listen(cfg.Host, cfg.APIPort, router->AsHandler(), server_opts);
//
// A route is listed here only once its handler exists; a path of an area not built yet matches
// no route and gets the router's 404 "接口不存在".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpx/router.h"

namespace navoq::routes {

struct Options {
  // The validated configuration: static directory, body limits and both tokens.
  std::shared_ptr<const config::Config> config;
  // Pings the database for "/readyz"; unset answers "not ready".
  std::function<core::Status(const core::Context&)> readiness;
};

// The router of the server: global middleware, health endpoints, the "/api" group behind the
// access token with every route table registered on it, and the static fallback.
std::unique_ptr<httpx::Router> Build(const Options& opts);

// The area registrations, each adding its routes to the "/api" group, called by Build in the
// order auth, kb, upload, AI, assistant, backup, cloud, workspace, home, publish (areas whose
// handlers do not exist yet are not registered).
void registerAuthRoutes(httpx::Group& api);
void registerKBRoutes(httpx::Group& api);
void registerUploadRoutes(httpx::Group& api);
void registerAIRoutes(httpx::Group& api);
void registerWorkspaceRoutes(httpx::Group& api);

// An internal group below "/api" ("/internal/cloud", "/internal/publish"): the local user, then
// the internal token (its own copy; an empty token refuses every route of the group).
httpx::Group internalGroup(const httpx::Group& api, std::string_view prefix,
                           std::string internal_token);

}  // namespace navoq::routes
