// The pool under the faults a desktop database meets: a server that stops answering, one that is
// restarted or killed under the pool, statements whose context ends, text PostgreSQL cannot
// store. Runs against a real PostgreSQL of its own, started here, whose processes the tests stop,
// continue, restart and kill.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "internal/core/process.h"
#include "internal/core/random.h"
#include "internal/db/db.h"
#include "internal/pgembed/pgembed.h"
#include "internal/testing/postgres.h"
#include "internal/testing/temp_dir.h"

namespace navoq::db {
namespace {

namespace fs = std::filesystem;
using core::Context;
using namespace std::chrono_literals;

// What the faults are checked against: far below the 10 s a statement used to wait after its
// deadline, far above what a loaded machine adds to the ~50 ms the pool allows itself.
constexpr auto kPrompt = 5s;

std::string runtimeDir() {
  if (const char* e = std::getenv("NAVOQ_PG_RUNTIME"); e && *e) return e;
  return std::string(NAVOQ_SOURCE_DIR) + "/runtime/postgres";
}

// A cluster of this program's own, so that stopping, restarting and killing it disturbs no other
// test.
class FaultCluster {
 public:
  static FaultCluster& Get() {
    static FaultCluster* c = new FaultCluster();
    return *c;
  }

  core::Status Start() {
    pgembed::Options o;
    o.RuntimeDir = runtimeDir();
    o.DataDir = dir_.Join("data");
    if (password_.empty()) password_ = core::HexEncode(core::RandomBytes(12));
    o.Password = password_;
    o.Port = port_;
    cluster_.reset();  // its lock on the data directory with it
    auto c = pgembed::Start(Context::Background(), o);
    if (!c) return core::Fail(c.error());
    cluster_ = std::move(*c);
    port_ = cluster_->Port();
    return core::Ok();
  }

  // Restarts in fast mode on the same port, as an administrator or an update would.
  core::Status Restart() {
    const auto& o = cluster_->options();
    core::RunOptions ro;
    ro.argv = {o.RuntimeDir + "/bin/pg_ctl",
               "restart",
               "-D",
               o.DataDir,
               "-m",
               "fast",
               "-w",
               "-t",
               "60",
               "-l",
               o.LogFile};
    ro.stdout_mode = core::Stdio::kNull;
    ro.stderr_mode = core::Stdio::kNull;
    auto r = core::Run(Context::Background(), ro);
    if (!r) return core::Fail(r.error());
    if (!r->status.Success()) return core::Fail("pg_ctl restart: " + r->status.Text());
    return core::Ok();
  }

  // The postmaster's process id, from its pid file.
  pid_t Postmaster() const {
    std::ifstream f(cluster_->options().DataDir + "/postmaster.pid");
    pid_t pid = 0;
    f >> pid;
    return pid;
  }

  // The postmaster and every process it started (backends and helpers).
  std::vector<pid_t> ServerProcesses() const {
    return testing::ServerProcesses(cluster_->options().DataDir);
  }

  std::string URL() const { return cluster_->URL(); }
  const pgembed::Cluster& cluster() const { return *cluster_; }

  void Stop() {
    if (cluster_) (void)cluster_->Stop(Context::Background());
  }

 private:
  FaultCluster() = default;
  testing::TempDir dir_{"navoq-db-fault"};
  std::optional<pgembed::Cluster> cluster_;
  int port_ = 0;
  std::string password_;
};

class DbFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL refuses to run as root";
    auto st = FaultCluster::Get().Start();
    ASSERT_TRUE(st) << st.error().Text();
  }
  static void TearDownTestSuite() { FaultCluster::Get().Stop(); }

  void SetUp() override {
    PoolSettings s;
    s.MaxConns = 4;
    s.MinConns = 0;
    auto p = ConnPool::Open(ctx_, FaultCluster::Get().URL(), s);
    ASSERT_TRUE(p) << p.error().Text();
    pool_ = std::move(*p);
  }
  void TearDown() override {
    for (pid_t pid : stopped_) ::kill(pid, SIGCONT);
    pool_.Close();
  }

  // Stops processes of the test's own server; TearDown continues them should a check fail.
  void freeze(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
      ASSERT_EQ(::kill(pid, SIGSTOP), 0) << pid;
      stopped_.push_back(pid);
    }
  }
  void thaw() {
    for (pid_t pid : stopped_) ::kill(pid, SIGCONT);
    stopped_.clear();
  }

  int64_t backendPid() {
    auto row = pool_.QueryRow(ctx_, "SELECT pg_backend_pid()");
    EXPECT_TRUE(row) << row.error().Text();
    return row ? *row->Get<int64_t>(0) : 0;
  }

  Context ctx_ = Context::Background();
  ConnPool pool_;
  std::vector<pid_t> stopped_;
};

