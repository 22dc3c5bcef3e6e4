/*
 * Runs the dbrows functions against a live PostgreSQL through the PgTest fixture, which gets a
 * probe table holding one column of each value type before every test. The main test fills the
 * table, exports it with SelectJSON, deletes it, imports the text with InsertJSON, and then checks
 * that the export repeats byte for byte and that the database finds no differing row against a
 * copy. Other tests cover bound values in conditions, insert edge cases, rollback within a
 * transaction, and names that carry quotes.
 */
#include "internal/dbrows/dbrows.h"

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/testing/postgres.h"

namespace navoq::dbrows {
namespace {

// search is a stored generated column, so Columns must skip it and the database must recompute it
// on insert. id is GENERATED ALWAYS, so restoring it depends on OVERRIDING SYSTEM VALUE. note's
// default shows that a missing member still writes NULL.
constexpr std::string_view kProbeTable = R"sql(
CREATE TABLE dbrows_probe (
  id          bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name        text,
  note        text DEFAULT 'dflt',
  count       integer,
  amount      numeric(24,6),
  ratio       double precision,
  flag        boolean,
  created_at  timestamptz,
  day         date,
  tags        text[],
  ids         bigint[],
  meta        jsonb,
  raw_json    json,
  payload     bytea,
  embedding   vector(3),
  search      tsvector GENERATED ALWAYS AS (to_tsvector('simple', coalesce(name, ''))) STORED
))sql";

// These are the probe columns in ordinal order without search, which is exactly what Columns
// should return.
const std::vector<std::string> kProbeColumns = {
    "id",  "name", "note", "count", "amount",   "ratio",   "flag",     "created_at",
    "day", "tags", "ids",  "meta",  "raw_json", "payload", "embedding"};

class DbRowsTest : public navoq::testing::PgTest {
 protected:
  // The probe table is created after the base SetUp, so each test starts with it empty.
  void SetUp() override {
    PgTest::SetUp();
    auto st = db::Pool().Exec(ctx(), kProbeTable);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // An ASSERT failure inside this helper returns only from the helper, but it still marks the test
  // failed.
  void exec(std::string_view sql) {
    auto st = db::Pool().Exec(ctx(), sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Text();
  }

  // Gives -1 when the query fails, a value no count in these tests can reach.
  int64_t count(std::string_view sql) {
    auto row = db::Pool().QueryRow(ctx(), sql);
    EXPECT_TRUE(row) << (row ? "" : row.error().Text());
    return row ? *row->Get<int64_t>(0) : -1;
  }

  std::string selectAll() {
    auto json = SelectJSON(ctx(), db::Pool(), "dbrows_probe", kProbeColumns, "", "id");
    EXPECT_TRUE(json) << (json ? "" : json.error().Text());
    return json ? *json : "";
  }
};

// Checks that the generated column is left out and that odd or absent names yield an empty list.
TEST_F(DbRowsTest, ColumnsLeaveOutGeneratedOnes) {
  auto cols = Columns(ctx(), db::Pool(), "dbrows_probe");
  ASSERT_TRUE(cols) << cols.error().Text();
  EXPECT_EQ(*cols, kProbeColumns);

  // A name carrying a quote and an empty name are both bound as values, so they find no table and
  // give an empty list, not an error.
  for (std::string_view missing : {"no_such_table", "dbrows_probe\" x", ""}) {
    auto none = Columns(ctx(), db::Pool(), missing);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE(none->empty()) << missing;
  }
}

TEST_F(DbRowsTest, EveryColumnTypeSurvivesSelectAndInsert) {
  // Three rows: one with awkward values in every column, one all NULL, and one with extreme or
  // empty values. Identity assigns them ids 1, 2 and 3.
  exec(R"sql(
INSERT INTO dbrows_probe (name, note, count, amount, ratio, flag, created_at, day, tags, ids, meta,
                          raw_json, payload, embedding)
VALUES ('中文 "quoted" \ back', NULL, -7, 12345678901234.123456, 0.1, true,
        '2025-03-04 13:06:07.080901+08', '2025-03-04', ARRAY['a,b', NULL, '{x}', ''],
        ARRAY[1, -2, 9223372036854775807]::bigint[], '{"k": [1, 2.5, null], "n": {"ok": true}}',
        '{"a": 2, "b": 1}', '\x00ff10'::bytea, '[1,2.5,-3]'),
       (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
       ('third', 'kept', 0, 0, -1e300, false, '1900-01-01 00:00:00+00', '0001-01-01', '{}', '{}',
        '[]', '[]', '', '[0,0,0]'))sql");
  // The copy is taken before the round trip and keeps the stored search values, so it serves as
  // the reference for the EXCEPT comparison below.
  exec("CREATE TABLE dbrows_copy AS SELECT * FROM dbrows_probe");

  const std::string before = selectAll();
  core::Json rows = core::ParseJSON(before);
  ASSERT_TRUE(rows.is_array()) << before;
  ASSERT_EQ(rows.size(), 3u);
  const core::Json& full = rows[0];
  EXPECT_EQ(full["id"], 1);
  EXPECT_EQ(full["name"], "中文 \"quoted\" \\ back");
  EXPECT_TRUE(full["note"].is_null());
  EXPECT_EQ(full["count"], -7);
  EXPECT_TRUE(full["amount"].is_number());
  // The numeric is checked in the raw text because parsing it as a double would lose digits.
  EXPECT_NE(before.find("12345678901234.123456"), std::string::npos) << before;
  EXPECT_EQ(full["ratio"], 0.1);
  EXPECT_EQ(full["flag"], true);
  EXPECT_TRUE(full["created_at"].is_string());
  EXPECT_EQ(full["day"], "2025-03-04");
  EXPECT_EQ(full["tags"], core::Json::parse(R"(["a,b", null, "{x}", ""])"));
  EXPECT_EQ(full["ids"], core::Json::parse("[1, -2, 9223372036854775807]"));
  EXPECT_EQ(full["meta"], core::Json::parse(R"({"k": [1, 2.5, null], "n": {"ok": true}})"));
  EXPECT_EQ(full["raw_json"], core::Json::parse(R"({"a": 2, "b": 1})"));
  // bytea and vector come out of row_to_json as strings, hex for bytea and the vector's text form,
  // and must go back in through the same text.
  EXPECT_EQ(full["payload"], "\\x00ff10");
  EXPECT_EQ(full["embedding"], "[1,2.5,-3]");
  EXPECT_FALSE(full.contains("search"));
  // In the all-NULL row, only id carries a value.
  for (const auto& [key, value] : rows[1].items()) {
    if (key != "id") {
      EXPECT_TRUE(value.is_null()) << key;
    }
  }

  exec("DELETE FROM dbrows_probe");
  auto n = InsertJSON(ctx(), db::Pool(), "dbrows_probe", kProbeColumns, before);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);

  // Identical text shows that every value went back in a form the database renders the same way.
  EXPECT_EQ(selectAll(), before);
  // Compared in the database too, so no value is only equal in its JSON rendering (json has no
  // equality operator: compare it as jsonb).
  constexpr std::string_view kAllButJson =
      "id, name, note, count, amount, ratio, flag, created_at, day, tags, ids, meta, "
      "raw_json::jsonb, payload, embedding, search";
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM (SELECT {0} FROM dbrows_probe EXCEPT "
                              "SELECT {0} FROM dbrows_copy) d",
                              kAllButJson)),
            0);
  // All three rows match, which shows the generated search column was recomputed for the inserted
  // rows.
  EXPECT_EQ(count("SELECT count(*) FROM dbrows_probe WHERE search = to_tsvector('simple', "
                  "coalesce(name, ''))"),
            3);
  // The identity sequence is not moved by restored ids.
  exec("INSERT INTO dbrows_probe (name) VALUES ('next')");
  // The first insert drew 1 through 3 from the sequence, so the next drawn value is 4.
  EXPECT_EQ(count("SELECT max(id) FROM dbrows_probe WHERE name = 'next'"), 4);
}

// Each case binds its values through args; the expected text keeps json_agg's ", " between
// objects.
TEST_F(DbRowsTest, SelectBindsValuesAndAnswersEmptyArray) {
  exec("INSERT INTO dbrows_probe (name, count) VALUES ('a', 1), ('b', 2), ('c', 3)");
  struct Case {
    std::string condition;
    std::string order;
    std::vector<db::Arg> args;
    std::string want;
  } cases[] = {
      {"WHERE name = $1", "id", {db::Arg("x' OR '1'='1")}, "[]"},
      {"WHERE count >= $1",
       "id DESC",
       {db::Arg(2)},
       R"([{"id":3,"name":"c"}, {"id":2,"name":"b"}])"},
      {"WHERE id = ANY($1)", "id", {db::Arg(std::vector<int64_t>{1})}, R"([{"id":1,"name":"a"}])"},
      {"", "name", {}, R"([{"id":1,"name":"a"}, {"id":2,"name":"b"}, {"id":3,"name":"c"}])"},
  };
  // SCOPED_TRACE tags any failure with the case's condition.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    auto json = SelectJSONArgs(ctx(), db::Pool(), "dbrows_probe", {"id", "name"}, c.condition,
                               c.order, c.args);
    ASSERT_TRUE(json) << json.error().Text();
    EXPECT_EQ(*json, c.want);
  }
}

