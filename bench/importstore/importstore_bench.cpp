// The import store's page mutation on jobs of 10, 100 and 1,000 pages of 5 KB Markdown each,
// beside a bare single-row jsonb update of one such page:
//   UpdatePage:     one page changed, as a transcription worker records its result; the store
//                   reads every page (the growth check needs the whole job) and writes the one
//                   that changed plus the job row;
//   UpdateAllPages: every page changed in one mutation, which is what each mutation cost when
//                   every page row was rewritten whatever had changed;
//   JsonbRowUpdate: UPDATE of one row's 5 KB jsonb document, the floor of any page write.
// Each reports time per call and WAL bytes per call, measured twice: by the distance the WAL
// insert position moved (exact) and by pg_stat_wal's wal_bytes (flushed by the server about a
// second after the backends go idle, so the benchmark waits for it outside the timed loop).
// PostgreSQL refuses root: run as an unprivileged user, e.g.
//   runuser -u navoq -- build/release/bench/importstore_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "bench/support/migrated_cluster.h"
#include "internal/core/log.h"
#include "internal/db/db.h"
#include "internal/dbmigrate/dbmigrate.h"
#include "internal/pgembed/pgembed.h"
#include "internal/taskqueue/document_import_lease.h"
#include "internal/taskqueue/document_import_store.h"
#include "internal/testing/temp_dir.h"

namespace {

using namespace navoq;
using core::Context;
using taskqueue::DocumentImportPage;

// Markdown of about 5 KB made of words drawn at random, so that TOAST compression does about
// what it does to real text instead of folding a repeated character to nothing.
std::string markdown(std::mt19937& rng) {
  static const char* kWords[] = {"知识",  "导入", "页面", "模型", "the",   "page",  "import",
                                 "store", "row",  "wal",  "json", "index", "lease", "token"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string out = "# 第一节\n\n";
  while (out.size() < 5000) {
    out += kWords[pick(rng)];
    out += (pick(rng) == 0) ? "\n\n" : " ";
  }
  return out;
}

// One cluster with the schema, and the process-wide pool on it, for the whole program.
struct Cluster {
  bench::MigratedCluster migrated{"navoq-bench-importstore"};
  bool ready = false;
  Cluster() {
    if (migrated.get() == nullptr) return;
    if (auto st = db::Initialize(Context::Background(), migrated.get()->URL(), db::PoolSettings{});
        !st) {
      core::LogError("pool failed", {{"err", st.error()}});
      return;
    }
    auto t = db::Pool().Exec(Context::Background(),
                             "CREATE TABLE bench_doc (id bigint PRIMARY KEY, data jsonb NOT NULL)");
    if (!t) core::LogError("bench table failed", {{"err", t.error()}});
    ready = true;
  }
};
std::optional<Cluster>& clusterSlot() {
  static std::optional<Cluster> c;
  return c;
}
bool ready() {
  if (!clusterSlot()) clusterSlot().emplace();
  return clusterSlot()->ready;
}

int64_t scalar(std::string_view sql) {
  auto row = db::Pool().QueryRow(Context::Background(), sql);
  if (!row) return -1;
  return row->Get<int64_t>(0).value_or(-1);
}

// WAL written between Start and Stop, both ways.
class WalMeter {
 public:
  void Start() {
    settle();
    lsn_ = scalar("SELECT pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '0/0')::bigint");
    stat_ = scalar("SELECT wal_bytes::bigint FROM pg_stat_wal");
  }
  void Stop(benchmark::State& state) {
    const int64_t lsn =
        scalar("SELECT pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '0/0')::bigint");
    settle();
    const int64_t stat = scalar("SELECT wal_bytes::bigint FROM pg_stat_wal");
    const double n = static_cast<double>(state.iterations());
    state.counters["wal_B/op"] = static_cast<double>(lsn - lsn_) / n;
    state.counters["pg_stat_wal_B/op"] = static_cast<double>(stat - stat_) / n;
  }

 private:
  // Idle backends report their WAL statistics about a second after they went idle.
  static void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    (void)db::Pool().Exec(Context::Background(), "SELECT pg_stat_clear_snapshot()");
  }
  int64_t lsn_ = 0;
  int64_t stat_ = 0;
};

// A job in transcription with `n` pages, each waiting with 5 KB of Markdown already in place.
int64_t makeJob(int n) {
  std::mt19937 rng(7);
  taskqueue::DocumentImportJob job;
  job.UserID = 1;
  job.KnowledgeBaseID = 1;
  job.FileName = "bench.pdf";
  job.Title = "bench";
  job.Concurrency = 4;
  std::vector<DocumentImportPage> pages;
  for (int i = 1; i <= n; ++i) {
    DocumentImportPage p;
    p.PageNo = i;
    p.ExtractedBy = "ocr";
    p.ImageKey = fmt::format("uploads/1/document-import/1/t/page-{}.png", i);
    p.Markdown = markdown(rng);
    pages.push_back(std::move(p));
  }
  auto created = taskqueue::DocumentImports().Create(Context::Background(), job, pages);
  if (!created) {
    core::LogError("job failed", {{"err", created.error()}});
    return 0;
  }
  return created->ID;
}

void BM_UpdatePage(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("set-up failed");
  const int n = static_cast<int>(state.range(0));
  const int64_t id = makeJob(n);
  if (id == 0) return state.SkipWithError("job set-up failed");
  auto store = taskqueue::DocumentImports();
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) texts.push_back(markdown(rng));
  Context ctx = Context::Background();
  WalMeter wal;
  wal.Start();
  int64_t i = 0;
  for (auto _ : state) {
    const int32_t page = static_cast<int32_t>(i % n) + 1;
    auto out = store.UpdatePage(ctx, id, page, [&](DocumentImportPage& p) {
      p.Markdown = texts[i % texts.size()];
      p.AttemptCount += 1;
      return core::Ok();
    });
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
    ++i;
  }
  wal.Stop(state);
  state.counters["pages"] = n;
}
BENCHMARK(BM_UpdatePage)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->UseRealTime();

