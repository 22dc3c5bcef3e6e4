/*
 * Tests the usage package at two levels: plain unit tests of the context scope, the token estimate
 * and the provider display names, and RecordTest cases that run Record against a PostgreSQL test
 * database and read navoq_model_usage back. RecordTest's SetUp points the package's executor
 * source at the test pool. Its TearDown clears that source, resets the enabled state and the
 * display names, and restores the default log sink, so each test starts with metering off. Record
 * writes only between Enable and ResetForTesting, at most one row per call, and rows() returns
 * every stored row in id order, so its last element is the latest call.
 */
#include "internal/usage/usage.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/log.h"
#include "internal/db/db.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/postgres.h"

namespace navoq::usage {
namespace {

// Each setter must keep the member the other one set, whichever is applied first; the background
// context starts with an empty category and knowledge base 0.
TEST(Scope, EachSetterKeepsTheOtherMember) {
  const core::Context bg = core::Context::Background();
  EXPECT_FALSE(HasCategory(bg));
  EXPECT_EQ(ScopeOf(bg).category, "");
  EXPECT_EQ(ScopeOf(bg).knowledgeBaseID, 0);

  core::Context cat_then_kb = WithKnowledgeBase(WithCategory(bg, "parse"), 12);
  EXPECT_EQ(ScopeOf(cat_then_kb).category, "parse");
  EXPECT_EQ(ScopeOf(cat_then_kb).knowledgeBaseID, 12);
  EXPECT_TRUE(HasCategory(cat_then_kb));

  core::Context kb_then_cat = WithCategory(WithKnowledgeBase(bg, 7), "writing");
  EXPECT_EQ(ScopeOf(kb_then_cat).category, "writing");
  EXPECT_EQ(ScopeOf(kb_then_cat).knowledgeBaseID, 7);

  core::Context kb_only = WithKnowledgeBase(bg, 7);
  EXPECT_FALSE(HasCategory(kb_only));
  // An empty category counts as no category, the same as never calling WithCategory.
  EXPECT_FALSE(HasCategory(WithCategory(bg, "")));

  // A child's scope does not leak into its parent, and survives other context layers.
  core::Context inner = WithCategory(cat_then_kb, "chat");
  // Deriving inner left cat_then_kb unchanged, while inner still carries knowledge base 12, which
  // it never set itself.
  EXPECT_EQ(ScopeOf(cat_then_kb).category, "parse");
  EXPECT_EQ(ScopeOf(inner).knowledgeBaseID, 12);
  auto [timed, cancel] = core::WithTimeout(inner, std::chrono::seconds(5));
  // The scope is still readable through a timeout layer and a WithoutCancel layer stacked on top
  // of it.
  EXPECT_EQ(ScopeOf(core::WithoutCancel(timed)).category, "chat");
  cancel();
}

// Only code points of a CJK script (Han, kana, Hangul) count one token each; all other code points
// of all texts together are summed, divided by four and rounded up. Traces: "中文汉字abcde" gives 4 +
// ceil(5/4) = 6; {"a","b"} gives ceil(2/4) = 1; five emoji are five code points, so ceil(5/4) = 2;
// the three punctuation marks fall into the rest, so ceil(3/4) = 1; {"中","x"} gives 1 + 1 = 2.
TEST(EstimateTokens, CountsCJKScriptsAndQuartersTheRest) {
  struct Case {
    std::vector<std::string> texts;
    int64_t want;
  } cases[] = {
      {{}, 0},
      {{""}, 0},
      {{"中文汉字abcde"}, 6},
      {{"abcd"}, 1},
      {{"a", "b"}, 1},  // the rest is counted over all texts together
      {{"abc", "def", "gh"}, 2},
      {{"ひらがな"}, 4},
      {{"カタカナ"}, 4},
      {{"한국어"}, 3},
      {{"。、ー"}, 1},  // punctuation and the prolonged sound mark are common to the scripts
      {{"🙂🙂🙂🙂🙂"}, 2},
      {{"\xff\xfe"}, 1},  // invalid bytes count as one code point each
      {{"中", "x"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.texts));
    EXPECT_EQ(EstimateTokens(c.texts), c.want);
  }
}

// Before Enable, DisplayName knows only a built-in name for "jina" and returns empty for unknown
// keys. The map given to Enable adds keys and overrides built-in ones, and ResetForTesting drops
// both the map and the enabled flag.
TEST(DisplayNames, EnableAddsAndOverwrites) {
  ResetForTesting();
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(DisplayName("jina"), "Jina AI");
  EXPECT_EQ(DisplayName("openai"), "");

  Enable(std::map<std::string, std::string>{{"openai", "OpenAI"}, {"jina", "Jina"}});
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(DisplayName("openai"), "OpenAI");
  EXPECT_EQ(DisplayName("jina"), "Jina");

  ResetForTesting();
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(DisplayName("jina"), "Jina AI");
  EXPECT_EQ(DisplayName("openai"), "");

  // IsLocalProvider compares the key case-sensitively, so "Ollama" does not count as local.
  EXPECT_TRUE(IsLocalProvider("ollama"));
  EXPECT_TRUE(IsLocalProvider("lmstudio"));
  EXPECT_FALSE(IsLocalProvider("Ollama"));
  EXPECT_FALSE(IsLocalProvider("openai"));
}

// One stored row as rows() scans it; knowledge_base_id is optional so that a NULL column can be
// told apart from any stored id.
struct UsageRow {
  std::string category, provider_key, model;
  std::optional<int64_t> knowledge_base_id;
  int64_t input = 0, output = 0, cached = 0;
};

class RecordTest : public navoq::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The usage code takes its executor from this source, so Record writes into this test's own
    // database.
    SetExecerSource([]() -> db::Execer& { return db::Pool(); });
  }
  void TearDown() override {
    // The executor source is cleared first; then the package state and the log sink are reset, so
    // no later test inherits this test's executor, metering or captured logs.
    SetExecerSource(nullptr);
    ResetForTesting();
    core::SetLogSink({});
    PgTest::TearDown();
  }

