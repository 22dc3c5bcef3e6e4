// Providers: the user's configured connections to model services, on kestrabel_ai_provider. A
// provider names a catalogue entry, uses one of the user's credentials and carries an optional
// base URL, extra headers, options (above all "apiProtocol"), an enabled flag and the outcome of
// the last connection test.
//
// Handlers of POST /api/ai/provider/{list,create,update,delete} (behind RequireUser); each calls
// one plain function over a query handle:
//   auto out = UpdateProviderRecord(ctx, db::Pool(), user_id, body);   // the answer object
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/db/db.h"
#include "internal/httpx/request.h"

namespace navoq::aisvc {

// One row of kestrabel_ai_provider, in column order.
struct providerRow {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string ProviderKey;
  std::string Name;
  std::optional<std::string> BaseURL;
  int64_t CredentialID = 0;
  bool Enabled = true;
  std::optional<std::string> HeadersJSON;
  std::optional<std::string> OptionsJSON;
  std::optional<core::Time> LastCheckedAt;
  std::optional<std::string> LastCheckStatus;
  std::optional<std::string> LastCheckMessage;
  core::Time CreatedAt;
  core::Time UpdatedAt;

  // Reads the fourteen columns, in order, from the start of the row.
  [[nodiscard]] core::Status scanInto(const db::Row& row);
};

// A validated provider form.
struct providerForm {
  std::string providerKey;  // the catalogue entry's key
  std::string name;
  std::optional<std::string> baseURL;
  int64_t credentialID = 0;
  bool enabled = true;
  std::map<std::string, std::string> headers;
  core::Json options;  // an object that always holds "apiProtocol"
};

// A boolean itself; a number unless 0; a text unless empty ("false" is true); null false; any
// other value true.
bool truthy(const core::Json& value);

// The value's text without surrounding blanks and trailing "/" characters; absent when empty.
std::optional<std::string> normalizeBaseURLInput(const core::Json& value);

// Checks a provider form. HttpError 400: "请选择供应商", "供应商名称不能超过 64 个字符",
// "<entry name> 必须填写 BaseUrl", "凭证 ID非法".
[[nodiscard]] core::Result<providerForm> validateProviderForm(const core::Json& form);

// The user's provider `provider_id`; HttpError 404 "供应商不存在" when there is none (or it is
// another user's); database errors unchanged.
[[nodiscard]] core::Result<providerRow> findOwnedProvider(const core::Context& ctx,
                                                          db::RowQueryer& q, int64_t user_id,
                                                          int64_t provider_id);

// Fails with HttpError 400 "已存在同名供应商，请换一个名称" when a provider of the user other
// than `excluded_id` has exactly `name`.
[[nodiscard]] core::Status ensureUniqueProviderName(const core::Context& ctx, db::Queryer& q,
                                                    int64_t user_id, std::string_view name,
                                                    int64_t excluded_id);

// The answer object of a provider (keys sorted). A key not in the catalogue still answers: its
// own key as the name, accent "slate", no kinds, protocol "chat", no listing.
core::Json buildProviderResponse(const providerRow& row,
                                 const std::optional<std::string>& credential_name,
                                 int64_t model_count, int64_t enabled_model_count);

// The update body merged over the stored row into a provider form.
core::Json mergeProviderUpdate(const core::Json& body, const providerRow& stored);

// {"items": the user's providers, most recently updated first, with credential names and model
// counts}.
[[nodiscard]] core::Result<core::Json> LoadProviderList(const core::Context& ctx, db::Queryer& q,
                                                        int64_t user_id);
// Creates a provider from a form; the answer object (no credential name, counts 0).
[[nodiscard]] core::Result<core::Json> CreateProviderRecord(const core::Context& ctx,
                                                            db::Querier& q, int64_t user_id,
                                                            const core::Json& body);
// Updates the provider {"id"} with any keys of the form; the answer object.
[[nodiscard]] core::Result<core::Json> UpdateProviderRecord(const core::Context& ctx,
                                                            db::Querier& q, int64_t user_id,
                                                            const core::Json& body);
// Deletes the provider {"id"} with its models; HttpError 400
// "该供应商下有 N 个模型正被用途绑定使用，请先改绑其它模型" while bindings use its models.
[[nodiscard]] core::Status DeleteProviderRecord(const core::Context& ctx, db::Querier& q,
                                                int64_t user_id, const core::Json& body);

void ListProviders(httpx::Request& req, httpx::ResponseWriter& w);
void CreateProvider(httpx::Request& req, httpx::ResponseWriter& w);
void UpdateProvider(httpx::Request& req, httpx::ResponseWriter& w);
void DeleteProvider(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::aisvc
