/*
 * Exercises the credential cipher through EncryptText and DecryptText: round trips over varied
 * secrets, fixed texts that pin both key derivations and the label, and the order of the key and
 * salt checks. It also covers failures under a wrong key or salt, tampering with each part of a v2
 * text, legacy-form errors and the strict base64url codec. decryptError turns every outcome into
 * one string, so expectations compare error texts directly.
 */
#include "internal/crypto/crypto.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/random.h"

namespace navoq::crypto {
namespace {

// Shared by every test. The fixed vectors below decrypt only under exactly this key and salt.
constexpr std::string_view kKey = "NavoqDevelopmentKeyNotForRelease";
// 16 hex digits, which are 8 bytes once decoded.
constexpr std::string_view kSalt = "6e61766f71646576";

// Turns pairs of hex digits into bytes and drops a lone trailing digit. Used only for the RFC 5869
// inputs.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A success becomes a "decrypted to" text, so a case that should have failed shows its plaintext
// in the mismatch.
std::string decryptError(std::string_view key, std::string_view salt, std::string_view text) {
  auto r = DecryptText(key, salt, text);
  return r ? "decrypted to \"" + *r + "\"" : r.error().Text();
}

TEST(CredentialCipher, RoundTrips) {
  // Holds an embedded NUL and high bytes, built with an explicit length so the NUL is kept.
  std::string binary("a\0b\xff\xfe", 5);
  std::string long_text;
  // A long multi-byte text, far beyond one cipher block.
  for (int i = 0; i < 20000; ++i) long_text += "密钥-" + std::to_string(i) + ";";
  const std::vector<std::string> plains = {
      "",
      "sk-proj-AbC123_xyz",
      "通义千问的密钥：测试🔑",
      R"({"region":"cn-hangzhou","secret":"s"})",
      binary,
      long_text,
  };
  for (const std::string& plain : plains) {
    auto first = EncryptText(kKey, kSalt, plain);
    auto second = EncryptText(kKey, kSalt, plain);
    ASSERT_TRUE(first && second) << plain.substr(0, 20);
    EXPECT_TRUE(first->starts_with("v2:"));
    // Two encryptions of the same secret must differ, which holds only if each one draws a fresh
    // random nonce.
    EXPECT_NE(*first, *second) << "nonce reused";
    // After the "v2:" prefix only URL-safe base64 characters may appear: no padding, no "+" and no
    // "/".
    EXPECT_EQ(first->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 3),
              std::string::npos)
        << *first;
    // Both texts must decrypt, so neither one depends on state from an earlier call.
    for (const std::string* text : {&*first, &*second}) {
      auto back = DecryptText(kKey, kSalt, *text);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(*back, plain);
    }
  }
  // An empty secret still carries nonce and tag: 28 bytes, 38 characters.
  auto empty = EncryptText(kKey, kSalt, "");
  ASSERT_TRUE(empty);
  // Nine 3-byte groups give 36 characters and the last byte 2 more. The prefix adds 3.
  EXPECT_EQ(empty->size(), 3u + 38u);
}

// Texts computed independently of this code (HKDF-SHA256 / AES-256-GCM and PBKDF2-HMAC-SHA1 /
// AES-256-CBC from another library) under the development key and salt. They also pin the
// credential label: stored credentials become unreadable if it ever changes.
TEST(CredentialCipher, FixedVectors) {
  // The legacy cases include one text in both hex cases. The empty secret and the 16-byte secret
  // each end in a block made only of padding.
  struct Case {
    std::string text, plain;
  } cases[] = {
      {"v2:AAECAwQFBgcICQoL6vIq5y23qb_YqZF2Pi8nJuat0j4kXzGks-TbBNA", "sk-测试-key"},
      {"v2:AAECAwQFBgcICQoLa_W7yiTDO732EQR7LzAPSg", ""},
      {"101112131415161718191a1b1c1d1e1fe3b175fed981b77d7e94bd59d7ddc713bbb508b0ed76f505012b5ea0cb"
       "87357b",
       "sk-legacy-密钥"},
      {"101112131415161718191A1B1C1D1E1FE3B175FED981B77D7E94BD59D7DDC713BBB508B0ED76F505012B5EA0CB"
       "87357B",
       "sk-legacy-密钥"},
      {"101112131415161718191a1b1c1d1e1f3f871fdaf9259020892b2dd73c26d891ac9ccd213bf65e96ef52e978e2"
       "6575c3",
       "0123456789abcdef"},
      {"101112131415161718191a1b1c1d1e1f95721b187612a68eb056602868493f2a", ""},
  };
  for (const Case& c : cases) {
    auto r = DecryptText(kKey, kSalt, c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.plain);
  }

  // The salt decoding and both derivations are checked against fixed hex keys. A change in either
  // KDF would show up even if encryption and decryption stayed consistent with each other.
  auto salt = detail::decodeSalt(kKey, kSalt);
  ASSERT_TRUE(salt);
  auto derived = detail::hkdfSHA256(kKey, *salt, detail::kCredentialLabel, 32);
  ASSERT_TRUE(derived);
  EXPECT_EQ(core::HexEncode(*derived),
            "85580df63682379b7d1b91a4d7e0799366bc09993ede77e352bd9cb0ff7f023d");
  auto legacy = detail::deriveLegacyKey(kKey, *salt);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(core::HexEncode(*legacy),
            "38d981b95b30ffc5fb25ba0aa3c0a502fbae49602ed5d5abb4ed035fb90ab490");

  // RFC 5869, test case 1.
  auto okm = detail::hkdfSHA256(std::string(22, '\x0b'), fromHex("000102030405060708090a0b0c"),
                                fromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  // 42 bytes is more than one SHA-256 output, so the derivation must handle lengths other than 32.
  EXPECT_EQ(core::HexEncode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(CredentialCipher, KeyAndSaltChecks) {
  struct Case {
    std::string key, salt, want;
  } cases[] = {
      {"", kSalt.data(), "encrypt-key 不能为空"},
      {" \t\n", kSalt.data(), "encrypt-key 不能为空"},
      {"", "xyz", "encrypt-key 不能为空"},  // the key is checked first
      {kKey.data(), "", "encrypt-salt 不能为空"},
      {kKey.data(), "   ", "encrypt-salt 不能为空"},
      {kKey.data(), "abc", "encrypt-salt 必须为偶数长度的 hex 字符串"},
      {kKey.data(), "zzz", "encrypt-salt 必须为偶数长度的 hex 字符串"},  // length before digits
      {kKey.data(), "6e61766f7164657g", "encrypt-salt 必须为合法的 hex 字符串"},
      {kKey.data(), "6e 1", "encrypt-salt 必须为合法的 hex 字符串"},
  };
  // One valid text under the good key and salt. Each bad pair must fail to decrypt it with the
  // same message as encryption gives, because the checks run before the text is read.
  const std::string good = *EncryptText(kKey, kSalt, "x");
  for (const Case& c : cases) {
    auto e = EncryptText(c.key, c.salt, "x");
    ASSERT_FALSE(e) << c.key << "/" << c.salt;
    EXPECT_EQ(e.error().Text(), c.want);
    EXPECT_EQ(decryptError(c.key, c.salt, good), c.want);
  }

  // Blanks around the salt and the case of its digits do not matter...
  for (const char* salt : {" 6e61766f71646576\n", "6E61766F71646576"}) {
    // Trimming and either digit case give the same decoded salt, so the text still opens.
    auto r = DecryptText(kKey, salt, good);
    ASSERT_TRUE(r) << salt;
    EXPECT_EQ(*r, "x");
  }
  // ...while the key is used byte for byte, blanks included.
  auto padded = EncryptText(" NavoqDevelopmentKeyNotForRelease ", kSalt, "x");
  ASSERT_TRUE(padded);
  // The blanks change HKDF's input key, so a text written under the padded key fails
  // authentication under the plain one.
  EXPECT_EQ(decryptError(kKey, kSalt, *padded), "v2 密文完整性校验失败");
}

TEST(CredentialCipher, WrongKeyOrSaltFails) {
  const std::string text = *EncryptText(kKey, kSalt, "sk-secret");
  // The key differs only in its last character, and authentication still fails.
  EXPECT_EQ(decryptError("NavoqDevelopmentKeyNotForReleasf", kSalt, text), "v2 密文完整性校验失败");
  EXPECT_EQ(decryptError(kKey, "6e61766f71646577", text), "v2 密文完整性校验失败");
  // A leading zero byte makes the decoded salt one byte longer, which changes the derived key.
  EXPECT_EQ(decryptError(kKey, "006e61766f71646576", text), "v2 密文完整性校验失败");
}

TEST(CredentialCipher, TamperedTextsFail) {
  const std::string text = *EncryptText(kKey, kSalt, "sk-secret-value");
  std::string raw;
  ASSERT_TRUE(detail::base64URLDecode(text.substr(3), raw));
  // 12 nonce bytes, 15 sealed bytes for the 15-character secret and 16 tag bytes.
  ASSERT_EQ(raw.size(), 12u + 15u + 16u);

  // Any one changed character: the text either no longer decodes or fails authentication.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Each character after the prefix is replaced by the next alphabet character, by '+' and by '=';
  // the last two are outside the URL-safe alphabet. A change to the last character may touch only
  // leftover bits, which the strict decoder rejects, so either error is accepted.
  for (size_t i = 3; i < text.size(); ++i) {
    for (char replacement : {alphabet[(alphabet.find(text[i]) + 1) % 64], '+', '='}) {
      std::string t = text;
      t[i] = replacement;
      const std::string err = decryptError(kKey, kSalt, t);
      EXPECT_TRUE(err == "v2 密文完整性校验失败" || err == "v2 密文 base64url 解码失败")
          << "position " << i << ": " << err;
    }
  }

  // One flipped bit in the nonce, the sealed bytes or the tag.
  struct Part {
    const char* name;
    size_t offset;
  } parts[] = {{"nonce", 0}, {"nonce end", 11}, {"cipher text", 12}, {"tag", 27}, {"tag end", 42}};
  // Offsets 0 and 11 are the ends of the nonce, 12 is the first sealed byte, 27 (12 + 15) is the
  // first tag byte and 42 is the last.
  for (const Part& p : parts) {
    std::string r = raw;
    r[p.offset] = static_cast<char>(r[p.offset] ^ 0x01);
    EXPECT_EQ(decryptError(kKey, kSalt, "v2:" + detail::base64URLEncode(r)),
              "v2 密文完整性校验失败")
        << p.name;
  }
  // Bytes moved between the parts, cut or appended.
  EXPECT_EQ(decryptError(kKey, kSalt, "v2:" + detail::base64URLEncode(raw.substr(0, 42))),
            "v2 密文完整性校验失败");
  // Like the cut just above, an appended byte shifts which bytes are read as the tag, so
  // authentication fails rather than the length check.
  EXPECT_EQ(decryptError(kKey, kSalt, "v2:" + detail::base64URLEncode(raw + "x")),
            "v2 密文完整性校验失败");
  // 28 bytes is the minimum: it passes the length check with an empty sealed part and then fails
  // authentication.
  EXPECT_EQ(decryptError(kKey, kSalt, "v2:" + detail::base64URLEncode(raw.substr(0, 28))),
            "v2 密文完整性校验失败");
  // 27 bytes is one short of nonce plus tag.
  EXPECT_EQ(decryptError(kKey, kSalt, "v2:" + detail::base64URLEncode(raw.substr(0, 27))),
            "v2 密文长度非法");
  // An empty body decodes to zero bytes and fails the length check.
  EXPECT_EQ(decryptError(kKey, kSalt, "v2:"), "v2 密文长度非法");

  // Each case breaks base64url strictness or the prefix. With "V2:" the text goes to the legacy
  // reader, where 'V' is not a hex digit.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"v2:" + text.substr(3) + "=", "v2 密文 base64url 解码失败"},   // padding
      {"v2:" + text.substr(3) + "\n", "v2 密文 base64url 解码失败"},  // line break
      {"v2:AAAA+/AA", "v2 密文 base64url 解码失败"},                  // standard alphabet
      {"v2:" + std::string(41, 'A'), "v2 密文 base64url 解码失败"},   // 41 = 4k + 1
      {"v2: " + text.substr(3), "v2 密文 base64url 解码失败"},
      {"V2:" + text.substr(3), "密文 hex 解码失败"},  // only "v2:" selects the current form
  };
  for (const Case& c : cases) EXPECT_EQ(decryptError(kKey, kSalt, c.text), c.want) << c.text;
}

TEST(CredentialCipher, V2PrefixIsNeverReadAsLegacy) {
  const std::string legacy =
      "101112131415161718191a1b1c1d1e1fe3b175fed981b77d7e94bd59d7ddc713bbb508b0ed76f505012b5ea0cb87"
      "357b";
  ASSERT_TRUE(DecryptText(kKey, kSalt, legacy));
  // Hex digits are all valid base64url, so the prefixed legacy text decodes as v2 and fails
  // authentication; it never falls back to the legacy form.
  EXPECT_EQ(decryptError(kKey, kSalt, "v2:" + legacy), "v2 密文完整性校验失败");
}

TEST(CredentialCipher, LegacyFormErrors) {
  const std::string iv = "101112131415161718191a1b1c1d1e1f";
  // "odd length" has 63 hex digits after the IV, and "40 bytes" is 16 + 24, not a multiple of 16.
  // The padding cases are single blocks whose decrypted last byte or padding run breaks PKCS#7.
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"not hex", iv + "zz" + std::string(30, '0'), "密文 hex 解码失败"},
      {"odd length", iv + std::string(31, '0'), "密文 hex 解码失败"},
      {"empty", "", "密文长度非法"},
      {"16 bytes", iv, "密文长度非法"},
      {"40 bytes", iv + std::string(48, '0'), "密文长度非法"},
      {"last byte 0", iv + "d9e759d26ecdc368cdce0f0379c1f8f0", "解密失败：填充非法"},
      {"last byte 17", iv + "93d826089a76586d467b0218280919f7", "解密失败：填充非法"},
      {"inconsistent padding", iv + "a747092ab99382fa88e651dda02971ba", "解密失败：填充非法"},
  };
  for (const Case& c : cases) EXPECT_EQ(decryptError(kKey, kSalt, c.text), c.want) << c.name;
}

TEST(CredentialCipher, Base64URL) {
  // The cases cover each remainder of the length modulo 3. The last case uses both URL-safe
  // characters, values 62 and 63.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xfe", "-__-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::base64URLEncode(c.bytes), c.text);
    std::string out;
    ASSERT_TRUE(detail::base64URLDecode(c.text, out)) << c.text;
    EXPECT_EQ(out, c.bytes);
  }
  std::string out;
  // Leftover bits must be zero: "Zh" would decode to "f" as well as "Zg".
  EXPECT_FALSE(detail::base64URLDecode("Zh", out));
  // One character cannot carry a byte, so the 4k + 1 length is rejected.
  EXPECT_FALSE(detail::base64URLDecode("Z", out));
}

}  // namespace
}  // namespace navoq::crypto
