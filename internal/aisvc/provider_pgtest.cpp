/*
 * Drives the provider routes end to end against a database through the ServerTest fixture,
 * checking both the answer objects and, through direct SQL, what lands in kestrabel_ai_provider,
 * kestrabel_ai_model and kestrabel_ai_binding. SetUp creates one credential through its own route,
 * and create() fills that credential into any body that lacks "credentialId", so most cases state
 * only provider fields. stored() and addModel() read and insert rows directly, which lets tests
 * plant models, bindings, unknown catalogue keys and other users' rows that the routes would never
 * produce. Each test runs on its own, so names and ids only need to be unique within one test.
 */
#include "internal/aisvc/provider.h"

#include <gtest/gtest.h>

#include "internal/aicore/apikey.h"
#include "internal/aisvc/server_fixture_test.h"
#include "internal/db/db.h"

namespace navoq::aisvc {
namespace {

using core::Json;
using testing::Answer;

// Shared helpers for the provider tests; credential_ is filled by SetUp before any test body runs.
class ProviderTest : public testing::ServerTest {
 protected:
  // The credential id comes back as a JSON string, so credential_ keeps the text and std::stoll
  // converts it wherever SQL needs the number.
  void SetUp() override {
    ServerTest::SetUp();
    Answer a = post("/api/ai/credential/create", Json{{"name", "主凭证"}, {"apiKey", "sk-abc"}});
    ASSERT_EQ(a.status, 200) << a.body;
    credential_ = a.json["id"];
  }

  // The credential is added only when the key is absent, so a case can still pass a bad or foreign
  // credentialId; refusal cases that must omit it call post() directly instead.
  Answer create(Json body) {
    if (!body.contains("credentialId")) body["credentialId"] = credential_;
    return post("/api/ai/provider/create", body);
  }

  // Mirrors six raw columns; headers and options are optional so that an SQL NULL stays apart from
  // the text "{}".
  struct Stored {
    std::string provider_key, name;
    std::optional<std::string> base_url;
    bool enabled = false;
    std::optional<std::string> headers, options;
  };
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in void functions;
  // on a failed query it returns a default Stored, and the caller's comparisons then fail.
  Stored stored(const Json& id) {
    auto row = db::Pool().QueryRow(ctx(),
                                   "SELECT provider_key, name, base_url, enabled, headers_json, "
                                   "options_json FROM kestrabel_ai_provider WHERE id = $1",
                                   std::stoll(id.get<std::string>()));
    EXPECT_TRUE(row) << row.error().Text();
    Stored s;
    if (row) {
      EXPECT_TRUE(row->Scan(s.provider_key, s.name, s.base_url, s.enabled, s.headers, s.options));
    }
    return s;
  }

  // Inserts a LANGUAGE model straight into the table, skipping any model route, and returns its
  // id, or 0 when the insert fails.
  int64_t addModel(const Json& provider_id, const std::string& model, bool enabled) {
    auto row =
        db::Pool().QueryRow(ctx(),
                            "INSERT INTO kestrabel_ai_model (user_id, provider_id, model_id, "
                            "kind, enabled) VALUES ($1, $2, $3::text, 'LANGUAGE', $4) "
                            "RETURNING id",
                            user_id_, std::stoll(provider_id.get<std::string>()), model, enabled);
    EXPECT_TRUE(row) << row.error().Text();
    int64_t id = 0;
    if (row) {
      EXPECT_TRUE(row->Scan(id));
    }
    return id;
  }

