/*
 * Integration tests of the query interface against a real PostgreSQL reached through the
 * testing::PgTest fixture, which supplies ctx(), url() and the pool settings. Values go out as
 * statement parameters, the SQL cast fixes their server type, and the text that comes back is
 * decoded by Row::Get, so each round trip checks encoding and decoding together. Further tests
 * cover NULLs, command tags, server errors, transactions, cancellation, a one-connection pool, and
 * the remembered result of the process-wide Initialize.
 */
#include "internal/db/db.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "internal/testing/postgres.h"

namespace navoq::db {
namespace {

using core::Context;
using namespace std::chrono_literals;

class DbTest : public navoq::testing::PgTest {
 protected:
  // Sends `value` as a parameter cast to `sql_type` and reads it back as T.
  template <typename T>
  T roundTrip(const T& value, std::string_view sql_type) {
    // Only the type name is formatted into the SQL; the value travels as parameter $1, so quotes
    // or placeholders inside it are never read as SQL.
    auto row = Pool().QueryRow(ctx(), fmt::format("SELECT $1::{}", sql_type), value);
    EXPECT_TRUE(row) << (row ? "" : row.error().Text());
    // Returning T{} after a failed check lets the caller's EXPECT_EQ report a mismatch instead of
    // dereferencing an error.
    if (!row) return T{};
    auto v = row->template Get<T>(0);
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? *v : T{};
  }
};

TEST_F(DbTest, ScalarsRoundTrip) {
  // The extremes test sign handling and the full width of the decimal text in both directions.
  for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(roundTrip(v, "bigint"), v);
  }
  for (int32_t v : {0, -7, INT32_MAX, INT32_MIN}) EXPECT_EQ(roundTrip(v, "integer"), v);
  for (bool v : {true, false}) EXPECT_EQ(roundTrip(v, "boolean"), v);
  // 5e-324 is the smallest subnormal double and HUGE_VAL is infinity; exact equality shows the
  // text form keeps every bit of the value.
  for (double v : {0.1, -1e300, 5e-324, 123456789.125, HUGE_VAL, -HUGE_VAL}) {
    EXPECT_EQ(roundTrip(v, "double precision"), v);
  }
  // NaN never compares equal to itself, so only its NaN-ness can be checked.
  EXPECT_TRUE(std::isnan(roundTrip(std::nan(""), "double precision")));
  // The quote, semicolon-comment and "$1" strings must come back unchanged, which shows parameter
  // text is never treated as SQL or as a placeholder.
  for (std::string v : {"", "héllo 中文 🙂", "quote ' \" \\ ;--", "$1"}) {
    EXPECT_EQ(roundTrip(v, "text"), v);
  }
  // 0 is the epoch and -1 one microsecond before it; negative values check that times before the
  // epoch decode too.
  for (int64_t us :
       {int64_t{0}, int64_t{-1}, int64_t{1767323045678901}, int64_t{-2208989361000000}}) {
    EXPECT_EQ(roundTrip(core::Time{us}, "timestamptz").unix_micros, us);
  }
}

TEST_F(DbTest, ContainersRoundTrip) {
  for (const auto& v : {std::vector<int64_t>{}, std::vector<int64_t>{1, -2, INT64_MAX}}) {
    EXPECT_EQ(roundTrip(v, "bigint[]"), v);
  }
  // Each element needs quoting in a PostgreSQL array literal (comma, quote, backslash, braces,
  // edge spaces); "NULL" must come back as four letters, not as a null element.
  std::vector<std::string> texts = {"",     "a,b", "q\"uote", "back\\slash",
                                    "NULL", "{x}", " sp ",    "中文"};
  EXPECT_EQ(roundTrip(texts, "text[]"), texts);
  EXPECT_EQ(roundTrip(std::vector<std::string>{}, "text[]"), std::vector<std::string>{});

  core::Json j = {{"name", "中文 <b>"},
                  {"n", 12345678901234},
                  {"list", {1, 2.5, nullptr}},
                  {"nested", {{"ok", true}}}};
  // jsonb reorders keys and drops whitespace, so Json values are compared, not texts;
  // 12345678901234 checks that a number beyond 32 bits survives.
  EXPECT_EQ(roundTrip(j, "jsonb"), j);
  // Jsonb sends already-serialised JSON text; ->> extracts the field as text.
  auto row = Pool().QueryRow(ctx(), "SELECT $1::jsonb ->> 'k'", Jsonb{R"({"k":"v"})"});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(*row->Get<std::string>(0), "v");

  // 2.5 and -3.25 are exact in float, so exact equality holds after the text round trip.
  std::vector<float> vec = {1, 2.5f, -3.25f};
  EXPECT_EQ(roundTrip(vec, "vector"), vec);
  EXPECT_EQ(roundTrip(Vector{vec}, "vector").values, vec);
}

TEST_F(DbTest, NullsNeedOptional) {
  // Each empty optional goes out as NULL; the casts give every column a type, and only the first
  // three columns are scanned below.
  auto row = Pool().QueryRow(ctx(),
                             "SELECT $1::bigint, $2::text, $3::timestamptz, $4::jsonb, $5::int, "
                             "$6::boolean, $7::double precision, $8::bigint[]",
                             std::optional<int64_t>(), std::optional<std::string>(),
                             std::optional<core::Time>(), std::optional<core::Json>(),
                             std::optional<int32_t>(), std::optional<bool>(),
                             std::optional<double>(), std::optional<std::vector<int64_t>>());
  ASSERT_TRUE(row) << row.error().Text();
  for (int i = 0; i < row->Columns(); ++i) EXPECT_TRUE(row->IsNull(i)) << i;
  // The targets start non-empty so that the test proves Scan resets them to nullopt.
  std::optional<int64_t> a = 1;
  std::optional<std::string> b = "x";
  std::optional<core::Time> c = core::Time{1};
  ASSERT_TRUE(row->Scan(a, b, c));
  EXPECT_FALSE(a || b || c);

  int64_t plain = 0;
  // NULL into a non-optional target is a decode error, not a default value.
  auto st = row->Scan(plain);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), kErrDecode)) << st.error().Text();

  auto some = Pool().QueryRow(ctx(), "SELECT $1::bigint", std::optional<int64_t>(42));
  ASSERT_TRUE(some);
  EXPECT_EQ(*some->Get<std::optional<int64_t>>(0), std::optional<int64_t>(42));
}

