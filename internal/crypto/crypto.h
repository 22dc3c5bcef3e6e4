// Credential cipher: turns a secret text (a provider's API key, the JSON of a credential's extra
// fields) into a printable text for the database and back, under the configured encryption key
// and salt.
//
// New texts are always "v2:" + base64url without padding of nonce (12 bytes) + AES-256-GCM cipher
// text + tag (16 bytes), under a key derived by HKDF-SHA256 from the configured key (its bytes as
// given, blanks included) and the hexadecimal salt, with a fixed credential label as HKDF info and
// as additional authenticated data. Texts without the "v2:" prefix are read in the older legacy
// form (hexadecimal IV + AES-256-CBC with PKCS#7 padding, key by PBKDF2-HMAC-SHA1, 1024 rounds),
// which is never written.
//
// Texts written under one key, salt or label cannot be read under another. Nothing is logged and
// no partial text is returned. The functions keep no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace navoq::crypto {

// Encrypts `plain` in the current form. Fails with the key and salt checks ("encrypt-key 不能为空",
// "encrypt-salt 不能为空", "encrypt-salt 必须为偶数长度的 hex 字符串",
// "encrypt-salt 必须为合法的 hex 字符串") or "派生凭证密钥失败: <cause>".
[[nodiscard]] core::Result<std::string> EncryptText(std::string_view key, std::string_view salt,
                                                    std::string_view plain);

// Decrypts a text of either form: one beginning with "v2:" in the current form only, every other
// in the legacy form. Besides the key and salt checks, fails with "v2 密文 base64url 解码失败",
// "v2 密文长度非法", "v2 密文完整性校验失败" (wrong key, salt or changed bytes), or for the legacy
// form "密文 hex 解码失败", "密文长度非法", "解密失败：填充非法".
[[nodiscard]] core::Result<std::string> DecryptText(std::string_view key, std::string_view salt,
                                                    std::string_view cipher_text);

// Exposed for tests.
namespace detail {
// The fixed label of credential texts (HKDF info and additional data); never changes.
inline constexpr std::string_view kCredentialLabel = "navoq-credential-cipher";
static_assert(kCredentialLabel.size() == 23);

// Checks the key and salt and decodes the salt.
[[nodiscard]] core::Result<std::string> decodeSalt(std::string_view key, std::string_view salt);
// HKDF-SHA256 over the key's bytes, the salt and `info`, 32 bytes.
[[nodiscard]] core::Result<std::string> hkdfSHA256(std::string_view ikm, std::string_view salt,
                                                   std::string_view info, size_t length);
// PBKDF2-HMAC-SHA1 over the key's bytes and the decoded salt, 1024 rounds, 32 bytes.
[[nodiscard]] core::Result<std::string> deriveLegacyKey(std::string_view key,
                                                        std::string_view salt);
std::string base64URLEncode(std::string_view bytes);
// Strict: the URL-safe alphabet only, no padding, no line breaks.
[[nodiscard]] bool base64URLDecode(std::string_view text, std::string& out);
}  // namespace detail

}  // namespace navoq::crypto
