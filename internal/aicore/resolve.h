// Which model serves a purpose for a user: the binding of the purpose (or an override), the model
// row, its provider and its credential decrypted, read afresh on every call (nothing is cached),
// turned into the runtime settings the model calls need.
//
//   aicore::ResolvedModel m = TRY(aicore::ResolveModelForPurpose(ctx, user_id, "CHAT"));
//   aicore::Chat(ctx, m.Runtime, m.ModelRef, messages, m.Options);
//
// Errors: HttpError 400 "未配置对话模型，请前往「模型配置 → 用途绑定」为对话选择一个模型" when
// the purpose has no binding, 400 "对话绑定的模型已失效（模型或供应商被删除、停用），请重新绑定"
// when the bound model (or its provider) is gone, disabled or of the wrong kind; a database error
// reading the binding unchanged. Uses the process-wide pool; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/aicore/model.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace navoq::aicore {

struct ResolvedModel {
  int64_t ModelID = 0;
  int64_t UserID = 0;
  std::string ModelRef;  // the model's id at the service
  std::string Kind;
  int64_t ContextWindow = 0;
  int64_t ProviderID = 0;
  std::string ProviderKey;
  int64_t CredentialID = 0;
  GenerationOptions Options;
  RuntimeConfig Runtime;
};

struct ModelRow {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string ModelID;
  std::string Kind;
  int64_t ContextWindow = 0;
  bool Enabled = false;
};

struct ProviderRow {
  int64_t ID = 0;
  std::string ProviderKey;
  std::string BaseURLStr;  // empty when NULL
  bool Enabled = false;
  std::optional<std::string> HeadersJSON;
  std::optional<std::string> OptionsJSON;
};

struct CredentialRow {
  int64_t ID = 0;
  std::optional<std::string> APIKeyEnc;
  std::optional<std::string> ExtraEnc;
};

// `override_model_id` above 0 names a model row to use instead of the binding when it is the
// user's, enabled and of the purpose's kind (otherwise the binding decides, silently).
[[nodiscard]] core::Result<ResolvedModel> ResolveModelForPurpose(
    const core::Context& ctx, int64_t user_id, std::string_view purpose,
    std::optional<int64_t> override_model_id = std::nullopt);

// The model row `model_row_id` of the user ready for calls, or none (no such row, a failed query,
// model or provider disabled, kind not the purpose's). Options are the defaults.
std::optional<ResolvedModel> loadResolvedModel(const core::Context& ctx, int64_t user_id,
                                               int64_t model_row_id, std::string_view purpose);

// Stored generation options: all absent except DisableThinkingForTools = true, then the JSON
// text decoded over them (invalid JSON changes nothing, a key of the wrong type keeps its
// default); an absent DisableThinkingForTools becomes true again.
GenerationOptions parseGenerationOptions(const std::optional<std::string>& text);

// "chat" or "responses": the stored "apiProtocol" option when it is exactly one of those and the
// key's family is an OpenAI one; else "chat".
std::string providerAPIProtocol(std::string_view provider_key,
                                const std::optional<std::string>& options_json);

// The JSON object of text values in `text` (a value that is not a text gives ""); empty for NULL,
// blank or invalid text.
std::map<std::string, std::string> parseStringMap(const std::optional<std::string>& text);

// "EMBEDDING" for "EMBEDDING", "LANGUAGE" for anything else.
std::string modelKindForPurpose(std::string_view purpose);

}  // namespace navoq::aicore