TEST_F(DbTest, UntypedTextFillsAnyColumn) {
  ASSERT_TRUE(Pool().Exec(ctx(),
                          "CREATE TABLE t (id bigint GENERATED ALWAYS AS IDENTITY, doc jsonb, "
                          "at timestamptz, day date, emb vector(3), tags text[])"));
  // Plain strings and vectors fill jsonb, timestamptz, date, vector and text[] columns, because
  // the server takes each parameter's type from its target column.
  auto tag =
      Pool().Exec(ctx(), "INSERT INTO t (doc, at, day, emb, tags) VALUES ($1, $2, $3, $4, $5)",
                  R"({"a": 1})", "2026-01-02T03:04:05Z", "2026-01-02", std::vector<float>{1, 2, 3},
                  std::vector<std::string>{"x", "y"});
  ASSERT_TRUE(tag) << tag.error().Text();
  EXPECT_EQ(tag->RowsAffected(), 1);

  auto row = Pool().QueryRow(ctx(), "SELECT doc, at, day, emb, tags FROM t");
  ASSERT_TRUE(row) << row.error().Text();
  core::Json doc;
  core::Time at, day;
  std::vector<float> emb;
  std::vector<std::string> tags;
  ASSERT_TRUE(row->Scan(doc, at, day, emb, tags));
  EXPECT_EQ(doc, core::Json({{"a", 1}}));
  EXPECT_EQ(at.unix_micros, 1767323045000000);
  // A date decodes as midnight UTC: 1767323045 − 1767312000 = 11045 s, which is 03:04:05, the time
  // part of the timestamp above.
  EXPECT_EQ(day.unix_micros, 1767312000000000);
  EXPECT_EQ(emb, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(tags, (std::vector<std::string>{"x", "y"}));
}

TEST_F(DbTest, TimestampsReadInAnySessionZone) {
  auto tx = Pool().Begin(ctx());
  ASSERT_TRUE(tx);
  // SET LOCAL lasts only to the end of the transaction, so the pooled connection does not keep the
  // zone afterwards.
  ASSERT_TRUE(tx->Exec(ctx(), "SET LOCAL TIME ZONE 'Asia/Kolkata'"));
  core::Time t{1767323045678901};
  auto row = tx->QueryRow(ctx(), "SELECT $1::timestamptz, $1::timestamptz::text", t);
  ASSERT_TRUE(row) << row.error().Text();
  // The server renders the value in the session zone with a +05:30 offset; Get must apply that
  // offset to recover the same microseconds.
  EXPECT_EQ(row->Text(1), "2026-01-02 08:34:05.678901+05:30");
  EXPECT_EQ(row->Get<core::Time>(0)->unix_micros, t.unix_micros);
}

TEST_F(DbTest, CommandTagsAndRows) {
  // Without arguments the two statements run as one simple-protocol text.
  ASSERT_TRUE(
      Pool().Exec(ctx(), "CREATE TABLE n (v int); INSERT INTO n SELECT generate_series(1, 5)"));
  // Of 1..5 only 3, 4 and 5 exceed 2, giving "UPDATE 3" and the ordered values 1, 2, 30, 40, 50
  // below.
  auto upd = Pool().Exec(ctx(), "UPDATE n SET v = v * 10 WHERE v > $1", 2);
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->text, "UPDATE 3");
  EXPECT_EQ(upd->RowsAffected(), 3);

  auto rows = Pool().Query(ctx(), "SELECT v, v::text AS s FROM n ORDER BY v");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5);
  EXPECT_EQ(rows->ColumnName(1), "s");
  std::vector<int32_t> seen;
  for (Row r : *rows) seen.push_back(*r.Get<int32_t>(0));
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 30, 40, 50}));
  EXPECT_EQ((*rows)[0].ColumnIndex("s"), 1);
  // Column 7 is beyond the two columns, so Get fails before reading any text.
  EXPECT_FALSE((*rows)[0].Get<int32_t>(7));  // no such column

  auto none = Pool().QueryRow(ctx(), "SELECT v FROM n WHERE v < 0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), kErrNoRows));

  // The query succeeds; only decoding 'abc' as int64 fails.
  auto bad = Pool().QueryRow(ctx(), "SELECT 'abc'");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(core::Is(bad->Get<int64_t>(0).error(), kErrDecode));
}

