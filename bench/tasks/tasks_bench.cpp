// The task runner against a private PostgreSQL cluster, beside pgbench on the same cluster:
//   drain:    10,000 no-op tasks through one queue with the server's 12 workers (8 + 2 + 2), the
//             pool at the server's default size (10) and at one connection per worker;
//   latency:  enqueue (EnqueueKnowledgeBuild: transaction, upsert, wake) to handler start, with
//             idle workers, so the wake channel and not the 1 s poll decides it;
//   pgbench:  the runner's claim statement and its completion, 12 clients, same cluster, the
//             same 10,000 rows; the database's own ceiling for this pair of statements.
// PostgreSQL refuses root: run as an unprivileged user, e.g.
//   runuser -u navoq -- build/release/bench/tasks_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bench/support/migrated_cluster.h"
#include "internal/core/log.h"
#include "internal/core/process.h"
#include "internal/db/db.h"
#include "internal/dbmigrate/dbmigrate.h"
#include "internal/pgembed/pgembed.h"
#include "internal/taskqueue/runner.h"
#include "internal/taskqueue/tasks.h"
#include "internal/testing/temp_dir.h"

namespace {

using namespace navoq;
using namespace std::chrono_literals;
using core::Context;

constexpr int kTasks = 10000;
constexpr int kWorkers = 12;

std::string pgbenchPath() {
  if (const char* e = std::getenv("NAVOQ_PGBENCH"); e && *e) return e;
  return "/usr/lib/postgresql/15/bin/pgbench";
}

// One migrated cluster for the whole program.
bench::MigratedCluster& cluster() {
  static bench::MigratedCluster c("navoq-bench-tasks");
  return c;
}

bool usePool(int max_conns, benchmark::State& state) {
  if (cluster().get() == nullptr) {
    state.SkipWithError("cluster set-up failed");
    return false;
  }
  db::ResetForTesting();
  db::PoolSettings ps;
  ps.MaxConns = max_conns;
  if (auto st = db::Initialize(Context::Background(), cluster().get()->URL(), ps); !st) {
    state.SkipWithError(st.error().Text().c_str());
    return false;
  }
  return true;
}

bool exec(std::string_view sql, benchmark::State& state) {
  auto r = db::Pool().Exec(Context::Background(), sql);
  // A cancel request sent for a claim that the runner's shutdown interrupted can reach the server
  // after the connection went back to the pool and cancel the next statement on it (57014); the
  // refill is then run once more.
  if (!r && db::SqlState(r.error()) == "57014") r = db::Pool().Exec(Context::Background(), sql);
  if (!r) state.SkipWithError(r.error().Text().c_str());
  return r.has_value();
}

constexpr std::string_view kFill =
    "DELETE FROM kestrabel_task; "
    "INSERT INTO kestrabel_task (id, queue, type, payload, state, max_retry, timeout_ms) "
    "SELECT 'bench-' || i, 'bench', 'bench:noop', jsonb_build_object('jobId', i), 'pending', 3, "
    "1200000 FROM generate_series(1, 10000) AS i; ANALYZE kestrabel_task";

// Counts handler calls; the drain waits for the last one.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  void add() {
    std::lock_guard l(mu);
    if (++done >= kTasks) cv.notify_all();
  }
};

