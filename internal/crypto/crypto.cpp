/*
 * Implements the credential cipher with OpenSSL. EncryptText and DecryptText both run decodeSalt
 * first, then derive a 32-byte key and drive an EVP cipher context with it. Writing always uses
 * deriveKey (HKDF) and AES-256-GCM with a fresh random nonce. Reading picks decryptV2 or
 * decryptLegacy by the "v2:" prefix. Derived keys and intermediate plaintext live in Secret, which
 * wipes its buffer when destroyed, and only Take hands bytes out. The detail helpers (salt check,
 * both key derivations and a strict base64url codec) keep no state and are also called directly by
 * the tests.
 */
#include "internal/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "internal/core/random.h"
#include "internal/core/text.h"

namespace navoq::crypto {

using core::Error;
using core::Fail;
using core::Result;

namespace {

// Case-sensitive marker that DecryptText uses to pick the current form. Any other text, "V2:"
// included, goes to the legacy reader.
constexpr std::string_view kV2Prefix = "v2:";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The AES block size. It is also the legacy IV length and the slack added to output buffers so
// that EVP_*Final has room to write.
constexpr size_t kBlockSize = 16;
constexpr int kLegacyIterations = 1024;

// Bytes that are wiped when they go: derived keys and decrypted text that is not handed out.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  // Clears the source so a moved-from Secret holds nothing to wipe. This lets deriveKey return a
  // Secret inside Result.
  Secret(Secret&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  // Assignment and copying are deleted, so this type offers no way to make a second copy of the
  // bytes.
  Secret& operator=(Secret&&) = delete;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  // Mutable access, used to cut the buffer to the real plaintext length before Take.
  std::string& str() { return bytes_; }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }
  // Hands the bytes out; nothing is wiped afterwards.
  std::string Take() { return std::exchange(bytes_, std::string()); }

 private:
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store.
  void wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  std::string bytes_;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Takes the earliest queued OpenSSL error code and then clears the whole queue, so a later call
// never reports a stale error. Falls back to a fixed text when the queue is empty.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "openssl failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

const unsigned char* bytes(std::string_view s) {
  // OpenSSL wants a valid pointer even for zero-length input.
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// Accepts both digit cases, so upper-case salts and legacy texts decode. Returns -1 for any other
// character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd length fails before any byte is read. On a bad digit, out is left holding the bytes decoded
// so far, so callers rely only on the return value.
bool hexDecode(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Example: "e3" gives hi 14 and lo 3, so the byte is 0xE3.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// The v2 key is HKDF over the raw configured key and the decoded salt, with the credential label
// as info. It is held in a Secret so it is wiped after use.
Result<Secret> deriveKey(std::string_view key, std::string_view salt) {
  auto key_bytes = detail::hkdfSHA256(key, salt, detail::kCredentialLabel, kKeySize);
  if (!key_bytes) return Fail(core::Wrap("派生凭证密钥失败", key_bytes.error()));
  return Secret(std::move(*key_bytes));
}

Result<std::string> decryptV2(std::string_view key, std::string_view salt,
                              std::string_view encoded) {
  Secret k = TRY(deriveKey(key, salt));
  std::string raw;
  if (!detail::base64URLDecode(encoded, raw)) return Fail("v2 密文 base64url 解码失败");
  // The minimum is 28 bytes (12 nonce + 16 tag), which still allows an empty secret. 27 or fewer
  // bytes fail here, before any OpenSSL call.
  if (raw.size() < kNonceSize + kTagSize) return Fail("v2 密文长度非法");

  const std::string_view all(raw);
  const std::string_view nonce = all.substr(0, kNonceSize);
  // The sealed part is everything between nonce and tag. Example: 43 raw bytes give 15 sealed
  // bytes at offsets 12..26 and the tag at 27..42.
  const std::string_view sealed = all.substr(kNonceSize, raw.size() - kNonceSize - kTagSize);
  const std::string_view tag = all.substr(raw.size() - kTagSize);
  const std::string_view label = detail::kCredentialLabel;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM output has the same length as the sealed input. The extra block is room for Final.
  Secret plain(std::string(sealed.size() + kBlockSize, '\0'));
  int len = 0;
  int total = 0;
  // Order matters: the cipher is chosen first, and the 12-byte IV length is set before key and
  // nonce are loaded. The label is fed as additional data (null output) before the sealed bytes,
  // matching EncryptText.
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.data(), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(label),
                              static_cast<int>(label.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, bytes(sealed),
                              static_cast<int>(sealed.size())) == 1;
  if (ok) {
    total = len;
    // The expected tag must be set before Final, which is where GCM compares it. A wrong key, salt
    // or label, or any changed byte, fails here.
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                             const_cast<unsigned char*>(bytes(tag))) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) == 1;
  }
  // OpenSSL's error queue is discarded, so the one fixed message below is all the caller sees.
  // plain is wiped on every return path except the successful Take.
  ERR_clear_error();
  if (!ok) return Fail("v2 密文完整性校验失败");
  total += len;
  plain.str().resize(static_cast<size_t>(total));
  return plain.Take();
}

Result<std::string> decryptLegacy(std::string_view key, std::string_view salt,
                                  std::string_view hex) {
  // Legacy keys come from PBKDF2 rather than HKDF, so the same key and salt yield a different key
  // for each form.
  Secret k(TRY(detail::deriveLegacyKey(key, salt)));
  std::string raw;
  if (!hexDecode(hex, raw)) return Fail("密文 hex 解码失败");
  // Needs the 16-byte IV plus at least one whole block. Example: 32 bytes pass, while 16 or 40
  // bytes fail.
  if (raw.size() < 2 * kBlockSize || raw.size() % kBlockSize != 0) return Fail("密文长度非法");

  const std::string_view all(raw);
  const std::string_view iv = all.substr(0, kBlockSize);
  const std::string_view body = all.substr(kBlockSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Secret plain(std::string(body.size() + kBlockSize, '\0'));
  int len = 0;
  int total = 0;
  // OpenSSL padding is turned off, so the PKCS#7 check below is done here and its failures get
  // their own message.
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.data(), bytes(iv)) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, bytes(body),
                              static_cast<int>(body.size())) == 1;
  if (ok) {
    total = len;
    ok = EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) == 1;
    total += len;
  }
  // Unlike the v2 path, this failure carries OpenSSL's error text.
  if (!ok) return Fail(core::Errorf("解密失败: {}", opensslError()));
  plain.str().resize(static_cast<size_t>(total));