TEST_F(DbTest, ServerErrorsCarryTheirState) {
  ASSERT_TRUE(Pool().Exec(ctx(), "CREATE TABLE u (k text PRIMARY KEY)"));
  ASSERT_TRUE(Pool().Exec(ctx(), "INSERT INTO u VALUES ($1)", "a"));
  // The second insert of the same key violates the primary key, whose default constraint name is
  // u_pkey.
  auto dup = Pool().Exec(ctx(), "INSERT INTO u VALUES ($1)", "a");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  const PgError* pe = core::As<PgError>(dup.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->constraint, "u_pkey");
  EXPECT_EQ(dup.error().Text(),
            "ERROR: duplicate key value violates unique constraint \"u_pkey\" (SQLSTATE 23505)");

  // 42601 is PostgreSQL's syntax_error state.
  auto syntax = Pool().Query(ctx(), "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(SqlState(syntax.error()), "42601");
  // The connection stays usable after server errors.
  EXPECT_TRUE(Pool().Exec(ctx(), "SELECT 1"));
}

TEST_F(DbTest, TransactionsRollBackUnlessCommitted) {
  ASSERT_TRUE(Pool().Exec(ctx(), "CREATE TABLE x (v int)"));
  // count runs through the pool, not the transaction, so it sees only committed rows.
  auto count = [&] {
    auto r = Pool().QueryRow(ctx(), "SELECT count(*) FROM x");
    return r ? *r->Get<int64_t>(0) : -1;
  };
  {
    auto tx = Pool().Begin(ctx());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx(), "INSERT INTO x VALUES ($1)", 1));
    auto inside = tx->QueryRow(ctx(), "SELECT count(*) FROM x");
    EXPECT_EQ(*inside->Get<int64_t>(0), 1);
  }  // destroyed without commit
  // The transaction was rolled back by its destructor, so the row inserted in it is gone.
  EXPECT_EQ(count(), 0);

  {
    auto tx = Pool().Begin(ctx());
    ASSERT_TRUE(tx->Exec(ctx(), "INSERT INTO x VALUES ($1)", 2));
    ASSERT_TRUE(tx->Commit(ctx()));
    // After Commit the Tx is closed, and a later statement fails at once with kErrTxClosed.
    auto after = tx->Exec(ctx(), "INSERT INTO x VALUES (3)");
    ASSERT_FALSE(after);
    EXPECT_TRUE(core::Is(after.error(), kErrTxClosed));
  }
  EXPECT_EQ(count(), 1);

  {
    auto tx = Pool().Begin(ctx());
    ASSERT_TRUE(tx->Exec(ctx(), "INSERT INTO x VALUES (4)"));
    ASSERT_TRUE(tx->Rollback(ctx()));
  }
  EXPECT_EQ(count(), 1);

  {
    // A statement failed inside: COMMIT turns into a rollback and says so.
    auto tx = Pool().Begin(ctx());
    ASSERT_TRUE(tx->Exec(ctx(), "INSERT INTO x VALUES (5)"));
    // The failed cast aborts the transaction on the server, so the COMMIT below becomes a rollback
    // and row 5 is lost.
    EXPECT_FALSE(tx->Exec(ctx(), "INSERT INTO x VALUES ('nope')"));
    auto st = tx->Commit(ctx());
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), kErrTxCommitRollback));
  }
  EXPECT_EQ(count(), 1);
  // Every connection went back to the pool in a clean state.
  EXPECT_EQ(Pool().Stat().idle, Pool().Stat().total);
}