struct Timed {
  core::Status status;
  std::chrono::milliseconds took;
};

template <typename Fn>
Timed timed(Fn fn) {
  auto start = std::chrono::steady_clock::now();
  core::Status st = fn();
  return {std::move(st), std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)};
}

core::Status asStatus(const core::Result<CommandTag>& r) {
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// A backend that stops answering in the middle of a statement: the statement ends with its
// context's error at once, and the pool goes on with a new connection.
TEST_F(DbFaultTest, FrozenBackend) {
  int64_t pid = backendPid();  // the pool's one connection, idle now
  ASSERT_GT(pid, 0);
  freeze({static_cast<pid_t>(pid)});

  struct Case {
    const char* name;
    std::function<core::Status(const Context&)> run;
  };
  const std::vector<Case> cases = {
      {"exec on the frozen connection",
       [&](const Context& c) { return asStatus(pool_.Exec(c, "SELECT 1")); }},
      {"statement in a transaction",
       [&](const Context& c) -> core::Status {
         // Other connections are alive: BEGIN goes to a new one, whose backend is frozen next.
         auto tx = pool_.Begin(ctx_);
         if (!tx) return core::Fail(tx.error());
         auto p = tx->QueryRow(ctx_, "SELECT pg_backend_pid()");
         if (!p) return core::Fail(p.error());
         ::kill(static_cast<pid_t>(*p->Get<int64_t>(0)), SIGSTOP);
         stopped_.push_back(static_cast<pid_t>(*p->Get<int64_t>(0)));
         auto r = tx->Exec(c, "SELECT 2");
         // The rollback of the destructor must not hang on the frozen backend either.
         return asStatus(r);
       }},
  };
  for (const Case& c : cases) {
    auto [tctx, cancel] = core::WithTimeout(ctx_, 200ms);
    Timed t = timed([&] { return c.run(tctx); });
    cancel();
    ASSERT_FALSE(t.status) << c.name;
    EXPECT_TRUE(core::Is(t.status.error(), core::kErrDeadlineExceeded))
        << c.name << ": " << t.status.error().Text();
    EXPECT_LT(t.took, kPrompt) << c.name;
    std::printf("[ measured ] %s: returned %lld ms after a 200 ms deadline\n", c.name,
                static_cast<long long>(t.took.count() - 200));
  }
  // The frozen backends' connections were given up; new ones work while they stay frozen.
  auto ok = pool_.QueryRow(ctx_, "SELECT 1");
  EXPECT_TRUE(ok) << ok.error().Text();
  thaw();
}

// The whole server stopped (postmaster and backends): connecting times out with the context, a
// statement on an idle connection ends with its context, and a ping ends within its own bound.
TEST_F(DbFaultTest, FrozenServer) {
  ASSERT_TRUE(pool_.Exec(ctx_, "SELECT 1"));  // one idle connection
  freeze(FaultCluster::Get().ServerProcesses());

  auto [c1, cancel1] = core::WithTimeout(ctx_, 300ms);
  Timed idle = timed([&] { return asStatus(pool_.Exec(c1, "SELECT 1")); });
  cancel1();
  ASSERT_FALSE(idle.status);
  EXPECT_TRUE(core::Is(idle.status.error(), core::kErrDeadlineExceeded))
      << idle.status.error().Text();
  EXPECT_LT(idle.took, kPrompt);

  auto [c2, cancel2] = core::WithTimeout(ctx_, 300ms);
  Timed conn = timed([&] -> core::Status {
    auto c = Conn::Connect(c2, FaultCluster::Get().URL());
    if (!c) return core::Fail(c.error());
    return core::Ok();
  });
  cancel2();
  ASSERT_FALSE(conn.status);
  EXPECT_TRUE(core::Is(conn.status.error(), core::kErrDeadlineExceeded))
      << conn.status.error().Text();
  EXPECT_LT(conn.took, kPrompt);

  auto [c3, cancel3] = core::WithTimeout(ctx_, 2s);
  Timed ping = timed([&] { return pool_.Ping(c3); });
  cancel3();
  EXPECT_FALSE(ping.status);
  EXPECT_LT(ping.took, 2s + kPrompt);
  std::printf(
      "[ measured ] frozen server: statement %lld ms after a 300 ms deadline, connect "
      "%lld ms after 300 ms, ping %lld ms with a 2 s bound\n",
      static_cast<long long>(idle.took.count() - 300),
      static_cast<long long>(conn.took.count() - 300), static_cast<long long>(ping.took.count()));

  // Closing the pool does not wait for the frozen server.
  Timed close = timed([&] {
    pool_.Close();
    return core::Ok();
  });
  EXPECT_LT(close.took, kPrompt);
  thaw();
}

// A restart under a pool with idle connections: every statement after it succeeds.
TEST_F(DbFaultTest, RestartLosesNoStatement) {
  // Three idle connections, all opened before the restart.
  {
    auto t1 = pool_.Begin(ctx_);
    auto t2 = pool_.Begin(ctx_);
    auto t3 = pool_.Begin(ctx_);
    ASSERT_TRUE(t1 && t2 && t3);
  }
  ASSERT_EQ(pool_.Stat().idle, 3);
  ASSERT_TRUE(FaultCluster::Get().Restart());

  for (int i = 0; i < 10; ++i) {
    auto r = pool_.QueryRow(ctx_, "SELECT $1::int + 1", i);
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(*r->Get<int32_t>(0), i + 1);
  }
  ASSERT_TRUE(FaultCluster::Get().Restart());
  auto tx = pool_.Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Text();
  EXPECT_TRUE(tx->Exec(ctx_, "SELECT 1"));
  EXPECT_TRUE(tx->Commit(ctx_));
}

// The postmaster killed outright: statements fail fast (no hang), and once the server is started
// again on the same port the pool serves without being reopened.
TEST_F(DbFaultTest, KilledPostmaster) {
  ASSERT_TRUE(pool_.Exec(ctx_, "SELECT 1"));
  pid_t pm = FaultCluster::Get().Postmaster();
  ASSERT_GT(pm, 0);
  std::vector<pid_t> children = FaultCluster::Get().ServerProcesses();
  ASSERT_EQ(::kill(pm, SIGKILL), 0);
  // The backends notice their postmaster's death and exit; wait for that (bounded).
  for (int i = 0; i < 3000; ++i) {
    bool any = false;
    for (pid_t p : children) any = any || (p != pm && ::kill(p, 0) == 0);
    if (!any) break;
    std::this_thread::sleep_for(10ms);
  }

  auto [c1, cancel1] = core::WithTimeout(ctx_, 10s);
  Timed down = timed([&] { return asStatus(pool_.Exec(c1, "SELECT 1")); });
  cancel1();
  ASSERT_FALSE(down.status);
  EXPECT_TRUE(core::Is(down.status.error(), kErrConnection)) << down.status.error().Text();
  EXPECT_LT(down.took, kPrompt);

  auto started = FaultCluster::Get().Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto r = pool_.QueryRow(ctx_, "SELECT 41 + 1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r->Get<int32_t>(0), 42);
}

// Cancelled and timed-out statements return the context's error promptly and leave the pool
// usable; text PostgreSQL cannot store is refused, never cut short.
TEST_F(DbFaultTest, CancelledStatementsAndNulText) {
  struct Case {
    const char* name;
    bool in_tx;
    bool cancel_by_hand;
  };
  for (const Case& c : std::vector<Case>{{"timed out", false, false},
                                         {"cancelled", false, true},
                                         {"timed out in a transaction", true, false},
                                         {"cancelled in a transaction", true, true}}) {
    auto [sctx, cancel] = core::WithTimeout(ctx_, 150ms);
    std::optional<std::jthread> canceller;
    if (c.cancel_by_hand) {
      canceller.emplace([cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    }
    Timed t;
    if (c.in_tx) {
      auto tx = pool_.Begin(ctx_);
      ASSERT_TRUE(tx);
      t = timed([&] { return asStatus(tx->Exec(sctx, "SELECT pg_sleep(60)")); });
    } else {
      t = timed([&] { return asStatus(pool_.Exec(sctx, "SELECT pg_sleep(60)")); });
    }
    canceller.reset();
    cancel();
    ASSERT_FALSE(t.status) << c.name;
    EXPECT_TRUE(core::Is(t.status.error(),
                         c.cancel_by_hand ? core::kErrCanceled : core::kErrDeadlineExceeded))
        << c.name << ": " << t.status.error().Text();
    EXPECT_LT(t.took, kPrompt) << c.name;
    auto after = pool_.QueryRow(ctx_, "SELECT 1");
    EXPECT_TRUE(after) << c.name << ": " << after.error().Text();
  }

  const std::string nul("ab\0cd", 5);
  auto r = pool_.QueryRow(ctx_, "SELECT $1::text", nul);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), kErrNulInText)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "parameter $1 holds a NUL byte, which PostgreSQL text cannot store");
  auto in_array = pool_.Exec(ctx_, "SELECT $1::text[]", std::vector<std::string>{"x", nul});
  EXPECT_TRUE(core::Is(in_array.error(), kErrNulInText));
  EXPECT_TRUE(core::Is(pool_.Exec(ctx_, std::string("SELECT 1\0--", 11)).error(), kErrNulInText));
  // Bytes up to the length of the text are sent, whatever they are.
  const std::string long_text(100000, 'x');
  auto back = pool_.QueryRow(ctx_, "SELECT length($1::text)", long_text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back->Get<int32_t>(0), 100000);
}

}  // namespace
}  // namespace navoq::db
