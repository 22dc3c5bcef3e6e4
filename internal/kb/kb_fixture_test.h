// Test support of the library tests: a clean database with two users, rows made with plain SQL,
// and a library handler called like the route table calls it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/auth/user.h"
#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/kb/request.h"
#include "internal/testing/http_server.h"
#include "internal/testing/postgres.h"

namespace navoq::kb::testing {

// The status and raw text the handler wrote; body is that text run through core::ParseJSON.
struct Answer {
  int status = 0;
  core::Json body;  // discarded when nothing was written
  std::string raw;
};

class KBTest : public navoq::testing::PgTest {
 protected:
  // Each test starts with two new users. The row helpers below use user_ whenever their user
  // argument is 0.
  void SetUp() override {
    PgTest::SetUp();
    user_ = scalar("INSERT INTO kestrabel_user (nickname) VALUES ('我') RETURNING id");
    other_ = scalar("INSERT INTO kestrabel_user (nickname) VALUES ('别人') RETURNING id");
  }

  // The first column of the first row as an integer.
  std::string text(std::string_view sql, const auto&... args) {
    // On a query failure this records a non-fatal test failure and returns "", so the test carries
    // on to its later checks.
    auto row = db::Pool().QueryRow(ctx(), sql, args...);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().Text();
    if (!row) return {};
    return std::string(row->Text(0));
  }
  void exec(std::string_view sql, const auto&... args) {
    // A failure is recorded as a non-fatal test failure, with the SQL and the error text.
    auto r = db::Pool().Exec(ctx(), sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().Text();
  }

  // The user argument 0 stands for the test's user, as in every helper here.
  int64_t newKB(std::string_view name, int64_t user = 0) {
    return scalar(
        "INSERT INTO kestrabel_kb_knowledge_base (user_id, name) VALUES ($1, $2) RETURNING id",
        user ? user : user_, name);
  }
  int64_t newFolder(int64_t kb, std::optional<int64_t> parent, std::string_view name, int32_t order,
                    int64_t user = 0) {
    return scalar(
        "INSERT INTO kestrabel_kb_node (user_id, knowledge_base_id, parent_id, type, name, "
        "sort_order) VALUES ($1, $2, $3, 'FOLDER', $4, $5) RETURNING id",
        user ? user : user_, kb, parent, name, order);
  }
  struct Article {
    int64_t node = 0;
    int64_t id = 0;
  };
  Article newArticle(int64_t kb, std::optional<int64_t> parent, std::string_view title,
                     int32_t order, std::string_view md = "", int64_t user = 0) {
    // The node row is written first because the article row stores the node's id. Both ids are
    // returned.
    int64_t u = user ? user : user_;
    Article a;
    a.node = scalar(
        "INSERT INTO kestrabel_kb_node (user_id, knowledge_base_id, parent_id, type, name, "
        "sort_order) VALUES ($1, $2, $3, 'ARTICLE', $4, $5) RETURNING id",
        u, kb, parent, title, order);
    a.id = scalar(
        "INSERT INTO kestrabel_kb_article (user_id, knowledge_base_id, node_id, title, "
        "content_md) VALUES ($1, $2, $3, $4, $5) RETURNING id",
        u, kb, a.node, title, md);
    return a;
  }

  // Calls `handler` with `body` as the user `user` (0: the test's user) and reads the answer.
  Answer call(const LibraryHandler& handler, std::string body, int64_t user = 0,
              int64_t body_limit = -1) {
    // The body limit is handed to SetBodyLimit unchanged; the default is -1.
    auto req = navoq::testing::MakeRequest("POST", "/api/kb/test", std::move(body));
    req->SetBodyLimit(body_limit);
    auto u = std::make_shared<auth::User>();
    u->ID = user ? user : user_;
    // The user goes into the request context under auth::kUserKey before the handler runs.
    req->SetContext(core::WithValue(req->Context(), auth::kUserKey, auth::UserPtr(u)));
    navoq::testing::RecordingWriter w;
    run(*req, w, handler);
    Answer a;
    a.status = w.status;
    a.raw = w.body;
    a.body = core::ParseJSON(w.body);
    return a;
  }

  // Expects an error body with `status` and `msg`.
  static void expectError(const Answer& a, int status, std::string_view msg) {
    EXPECT_EQ(a.status, status) << a.raw;
    if (a.body.is_object()) {
      EXPECT_EQ(a.body.value("code", 0), status) << a.raw;
      EXPECT_EQ(a.body.value("msg", ""), msg) << a.raw;
    } else {
      ADD_FAILURE() << "no error body: " << a.raw;
    }
  }

  int64_t user_ = 0;
  int64_t other_ = 0;
};

}  // namespace navoq::kb::testing