TEST_F(DbTest, QueryAndTxTakeTheSameInterface) {
  ASSERT_TRUE(Pool().Exec(ctx(), "CREATE TABLE q (v int)"));
  // The lambda takes the narrowest interface, Execer, and both the pool and a Tx bind to it.
  auto insert = [&](Execer& e, int v) { return e.Exec(ctx(), "INSERT INTO q VALUES ($1)", v); };
  ASSERT_TRUE(insert(Pool(), 1));
  auto tx = Pool().Begin(ctx());
  ASSERT_TRUE(insert(*tx, 2));
  ASSERT_TRUE(tx->Commit(ctx()));
  auto r = Pool().QueryRow(ctx(), "SELECT sum(v) FROM q");
  EXPECT_EQ(*r->Get<int64_t>(0), 3);
}

class SmallPoolTest : public DbTest {
 protected:
  // With one connection at most, every statement and transaction in these tests shares it, so
  // waiting, reuse and replacement become observable.
  PoolSettings poolSettings() const override {
    PoolSettings p;
    p.MaxConns = 1;
    p.MinConns = 0;
    return p;
  }
};

TEST_F(SmallPoolTest, ContextCancelsARunningQuery) {
  // The one connection exists before the clock starts, so the deadline meets the query itself.
  ASSERT_TRUE(Pool().Exec(ctx(), "SELECT 1"));
  auto [tctx, cancel] = core::WithTimeout(ctx(), 200ms);
  auto started = std::chrono::steady_clock::now();
  auto r = Pool().Exec(tctx, "SELECT pg_sleep(30)");
  auto took = std::chrono::steady_clock::now() - started;
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::kErrDeadlineExceeded)) << r.error().Text();
  // A 30 s sleep ending well before 10 s shows it was cancelled rather than waited out.
  EXPECT_LT(took, 10s);  // cancelled on the server, not waited out

  // The pool is usable again (the connection is kept when the server confirmed the cancel in
  // time, else replaced).
  auto ok = Pool().QueryRow(ctx(), "SELECT 1");
  ASSERT_TRUE(ok) << ok.error().Text();
  // At most one: the connection was either kept after a confirmed cancel or replaced.
  EXPECT_LE(Pool().Stat().total, 1);

  // Cancellation from another thread, inside a transaction.
  auto [cctx, cancel2] = core::WithCancel(ctx());
  // Begin uses the uncancelled context, so only the query below is cancelled.
  auto tx = Pool().Begin(ctx());
  ASSERT_TRUE(tx);
  std::thread canceller([c = cancel2] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto q = tx->Query(cctx, "SELECT pg_sleep(30)");
  canceller.join();
  ASSERT_FALSE(q);
  EXPECT_TRUE(core::Is(q.error(), core::kErrCanceled)) << q.error().Text();
  // Rollback still succeeds after a cancelled query on the same transaction.
  ASSERT_TRUE(tx->Rollback(ctx()));
  EXPECT_TRUE(Pool().Exec(ctx(), "SELECT 1"));
}