TEST_F(DbRowsTest, InsertEdgeCases) {
  // An empty array inserts nothing and still succeeds with 0.
  auto none = InsertJSON(ctx(), db::Pool(), "dbrows_probe", kProbeColumns, "[]");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0);

  // With no columns the call fails before any statement runs.
  auto no_columns = InsertJSON(ctx(), db::Pool(), "dbrows_probe", {}, R"([{"id": 1}])");
  ASSERT_FALSE(no_columns);
  EXPECT_EQ(no_columns.error().Text(), "dbrows_probe 没有可写入的列");

  // A missing member is NULL even where the column has a default; unknown members are ignored.
  auto n = InsertJSON(ctx(), db::Pool(), "dbrows_probe", {"id", "note"},
                      R"([{"id": 50}, {"id": 51, "note": "n", "name": "ignored", "bogus": 1}])");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  auto got = SelectJSON(ctx(), db::Pool(), "dbrows_probe", {"id", "name", "note"}, "", "id");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, R"([{"id":50,"name":null,"note":null}, {"id":51,"name":null,"note":"n"}])");

  // Id 51 already exists from the insert above, so the primary key rejects it. The
  // unique-violation state survives the wrapping.
  auto dup = InsertJSON(ctx(), db::Pool(), "dbrows_probe", {"id"}, R"([{"id": 51}])");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::IsUniqueViolation(dup.error())) << dup.error().Text();
  EXPECT_TRUE(dup.error().Text().starts_with("写入 dbrows_probe 失败: ")) << dup.error().Text();

  // Text that is not JSON fails in the jsonb cast and carries the same prefix as any other write
  // failure.
  auto bad = InsertJSON(ctx(), db::Pool(), "dbrows_probe", {"id"}, "not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("写入 dbrows_probe 失败: ")) << bad.error().Text();
}

