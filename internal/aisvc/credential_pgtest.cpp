#include "internal/aisvc/credential.h"

#include <gtest/gtest.h>

#include "internal/aicore/apikey.h"
#include "internal/aisvc/server_fixture_test.h"
#include "internal/crypto/crypto.h"
#include "internal/db/db.h"

namespace navoq::aisvc {
namespace {

using core::Json;
using testing::Answer;

constexpr std::string_view kSecret = "sk-live-Z9y8X7w6V5u4T3s2";
constexpr std::string_view kPrivateKey = "-----BEGIN PRIVATE KEY-----MIIEvgIBADANBg";

class CredentialTest : public testing::ServerTest {
 protected:
  // Creates a credential and returns its id.
  std::string create(const Json& body) {
    Answer a = post("/api/ai/credential/create", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json.value("id", "");
  }

  struct Stored {
    std::string name;
    std::optional<std::string> provider_key;
    std::string api_key_enc;
    std::optional<std::string> extra_enc;
  };
  Stored stored(const std::string& id) {
    auto row = db::Pool().QueryRow(
        ctx(),
        "SELECT name, provider_key, api_key_enc, extra_enc FROM kestrabel_ai_credential "
        "WHERE id = $1",
        std::stoll(id));
    EXPECT_TRUE(row) << row.error().Text();
    Stored s;
    if (row) {
      EXPECT_TRUE(row->Scan(s.name, s.provider_key, s.api_key_enc, s.extra_enc));
    }
    return s;
  }

  void addProvider(const std::string& credential_id, const std::string& name) {
    auto st = db::Pool().Exec(ctx(),
                              "INSERT INTO kestrabel_ai_provider (user_id, provider_key, name, "
                              "credential_id) VALUES ($1, 'openai', $2::text, $3)",
                              user_id_, name, std::stoll(credential_id));
    ASSERT_TRUE(st) << st.error().Text();
  }
};

// The whole life of a credential, with the secrets checked in every answer, the stored rows and
// the log.
TEST_F(CredentialTest, SecretsAreStoredEncryptedAndNeverShown) {
  Answer a = post("/api/ai/credential/create",
                  Json{{"name", " 顶点 "},
                       {"providerKey", " google-vertex "},
                       {"apiKey", std::string(" ") + std::string(kSecret) + " "},
                       {"extra",
                        {{"project", " p1 "},
                         {"region", "  "},
                         {"", "x"},
                         {"privateKey", std::string(kPrivateKey)},
                         {"n", 3}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = a.json["id"];
  EXPECT_EQ(a.json["name"], "顶点");
  EXPECT_EQ(a.json["providerKey"], "google-vertex");
  EXPECT_EQ(a.json["providerName"], "Google Vertex AI");
  EXPECT_EQ(a.json["apiKeyMasked"], "sk-l********T3s2");
  EXPECT_EQ(a.json["extraKeys"], (Json{"privateKey", "project"}));
  EXPECT_EQ(a.json["usageCount"], 0);
  EXPECT_TRUE(a.json["lastUsedAt"].is_null());
  EXPECT_EQ(a.json["createdAt"].get<std::string>().size(), 24u);
  // A map-built answer: keys in alphabetical order.
  EXPECT_TRUE(a.body.starts_with(R"({"apiKeyMasked":"sk-l********T3s2","createdAt":)")) << a.body;

  Stored s = stored(id);
  EXPECT_TRUE(s.api_key_enc.starts_with("v2:"));
  ASSERT_TRUE(s.extra_enc.has_value());
  EXPECT_TRUE(s.extra_enc->starts_with("v2:"));
  EXPECT_EQ(crypto::DecryptText(testing::kTestKey, testing::kTestSalt, s.api_key_enc).value(),
            kSecret);
  EXPECT_EQ(crypto::DecryptText(testing::kTestKey, testing::kTestSalt, *s.extra_enc).value(),
            R"({"privateKey":")" + std::string(kPrivateKey) + R"(","project":"p1"})");

  Answer list = post("/api/ai/credential/list", "");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["items"].size(), 1u);
  EXPECT_EQ(list.json["items"][0], a.json);

  Answer updated = post("/api/ai/credential/update", Json{{"id", id}, {"name", "改名"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["apiKeyMasked"], "sk-l********T3s2");
  EXPECT_EQ(updated.json["extraKeys"], (Json{"privateKey", "project"}));
  Stored after = stored(id);
  EXPECT_EQ(after.api_key_enc, s.api_key_enc) << "no key given: the stored text stays";
  EXPECT_NE(after.extra_enc, s.extra_enc) << "kept fields are encrypted afresh";

  for (const std::string& text : {a.body, list.body, updated.body, databaseText(), logText()}) {
    EXPECT_EQ(text.find("Z9y8X7w6"), std::string::npos) << text;
    EXPECT_EQ(text.find("MIIEvg"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"p1\""), std::string::npos) << text;
  }

  EXPECT_EQ(post("/api/ai/credential/delete", Json{{"id", id}}).status, 200);
  EXPECT_EQ(post("/api/ai/credential/list", "{}").json["items"], Json::array());
}

// Texts that cannot be decrypted any more (the key or salt changed, the text was emptied) read as
// no key and no fields.
TEST_F(CredentialTest, UnreadableCipherTextsListAsEmpty) {
  const std::string id = create({{"name", "a"},
                                 {"providerKey", "azure"},
                                 {"apiKey", kSecret},
                                 {"extra", {{"resourceName", "r"}}}});
  testing::useEncryption("another-key", testing::kTestSalt);
  Answer list = post("/api/ai/credential/list", "{}");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(list.json["items"][0]["apiKeyMasked"].is_null());
  EXPECT_EQ(list.json["items"][0]["extraKeys"], Json::array());
  EXPECT_TRUE(aicore::DecodeApiKey(stored(id).api_key_enc).empty());

  testing::useEncryption(testing::kTestKey, testing::kTestSalt);
  ASSERT_TRUE(db::Pool().Exec(ctx(), "UPDATE kestrabel_ai_credential SET api_key_enc = ''"));
  list = post("/api/ai/credential/list", "{}");
  EXPECT_TRUE(list.json["items"][0]["apiKeyMasked"].is_null());
  EXPECT_EQ(list.json["items"][0]["extraKeys"], Json{"resourceName"});
}

TEST_F(CredentialTest, LocalRuntimesNeedNoKey) {
  Answer a = post("/api/ai/credential/create", Json{{"name", "本地"}, {"providerKey", "ollama"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["apiKeyMasked"], "********");
  EXPECT_EQ(aicore::DecodeApiKey(stored(a.json["id"]).api_key_enc), "ollama");
  a = post("/api/ai/credential/create",
           Json{{"name", "工作室"}, {"providerKey", "lmstudio"}, {"apiKey", "  "}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(aicore::DecodeApiKey(stored(a.json["id"]).api_key_enc), "lmstudio");
}

TEST_F(CredentialTest, EveryRefusal) {
  const std::string taken = create({{"name", "已有"}, {"apiKey", "k1"}});
  const std::string name64(64 * 3, 'x');
  std::string zh64, zh65;
  for (int i = 0; i < 64; ++i) zh64 += "凭";
  zh65 = zh64 + "证";
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string msg;
  } cases[] = {
      {"create", R"({"apiKey":"k"})", 400, "凭证名称不能为空"},
      {"create", R"({"name":"  ","apiKey":"k"})", 400, "凭证名称不能为空"},
      {"create", R"({"name":")" + zh65 + R"(","apiKey":"k"})", 400, "凭证名称不能超过 64 个字符"},
      {"create", R"({"name":"n","providerKey":"nowhere","apiKey":"k"})", 400,
       "未知的供应商：nowhere"},
      {"create", R"({"name":"n","providerKey":"openai"})", 400, "API Key 不能为空"},
      {"create", R"({"name":"n","apiKey":"  "})", 400, "API Key 不能为空"},
      {"create", R"({"name":"已有","apiKey":"k"})", 400, "已存在同名凭证"},
      {"create", "", 400, "请求体必须是合法 JSON"},
      {"create", "[1]", 400, "请求体必须是合法 JSON"},
      {"create", R"({"name":)", 400, "请求体必须是合法 JSON"},
      {"update", R"({"id":"abc"})", 400, "凭证 ID非法"},
      {"update", R"({"name":"x"})", 400, "凭证 ID非法"},
      {"update", R"({"id":-1})", 400, "凭证 ID非法"},
      {"update", R"({"id":"999"})", 404, "凭证不存在"},
      {"update", R"({"id":0})", 404, "凭证不存在"},
      {"delete", R"({"id":1.5})", 400, "凭证 ID非法"},
      {"delete", R"({"id":12345})", 404, "凭证不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Answer a = post("/api/ai/credential/" + c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.msg(), c.msg);
  }
  EXPECT_EQ(post("/api/ai/credential/create", Json{{"name", zh64}, {"apiKey", "k"}}).status, 200);
  EXPECT_EQ(post("/api/ai/credential/create", Json{{"name", name64.substr(0, 64)}, {"apiKey", "k"}})
                .status,
            200);
  EXPECT_EQ(post("/api/ai/credential/list", "").json["items"].size(), 3u);
}

TEST_F(CredentialTest, UpdateMergesOverTheStoredRow) {
  const std::string id = create({{"name", "主"},
                                 {"providerKey", "amazon-bedrock"},
                                 {"apiKey", "first-key-0123456789"},
                                 {"extra", {{"region", "us-east-1"}, {"accessKeyId", "AK"}}}});
  create({{"name", "另一个"}, {"apiKey", "k"}});
  const Stored before = stored(id);

  // Blank or absent key and empty extra fields keep the stored ones.
  Answer a = post("/api/ai/credential/update",
                  Json{{"id", id}, {"apiKey", " "}, {"extra", Json::object()}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["providerKey"], "amazon-bedrock") << "an absent key keeps the provider";
  EXPECT_EQ(a.json["extraKeys"], (Json{"accessKeyId", "region"}));
  EXPECT_EQ(stored(id).api_key_enc, before.api_key_enc);

  // New fields replace the stored ones entirely; a new key is encrypted afresh.
  a = post("/api/ai/credential/update",
           Json{{"id", std::stoll(id)},
                {"apiKey", "second-key-abcdefghij"},
                {"extra", R"({"sessionToken": "tok", "region": ""})"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["apiKeyMasked"], "seco********ghij");
  EXPECT_EQ(a.json["extraKeys"], Json{"sessionToken"});
  EXPECT_EQ(aicore::DecodeApiKey(stored(id).api_key_enc), "second-key-abcdefghij");

  // A key not in the catalogue changes nothing.
  a = post("/api/ai/credential/update",
           Json{{"id", id}, {"providerKey", "nowhere"}, {"name", "新"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.msg(), "未知的供应商：nowhere");
  EXPECT_EQ(stored(id).name, "主");

  // Null clears the provider key; the own name needs no check; another's name is refused.
  a = post("/api/ai/credential/update", Json{{"id", id}, {"providerKey", nullptr}, {"name", "主"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.json["providerKey"].is_null());
  EXPECT_TRUE(a.json["providerName"].is_null());
  EXPECT_FALSE(stored(id).provider_key.has_value());
  a = post("/api/ai/credential/update", Json{{"id", id}, {"name", "另一个"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.msg(), "已存在同名凭证");
  a = post("/api/ai/credential/update",
           Json{{"id", id}, {"name", nullptr}, {"providerKey", "openai"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["name"], "主") << "a null name keeps the stored one";
  EXPECT_EQ(a.json["providerName"], "OpenAI");

  // The edited credential moves to the top of the list.
  Answer list = post("/api/ai/credential/list", "");
  EXPECT_EQ(list.json["items"][0]["id"], id);
  EXPECT_EQ(list.json["items"][1]["name"], "另一个");
}

TEST_F(CredentialTest, InUseCredentialsAreNotDeleted) {
  const std::string id = create({{"name", "共用"}, {"apiKey", "k"}});
  addProvider(id, "甲");
  addProvider(id, "乙");
  Answer a = post("/api/ai/credential/delete", Json{{"id", id}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.msg(), "该凭证正被 2 个供应商使用，请先解除引用再删除");

  Answer list = post("/api/ai/credential/list", "");
  EXPECT_EQ(list.json["items"][0]["usageCount"], 2);
  Answer updated = post("/api/ai/credential/update", Json{{"id", id}});
  EXPECT_EQ(updated.json["usageCount"], 0) << "only the list counts";

  ASSERT_TRUE(db::Pool().Exec(ctx(), "DELETE FROM kestrabel_ai_provider"));
  a = post("/api/ai/credential/delete", Json{{"id", id}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
}

TEST_F(CredentialTest, AnotherUsersCredentialIsNotFound) {
  const int64_t other = otherUser();
  const std::string enc = aicore::EncodeApiKey("k").value();
  auto row = db::Pool().QueryRow(ctx(),
                                 "INSERT INTO kestrabel_ai_credential (user_id, name, api_key_enc) "
                                 "VALUES ($1, '别人的', $2::text) RETURNING id",
                                 other, enc);
  ASSERT_TRUE(row);
  int64_t id = 0;
  ASSERT_TRUE(row->Scan(id));
  for (std::string_view path : {"/api/ai/credential/update", "/api/ai/credential/delete"}) {
    Answer a = post(path, Json{{"id", id}});
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.msg(), "凭证不存在");
  }
  EXPECT_EQ(post("/api/ai/credential/list", "").json["items"], Json::array());
  // The same name is free for this user.
  EXPECT_EQ(post("/api/ai/credential/create", Json{{"name", "别人的"}, {"apiKey", "k"}}).status,
            200);
}

// A configuration the cipher cannot use fails the write with the common answer and writes nothing.
TEST_F(CredentialTest, EncryptionFailureWritesNothing) {
  testing::useEncryption(testing::kTestKey, "xyz1");
  Answer a = post("/api/ai/credential/create", Json{{"name", "n"}, {"apiKey", kSecret}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.msg(), "系统异常，请稍后重试");
  EXPECT_EQ(databaseText(), "");
  EXPECT_EQ(logText().find("Z9y8X7w6"), std::string::npos);
}

// A malformed body is refused without quoting any of it into the error log.
TEST_F(CredentialTest, MalformedBodiesAreNotQuotedIntoTheLog) {
  for (std::string body : {R"({"name":"n","apiKey":")" + std::string(kSecret) + "\x01\"}",
                           R"({"name":"n","apiKey":")" + std::string(kSecret) + R"(" x})",
                           R"({"name":"n","apiKey":)" + std::string(kSecret) + "}"}) {
    Answer a = post("/api/ai/credential/create", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.msg(), "请求体必须是合法 JSON");
  }
  const std::string log = logText();
  EXPECT_NE(log.find("HTTP 请求未完成"), std::string::npos) << log;
  EXPECT_EQ(log.find("Z9y8X7w6"), std::string::npos) << log;
}

}  // namespace
}  // namespace navoq::aisvc
