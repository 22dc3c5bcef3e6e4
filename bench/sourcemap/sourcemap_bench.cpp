// Source-map throughput, each beside a bare baseline over the same bytes (a memchr scan that
// counts the lines, the least any line-based pass must do):
//   Split (which makes every block's MatchKey) and MatchKey of the whole text on generated
//   articles of 2.5, 5 and 10 MiB;
//   ParseLayout of the renderer's layout output, BuildPDF and Select on PDFs of 250, 500 and
//   1000 pages.
// Each size doubles the last, so linear growth shows as equal throughput (bytes/s) across sizes.
//   build/release/bench/sourcemap_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/sourcemap/sourcemap.h"

namespace {

using namespace navoq::sourcemap;

// A fixed pseudo-random sequence, so every run measures the same texts.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

constexpr const char* kWords[] = {
    "the",       "source",  "map",    "ties",   "every",   "block", "of",       "an",
    "article",   "back",    "to",     "its",    "place",   "in",    "original", "file",
    "quarterly", "revenue", "grew",   "by",     "12.5%",   "while", "costs",    "fell",
    "知识库",    "文档",    "导入",   "页面",   "段落",    "表格",  "ＡＢＣ",   "２０２４",
    "naïve",     "café",    "Straße", "résumé", "données", "東京",  "ｶﾀｶﾅ",     "αβγ",
};

std::string sentence(Rng& r, size_t words) {
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    if (i > 0) s += ' ';
    std::string w = kWords[r.below(std::size(kWords))];
    switch (r.below(40)) {
      case 0:
        w = "**" + w + "**";
        break;
      case 1:
        w = "[" + w + "](https://example.com/" + w + ")";
        break;
      case 2:
        w = "`" + w + "`";
        break;
      case 3:
        w += " &amp;";
        break;
      default:
        break;
    }
    s += w;
  }
  s += '.';
  return s;
}

// An article of at least `bytes` bytes with every kind of block.
std::string article(size_t bytes) {
  Rng r;
  std::string md;
  int block = 0;
  while (md.size() < bytes) {
    if (block++ % 25 == 0) md += fmt::format("## Section {}\n\n", block);
    switch (r.below(10)) {
      case 6:
        for (int i = 0; i < 3; ++i) md += "- " + sentence(r, 8) + "\n";
        break;
      case 7:
        md += "| name | value | note | 备注 |\n| --- | ---: | :-: | --- |\n";
        for (int i = 0; i < 4; ++i) {
          md += fmt::format("| {} | {} | {} | a \\| b |\n", kWords[r.below(8)], r.below(10000),
                            sentence(r, 3));
        }
        break;
      case 8:
        md += "> " + sentence(r, 10) + "\n> " + sentence(r, 10) + "\n";
        break;
      case 9:
        md += "```cpp\nint main() {\n  return 0;\n}\n```\n";
        break;
      default:
        for (int i = 0, n = 2 + static_cast<int>(r.below(4)); i < n; ++i) {
          md += sentence(r, 10 + r.below(6)) + "\n";
        }
        break;
    }
    md += "\n";
  }
  return md;
}

size_t countLines(const std::string& s) {
  size_t n = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
    ++n;
    ++p;
  }
  return n;
}

const std::string& articleOf(int64_t kib) {
  static std::map<int64_t, std::string> cache;
  auto& a = cache[kib];
  if (a.empty()) a = article(static_cast<size_t>(kib) * 1024);
  return a;
}

void BM_LineScanArticle(benchmark::State& state) {
  const std::string& md = articleOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(countLines(md));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(md.size()));
  state.counters["input_MiB"] = static_cast<double>(md.size()) / (1 << 20);
}

void BM_Split(benchmark::State& state) {
  const std::string& md = articleOf(state.range(0));
  size_t blocks = 0;
  for (auto _ : state) {
    std::vector<Block> b = Split(md);
    blocks = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(md.size()));
  state.counters["input_MiB"] = static_cast<double>(md.size()) / (1 << 20);
  state.counters["blocks"] = static_cast<double>(blocks);
}

void BM_MatchKey(benchmark::State& state) {
  const std::string& md = articleOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(MatchKey(md));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(md.size()));
  state.counters["input_MiB"] = static_cast<double>(md.size()) / (1 << 20);
}

// The worst shape for the inline patterns: one paragraph of several MiB, dense with links,
// images, tags, emphasis and references, so every replacement runs over the whole text.
void BM_SplitOneParagraph(benchmark::State& state) {
  static std::map<int64_t, std::string> cache;
  std::string& md = cache[state.range(0)];
  if (md.empty()) {
    Rng r;
    while (md.size() < static_cast<size_t>(state.range(0)) * 1024) {
      md += sentence(r, 12) + " ![img](a.png) <b>x</b> <https://e.com/q> ***y*** [z](u) &#x4E2D;\n";
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(Split(md).data());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(md.size()));
  state.counters["input_MiB"] = static_cast<double>(md.size()) / (1 << 20);
}

// 2.5, 5 and 10 MiB.
BENCHMARK(BM_LineScanArticle)->Arg(2560)->Arg(5120)->Arg(10240)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Split)->Arg(2560)->Arg(5120)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchKey)->Arg(2560)->Arg(5120)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitOneParagraph)->Arg(2560)->Arg(5120)->Arg(10240)->Unit(benchmark::kMillisecond);