  // PKCS#7 padding, checked without branching on the secret bytes: the last byte n must be 1 to
  // 16 and the last n bytes must all equal n.
  const unsigned char* p = plain.data();
  const size_t size = plain.size();
  // Guards the read of p[size - 1] and the 16 reads below.
  if (size < kBlockSize) return Fail("解密失败：填充非法");
  const unsigned n = p[size - 1];
  // bad starts with a nonzero low byte when n is 0 (n - 1 wraps) or above 16 ((16 - n) wraps).
  // Example: n = 17 gives 0x00FFFFFF.
  unsigned bad = static_cast<unsigned>((n - 1) >> 8) | static_cast<unsigned>((16 - n) >> 8);
  // Always scans the last 16 bytes whatever n is. Example: n = 3 compares only the last 3 bytes
  // with 3, and in_pad masks out i = 4..16.
  for (size_t i = 1; i <= kBlockSize; ++i) {
    // in_pad is all ones when i <= n, else zero.
    const unsigned in_pad =
        0u - (static_cast<unsigned>((static_cast<unsigned>(i) - 1 - n) >> 31) & 1u);
    // Any byte inside the padding that differs from n leaves a nonzero bit in bad's low byte.
    bad |= in_pad & static_cast<unsigned>(p[size - i] ^ n);
  }
  // Both the mask test and the plain comparisons must pass before erase. n <= size keeps
  // erase(size - n) in range.
  if ((bad & 0xffu) != 0 || n == 0 || n > kBlockSize || n > size) {
    return Fail("解密失败：填充非法");
  }
  // Drops the n padding bytes. A block made only of padding (n = 16) over an empty secret leaves
  // an empty string.
  plain.str().erase(size - n);
  return plain.Take();
}

}  // namespace

namespace detail {

Result<std::string> decodeSalt(std::string_view key, std::string_view salt) {
  // Only the key's blankness is checked, on a trimmed view; both derivations use the key
  // untrimmed. The key is checked before the salt, so an empty key wins over any salt error.
  if (core::TrimSpace(key).empty()) return Fail("encrypt-key 不能为空");
  const std::string_view s = core::TrimSpace(salt);
  if (s.empty()) return Fail("encrypt-salt 不能为空");
  // Length is checked before the digits, so "zzz" reports odd length rather than bad hex. Blanks
  // were trimmed first, so a padded salt passes.
  if (s.size() % 2 != 0) return Fail("encrypt-salt 必须为偶数长度的 hex 字符串");
  std::string out;
  if (!hexDecode(s, out)) return Fail("encrypt-salt 必须为合法的 hex 字符串");
  return out;
}

// Any output length works: the key path asks for 32 bytes, and RFC 5869's first test case asks for
// 42.
Result<std::string> hkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) return Fail(opensslError());
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The fetched KDF can be freed once the context exists, because the context holds its own
  // reference.
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return Fail(opensslError());
  // A writable array is needed because OSSL_PARAM_construct_utf8_string takes a non-const pointer.
  // The size 0 below makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(bytes(ikm)),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<unsigned char*>(bytes(salt)), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<unsigned char*>(bytes(info)), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // Built in a Secret so a failed derivation's partial bytes are wiped. Take hands out only a
  // complete result.
  Secret out(std::string(length, '\0'));
  const int rc = EVP_KDF_derive(kctx, out.data(), length, params);
  EVP_KDF_CTX_free(kctx);
  if (rc != 1) return Fail(opensslError());
  return out.Take();
}

