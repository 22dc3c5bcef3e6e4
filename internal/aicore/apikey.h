// Storage form of credential secrets: API keys and the extra fields of a credential, encrypted
// with the credential cipher under the key and salt of the configuration's [encryption] section
// (read at every call), and the masked form that answers show instead of a key.
//
//   std::string enc = TRY(aicore::EncodeApiKey(api_key));   // "v2:..." with a fresh nonce
//   std::string key = aicore::DecodeApiKey(enc);             // "" when unreadable
//   core::Json shown = aicore::MaskApiKey(key);              // null, "********" or
//   "sk-p********wxyz"
//
// Nothing here logs, and no error carries the plain text. Safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace navoq::aicore {

// The extra fields of a credential: field key -> value.
using ExtraFields = std::map<std::string, std::string>;

// Encrypts `plain` with the configured key and salt. The cipher's errors (a blank key, an invalid
// salt) are returned unchanged.
[[nodiscard]] core::Result<std::string> EncodeApiKey(std::string_view plain);

// The plain text of a stored cipher text: "" when the text is blank or cannot be decrypted (the
// configured key or salt changed, the text was damaged). Never fails.
std::string DecodeApiKey(std::string_view cipher_text);

// Encrypts the entries whose value is not blank (values kept as given) as one compact JSON object
// with sorted keys; "" without error when no entry is left.
[[nodiscard]] core::Result<std::string> EncodeExtra(const ExtraFields& extra);

// The fields of a stored extra cipher text; empty when it is blank, unreadable or not a JSON
// object of texts (never a partial map).
ExtraFields DecodeExtra(std::string_view cipher_text);

// What an answer shows of a key, counted in code points after trimming blanks: null for an empty
// key; "********" for 1 to 15 characters; from 16 characters on, the first 4 and the last 4
// around "********". Short keys show nothing of themselves, since 8 visible characters out of 9
// would give most of the key away.
core::Json MaskApiKey(std::string_view key);

}  // namespace navoq::aicore
