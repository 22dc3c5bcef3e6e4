// Embedded database start-up and pool overhead, each beside a bare baseline:
//   cold start: initdb + start + every migration, through pgembed;
//   warm start: pgembed::Start on an initialised data directory vs `pg_ctl start` on the same one;
//   round trip: SELECT 1 (and one bound parameter) through the pool vs bare libpq.
// PostgreSQL refuses root: run as an unprivileged user, e.g.
//   runuser -u navoq -- build/db-release/bench/db_bench
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "internal/core/log.h"
#include "internal/core/process.h"
#include "internal/db/db.h"
#include "internal/dbmigrate/dbmigrate.h"
#include "internal/pgembed/pgembed.h"
#include "internal/testing/temp_dir.h"

namespace {

using namespace navoq;
using core::Context;

// Times embedded PostgreSQL start-up and query round trips beside bare baselines, each on a
// fixture built lazily on first use. WarmDir is held in a function-local static optional: it
// initialises a data directory once, then stops the server so that each warm-start iteration
// starts a server and stops it again. Running is held the same way and keeps one server up for
// both round-trip benchmarks. main resets both slots before benchmark::Shutdown, so their servers
// stop and their temporary directories are destroyed while the library is still initialised.
// Failures become skipped rows via SkipWithError instead of aborting the run.
std::string runtimeDir() {
  // A set, non-empty NAVOQ_PG_RUNTIME wins; unset or empty falls back to runtime/postgres in the
  // source tree.
  if (const char* e = std::getenv("NAVOQ_PG_RUNTIME"); e && *e) return e;
  return std::string(NAVOQ_SOURCE_DIR) + "/runtime/postgres";
}

pgembed::Options options(const std::string& data_dir) {
  pgembed::Options o;
  o.RuntimeDir = runtimeDir();
  o.DataDir = data_dir;
  o.Password = "bench-password";
  return o;
}

void check(const core::Status& st, benchmark::State& state) {
  // SkipWithError does not leave the loop by itself; the benchmark's range-for stops at its next
  // check, so the rest of the current iteration still runs.
  if (!st) state.SkipWithError(st.error().Text().c_str());
}

void BM_ColdStart(benchmark::State& state) {
  for (auto _ : state) {
    // The temporary directory is made with timing paused, so the timed part is only Start (initdb
    // plus server start) and the migrations.
    state.PauseTiming();
    // Held in an optional so the directory can be destroyed with timing paused at the end of the
    // iteration, before the next one creates a fresh one.
    std::optional<navoq::testing::TempDir> dir;
    dir.emplace("navoq-bench-cold");
    state.ResumeTiming();
    auto cluster = pgembed::Start(Context::Background(), options(dir->Join("data")));
    if (!cluster) {
      state.SkipWithError(cluster.error().Text().c_str());
      // Nothing was started, so there is no cluster to stop before leaving the loop.
      break;
    }
    dbmigrate::MigrationConfig cfg{cluster->URL(), ""};
    auto up = dbmigrate::Up(Context::Background(), &cfg);
    // Checking the result, stopping the server and deleting the data directory all happen outside
    // the timed region.
    state.PauseTiming();
    check(up.status, state);
    (void)cluster->Stop(Context::Background());
    dir.reset();
    state.ResumeTiming();
  }
}
// A fixed three iterations, since each one runs initdb; real time, because most of the work
// happens in child processes whose CPU time this process never sees.
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One initialised, stopped data directory shared by both warm-start benchmarks.
struct WarmDir {
  // Constructed before opts and destroyed after them, so the data directory outlives every use of
  // opts.
  navoq::testing::TempDir dir{"navoq-bench-warm"};
  pgembed::Options opts;
  bool ok = false;
  WarmDir() {
    auto c = pgembed::Start(Context::Background(), options(dir.Join("data")));
    if (!c) {
      core::LogError("warm start set-up failed", {{"err", c.error()}});
      return;
    }
    // Copied from the started cluster rather than from options(), because BarePgCtl reads LogFile
    // from them and options() never sets it.
    opts = c->options();
    // ok is true only when both the first start and the stop succeeded; both warm benchmarks skip
    // otherwise.
    ok = static_cast<bool>(c->Stop(Context::Background()));
  }
};
// Kept apart from warmDir so main can reset the slot without constructing a WarmDir.
std::optional<WarmDir>& warmDirSlot() {
  static std::optional<WarmDir> w;
  return w;
}
WarmDir& warmDir() {
  if (!warmDirSlot()) warmDirSlot().emplace();
  return *warmDirSlot();
}

void BM_WarmStart_Pgembed(benchmark::State& state) {
  WarmDir& w = warmDir();
  if (!w.ok) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    // Only Start is timed; the failure check and Stop run with timing paused.
    auto c = pgembed::Start(Context::Background(), w.opts);
    state.PauseTiming();
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      break;
    }
    (void)c->Stop(Context::Background());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WarmStart_Pgembed)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_WarmStart_BarePgCtl(benchmark::State& state) {
  WarmDir& w = warmDir();
  if (!w.ok) return state.SkipWithError("set-up failed");
  // One untimed pgembed start and stop reads the port the cluster uses, since the bare pg_ctl run
  // must pass it explicitly.
  int port = 0;
  {
    auto c = pgembed::Start(Context::Background(), w.opts);
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    port = c->Port();
    (void)c->Stop(Context::Background());
  }
  for (auto _ : state) {
    core::RunOptions ro;
    // -w makes pg_ctl wait until the server accepts connections, for at most 90 seconds (-t); -o
    // passes the port through to postgres.
    ro.argv = {w.opts.RuntimeDir + "/bin/pg_ctl",
               "start",
               "-D",
               w.opts.DataDir,
               "-w",
               "-t",
               "90",
               "-l",
               w.opts.LogFile,
               "-o",
               fmt::format("-p {}", port)};
    auto r = core::Run(Context::Background(), ro);
    state.PauseTiming();
    if (!r || !r->status.Success()) {
      state.SkipWithError("pg_ctl start failed");
      break;
    }
    (void)pgembed::stop(Context::Background(), w.opts);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WarmStart_BarePgCtl)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// A running server for the round-trip benchmarks.
struct Running {
  navoq::testing::TempDir dir{"navoq-bench-rt"};
  // Empty when Start failed; the destructor then has nothing to stop and the benchmarks skip.
  std::optional<pgembed::Cluster> cluster;
  Running() {
    auto c = pgembed::Start(Context::Background(), options(dir.Join("data")));
    if (c)
      cluster = *c;
    else
      core::LogError("round-trip set-up failed", {{"err", c.error()}});
  }
  ~Running() {
    if (cluster) (void)cluster->Stop(Context::Background());
  }
};
std::optional<Running>& running() {
  static std::optional<Running> r;
  if (!r) r.emplace();
  return r;
}

void BM_SelectOne_Pool(benchmark::State& state) {
  auto& r = running();
  if (!r->cluster) return state.SkipWithError("set-up failed");
  // A pool is opened for each argument run, outside the loop, and closed after it.
  auto pool = db::ConnPool::Open(Context::Background(), r->cluster->URL());
  if (!pool) return state.SkipWithError(pool.error().Text().c_str());
  Context ctx = Context::Background();
  for (auto _ : state) {
    // Argument 0 sends the parameterless SELECT 1; argument 1 binds the bigint 42.
    auto row = state.range(0) ? pool->QueryRow(ctx, "SELECT $1::bigint", int64_t{42})
                              : pool->QueryRow(ctx, "SELECT 1");
    if (!row) {
      state.SkipWithError(row.error().Text().c_str());
      break;
    }
    // Decoding the column stays inside the timed loop, so both rows count the cost of reading the
    // value.
    benchmark::DoNotOptimize(row->Get<int64_t>(0));
  }
  pool->Close();
}
BENCHMARK(BM_SelectOne_Pool)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_SelectOne_Libpq(benchmark::State& state) {
  auto& r = running();
  if (!r->cluster) return state.SkipWithError("set-up failed");
  // One direct connection without a pool, as the baseline for the pool rows.
  PGconn* conn = PQconnectdb(r->cluster->URL().c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    PQfinish(conn);
    return state.SkipWithError("connect failed");
  }
  const char* value = "42";
  Oid type = 20;
  for (auto _ : state) {
    // The parameterless query also goes through PQexecParams, so both arguments use the same libpq
    // call; the trailing 0 asks for text results.
    PGresult* res =
        state.range(0)
            ? PQexecParams(conn, "SELECT $1::bigint", 1, &type, &value, nullptr, nullptr, 0)
            : PQexecParams(conn, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      PQclear(res);
      state.SkipWithError("query failed");
      break;
    }
    // The text result is parsed so that the libpq row also pays for reading the value, like the
    // pool row.
    benchmark::DoNotOptimize(std::atoll(PQgetvalue(res, 0, 0)));
    PQclear(res);
  }
  PQfinish(conn);
}
BENCHMARK(BM_SelectOne_Libpq)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Resetting here runs the destructors: Running stops its server, and the temporary directories
  // are removed.
  running().reset();
  warmDirSlot().reset();
  benchmark::Shutdown();
  return 0;
}
