// Prepare on generated PDFs (text pages with one page in ten holding only an image) with the real
// converter and renderer; the renderer's start-up ("--version": Node.js start and PDFium's
// WebAssembly compiled with the baseline compiler); the fenced child run of /bin/true beside a
// bare posix_spawn + waitpid.
//
//   prepare_bench                          run the benchmarks
//   prepare_bench write-pdf <path> <pages> write the generated PDF (for run.sh)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/documentparse/prepare.h"
#include "internal/documentparse/runner.h"
#include "internal/documentparse/test_pdf.h"
#include "internal/noderuntime/noderuntime.h"

extern char** environ;

namespace navoq::documentparse {
namespace {

std::string generatedPDF(int pages) {
  std::vector<testpdf::Page> list;
  for (int i = 1; i <= pages; ++i) {
    // Pages 5, 15, 25 and so on hold only an image: 50 pages give 5 such pages and 45 text pages,
    // and 300 pages give 30 and 270.
    if (i % 10 == 5) {
      list.push_back(testpdf::Image());
      continue;
    }
    std::vector<std::string> lines;
    // Thirty numbered lines per text page, so the text of every page and line is distinct.
    for (int l = 0; l < 30; ++l) {
      lines.push_back("Page " + std::to_string(i) + " line " + std::to_string(l) +
                      ": the quick brown fox jumps over the lazy dog, 12345.");
    }
    list.push_back(testpdf::Text(lines));
  }
  return testpdf::Build(list);
}

std::string programDir() {
  auto exe = noderuntime::ExecutablePath();
  // The converter is looked up beside this executable, or in the current directory when the
  // executable path cannot be found.
  return exe ? noderuntime::ParentDir(*exe) : ".";
}

std::string workDir() {
  std::string tmpl = "/tmp/prepare-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in place; without a work directory no benchmark can run, so
  // failure aborts.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_PreparePDF(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  std::string pdf = generatedPDF(pages);
  std::string work = workDir();
  Config cfg{programDir() + "/navoq-doc-convert", std::chrono::seconds(3600)};
  int64_t units = 0, images = 0;
  for (auto _ : state) {
    // Called once per prepared unit; a unit without Markdown is counted as rendered.
    auto st = Prepare(core::Context::Background(), cfg, "bench.pdf", pdf, work, nullptr,
                      [&](int, const std::optional<std::string>& md, const std::string&,
                          const std::vector<Asset>&) -> core::Status {
                        ++units;
                        if (!md) ++images;
                        return core::Ok();
                      });
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  // kIsRate divides the unit count by the elapsed time, giving units per second.
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate);
  // Rendered units are averaged per iteration.
  state.counters["rendered"] =
      static_cast<double>(images) / static_cast<double>(state.iterations());
  state.SetLabel(std::to_string(pdf.size()) + " bytes");
  ::rmdir(work.c_str());
}
// A single iteration per page count, reported in seconds.
BENCHMARK(BM_PreparePDF)->Arg(50)->Arg(300)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_RendererStartup(benchmark::State& state) {
  std::string work = workDir();
  detail::execRunner runner;
  for (auto _ : state) {
    auto out = runner.run(core::Context::Background(), std::string(detail::kRendererCommand), work,
                          {"--version"}, 65536);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
  }
  ::rmdir(work.c_str());
}
BENCHMARK(BM_RendererStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

// Node.js alone with the renderer's flags, for the share of the start-up that is PDFium's.
void BM_NodeStartup(benchmark::State& state) {
  std::string work = workDir();
  detail::execRunner runner;
  auto node = noderuntime::Resolve();
  if (!node) {
    state.SkipWithError("no node");
    return;
  }
  for (auto _ : state) {
    auto out = runner.run(core::Context::Background(), *node, work,
                          {"--max-old-space-size=192", "--disable-wasm-trap-handler",
                           "--liftoff-only", "--wasm-max-mem-pages=8192", "-e", "0"},
                          65536);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
  }
  ::rmdir(work.c_str());
}
BENCHMARK(BM_NodeStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChildRunnerTrue(benchmark::State& state) {
  std::string work = workDir();
  detail::execRunner runner;
  for (auto _ : state) {
    // The empty-argument child gives the runner's own fixed cost per run, compared with the bare
    // posix_spawn row.
    auto out = runner.run(core::Context::Background(), "/bin/true", work, {}, 4096);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
  }
  ::rmdir(work.c_str());
}
BENCHMARK(BM_ChildRunnerTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PosixSpawnTrue(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    // No file actions or attributes are given; posix_spawn returns a non-zero error number on
    // failure.
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn");
      break;
    }
    int st;
    ::waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_PosixSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace navoq::documentparse

int main(int argc, char** argv) {
  // Needs exactly three arguments after the program name; the page count is parsed with atoi.
  if (argc == 4 && std::string(argv[1]) == "write-pdf") {
    std::ofstream(argv[2], std::ios::binary)
        << navoq::documentparse::generatedPDF(std::atoi(argv[3]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