void BM_RunnerDrain(benchmark::State& state) {
  if (!usePool(static_cast<int>(state.range(0)), state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    if (!exec(kFill, state)) break;
    Counter counter;
    taskqueue::RunnerConfig cfg;
    cfg.Queues = {{"bench", kWorkers}};
    cfg.Handlers["bench:noop"] = [&](const Context&, const taskqueue::Task&) {
      counter.add();
      return core::Ok();
    };
    state.ResumeTiming();
    auto runner = taskqueue::StartRunner(Context::Background(), std::move(cfg));
    if (!runner) {
      state.SkipWithError(runner.error().Text().c_str());
      break;
    }
    {
      std::unique_lock l(counter.mu);
      counter.cv.wait(l, [&] { return counter.done >= kTasks; });
    }
    state.PauseTiming();
    (*runner)->Shutdown(30s);
    state.ResumeTiming();
  }
  state.counters["tasks/s"] = benchmark::Counter(static_cast<double>(kTasks) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunnerDrain)
    ->ArgName("pool")
    ->Arg(10)
    ->Arg(kWorkers)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Enqueue to handler start with the workers idle in their wait.
void BM_EnqueueToStart(benchmark::State& state) {
  if (!usePool(10, state)) return;
  if (!exec("DELETE FROM kestrabel_task", state)) return;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Clock::time_point> started;
  taskqueue::RunnerConfig cfg;
  cfg.Queues = {{"knowledge_build", 8}, {"document_import", 2}, {"web_clip", 2}};
  cfg.Handlers["kestrabel:knowledge:build"] = [&](const Context&, const taskqueue::Task&) {
    std::lock_guard l(mu);
    started = core::Now();
    cv.notify_all();
    return core::Ok();
  };
  auto runner = taskqueue::StartRunner(Context::Background(), std::move(cfg));
  if (!runner) return state.SkipWithError(runner.error().Text().c_str());
  std::vector<double> us;
  int64_t article = 0;
  for (auto _ : state) {
    // Let every worker finish its claim and go back to waiting.
    std::this_thread::sleep_for(2ms);
    {
      std::lock_guard l(mu);
      started.reset();
    }
    auto t0 = core::Now();
    taskqueue::KnowledgeBuildPayload p;
    p.UserID = 1;
    p.KnowledgeBaseID = 1;
    p.ArticleID = ++article;
    p.CreatedAt = core::Time::Now();
    auto info = taskqueue::EnqueueKnowledgeBuild(Context::Background(), p, 0);
    if (!info) {
      state.SkipWithError(info.error().Text().c_str());
      break;
    }
    std::unique_lock l(mu);
    cv.wait(l, [&] { return started.has_value(); });
    double d = std::chrono::duration<double>(*started - t0).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  (*runner)->Shutdown(30s);
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
  }
}
BENCHMARK(BM_EnqueueToStart)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseManualTime();

// The runner's claim (as one statement, queue and time as literals) and its completion, from
// pgbench's 12 clients over the extended protocol, which is what the pool speaks.
constexpr std::string_view kPgbenchScript =
    "UPDATE kestrabel_task SET state = 'active', started_at = now(), updated_at = now() "
    "WHERE id = (SELECT id FROM kestrabel_task WHERE queue = 'bench' AND state IN ('pending', "
    "'retry') AND process_at <= now() AND payload->>'pausedAt' IS NULL ORDER BY process_at, "
    "created_at FOR UPDATE SKIP LOCKED LIMIT 1) RETURNING id \\gset\n"
    "UPDATE kestrabel_task SET state = 'completed', completed_at = now(), last_error = NULL, "
    "updated_at = now() WHERE id = :id AND state = 'active';\n";

void BM_PgbenchClaim(benchmark::State& state) {
  if (!usePool(10, state)) return;
  navoq::testing::TempDir dir("navoq-bench-pgbench");
  std::string script = dir.Join("claim.sql");
  std::ofstream(script) << kPgbenchScript;
  double tps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!exec(kFill, state)) break;
    state.ResumeTiming();
    core::RunOptions ro;
    // 12 clients × 833 transactions: every one finds a row.
    ro.argv = {pgbenchPath(),
               "-n",
               "-M",
               "extended",
               "-c",
               std::to_string(kWorkers),
               "-j",
               std::to_string(kWorkers),
               "-t",
               std::to_string(kTasks / kWorkers),
               "-f",
               script,
               cluster().get()->URL()};
    ro.max_output = 1 << 20;
    auto r = core::Run(Context::Background(), ro);
    if (!r || !r->status.Success()) {
      state.SkipWithError(r ? (r->stderr_data + r->stdout_data).c_str() : r.error().Text().c_str());
      break;
    }
    const std::string& out = r->stdout_data;
    if (size_t at = out.find("tps = "); at != std::string::npos)
      tps = std::atof(out.c_str() + at + 6);
  }
  state.counters["tasks/s"] = tps;
}
BENCHMARK(BM_PgbenchClaim)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
