/*
 * Checks the storage and masking of credential secrets. Each ApiKeyTest starts by installing a
 * configuration with kKey and kSalt, because every encode and decode reads the current
 * configuration. Tests that switch keys do so mid-test with useEncryption. The MaskApiKey test
 * needs no fixture, since masking reads no configuration.
 */
#include "internal/aicore/apikey.h"

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/crypto/crypto.h"

namespace navoq::aicore {
namespace {

constexpr std::string_view kKey = "unit-test-key";
constexpr std::string_view kSalt = "00112233445566778899aabbccddeeff";

// Replaces the whole configuration, not just its encryption section; the next encode or decode
// reads it.
void useEncryption(std::string_view key, std::string_view salt) {
  config::Config cfg;
  cfg.Encryption.Key = std::string(key);
  cfg.Encryption.Salt = std::string(salt);
  config::SetForTesting(std::move(cfg));
}

class ApiKeyTest : public ::testing::Test {
 protected:
  // Resetting before each test keeps a key switched in one test from reaching the next.
  void SetUp() override { useEncryption(kKey, kSalt); }
};

TEST_F(ApiKeyTest, KeysRoundTripWithAFreshNonceEachTime) {
  auto a = EncodeApiKey("sk-secret-value");
  auto b = EncodeApiKey("sk-secret-value");
  ASSERT_TRUE(a && b);
  // Equal plain texts give different cipher texts because each encryption takes a fresh nonce.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("v2:"));
  EXPECT_EQ(a->find("sk-secret"), std::string::npos);
  EXPECT_EQ(DecodeApiKey(*a), "sk-secret-value");
  EXPECT_EQ(DecodeApiKey(*b), "sk-secret-value");
  // Surrounding blanks of a stored text are not removed before decrypting.
  EXPECT_EQ(DecodeApiKey(" " + *a), "");
}

TEST_F(ApiKeyTest, UnreadableTextsDecodeToNothing) {
  const std::string enc = EncodeApiKey("sk-secret-value").value();
  for (std::string bad :
       {std::string(), std::string("  "), std::string("v2:"), std::string("v2:AAAA"),
        std::string("not a cipher text"), enc.substr(0, enc.size() - 2)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DecodeApiKey(bad), "");
    EXPECT_TRUE(DecodeExtra(bad).empty());
  }
  // Read back under another key or salt: empty, never an error or a partial text.
  const std::string extra = EncodeExtra({{"project", "p1"}}).value();
  // Changing only the key, and then only the salt, each makes both cipher texts unreadable.
  // Restoring both brings them back.
  useEncryption("another-key", kSalt);
  EXPECT_EQ(DecodeApiKey(enc), "");
  EXPECT_TRUE(DecodeExtra(extra).empty());
  useEncryption(kKey, "ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(DecodeApiKey(enc), "");
  EXPECT_TRUE(DecodeExtra(extra).empty());
  useEncryption(kKey, kSalt);
  EXPECT_EQ(DecodeApiKey(enc), "sk-secret-value");
  EXPECT_EQ(DecodeExtra(extra), (ExtraFields{{"project", "p1"}}));
}

TEST_F(ApiKeyTest, CipherErrorsComeBackUnchanged) {
  // A key of blanks counts as empty for the cipher.
  useEncryption("  ", kSalt);
  auto r = EncodeApiKey("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "encrypt-key 不能为空");
  // A three-character salt has odd length; EncodeExtra passes the same cipher error through.
  useEncryption(kKey, "abc");
  r = EncodeExtra({{"a", "b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "encrypt-salt 必须为偶数长度的 hex 字符串");
}

TEST_F(ApiKeyTest, ExtraFieldsAreOneSortedCompactObject) {
  // The entry with the empty key is kept, because only blank values are dropped; it also sorts
  // first.
  auto enc = EncodeExtra({{"region", "  "}, {"b", " x "}, {"a", "1"}, {"", "v"}});
  ASSERT_TRUE(enc);
  auto plain = crypto::DecryptText(kKey, kSalt, *enc);
  ASSERT_TRUE(plain);
  // Blank values are dropped; kept values stay as given, blanks included.
  EXPECT_EQ(*plain, R"({"":"v","a":"1","b":" x "})");
  EXPECT_EQ(DecodeExtra(*enc), (ExtraFields{{"", "v"}, {"a", "1"}, {"b", " x "}}));

  auto none = EncodeExtra({{"region", ""}, {"zone", " \t"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // An empty map gives "" as well, like a map of blank values.
  EXPECT_EQ(EncodeExtra({}).value(), "");
}

TEST_F(ApiKeyTest, ExtraTextsThatAreNotObjectsOfTextsReadAsNone) {
  for (std::string_view plain :
       {R"([1,2])", R"("text")", R"({"a":"1","b":2})", R"({"a":null})", "not json", "null"}) {
    SCOPED_TRACE(plain);
    // Encrypted with EncodeApiKey so that the text reaches DecodeExtra's JSON check untouched.
    const std::string enc = EncodeApiKey(plain).value();
    EXPECT_TRUE(DecodeExtra(enc).empty());
  }
}

// Counts are in code points: the multi-byte cases check that a character is never split.
TEST(MaskApiKey, ShowsFourAndFourOnlyFromSixteenCharacters) {
  struct Case {
    std::string key;
    core::Json want;
  } cases[] = {
      {"", nullptr},
      {" \t\n", nullptr},
      {"a", "********"},
      {"abcdefgh", "********"},                   // 8
      {"abcdefghi", "********"},                  // 9: eight of nine would show nearly all of it
      {"abcdefghijklmno", "********"},            // 15
      {"abcdefghijklmnop", "abcd********mnop"},   // 16
      {"abcdefghijklmnopq", "abcd********nopq"},  // 17
      {"sk-" + std::string(33, 'x') + "WXYZ", "sk-x********WXYZ"},  // 40
      {"  abcdefghijklmnop  ", "abcd********mnop"},                 // counted after trimming
      {"密钥密钥密钥密钥密钥密钥密钥密", "********"},               // 15 code points, 45 bytes
      {"一二三四五六七八九十甲乙丙丁戊己", "一二三四********丙丁戊己"},
      {"🔑ab" + std::string(12, 'z') + "c🙂", "🔑abz********zzc🙂"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MaskApiKey(c.key), c.want);
  }
}

}  // namespace
}  // namespace navoq::aicore
