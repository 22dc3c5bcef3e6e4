// Test support of the model-configuration handlers: a clean database with the local user, the
// server's real route table on 127.0.0.1, the cipher configured, and every log line kept so a
// test can show that no secret reached the log.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/auth/user.h"
#include "internal/config/config.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/db/db.h"
#include "internal/routes/routes.h"
#include "internal/testing/http_server.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/postgres.h"

namespace navoq::aisvc::testing {

inline constexpr std::string_view kTestKey = "aisvc-test-key";
inline constexpr std::string_view kTestSalt = "0a1b2c3d4e5f6071";

// Makes `key` and `salt` the configured cipher key material.
inline void useEncryption(std::string_view key, std::string_view salt) {
  config::Config cfg;
  cfg.Environment = "production";
  cfg.Encryption.Key = std::string(key);
  cfg.Encryption.Salt = std::string(salt);
  config::SetForTesting(std::move(cfg));
}

struct Answer {
  int status = 0;
  std::string body;
  core::Json json;  // discarded when the body is not JSON
  // The "msg" of an error body.
  std::string msg() const { return json.is_object() ? json.value("msg", "") : ""; }
};

class ServerTest : public navoq::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    logs_.emplace();
    useEncryption(kTestKey, kTestSalt);
    auth::ResetLocalUserForTesting();
    auto user = auth::EnsureLocalUser(ctx(), db::Pool());
    ASSERT_TRUE(user) << user.error().Text();
    user_id_ = user->ID;
    auto cfg = std::make_shared<config::Config>();
    cfg->Environment = "production";
    server_ = std::make_unique<navoq::testing::LoopbackServer>(
        routes::Build({.config = cfg, .readiness = nullptr}));
  }
  void TearDown() override {
    server_.reset();
    logs_.reset();
    auth::ResetLocalUserForTesting();
    PgTest::TearDown();
  }

  Answer post(std::string_view path, std::string body) {
    auto res = server_->Post(std::string(path), std::move(body));
    Answer a{res.status, res.body, core::ParseJSON(res.body)};
    if (a.status >= 400 && a.json.is_object()) {
      EXPECT_EQ(a.json.value("code", 0), a.status) << a.body;
      EXPECT_EQ(a.json.value("path", ""), path) << a.body;
    }
    return a;
  }
  Answer post(std::string_view path, const char* body) { return post(path, std::string(body)); }
  Answer post(std::string_view path, const core::Json& body) {
    return post(path, core::WriteJSON(body));
  }

  // A user other than the local one, for ownership checks.
  int64_t otherUser() {
    auto row = db::Pool().QueryRow(
        ctx(), "INSERT INTO kestrabel_user (nickname) VALUES ('别人') RETURNING id");
    EXPECT_TRUE(row) << row.error().Text();
    int64_t id = 0;
    EXPECT_TRUE(row->Scan(id));
    return id;
  }

  // Every log line written since the test began.
  std::string logText() { return logs_->Text(); }

  // Every text column of the model-configuration tables, for searching secrets in them.
  std::string databaseText() {
    auto rows = db::Pool().Query(ctx(), R"sql(
SELECT coalesce(string_agg(t::text, E'\n'), '') FROM (
  SELECT c::text AS t FROM kestrabel_ai_credential c
  UNION ALL SELECT p::text FROM kestrabel_ai_provider p) x)sql");
    EXPECT_TRUE(rows) << rows.error().Text();
    std::string text;
    if (rows && !rows->empty()) {
      EXPECT_TRUE((*rows)[0].Scan(text));
    }
    return text;
  }

  int64_t user_id_ = 0;
  std::unique_ptr<navoq::testing::LoopbackServer> server_;

 private:
  std::optional<navoq::testing::LogCapture> logs_;
};

}  // namespace navoq::aisvc::testing