// A converted PDF: each page's Markdown, the article made of them (with a heading repeated on
// every page), the renderer's layout output of all pages, and quotes to select.
struct PDF {
  std::vector<Page> pages;
  std::string article;
  std::string layout_xml;
  std::map<int, PageLayout> layouts;
  std::vector<Block> blocks;
  std::vector<std::string> quotes;
};

std::string escapeXML(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

PDF makePDF(int page_count) {
  Rng r;
  PDF pdf;
  pdf.layout_xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
      "<head><meta name=\"Producer\" content=\"bench\"></head><body><doc>\n";
  for (int no = 1; no <= page_count; ++no) {
    std::vector<std::string> texts = {"Annual report"};
    for (int b = 0; b < 12; ++b) texts.push_back(sentence(r, 18 + r.below(12)));
    std::string md;
    pdf.layout_xml += "<page width=\"612.000000\" height=\"792.000000\"><flow><block>\n";
    double y = 40;
    for (size_t b = 0; b < texts.size(); ++b) {
      md += (b == 0 ? "# " : "") + texts[b] + "\n\n";
      // The words as the renderer sees them: plain, about 12 to a line.
      std::vector<Block> plain = Split(texts[b]);
      std::string words = plain.empty() ? "" : plain[0].Plain;
      size_t start = 0;
      int in_line = 0;
      double x = 72;
      pdf.layout_xml += "<line>";
      while (start < words.size()) {
        size_t sp = words.find(' ', start);
        if (sp == std::string::npos) sp = words.size();
        std::string w = words.substr(start, sp - start);
        double width = 6.0 * static_cast<double>(w.size());
        pdf.layout_xml += fmt::format(
            "<word xMin=\"{:.6f}\" yMin=\"{:.6f}\" xMax=\"{:.6f}\" yMax=\"{:.6f}\">{}</word>", x, y,
            x + width, y + 11, escapeXML(w));
        x += width + 4;
        start = sp + 1;
        if (++in_line == 12) {
          pdf.layout_xml += "</line>\n<line>";
          in_line = 0;
          x = 72;
          y += 13;
        }
      }
      pdf.layout_xml += "</line>\n";
      y += 16;
    }
    pdf.layout_xml += "</block></flow></page>\n";
    pdf.pages.push_back({no, md});
    pdf.article += md;
    // Quotes: part of one block, a run across two blocks, and one the article does not hold.
    if (no % 5 == 0) {
      pdf.quotes.push_back(texts[3].substr(10, 60));
      pdf.quotes.push_back(texts[5].substr(texts[5].size() - 30) + " " + texts[6].substr(0, 30));
      pdf.quotes.push_back("nothing of this sentence occurs anywhere 9f8e7d");
    }
  }
  pdf.layout_xml += "</doc></body></html>\n";
  auto parsed = ParseLayout(pdf.layout_xml);
  if (parsed) {
    for (size_t i = 0; i < parsed->size(); ++i) {
      pdf.layouts[static_cast<int>(i) + 1] = std::move((*parsed)[i]);
    }
  }
  pdf.blocks = Split(pdf.article);
  return pdf;
}

const PDF& pdfOf(int64_t pages) {
  static std::map<int64_t, PDF> cache;
  auto it = cache.find(pages);
  if (it == cache.end()) it = cache.emplace(pages, makePDF(static_cast<int>(pages))).first;
  return it->second;
}

void BM_LineScanLayout(benchmark::State& state) {
  const PDF& pdf = pdfOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(countLines(pdf.layout_xml));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pdf.layout_xml.size()));
  state.counters["input_MiB"] = static_cast<double>(pdf.layout_xml.size()) / (1 << 20);
}

void BM_ParseLayout(benchmark::State& state) {
  const PDF& pdf = pdfOf(state.range(0));
  for (auto _ : state) {
    auto pages = ParseLayout(pdf.layout_xml);
    if (!pages) state.SkipWithError(pages.error().Text().c_str());
    benchmark::DoNotOptimize(pages->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pdf.layout_xml.size()));
  state.counters["input_MiB"] = static_cast<double>(pdf.layout_xml.size()) / (1 << 20);
}

void BM_BuildPDF(benchmark::State& state) {
  const PDF& pdf = pdfOf(state.range(0));
  size_t located = 0;
  for (auto _ : state) {
    std::vector<Entry> entries = BuildPDF(pdf.blocks, pdf.pages, pdf.layouts);
    located = 0;
    for (const Entry& e : entries) located += e.Locator.Rects.empty() ? 0 : 1;
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pdf.article.size()));
  state.counters["input_MiB"] = static_cast<double>(pdf.article.size()) / (1 << 20);
  state.counters["blocks"] = static_cast<double>(pdf.blocks.size());
  state.counters["located"] = static_cast<double>(located);
}

// Each quote is resolved against the whole article, so one quote's cost grows with the article.
void BM_Select(benchmark::State& state) {
  const PDF& pdf = pdfOf(state.range(0));
  const size_t n = 30;  // the same number of quotes at every size
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (size_t i = 0; i < n; ++i) found += Select(pdf.blocks, pdf.quotes[i]).empty() ? 0 : 1;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * pdf.article.size()));
  state.counters["input_MiB"] = static_cast<double>(pdf.article.size()) / (1 << 20);
  state.counters["found"] = static_cast<double>(found);
}

BENCHMARK(BM_LineScanLayout)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseLayout)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildPDF)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
