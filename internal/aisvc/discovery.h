// Trying a provider out before or after it is saved: the draft connection settings of a provider
// form and the connection test behind POST /api/ai/provider/test.
//
//   auto draft = resolveDraftContext(ctx, pool, user_id, body);   // saved id, or key + credential
//   aicore::RuntimeConfig rc = draft->runtime();
//
// The connection test always answers 200; a failed model call is reported in the answer
// ({"status":"FAILED", ...}) and, for a saved provider, stored as its last check.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/aicore/catalog.h"
#include "internal/aicore/model.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/httpx/request.h"

namespace navoq::aisvc {

// Connection settings of a provider being fetched or tested.
struct draftContext {
  std::optional<int64_t> providerID;  // set for a saved provider
  const aicore::ProviderDef* def = nullptr;
  std::optional<std::string> baseURL;
  std::string apiKey;  // decrypted
  std::map<std::string, std::string> extra;
  std::map<std::string, std::string> headers;
  std::string apiProtocol;

  // The model-call settings: the draft's base URL, or the entry's default when it has none.
  aicore::RuntimeConfig runtime() const;
};

// Saved provider ("id" present and not null, with optional "baseUrl", "headers", "apiProtocol"
// overrides) or unsaved ("providerKey", "credentialId", optional "baseUrl", "headers",
// "apiProtocol"). Fails with 400 "请选择供应商", "%s非法", 404 "供应商不存在" / "凭证不存在".
[[nodiscard]] core::Result<draftContext> resolveDraftContext(const core::Context& ctx,
                                                             db::RowQueryer& q, int64_t user_id,
                                                             const core::Json& form);

// Stores a test's outcome on a saved provider (nothing for a draft); errors are ignored.
void recordCheck(const core::Context& ctx, db::Execer& q, std::optional<int64_t> provider_id,
                 const std::string& status, const std::string& message);

// The connection test: one "ping" of at most 16 output tokens to the form's "modelId" or the
// entry's first language preset. Answers {"status","latencyMs","message","sample"}; only a bad
// form is an error (400 "%s 没有内置可用于测试的模型，…" when there is no model to test).
[[nodiscard]] core::Result<core::Json> RunProviderTest(const core::Context& ctx, db::Querier& q,
                                                       int64_t user_id, const core::Json& body);

void TestProvider(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::aisvc