  // A failed query or scan is reported as a test failure. A failed query returns an empty list, so
  // callers fail on the size check instead of reading rows.
  std::vector<UsageRow> rows() {
    auto rs = db::Pool().Query(ctx(),
                               "SELECT category, provider_key, model, knowledge_base_id, "
                               "input_tokens, output_tokens, cached_input_tokens "
                               "FROM navoq_model_usage ORDER BY id");
    EXPECT_TRUE(rs) << (rs ? "" : rs.error().Text());
    std::vector<UsageRow> out;
    if (!rs) return out;
    for (const db::Row& r : *rs) {
      UsageRow u;
      auto st = r.Scan(u.category, u.provider_key, u.model, u.knowledge_base_id, u.input, u.output,
                       u.cached);
      EXPECT_TRUE(st) << (st ? "" : st.error().Text());
      out.push_back(u);
    }
    return out;
  }
};

TEST_F(RecordTest, OneRowPerCallUnderTheScope) {
  Enable(std::vector<std::pair<std::string, std::string>>{});
  const core::Context bg = ctx();
  const core::Context parse12 = WithKnowledgeBase(WithCategory(bg, "parse"), 12);
  // The cases pin Record's rules. Without a category, a chat call is stored as "other" and an
  // embedding call as "embed", and an embedding is "embed" even under "parse". A knowledge base of
  // 0 or below is stored as NULL. A call whose input plus output is 0 or less writes nothing; for
  // example, -5 + 3 = -2. Cached is clamped into 0..input: 15 over input 10 is stored as 10, -3 as
  // 0, and 2 with input 0 as 0. INT64_MAX counts are stored unchanged.
  struct Case {
    std::string name;
    core::Context ctx;
    bool embedding;
    int64_t in, out, cached;
    std::optional<UsageRow> want;  // empty: no row
  } cases[] = {
      {"scoped chat", parse12, false, 100, 20, 30, UsageRow{"parse", "p", "m", 12, 100, 20, 30}},
      {"scoped embedding", parse12, true, 50, 0, 0, UsageRow{"embed", "p", "m", 12, 50, 0, 0}},
      {"no scope", bg, false, 5, 5, 0, UsageRow{"other", "p", "m", std::nullopt, 5, 5, 0}},
      {"unscoped embedding", bg, true, 5, 0, 0, UsageRow{"embed", "p", "m", std::nullopt, 5, 0, 0}},
      {"category only", WithCategory(bg, "writing"), false, 1, 1, 0,
       UsageRow{"writing", "p", "m", std::nullopt, 1, 1, 0}},
      {"knowledge base only", WithKnowledgeBase(bg, 9), false, 1, 1, 0,
       UsageRow{"other", "p", "m", 9, 1, 1, 0}},
      {"knowledge base 0", WithKnowledgeBase(WithCategory(bg, "chat"), 0), false, 1, 0, 0,
       UsageRow{"chat", "p", "m", std::nullopt, 1, 0, 0}},
      {"negative knowledge base", WithKnowledgeBase(bg, -3), false, 1, 0, 0,
       UsageRow{"other", "p", "m", std::nullopt, 1, 0, 0}},
      {"no tokens", parse12, false, 0, 0, 50, std::nullopt},
      {"tokens that cancel out", parse12, false, -5, 3, 0, std::nullopt},
      {"cached above input", bg, false, 10, 0, 15,
       UsageRow{"other", "p", "m", std::nullopt, 10, 0, 10}},
      {"negative cached", bg, false, 10, 0, -3,
       UsageRow{"other", "p", "m", std::nullopt, 10, 0, 0}},
      {"output only", bg, false, 0, 5, 2, UsageRow{"other", "p", "m", std::nullopt, 0, 5, 0}},
      {"huge counts", bg, false, INT64_MAX, INT64_MAX, INT64_MAX,
       UsageRow{"other", "p", "m", std::nullopt, INT64_MAX, INT64_MAX, INT64_MAX}},
  };
  // The table keeps the rows of earlier cases, so the expected total grows only for cases that
  // should write.
  size_t expected_rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record(c.ctx, "p", "m", c.embedding, c.in, c.out, c.cached);
    auto got = rows();
    // A case that must not write leaves the count at the running total.
    if (!c.want) {
      EXPECT_EQ(got.size(), expected_rows);
      continue;
    }
    ++expected_rows;
    // ASSERT stops the test here, before got.back() could run on a list that is too short.
    ASSERT_EQ(got.size(), expected_rows);
    const UsageRow& r = got.back();
    EXPECT_EQ(r.category, c.want->category);
    EXPECT_EQ(r.provider_key, "p");
    EXPECT_EQ(r.model, "m");
    EXPECT_EQ(r.knowledge_base_id, c.want->knowledge_base_id);
    EXPECT_EQ(r.input, c.want->input);
    EXPECT_EQ(r.output, c.want->output);
    EXPECT_EQ(r.cached, c.want->cached);
  }
}

