/*
 * Runs LoadOverviewAt against a real Postgres at a fixed instant, so every day boundary in the
 * expectations is fixed. The seed places usage rows and import jobs one second apart around the
 * period edges of Shanghai and UTC, and the tests compare the exact serialized JSON for both
 * zones. Other tests cover empty data, refused ranges and zones, and the handler through a
 * recording writer. Each test ends by resetting the metering state, because one of them installs
 * display names.
 */
#include "internal/usage/overview.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/httpx/httpx.h"
#include "internal/testing/http_server.h"
#include "internal/testing/postgres.h"
#include "internal/usage/usage.h"

namespace navoq::usage {
namespace {

// 2025-03-10 02:00 in Shanghai, 2025-03-09 18:00 in UTC.
const core::Time kNow = *core::ParseRFC3339("2025-03-09T18:00:00Z");

class OverviewTest : public navoq::testing::PgTest {
 protected:
  // Enable in a test changes the process-wide display names; resetting first keeps "ollama" from
  // leaking into later tests.
  void TearDown() override {
    ResetForTesting();
    PgTest::TearDown();
  }

  // Inserts directly rather than through Record, so these rows exist whether or not metering is
  // switched on; the explicit +08 offsets make each instant unambiguous.
  void usageRow(std::string_view at, std::string_view category, std::string_view key,
                std::string_view model, std::optional<int64_t> kb, int64_t in, int64_t out,
                int64_t cached) {
    auto st =
        db::Pool().Exec(ctx(),
                        "INSERT INTO navoq_model_usage (created_at, category, provider_key, model, "
                        "knowledge_base_id, input_tokens, output_tokens, cached_input_tokens) "
                        "VALUES ($1::timestamptz, $2, $3, $4, $5, $6, $7, $8)",
                        at, category, key, model, kb, in, out, cached);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // created_at and updated_at get the same instant, and only updated_at and status decide whether
  // the job is counted.
  void importJob(std::string_view status, std::string_view updated_at) {
    auto st = db::Pool().Exec(
        ctx(),
        "INSERT INTO kestrabel_document_import_job (user_id, knowledge_base_id, status, data, "
        "created_at, updated_at) VALUES ($1, $2, $3, '{}', $4::timestamptz, $4::timestamptz)",
        user_, kb_, status, updated_at);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // A user, a knowledge base, two configured providers of one key, usage on both sides of the
  // period edges of Shanghai and UTC, and import jobs.
  void seed() {
    user_ = scalar("INSERT INTO kestrabel_user (nickname) VALUES ('我') RETURNING id");
    kb_ = scalar(
        "INSERT INTO kestrabel_kb_knowledge_base (user_id, name) VALUES ($1, '产品库') "
        "RETURNING id",
        user_);
    int64_t cred = scalar(
        "INSERT INTO kestrabel_ai_credential (user_id, name, api_key_enc) VALUES ($1, 'c', 'x') "
        "RETURNING id",
        user_);
    // Two providers share the key openai; the expected lines name the first one inserted, which
    // the query picks by lowest id.
    for (std::string_view name : {"我的 OpenAI", "另一个 OpenAI"}) {
      scalar(
          "INSERT INTO kestrabel_ai_provider (user_id, provider_key, name, credential_id) "
          "VALUES ($1, 'openai', $2, $3) RETURNING id",
          user_, name, cred);
    }
    // These two rows straddle Shanghai midnight of 2025-02-25, the previous-period start for 7
    // days there, so only the second counts in Shanghai; in UTC both fall on 2025-02-24, which is
    // UTC's previous-period start, so both count.
    usageRow("2025-02-24 23:59:59+08", "chat", "openai", "gpt-4o", std::nullopt, 100, 1, 0);
    usageRow("2025-02-25 00:00:00+08", "chat", "openai", "gpt-4o", std::nullopt, 10, 5, 0);
    // These two straddle Shanghai midnight of 2025-03-04, the current-period start: in Shanghai
    // the embed row goes to previous and the chat row to lines, while in UTC both fall on
    // 2025-03-03 and are current.
    usageRow("2025-03-03 23:59:59+08", "embed", "openai", "emb-3", kb_, 7, 0, 0);
    usageRow("2025-03-04 00:00:00+08", "chat", "openai", "gpt-4o", kb_, 10, 20, 5);
    // In Shanghai this joins the row above on the same day and group, giving 11, 22 and 6; in UTC
    // it lands on 2025-03-04 as a line of its own.
    usageRow("2025-03-04 12:00:00+08", "chat", "openai", "gpt-4o", kb_, 1, 2, 1);
    // No provider and no display name exist for this key, so the expected name is the key itself.
    usageRow("2025-03-05 10:00:00+08", "knowledge", "mystery", "m", kb_, 3, 3, 0);
    // No knowledge base has id 999, so the line shows "999" with a null name; ollama's name comes
    // from Enable, and the row is local.
    usageRow("2025-03-10 01:00:00+08", "other", "ollama", "qwen", 999, 4, 4, 0);
    usageRow("2025-03-10 01:30:00+08", "chat", "lmstudio", "llama", std::nullopt, 2, 2, 0);
    // This is half an hour after kNow, yet it counts, because the queries have no upper bound.
    usageRow("2025-03-10 02:30:00+08", "rerank", "jina", "jina-reranker", std::nullopt, 30, 0, 0);
    importJob("completed", "2025-03-03 23:59:59+08");
    importJob("completed", "2025-03-04 00:00:00+08");
    // A running job is never counted.
    importJob("running", "2025-03-05 00:00:00+08");
    importJob("completed", "2025-03-10 04:00:00+08");
    importJob("completed", "2025-03-10 04:30:00+08");
  }

  // Uses EXPECT so every case in a test runs; a failed load returns "", which then also fails the
  // comparison.
  std::string body(int64_t days, std::string_view zone, std::optional<core::Time> now = kNow) {
    auto o = LoadOverviewAt(ctx(), db::Pool(), days, zone, now);
    EXPECT_TRUE(o) << (o ? "" : o.error().Text());
    return o ? core::WriteJSON(o->ToJSON()) : "";
  }

  int64_t user_ = 0, kb_ = 0;
};

// kb_id and kb_name are raw JSON fragments, either a quoted string or null; fmt prints the bool as
// true or false, as JSON needs.
std::string line(std::string_view date, std::string_view category, std::string_view key,
                 std::string_view name, std::string_view model, std::string_view kb_id,
                 std::string_view kb_name, int64_t in, int64_t out, int64_t cached, bool local) {
  return fmt::format(
      R"({{"date":"{}","category":"{}","providerKey":"{}","providerName":"{}","model":"{}",)"
      R"("knowledgeBaseId":{},"knowledgeBaseName":{},"inputTokens":{},"outputTokens":{},)"
      R"("cachedTokens":{},"local":{}}})",
      date, category, key, name, model, kb_id, kb_name, in, out, cached, local);
}

TEST_F(OverviewTest, DaysAreCutInTheRequestedZone) {
  seed();
  Enable(std::map<std::string, std::string>{{"ollama", "Ollama"}});
  // Quoted because the overview emits knowledge base ids as text.
  const std::string kb = fmt::format("\"{}\"", kb_);

  // Shanghai today is 2025-03-10, so the current period starts 2025-03-04: imports are 1 on
  // 2025-03-04 and 2 on 2025-03-10, while the 2025-03-03 job falls outside.
  const std::string shanghai = fmt::format(
      R"({{"today":"2025-03-10","days":7,"lines":[{},{},{},{},{}],)"
      R"("previous":{{"chat":15,"embed":7}},"imports":{{"2025-03-04":1,"2025-03-10":2}}}})",
      line("2025-03-04", "chat", "openai", "我的 OpenAI", "gpt-4o", kb, "\"产品库\"", 11, 22, 6,
           false),
      line("2025-03-05", "knowledge", "mystery", "mystery", "m", kb, "\"产品库\"", 3, 3, 0, false),
      line("2025-03-10", "chat", "lmstudio", "lmstudio", "llama", "null", "null", 2, 2, 0, true),
      line("2025-03-10", "other", "ollama", "Ollama", "qwen", "\"999\"", "null", 4, 4, 0, true),
      line("2025-03-10", "rerank", "jina", "Jina AI", "jina-reranker", "null", "null", 30, 0, 0,
           false));
  EXPECT_EQ(body(7, "Asia/Shanghai"), shanghai);

  // The same instant in UTC is still 2025-03-09; rows after it count as well.
  const std::string utc = fmt::format(
      R"({{"today":"2025-03-09","days":7,"lines":[{},{},{},{},{},{},{}],)"
      R"("previous":{{"chat":116}},"imports":{{"2025-03-03":2,"2025-03-09":2}}}})",
      line("2025-03-03", "chat", "openai", "我的 OpenAI", "gpt-4o", kb, "\"产品库\"", 10, 20, 5,
           false),
      line("2025-03-03", "embed", "openai", "我的 OpenAI", "emb-3", kb, "\"产品库\"", 7, 0, 0,
           false),
      line("2025-03-04", "chat", "openai", "我的 OpenAI", "gpt-4o", kb, "\"产品库\"", 1, 2, 1,
           false),
      line("2025-03-05", "knowledge", "mystery", "mystery", "m", kb, "\"产品库\"", 3, 3, 0, false),
      line("2025-03-09", "chat", "lmstudio", "lmstudio", "llama", "null", "null", 2, 2, 0, true),
      line("2025-03-09", "other", "ollama", "Ollama", "qwen", "\"999\"", "null", 4, 4, 0, true),
      line("2025-03-09", "rerank", "jina", "Jina AI", "jina-reranker", "null", "null", 30, 0, 0,
           false));
  // In UTC both edge jobs fall on 2025-03-03, and the two jobs at 04:00 and 04:30 +08 fall on
  // 2025-03-09.
  EXPECT_EQ(body(7, "UTC"), utc);
  // An empty zone is treated as UTC.
  EXPECT_EQ(body(7, ""), body(7, "UTC"));

  // Over 30 days every row lies in the current period, one line per day and group.
  const std::string month = body(30, "Asia/Shanghai");
  // For 30 days the current start is 2025-02-09, so the 8 lines are 2025-02-24, 2025-02-25,
  // 2025-03-03, the merged 2025-03-04, 2025-03-05 and three on 2025-03-10.
  core::Json m = core::ParseJSON(month);
  EXPECT_EQ(m["previous"], core::Json::object());
  EXPECT_EQ(m["lines"].size(), 8u);
  EXPECT_EQ(m["lines"][0]["date"], "2025-02-24");
  EXPECT_EQ(m["imports"], core::Json::parse(R"({"2025-03-03":1,"2025-03-04":1,"2025-03-10":2})"));
}

// No seed, so only today changes with the zone: at kNow Los Angeles is still on 2025-03-09 and
// Kiritimati is already on 2025-03-10.
TEST_F(OverviewTest, EmptyDataAnswersEmptyCollections) {
  struct Case {
    int64_t days;
    std::string zone;
    std::string want;
  } cases[] = {
      {7, "", R"({"today":"2025-03-09","days":7,"lines":[],"previous":{},"imports":{}})"},
      {30, "Asia/Shanghai",
       R"({"today":"2025-03-10","days":30,"lines":[],"previous":{},"imports":{}})"},
      {90, "America/Los_Angeles",
       R"({"today":"2025-03-09","days":90,"lines":[],"previous":{},"imports":{}})"},
      {7, "Pacific/Kiritimati",
       R"({"today":"2025-03-10","days":7,"lines":[],"previous":{},"imports":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(body(c.days, c.zone), c.want);
  }
}

// The range is checked first, so 14 with a bad zone gives the range message; 65 letters fail the
// pattern, while 64 pass it and are refused by the database through the same zone message.
TEST_F(OverviewTest, RefusesOtherRangesAndUnknownZones) {
  struct Case {
    int64_t days;
    std::string zone;
    std::string msg;
  } cases[] = {
      {14, "UTC", "统计范围只支持 7、30、90 天"},
      {0, "UTC", "统计范围只支持 7、30、90 天"},
      {-7, "UTC", "统计范围只支持 7、30、90 天"},
      {14, "bad zone", "统计范围只支持 7、30、90 天"},
      {7, "Mars/Base", "时区无效"},
      {7, "Asia/Shang hai", "时区无效"},
      {7, "UTC'; SELECT 1; --", "时区无效"},
      {7, std::string(65, 'A'), "时区无效"},
      {7, std::string(64, 'A'), "时区无效"},  // passes the pattern, unknown to the database
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.days, c.zone));
    auto o = LoadOverviewAt(ctx(), db::Pool(), c.days, c.zone, kNow);
    ASSERT_FALSE(o);
    // The refusal must be an HttpError, not a raw database error.
    const httpx::HttpError* he = core::As<httpx::HttpError>(o.error());
    ASSERT_NE(he, nullptr) << o.error().Text();
    EXPECT_EQ(he->Status, 400);
    EXPECT_EQ(he->Message, c.msg);
  }
}

TEST_F(OverviewTest, HandlerAnswers) {
  // The handler runs at the database's clock, so the expected today is read from the same
  // database.
  auto today =
      db::Pool().QueryRow(ctx(), "SELECT to_char((now() AT TIME ZONE 'UTC')::date, 'YYYY-MM-DD')");
  ASSERT_TRUE(today) << today.error().Text();
  const std::string utc_today(today->Text(0));

  // A null zone and an unknown key are accepted; {} leaves days at 0 and gets the range message,
  // while every decode failure gets the common malformed-body message.
  struct Case {
    std::string body;
    int status;
    std::string msg;  // error message, or the whole success body
  } cases[] = {
      {R"({"days": 7})", 200,
       fmt::format(R"({{"today":"{}","days":7,"lines":[],"previous":{{}},"imports":{{}}}})",
                   utc_today)},
      {R"({"days": 90, "timeZone": null, "extra": 1})", 200,
       fmt::format(R"({{"today":"{}","days":90,"lines":[],"previous":{{}},"imports":{{}}}})",
                   utc_today)},
      {R"({"days": 14, "timeZone": "UTC"})", 400, "统计范围只支持 7、30、90 天"},
      {R"({})", 400, "统计范围只支持 7、30、90 天"},
      {R"({"days": 7, "timeZone": "Mars/Base"})", 400, "时区无效"},
      {R"({"days": 7.5})", 400, "请求体必须是合法 JSON"},
      {R"({"days": 7.0})", 400, "请求体必须是合法 JSON"},
      {R"({"days": "7"})", 400, "请求体必须是合法 JSON"},
      {R"({"days": 18446744073709551615})", 400, "请求体必须是合法 JSON"},
      {R"({"days": 7, "timeZone": 8})", 400, "请求体必须是合法 JSON"},
      {R"([7])", 400, "请求体必须是合法 JSON"},
      {"not json", 400, "请求体必须是合法 JSON"},
      {"", 400, "请求体必须是合法 JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The query string is added to show that the error's path carries no query.
    auto req = navoq::testing::MakeRequest("POST", "/api/usage/overview?x=1", c.body);
    navoq::testing::RecordingWriter w;
    HandleOverview(*req, w);
    EXPECT_EQ(w.Status(), c.status);
    // The JSON content type is expected on success and error answers alike.
    EXPECT_EQ(w.headers.Get("Content-Type"), httpx::kJSONContentType);
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.msg);
      continue;
    }
    core::Json j = core::ParseJSON(w.body);
    EXPECT_EQ(j["code"], c.status) << w.body;
    EXPECT_EQ(j["msg"], c.msg) << w.body;
    EXPECT_EQ(j["path"], "/api/usage/overview") << w.body;
  }
}

}  // namespace
}  // namespace navoq::usage