void BM_UpdateAllPages(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("set-up failed");
  const int n = static_cast<int>(state.range(0));
  const int64_t id = makeJob(n);
  if (id == 0) return state.SkipWithError("job set-up failed");
  auto store = taskqueue::DocumentImports();
  Context ctx = Context::Background();
  WalMeter wal;
  wal.Start();
  int64_t i = 0;
  for (auto _ : state) {
    auto out = store.UpdatePages(ctx, id, [&](std::vector<DocumentImportPage>& pages) {
      for (DocumentImportPage& p : pages) p.AttemptCount = static_cast<int32_t>(i + 1);
      return core::Ok();
    });
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
    ++i;
  }
  wal.Stop(state);
  state.counters["pages"] = n;
}
BENCHMARK(BM_UpdateAllPages)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

void BM_JsonbRowUpdate(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("set-up failed");
  std::mt19937 rng(13);
  std::vector<std::string> docs;
  for (int i = 0; i < 16; ++i) {
    DocumentImportPage p;
    p.ID = p.PageNo = 1;
    p.JobID = 1;
    p.Markdown = markdown(rng);
    docs.push_back(taskqueue::EncodeDocumentImportPage(p));
  }
  Context ctx = Context::Background();
  if (!db::Pool().Exec(ctx, "INSERT INTO bench_doc VALUES (1, $1) ON CONFLICT DO NOTHING",
                       db::Jsonb{docs[0]})) {
    return state.SkipWithError("insert failed");
  }
  WalMeter wal;
  wal.Start();
  int64_t i = 0;
  for (auto _ : state) {
    auto out = db::Pool().Exec(ctx, "UPDATE bench_doc SET data = $1 WHERE id = 1",
                               db::Jsonb{docs[i++ % docs.size()]});
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
  }
  wal.Stop(state);
}
BENCHMARK(BM_JsonbRowUpdate)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  clusterSlot().reset();
  benchmark::Shutdown();
  return 0;
}