// Record writes nothing before Enable or after ResetForTesting: the count stays at the single row
// from the enabled call.
TEST_F(RecordTest, NothingIsRecordedBeforeMeteringIsEnabled) {
  Record(WithCategory(ctx(), "chat"), "openai", "gpt", false, 10, 10, 0);
  EXPECT_TRUE(rows().empty());
  Enable(std::map<std::string, std::string>{});
  Record(WithCategory(ctx(), "chat"), "openai", "gpt", false, 10, 10, 0);
  EXPECT_EQ(rows().size(), 1u);
  ResetForTesting();
  Record(WithCategory(ctx(), "chat"), "openai", "gpt", false, 10, 10, 0);
  EXPECT_EQ(rows().size(), 1u);
}

// The request is already cancelled when Record runs, yet its row is still written under the
// request's category, so the write does not stop with the request.
TEST_F(RecordTest, CallOfACancelledRequestStillCounts) {
  Enable(std::map<std::string, std::string>{});
  auto [req, cancel] = core::WithCancel(WithCategory(ctx(), "chat"));
  cancel();
  ASSERT_TRUE(req.Err());
  Record(req, "anthropic", "claude", false, 3, 4, 1);
  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].category, "chat");
  EXPECT_EQ(got[0].provider_key, "anthropic");
}

// Record gives the caller nothing to check, so a failed insert shows up only as exactly one WARN
// line carrying the database error, the category and the model.
TEST_F(RecordTest, FailedWriteIsOnlyLogged) {
  Enable(std::map<std::string, std::string>{});
  navoq::testing::LogCapture logs;
  // Renaming the table makes the insert fail with a missing-relation error while the database
  // keeps running.
  ASSERT_TRUE(db::Pool().Exec(ctx(), "ALTER TABLE navoq_model_usage RENAME TO usage_elsewhere"));

  Record(WithKnowledgeBase(WithCategory(ctx(), "parse"), 4), "openai", "gpt-4o", false, 10, 2, 0);
  // Each log line carries key=value fields, so the checks below look for substrings rather than
  // comparing whole lines.
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("msg=写入模型用量失败"), std::string::npos) << line;
  EXPECT_NE(line.find("err=\"ERROR: relation \\\"navoq_model_usage\\\" does not exist"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("category=parse"), std::string::npos) << line;
  EXPECT_NE(line.find("model=gpt-4o"), std::string::npos) << line;
}

}  // namespace
}  // namespace navoq::usage
