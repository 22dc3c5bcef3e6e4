// Credentials: the named secrets (an API key and, for some catalogue entries, extra fields) that
// the user keeps for reaching model services, on kestrabel_ai_credential. Secrets are stored only
// as cipher texts (aicore::EncodeApiKey, a fresh nonce per write) and never leave the server: an
// answer shows the masked key and the names of the extra fields.
//
// Handlers of POST /api/ai/credential/{list,create,update,delete} (behind RequireUser); each
// calls one plain function over a query handle:
//   auto out = CreateCredentialRecord(ctx, db::Pool(), user_id, body);   // the answer object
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

// One row of kestrabel_ai_credential, in column order.
struct credentialRow {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> ProviderKey;
  std::string APIKeyEnc;
  std::optional<std::string> ExtraEnc;
  std::optional<core::Time> LastUsedAt;
  core::Time CreatedAt;
  core::Time UpdatedAt;

  // Reads the eight columns id, name, provider_key, api_key_enc, extra_enc, last_used_at,
  // created_at, updated_at.
  [[nodiscard]] core::Status scanInto(const db::Row& row);
};

// A validated credential body.
struct credentialInput {
  std::string name;
  std::optional<std::string> providerKey;
  std::string apiKey;  // trimmed; empty on update means "keep"
  std::map<std::string, std::string> extra;
};

// Checks a create (create = true) or merged update body. HttpError 400: "凭证名称不能为空",
// "凭证名称不能超过 64 个字符", "未知的供应商：<key>", "API Key 不能为空" (create only; an entry
// whose key is optional then stores its own key as the key).
[[nodiscard]] core::Result<credentialInput> validateCredentialInput(const core::Json& input,
                                                                    bool create);

// The cipher text of the non-blank entries, or absent (NULL) when none is left.
[[nodiscard]] core::Result<std::optional<std::string>> encodeExtra(
    const std::map<std::string, std::string>& extra);

// The user's credential `credential_id`; HttpError 404 "凭证不存在" when there is none (or it is
// another user's); database errors unchanged.
[[nodiscard]] core::Result<credentialRow> findOwnedCredential(const core::Context& ctx,
                                                              db::RowQueryer& q, int64_t user_id,
                                                              int64_t credential_id);

// Fails with HttpError 400 "已存在同名凭证" when a credential of the user other than
// `excluded_id` has exactly `name`.
[[nodiscard]] core::Status ensureUniqueCredentialName(const core::Context& ctx, db::Queryer& q,
                                                      int64_t user_id, std::string_view name,
                                                      int64_t excluded_id);

// The answer object of a credential (keys sorted): id, name, providerKey, providerName,
// apiKeyMasked, extraKeys, usageCount, lastUsedAt, createdAt, updatedAt.
core::Json buildCredentialResponse(const credentialRow& row, int64_t usage_count);

// The update body merged over the stored row: "name" the body's unless absent or null; "apiKey"
// and "extra" the body's (null when absent); "providerKey" the body's whenever present (null
// clears), else the stored one.
core::Json mergeCredentialUpdate(const core::Json& body, const credentialRow& stored);

// {"items": the user's credentials, most recently updated first, each with the number of the
// user's providers that use it}.
[[nodiscard]] core::Result<core::Json> LoadCredentialList(const core::Context& ctx, db::Queryer& q,
                                                          int64_t user_id);
// Creates a credential from {"name", "providerKey", "apiKey", "extra"}; the answer object.
[[nodiscard]] core::Result<core::Json> CreateCredentialRecord(const core::Context& ctx,
                                                              db::Querier& q, int64_t user_id,
                                                              const core::Json& body);
// Updates the credential {"id"} with any of "name", "providerKey", "apiKey", "extra"; a blank key
// keeps the stored one, empty extra fields keep the stored ones. The answer object.
[[nodiscard]] core::Result<core::Json> UpdateCredentialRecord(const core::Context& ctx,
                                                              db::Querier& q, int64_t user_id,
                                                              const core::Json& body);
// Deletes the credential {"id"}; HttpError 400 "该凭证正被 N 个供应商使用，请先解除引用再删除"
// while providers use it.
[[nodiscard]] core::Status DeleteCredentialRecord(const core::Context& ctx, db::Querier& q,
                                                  int64_t user_id, const core::Json& body);

void ListCredentials(httpx::Request& req, httpx::ResponseWriter& w);
void CreateCredential(httpx::Request& req, httpx::ResponseWriter& w);
void UpdateCredential(httpx::Request& req, httpx::ResponseWriter& w);
void DeleteCredential(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::aisvc
