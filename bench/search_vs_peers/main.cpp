// bench_search_vs_peers: the search engines side by side on the same corpora and the same queries,
// each on one thread: documents indexed per second, index size on disk, p50 / p99 latency per query
// kind, every answer checked. Prints one Markdown table on standard output (progress goes to
// standard error).
//
// Usage: bench_search_vs_peers [--corpus=kjv,linux-doc] [--queries=N] [--seed=S] [--work-dir=DIR]
//                              [--index-rounds=R] [Google Benchmark flags: --benchmark_filter=fts5,
//                              --benchmark_out=r.json]
// Without --work-dir the indexes go to a fresh temporary folder that is removed at the end. Each
// corpus's indexes are built R times (default 5), every engine in turn in each round, before its
// queries run on the last build.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "search_vs_peers/comparison.h"
#include "search_vs_peers/engines.h"
#include "search_vs_peers/table.h"

namespace {

using search_vs_peers::Comparison;

constexpr std::string_view kUsage =
    "usage: bench_search_vs_peers [--corpus=kjv,linux-doc] [--queries=N] [--seed=S] "
    "[--work-dir=DIR]\n"
    "                             [--index-rounds=R] [Google Benchmark flags]\n";

struct Options {
  std::vector<std::string> corpora = {"kjv", "linux-doc"};
  search_vs_peers::ComparisonOptions comparison;
  Options() { comparison.index_rounds = 5; }
};

bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    if (comma != 0) out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Our own flags, after Google Benchmark has taken its own out of argv.
bool parse_options(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view flag, std::string_view& out) {
      if (!arg.starts_with(flag) || arg.size() <= flag.size() || arg[flag.size()] != '=')
        return false;
      out = arg.substr(flag.size() + 1);
      return true;
    };
    std::string_view v;
    uint64_t n = 0;
    if (value("--corpus", v)) {
      opt.corpora = split_commas(v);
      for (const auto& c : opt.corpora) {
        if (std::find(bench_corpus::kCorpusNames.begin(), bench_corpus::kCorpusNames.end(), c) ==
            bench_corpus::kCorpusNames.end()) {
          fmt::print(stderr, "bench_search_vs_peers: unknown corpus `{}` (known: kjv, linux-doc)\n",
                     c);
          return false;
        }
      }
      if (opt.corpora.empty()) {
        fmt::print(stderr, "bench_search_vs_peers: --corpus names no corpus\n{}", kUsage);
        return false;
      }
    } else if (value("--queries", v) && parse_number(v, n) && n > 0) {
      opt.comparison.queries.per_kind = n;
    } else if (value("--seed", v) && parse_number(v, n)) {
      opt.comparison.queries.seed = n;
    } else if (value("--index-rounds", v) && parse_number(v, n) && n > 0) {
      opt.comparison.index_rounds = n;
    } else if (value("--work-dir", v)) {
      opt.comparison.work_dir = std::string(v);
    } else {
      fmt::print(stderr, "bench_search_vs_peers: unknown or malformed argument `{}`\n{}", arg,
                 kUsage);
      return false;
    }
  }
  return true;
}

// Google Benchmark's context lines (machine, load), but none of its per-run lines: the table says
// it all.
class ContextOnlyReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>&) override {}
};

// One benchmark of a single iteration whose time is what `step` measured itself.
void register_step(const std::string& name,
                   std::function<std::expected<double, std::string>()> step, bool& failed) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [step = std::move(step), &failed](benchmark::State& state) {
                                 for (auto _ : state) {
                                   auto secs = step();
                                   if (!secs) {
                                     fmt::print(stderr, "[search_vs_peers] error: {}\n",
                                                secs.error());
                                     state.SkipWithError(secs.error().c_str());
                                     failed = true;
                                     break;
                                   }
                                   state.SetIterationTime(*secs);
                                 }
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// Per corpus: the index rounds (every engine built in turn, so that a round's builds meet the
// same machine state), then every engine's queries on its last build.
void register_benchmarks(Comparison& cmp, const std::vector<std::string>& corpora, bool& failed) {
  const size_t rounds = cmp.options().index_rounds;
  for (const auto& corpus : corpora) {
    for (size_t round = 1; round <= rounds; ++round) {
      for (const auto& engine : search_vs_peers::engine_factories()) {
        const std::string id = engine.id;
        const std::string name = rounds == 1 ? fmt::format("index/{}/{}", corpus, id)
                                             : fmt::format("index/{}/{}/{}", corpus, id, round);
        register_step(
            name, [&cmp, corpus, id] { return cmp.index(corpus, id); }, failed);
      }
    }
    // The long and non-ASCII words of the vocabulary, each asked alone and checked, untimed.
    for (const auto& engine : search_vs_peers::engine_factories()) {
      const std::string id = engine.id;
      register_step(
          fmt::format("probe/{}/{}", corpus, id),
          [&cmp, corpus, id] { return cmp.probe(corpus, id); }, failed);
    }
    for (const auto& engine : search_vs_peers::engine_factories()) {
      const std::string id = engine.id;
      for (auto kind : bench_corpus::kAllKinds) {
        register_step(
            fmt::format("query/{}/{}/{}", corpus, id, bench_corpus::kind_name(kind)),
            [&cmp, corpus, id, kind] { return cmp.query(corpus, id, kind); }, failed);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Options opt;
  if (!parse_options(argc, argv, opt)) return 2;
  opt.comparison.progress = true;

  bool own_work_dir = false;
  if (opt.comparison.work_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "search_vs_peers-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("bench_search_vs_peers: mkdtemp");
      return 1;
    }
    opt.comparison.work_dir = tmpl;
    own_work_dir = true;
  }

  Comparison cmp(opt.comparison, search_vs_peers::engine_factories());
  for (const auto& name : opt.corpora) {
    cmp.add_corpus(name, [name] { return bench_corpus::load_by_name(name); });
  }
  bool failed = false;
  register_benchmarks(cmp, opt.corpora, failed);
  ContextOnlyReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto runs = cmp.runs();
  std::fputs(search_vs_peers::format_table(runs, cmp.options()).c_str(), stdout);
  for (const auto& r : runs) failed = failed || !r.failures.empty();
  if (own_work_dir) {
    std::error_code ec;
    std::filesystem::remove_all(opt.comparison.work_dir, ec);
  }
  return failed ? 1 : 0;
}