Result<std::string> deriveLegacyKey(std::string_view key, std::string_view salt) {
  // PBKDF2 with SHA-1 and a fixed 1024 rounds. The key is passed by pointer and length, so blanks
  // and any NUL bytes in it count.
  Secret out(std::string(kKeySize, '\0'));
  if (PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), bytes(salt),
                        static_cast<int>(salt.size()), kLegacyIterations, EVP_sha1(),
                        static_cast<int>(kKeySize), out.data()) != 1) {
    return Fail(core::Wrap("派生凭证密钥失败", Error(opensslError())));
  }
  return out.Take();
}

std::string base64URLEncode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Gives the exact unpadded length. Example: 5 bytes give (20 + 2) / 3 = 7 characters, 4 for the
  // first three bytes and 3 for the last two.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  // Each 3 bytes form a 24-bit value cut into four 6-bit indexes. Example: "foo" becomes "Zm9v".
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  // One trailing byte yields 2 characters and two bytes yield 3; "=" is never added. Example: "f"
  // (0x66) gives v = 0x660000 and indexes 25 and 32, so "Zg".
  if (rest == 1) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

bool base64URLDecode(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One leftover character carries only 6 bits, too few for a byte, so the encoder never produces
  // a length of the form 4k + 1.
  if (text.size() % 4 == 1) return false;
  out.clear();
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return false;
    // Keeping the low 24 bits is enough for the at most 13 pending bits, and acc never overflows.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    // Emits a byte whenever 8 bits are pending. Example: "Zg" gives acc = 25 << 6 | 32 = 1632 and
    // bits 12, so the byte is 1632 >> 4 = 0x66 with 4 leftover bits equal to 0.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // The bits left over must be zero, so that each byte string has exactly one encoding.
  return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace detail

Result<std::string> EncryptText(std::string_view key, std::string_view salt,
                                std::string_view plain) {
  // The salt checks come first, so a bad configuration fails before any random bytes are drawn.
  const std::string s = TRY(detail::decodeSalt(key, salt));
  Secret k = TRY(deriveKey(key, s));
  std::array<unsigned char, kNonceSize> nonce{};
  // A failing random source is reported, never turned into a weak nonce or an abort.
  TRY(core::ReadRandom(nonce.data(), nonce.size()));
  const std::string_view label = detail::kCredentialLabel;

  // Sized for nonce, sealed text, a spare block and tag, then cut to the real length once the tag
  // is written. The nonce is copied to the front before encryption.
  std::string raw(kNonceSize + plain.size() + kBlockSize + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  std::copy(nonce.begin(), nonce.end(), out);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  // Same sequence as decryptV2. The label must be passed as additional data here as well, or every
  // text would fail authentication when read.
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(label),
                              static_cast<int>(label.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, bytes(plain),
                              static_cast<int>(plain.size())) == 1;
  if (ok) {
    total = len;
    // total still adds Final's len, so the tag lands right after the last sealed byte.
    ok = EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + total, &len) == 1;
    total += len;
  }
  if (ok) {
    // The 16-byte tag is read only after Final and placed directly after the sealed text, which is
    // the layout decryptV2 splits apart.
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + total) ==
         1;
  }
  if (!ok) return Fail(core::Errorf("加密失败: {}", opensslError()));
  // Example: an empty secret gives 12 + 0 + 16 = 28 bytes, which encode to 38 base64url characters
  // and a 41-character text.
  raw.resize(kNonceSize + static_cast<size_t>(total) + kTagSize);
  return std::string(kV2Prefix) + detail::base64URLEncode(raw);
}

Result<std::string> DecryptText(std::string_view key, std::string_view salt,
                                std::string_view cipher_text) {
  // Key and salt errors are reported before the text is looked at, so a bad configuration gives
  // the same message for any cipher text.
  const std::string s = TRY(detail::decodeSalt(key, salt));
  // Only the exact lowercase prefix selects v2. The legacy reader gets the whole text.
  if (cipher_text.starts_with(kV2Prefix)) {
    return decryptV2(key, s, cipher_text.substr(kV2Prefix.size()));
  }
  return decryptLegacy(key, s, cipher_text);
}

}  // namespace navoq::crypto