  std::string credential_;
};

TEST_F(ProviderTest, CreateAnswersAndStoresTheValidatedForm) {
  // Every field is messy on purpose: keys, values and the URL are padded, the name is blank, one
  // header value is blank and one is a number, and "ignored" is not a form key.
  Answer a = create({{"providerKey", " openai "},
                     {"name", "  "},
                     {"baseUrl", "  https://proxy.example/v1//"},
                     {"enabled", "false"},
                     {"headers", {{" X-Team ", " a "}, {"X-Empty", " "}, {"X-N", 1}}},
                     {"options", {{"apiProtocol", " RESPONSES "}, {"timeout", 30}}},
                     {"ignored", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  const Json& p = a.json;
  EXPECT_EQ(p["name"], "OpenAI") << "a blank name takes the entry's";
  EXPECT_EQ(p["providerKey"], "openai");
  EXPECT_EQ(p["providerName"], "OpenAI");
  EXPECT_EQ(p["accent"], "emerald");
  EXPECT_EQ(p["baseUrl"], "https://proxy.example/v1");
  EXPECT_EQ(p["effectiveBaseUrl"], "https://proxy.example/v1");
  EXPECT_EQ(p["enabled"], true) << "the text \"false\" is truthy";
  // Header names and values are trimmed; the blank value and the non-text value are both dropped.
  EXPECT_EQ(p["headers"], (Json{{"X-Team", "a"}}));
  // apiProtocol is trimmed and lowercased, while other option keys such as timeout pass through
  // unchanged.
  EXPECT_EQ(p["options"], (Json{{"apiProtocol", "responses"}, {"timeout", 30}}));
  EXPECT_EQ(p["apiProtocol"], "responses");
  EXPECT_EQ(p["apiProtocols"], (Json{"chat", "responses"}));
  EXPECT_EQ(p["kinds"], (Json{"LANGUAGE", "EMBEDDING"}));
  EXPECT_EQ(p["supportsModelListing"], true);
  EXPECT_EQ(p["credentialId"], credential_);
  EXPECT_TRUE(p["credentialName"].is_null());
  EXPECT_EQ(p["modelCount"], 0);
  EXPECT_EQ(p["enabledModelCount"], 0);
  EXPECT_TRUE(p["lastCheckedAt"].is_null());
  EXPECT_TRUE(p["lastCheckStatus"].is_null());
  EXPECT_TRUE(p["lastCheckMessage"].is_null());
  // The answer's keys come out sorted, so "accent" and then "apiProtocol" open the body.
  EXPECT_TRUE(a.body.starts_with(R"({"accent":"emerald","apiProtocol":"responses",)")) << a.body;

  Stored s = stored(p["id"]);
  EXPECT_EQ(s.base_url, "https://proxy.example/v1");
  // The stored JSON text is compact, with no spaces, and uses the cleaned values.
  EXPECT_EQ(s.headers, R"({"X-Team":"a"})");
  EXPECT_EQ(s.options, R"({"apiProtocol":"responses","timeout":30})");

  // With no name given, this form also takes the entry's name "OpenAI", which the first provider
  // already holds.
  a = create({{"providerKey", "openai"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.msg(), "已存在同名供应商，请换一个名称");
}

TEST_F(ProviderTest, FormValues) {
  // The cases trace the normalisation: " /// " strips to nothing, giving no URL; enabled 0 and ""
  // are false, null and [] are true; text options that do not parse fall back to the default
  // protocol, while parseable text is parsed; anthropic turns "chat" into "messages"; google
  // without options gets "gemini".
  struct Case {
    Json form;
    std::optional<std::string> base_url;
    bool enabled;
    std::string options;
  } cases[] = {
      {{{"providerKey", "openai"}, {"name", "a"}, {"baseUrl", " /// "}},
       std::nullopt,
       true,
       R"({"apiProtocol":"chat"})"},
      {{{"providerKey", "openai"}, {"name", "b"}, {"enabled", 0}, {"options", "not json"}},
       std::nullopt,
       false,
       R"({"apiProtocol":"chat"})"},
      {{{"providerKey", "openai"},
        {"name", "c"},
        {"enabled", nullptr},
        {"options", R"( {"apiProtocol":"Responses","x":[1]} )"}},
       std::nullopt,
       true,
       R"({"apiProtocol":"responses","x":[1]})"},
      {{{"providerKey", "anthropic"}, {"name", "d"}, {"options", {{"apiProtocol", "chat"}}}},
       std::nullopt,
       true,
       R"({"apiProtocol":"messages"})"},
      {{{"providerKey", "google"}, {"name", "e"}, {"enabled", Json::array()}},
       std::nullopt,
       true,
       R"({"apiProtocol":"gemini"})"},
      {{{"providerKey", "openai-compatible"},
        {"name", "f"},
        {"baseUrl", "http://127.0.0.1:9/v1/"},
        {"enabled", ""}},
       "http://127.0.0.1:9/v1",
       false,
       R"({"apiProtocol":"chat"})"},
      {{{"providerKey", "azure"}, {"name", "g"}, {"options", {{"apiProtocol", "RESPONSES"}}}},
       std::nullopt,
       true,
       R"({"apiProtocol":"responses"})"},
  };
  // Each case has its own name (a to g) because all of them belong to one user, and a repeated
  // name would be refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form.dump());
    Answer a = create(c.form);
    ASSERT_EQ(a.status, 200) << a.body;
    Stored s = stored(a.json["id"]);
    EXPECT_EQ(s.base_url, c.base_url);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.options, c.options);
    EXPECT_EQ(s.headers, "{}");
  }
}

TEST_F(ProviderTest, EveryRefusal) {
  // 64 copies of a multi-byte character; the limit therefore counts characters, not bytes, since
  // 65 fail and 64 pass.
  std::string zh64;
  for (int i = 0; i < 64; ++i) zh64 += "供";
  // A credential owned by a second user, inserted directly, to check that ownership is enforced as
  // well as existence.
  const std::string other_credential = [&] {
    const int64_t other = otherUser();
    auto row = db::Pool().QueryRow(ctx(),
                                   "INSERT INTO kestrabel_ai_credential (user_id, name, "
                                   "api_key_enc) VALUES ($1, 'x', '') RETURNING id::text",
                                   other);
    std::string id;
    EXPECT_TRUE(row && row->Scan(id));
    return id;
  }();
  // This provider gives the duplicate-name case its clash and gives the update cases a real id.
  Answer ok = create({{"providerKey", "openai"}, {"name", "在用"}});
  ASSERT_EQ(ok.status, 200);
  const std::string id = ok.json["id"];
  // Some contrasts are worth noting: "OpenAI" with a capital is not a catalogue key; a missing or
  // malformed credentialId gives 400 but an unknown or foreign one gives 404; provider ids are
  // accepted both as numbers and as digit text; -3 is rejected as an invalid id.
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string msg;
  } cases[] = {
      {"create", {{"credentialId", credential_}}, 400, "请选择供应商"},
      {"create", {{"providerKey", "OpenAI"}, {"credentialId", credential_}}, 400, "请选择供应商"},
      {"create",
       {{"providerKey", "openai"}, {"name", zh64 + "商"}, {"credentialId", credential_}},
       400,
       "供应商名称不能超过 64 个字符"},
      {"create",
       {{"providerKey", "openai-compatible"}, {"credentialId", credential_}},
       400,
       "OpenAI 兼容（自定义） 必须填写 BaseUrl"},
      {"create",
       {{"providerKey", "openai-compatible"}, {"baseUrl", " / "}, {"credentialId", credential_}},
       400,
       "OpenAI 兼容（自定义） 必须填写 BaseUrl"},
      {"create", {{"providerKey", "openai"}}, 400, "凭证 ID非法"},
      {"create", {{"providerKey", "openai"}, {"credentialId", "1x"}}, 400, "凭证 ID非法"},
      {"create", {{"providerKey", "openai"}, {"credentialId", "99999"}}, 404, "凭证不存在"},
      {"create",
       {{"providerKey", "openai"}, {"credentialId", other_credential}},
       404,
       "凭证不存在"},
      {"create",
       {{"providerKey", "openai"}, {"name", "在用"}, {"credentialId", credential_}},
       400,
       "已存在同名供应商，请换一个名称"},
      {"update", {{"id", "x"}}, 400, "供应商 ID非法"},
      {"update", Json::object(), 400, "供应商 ID非法"},
      {"update", {{"id", 99999}}, 404, "供应商不存在"},
      {"update", {{"id", id}, {"credentialId", other_credential}}, 404, "凭证不存在"},
      {"update", {{"id", id}, {"providerKey", "nowhere"}}, 400, "请选择供应商"},
      {"delete", {{"id", -3}}, 400, "供应商 ID非法"},
      {"delete", {{"id", "99999"}}, 404, "供应商不存在"},
  };
  // Each body goes to post() as is, so no credential is filled in for these cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    Answer a = post("/api/ai/provider/" + c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.msg(), c.msg);
  }
  // The boundary: exactly 64 characters is accepted.
  EXPECT_EQ(create({{"providerKey", "openai"}, {"name", zh64}}).status, 200);
  // An empty body, a JSON array and a truncated object all fail before any lookup, with the same
  // message.
  for (std::string body : {"", "[]", "{\"id\":"}) {
    Answer a = post("/api/ai/provider/update", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.msg(), "请求体必须是合法 JSON");
  }
  // The refused update cases, such as the switch to "nowhere", left the stored key untouched.
  EXPECT_EQ(stored(ok.json["id"]).provider_key, "openai") << "failed updates change nothing";
}

TEST_F(ProviderTest, UpdateMergesOverTheStoredRow) {
  Answer a = create({{"providerKey", "openai"},
                     {"name", "甲"},
                     {"baseUrl", "https://proxy.example/v1"},
                     {"headers", R"({"X-A":"1"})"},
                     {"options", {{"apiProtocol", "responses"}, {"k", "v"}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The id stays as the answer's JSON value, so it is posted back in the same form it was
  // received.
  const Json id = a.json["id"];
  // A second provider whose name, 乙, the rename below collides with.
  ASSERT_EQ(create({{"providerKey", "deepseek"}, {"name", "乙"}}).status, 200);

  // Only "enabled": everything else, the stored options included, stays.
  a = post("/api/ai/provider/update", Json{{"id", id}, {"enabled", false}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["enabled"], false);
  EXPECT_EQ(a.json["baseUrl"], "https://proxy.example/v1");
  EXPECT_EQ(a.json["headers"], (Json{{"X-A", "1"}}));
  EXPECT_EQ(a.json["options"], (Json{{"apiProtocol", "responses"}, {"k", "v"}}));
  EXPECT_EQ(a.json["name"], "甲");

  // Null clears the base URL, headers and options; null elsewhere keeps the stored value.
  a = post("/api/ai/provider/update", Json{{"id", id},
                                           {"baseUrl", nullptr},
                                           {"headers", nullptr},
                                           {"options", nullptr},
                                           {"name", nullptr},
                                           {"enabled", nullptr}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.json["baseUrl"].is_null());
  // With the base URL cleared, effectiveBaseUrl falls back to the entry's default address.
  EXPECT_EQ(a.json["effectiveBaseUrl"], "https://api.openai.com/v1");
  EXPECT_EQ(a.json["headers"], Json::object());
  // Null options drop the stored "k" and keep only the default protocol.
  EXPECT_EQ(a.json["options"], (Json{{"apiProtocol", "chat"}}));
  EXPECT_EQ(a.json["name"], "甲");
  EXPECT_EQ(a.json["enabled"], false);
  Stored s = stored(id);
  EXPECT_FALSE(s.base_url.has_value());
  EXPECT_EQ(s.headers, "{}");

  // The own name needs no check; another provider's name is refused.
  EXPECT_EQ(post("/api/ai/provider/update", Json{{"id", id}, {"name", " 甲 "}}).status, 200);
  a = post("/api/ai/provider/update", Json{{"id", id}, {"name", "乙"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.msg(), "已存在同名供应商，请换一个名称");

  // Another entry and credential.
  Answer cred = post("/api/ai/credential/create", Json{{"name", "第二"}, {"apiKey", "k2"}});
  // Options were cleared to {"apiProtocol":"chat"} above, yet anthropic answers "messages", so the
  // protocol is chosen again for the new entry.
  a = post("/api/ai/provider/update",
           Json{{"id", id}, {"providerKey", "anthropic"}, {"credentialId", cred.json["id"]}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["providerName"], "Anthropic");
  EXPECT_EQ(a.json["apiProtocol"], "messages");
  EXPECT_EQ(a.json["credentialId"], cred.json["id"]);
  EXPECT_EQ(a.json["effectiveBaseUrl"], "https://api.anthropic.com/v1");
  EXPECT_TRUE(a.json["credentialName"].is_null());
}

TEST_F(ProviderTest, ListCountsAndUnknownKeys) {
  Answer a = create({{"providerKey", "openai"}});
  ASSERT_EQ(a.status, 200);
  const Json id = a.json["id"];
  // Two models with one enabled give the counts 2 and 1 checked below.
  addModel(id, "gpt-4o", true);
  addModel(id, "gpt-5", false);
  // A key the catalogue does not hold still lists.
  ASSERT_TRUE(
      db::Pool().Exec(ctx(),
                      "INSERT INTO kestrabel_ai_provider (user_id, provider_key, name, "
                      "credential_id, options_json, updated_at) VALUES ($1, 'retired', "
                      "'旧的', $2, '{\"apiProtocol\":\"responses\"}', now() - interval '1 day')",
                      user_id_, std::stoll(credential_)));

  // The list route accepts an empty body, unlike update.
  Answer list = post("/api/ai/provider/list", "");
  ASSERT_EQ(list.status, 200) << list.body;
  const Json& items = list.json["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], id);
  EXPECT_EQ(items[0]["credentialName"], "主凭证");
  EXPECT_EQ(items[0]["modelCount"], 2);
  EXPECT_EQ(items[0]["enabledModelCount"], 1);

  const Json& retired = items[1];
  EXPECT_EQ(retired["providerKey"], "retired");
  EXPECT_EQ(retired["providerName"], "retired");
  EXPECT_EQ(retired["accent"], "slate");
  EXPECT_EQ(retired["kinds"], Json::array());
  EXPECT_EQ(retired["apiProtocols"], Json{"chat"});
  EXPECT_EQ(retired["apiProtocol"], "chat");
  EXPECT_EQ(retired["supportsModelListing"], false);
  EXPECT_TRUE(retired["baseUrl"].is_null());
  EXPECT_TRUE(retired["effectiveBaseUrl"].is_null());
  EXPECT_EQ(retired["headers"], Json::object());
  EXPECT_EQ(retired["options"], (Json{{"apiProtocol", "responses"}}));
  EXPECT_EQ(retired["modelCount"], 0);

  // The answers of update show no counts or credential name; an edit moves the row to the top.
  a = post("/api/ai/provider/update", Json{{"id", retired["id"]}, {"providerKey", "groq"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["modelCount"], 0);
  list = post("/api/ai/provider/list", "{}");
  EXPECT_EQ(list.json["items"][0]["providerName"], "Groq");
  // The old openai provider, now second, still reports 2 models, because the counts come from the
  // list query and not from update answers.
  EXPECT_EQ(list.json["items"][1]["modelCount"], 2);
}

TEST_F(ProviderTest, BoundModelsBlockTheDelete) {
  Answer a = create({{"providerKey", "openai"}});
  ASSERT_EQ(a.status, 200);
  const Json id = a.json["id"];
  // Only one of the two models is bound, and the message counts 1, so the refusal counts bound
  // models rather than all of the provider's models.
  const int64_t bound = addModel(id, "gpt-4o", true);
  addModel(id, "gpt-5", true);
  ASSERT_TRUE(db::Pool().Exec(ctx(),
                              "INSERT INTO kestrabel_ai_binding (user_id, purpose, model_ref_id) "
                              "VALUES ($1, 'CHAT', $2)",
                              user_id_, bound));
  a = post("/api/ai/provider/delete", Json{{"id", id}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.msg(), "该供应商下有 1 个模型正被用途绑定使用，请先改绑其它模型");
  // The refused delete left the provider in place.
  EXPECT_EQ(stored(id).provider_key, "openai");

  ASSERT_TRUE(db::Pool().Exec(ctx(), "DELETE FROM kestrabel_ai_binding"));
  a = post("/api/ai/provider/delete", Json{{"id", id}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // Both tables summed must be zero, covering the provider and both of its models.
  auto left = db::Pool().QueryRow(ctx(),
                                  "SELECT (SELECT count(*) FROM kestrabel_ai_provider) + "
                                  "(SELECT count(*) FROM kestrabel_ai_model)");
  int64_t n = -1;
  ASSERT_TRUE(left && left->Scan(n));
  EXPECT_EQ(n, 0) << "the models go with their provider";
  // Deleting a provider does not delete the credential it used.
  EXPECT_EQ(post("/api/ai/credential/list", "").json["items"].size(), 1u) << "the credential stays";
}

TEST_F(ProviderTest, AnotherUsersProviderIsNotFound) {
  const int64_t other = otherUser();
  // One statement creates both a credential and a provider for the other user, since a provider
  // row needs a credential id.
  auto row = db::Pool().QueryRow(
      ctx(),
      "WITH c AS (INSERT INTO kestrabel_ai_credential (user_id, name, api_key_enc) "
      "VALUES ($1, 'c', '') RETURNING id) "
      "INSERT INTO kestrabel_ai_provider (user_id, provider_key, name, credential_id) "
      "SELECT $1, 'openai', 'p', id FROM c RETURNING id",
      other);
  ASSERT_TRUE(row) << row.error().Text();
  int64_t id = 0;
  ASSERT_TRUE(row->Scan(id));
  // A foreign provider answers exactly as a missing one does, so its existence is not revealed.
  for (std::string_view path : {"/api/ai/provider/update", "/api/ai/provider/delete"}) {
    Answer a = post(path, Json{{"id", id}});
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.msg(), "供应商不存在");
  }
  EXPECT_EQ(post("/api/ai/provider/list", "").json["items"], Json::array());
}

TEST_F(ProviderTest, CatalogueRoute) {
  // The catalogue route ignores its body, so text that is not JSON still gets 200.
  Answer a = post("/api/ai/provider/catalog", "not even json");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["items"].size(), 30u);
  EXPECT_EQ(a.json["items"][0]["key"], "openai");
  EXPECT_EQ(a.json["items"][29]["key"], "openai-compatible");
  // Unlike provider answers, catalogue entries keep the order key, name, description instead of
  // sorting their keys.
  EXPECT_TRUE(a.body.starts_with(R"({"items":[{"key":"openai","name":"OpenAI","description":)"))
      << a.body.substr(0, 200);
}

}  // namespace
}  // namespace navoq::aisvc