// The insert and the select run on the same transaction, so the row is visible there. After the
// rollback, a pool connection sees no rows.
TEST_F(DbRowsTest, InsertInsideTransactionLeavesRollbackToCaller) {
  auto tx = db::Pool().Begin(ctx());
  ASSERT_TRUE(tx) << tx.error().Text();
  auto n = InsertJSON(ctx(), *tx, "dbrows_probe", {"id", "name"}, R"([{"id": 7, "name": "t"}])");
  ASSERT_TRUE(n) << n.error().Text();
  auto seen = SelectJSON(ctx(), *tx, "dbrows_probe", {"id"}, "", "id");
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(*seen, R"([{"id":7}])");
  ASSERT_TRUE(tx->Rollback(ctx()));
  EXPECT_EQ(count("SELECT count(*) FROM dbrows_probe"), 0);
}

TEST_F(DbRowsTest, NamesAreQuotedIdentifiers) {
  EXPECT_EQ(QuoteIdentifier("plain"), "\"plain\"");
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteIdentifier(std::string_view("n\0ul", 4)), "\"nul\"");
  EXPECT_EQ(QuoteTable("t"), "\"public\".\"t\"");

  // A name built to break out of the quotes names no table, and nothing else runs.
  const std::string evil = "dbrows_probe\" ; DROP TABLE dbrows_probe; --";
  auto sel = SelectJSON(ctx(), db::Pool(), evil, {"id"}, "", "1");
  ASSERT_FALSE(sel);
  EXPECT_EQ(db::SqlState(sel.error()), "42P01") << sel.error().Text();
  // The error text repeats the table name exactly as it was given.
  EXPECT_TRUE(sel.error().Text().starts_with("读取 " + evil + " 失败: ")) << sel.error().Text();
  auto ins = InsertJSON(ctx(), db::Pool(), evil, {"id"}, R"([{"id": 1}])");
  ASSERT_FALSE(ins);
  EXPECT_EQ(db::SqlState(ins.error()), "42P01") << ins.error().Text();
  // The count query succeeding with 0 shows that dbrows_probe still exists and received no row.
  EXPECT_EQ(count("SELECT count(*) FROM dbrows_probe"), 0);

  // A real table and column whose names hold a double quote work through the same quoting.
  exec(R"sql(CREATE TABLE "odd""table" (id bigint, "col""x" text))sql");
  // Columns takes the unquoted name, because information_schema stores it as odd"table.
  auto cols = Columns(ctx(), db::Pool(), "odd\"table");
  ASSERT_TRUE(cols) << cols.error().Text();
  ASSERT_EQ(*cols, (std::vector<std::string>{"id", "col\"x"}));
  auto n = InsertJSON(ctx(), db::Pool(), "odd\"table", *cols, R"([{"id": 1, "col\"x": "v"}])");
  ASSERT_TRUE(n) << n.error().Text();
  auto back = SelectJSON(ctx(), db::Pool(), "odd\"table", *cols, "", "id");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, R"([{"id":1,"col\"x":"v"}])");
}

}  // namespace
}  // namespace navoq::dbrows