TEST_F(SmallPoolTest, ALateCancelSparesTheNextStatement) {
  // Statements that end by themselves about when their context does: the cancel request sent for
  // one can reach the server after the statement ended, and must not cancel the statement run
  // next on the same connection.
  ASSERT_TRUE(Pool().Exec(ctx(), "SELECT 1"));
  for (int i = 0; i < 40; ++i) {
    // Timeouts run from 8 to 17 ms around a 15 ms sleep (round 7 gives exactly 15 ms), so some
    // rounds end just as the deadline fires and a cancel request may land afterwards.
    auto [tctx, cancel] = core::WithTimeout(ctx(), std::chrono::milliseconds(8 + i % 10));
    (void)Pool().Exec(tctx, "SELECT pg_sleep(0.015)");
    cancel();
    auto next = Pool().Exec(ctx(), "SELECT pg_sleep(0.03)");
    ASSERT_TRUE(next) << "round " << i << ": " << next.error().Text();
  }
}

TEST_F(SmallPoolTest, WaitingForAConnectionEndsWithTheContext) {
  // With MaxConns 1 the Exec below waits in the pool until its deadline.
  auto tx = Pool().Begin(ctx());  // holds the only connection
  ASSERT_TRUE(tx);
  auto [tctx, cancel] = core::WithTimeout(ctx(), 100ms);
  auto r = Pool().Exec(tctx, "SELECT 1");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::kErrDeadlineExceeded));

  // A waiter gets the connection once the transaction gives it back.
  std::thread waiter([&] { EXPECT_TRUE(Pool().Exec(ctx(), "SELECT 1")); });
  // The pause lets the waiter block in the pool before Commit hands the connection back.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(tx->Commit(ctx()));
  waiter.join();
}

TEST_F(SmallPoolTest, BrokenConnectionsAreReplaced) {
  // The backend ends its own session, so the statement fails and the connection is dead.
  auto r = Pool().Exec(ctx(), "SELECT pg_terminate_backend(pg_backend_pid())");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Pool().Exec(ctx(), "SELECT 1"));
  // Two connections opened in all, the first and its replacement, with only the replacement still
  // open.
  EXPECT_EQ(Pool().Stat().new_conns, 2);
  EXPECT_EQ(Pool().Stat().total, 1);
}

TEST_F(DbTest, SimpleProtocolRunsSeveralStatements) {
  auto r = Pool().Exec(ctx(),
                       "CREATE TABLE m (v int); INSERT INTO m VALUES (1), (2); "
                       "DELETE FROM m WHERE v = 1");
  ASSERT_TRUE(r) << r.error().Text();
  // The tag is that of the last statement in the text.
  EXPECT_EQ(r->text, "DELETE 1");
  // A failing statement in the middle fails the whole text.
  EXPECT_FALSE(
      Pool().Exec(ctx(), "INSERT INTO m VALUES (3); SELECT 1/0; INSERT INTO m VALUES (4)"));
}

using ProcessPoolTest = navoq::testing::PgTest;

TEST_F(ProcessPoolTest, FailedInitializeIsRemembered) {
  // Forgets any remembered result so this Initialize really runs.
  ResetForTesting();
  // Nothing listens on port 1.
  auto first =
      Initialize(ctx(), "postgres://u:p@127.0.0.1:1/x?sslmode=disable&connect_timeout=5", {});
  ASSERT_FALSE(first);
  EXPECT_TRUE(core::Is(first.error(), kErrConnection)) << first.error().Text();
  // A second Initialize, even with a working URL, returns the first call's error unchanged.
  auto second = Initialize(ctx(), url(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), first.error().Text());
  auto ping = Ping(ctx());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Text(), first.error().Text());
  // The threadsafe style runs the death test in a freshly started process, which is needed while
  // pool threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)Pool(), "数据库连接失败");

  ResetForTesting();
  // The unclosed IPv6 bracket fails parsing, so no connection is tried.
  auto bad_url = Initialize(ctx(), "postgres://u@[::1", {});
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(core::Is(bad_url.error(), kErrConfig));

  ResetForTesting();
  ASSERT_TRUE(Initialize(ctx(), url(), {}));
  EXPECT_TRUE(Ping(ctx()));
  Close();
  // After Close, Pool() still returns the closed pool instead of initialising again, so statements
  // fail with kErrPoolClosed.
  EXPECT_TRUE(core::Is(Pool().Exec(ctx(), "SELECT 1").error(), kErrPoolClosed));
}

}  // namespace
}  // namespace navoq::db
