// The assistant's search over a library copied with its index, as `cp -a` to a second disk, a
// backup restored or a second computer's copy leaves it: every file a new inode, its bytes and
// modification time kept. The index knows the files it read by their digests, so the copy costs
// one read of its files (the first call) and no index in memory; the calls after it answer as over
// the library the index was built from.
//
// The library: 2,000 sessions (MARROWBY_BENCH_SESSIONS sets fewer) in 20 courses, each with
// 1,000 transcript lines of words drawn from the benchmarks' vocabulary (bench/word_list.h, skewed
// so that some words are common), a record and a 30-page slide-text file. In one run, over the
// same queries (one word each, narrowed to transcripts, as "search_transcripts" asks):
//
// - BM_BareQuery: the query alone over one searcher kept for the run (parsed, the best 40
//   collected, nothing fetched);
// - BM_Matching: "search_transcripts" as the running server answers it, over the library its
//   index was built from;
// - BM_Copied: the same over the copy in a second HOME: the first call (`first_call_ms`, which
//   reads every file once for its digest) and the calls after it; `files_digested` and
//   `sessions_read` tell what the copy cost (no session is read into memory);
// - BM_CopiedUpdate: the window's update over the copy, which writes the copy's statuses into
//   the record and commits nothing.
//
// Every call's answer over the copy is held against the same call's over the original.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "index/engine/engine_seams.h"
#include "index/engine/index_state.h"
#include "index/engine/kept_index.h"
#include "index/engine/library_sources.h"
#include "index/engine/live_index.h"
#include "index/engine/open_index.h"
#include "index/engine/rebuild.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/query/query_parser/query_parser.h"
#include "mcp/search_tools.h"
#include "word_list.h"

namespace {

using bench_run::bench_index;
using bench_run::bench_search;
using bench_run::fail;
using bench_run::g_failed;
using bench_run::percentile;
using bench_run::session_count;
using bench_run::Timed;

namespace fs = std::filesystem;
namespace index = marrowby_lib::index;

constexpr int kCourses = 20;
constexpr int kLines = 1000;
constexpr int kPages = 30;
constexpr size_t kQueries = 100;

// The library, its index, its copy and the queries, made once for the run.
class Libraries {
 public:
  static Libraries& get() {
    static Libraries l;
    return l;
  }
  ~Libraries() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  const std::string& error() const { return error_; }
  const fs::path& original() const { return original_; }
  const fs::path& copy() const { return copy_; }
  const std::vector<std::string>& queries() const { return queries_; }
  uint64_t bytes() const { return bytes_; }  // of the sessions' files
  // The original's answers, by query: what the copy must answer.
  std::map<std::string, std::string> answers;

  void use(const fs::path& home) const { ::setenv("HOME", home.c_str(), 1); }

 private:
  Libraries() {
    base_ = fs::temp_directory_path() /
            ("marrowby-copied-library-bench-" + std::to_string(std::random_device{}()));
    original_ = base_ / "original";
    copy_ = base_ / "copy";
    const auto& words = bench_support::words();
    std::mt19937_64 rng(20261218);
    // Skewed: a few hundred words make most of the text, as in speech.
    std::geometric_distribution<size_t> common(0.002);
    const auto word = [&] { return words[common(rng) % words.size()]; };
    const auto text = [&](int n) {
      std::string out;
      for (int k = 0; k < n; ++k) out += (k ? " " : "") + word();
      return out;
    };
    const fs::path root = original_ / "Marrowby";
    for (int s = 0; s < session_count(); ++s) {
      const fs::path folder =
          root / ("Course " + std::to_string(s % kCourses)) / ("session-" + std::to_string(s));
      fs::create_directories(folder);
      std::string log;
      for (int k = 0; k < kLines; ++k) {
        log += nlohmann::json{{"t", "transcript"},
                              {"text", text(12)},
                              {"timestamp_ms", k * 3000},
                              {"end_ms", k * 3000 + 2500}}
                   .dump();
        log += '\n';
      }
      std::ofstream(folder / "events.jsonl", std::ios::binary) << log;
      bytes_ += log.size();
      nlohmann::json pages = nlohmann::json::array();
      for (int p = 1; p <= kPages; ++p) pages.push_back({{"index", p}, {"text", text(20)}});
      std::ofstream(folder / "slides.pdf.text.json", std::ios::binary)
          << nlohmann::json{{"pages", pages}}.dump();
      std::ofstream(folder / "session.json", std::ios::binary) << nlohmann::json{
          {"date", "2025-03-03"},
          {"documents",
           {{{"id", "doc_0"}, {"pdf_filename", "slides.pdf"}}}}}.dump(2);
    }
    while (queries_.size() < kQueries) {
      const std::string& q = words[common(rng) % words.size()];
      if (std::find(queries_.begin(), queries_.end(), q) == queries_.end()) queries_.push_back(q);
    }
    use(original_);
    auto built = index::build_search_index(index::engine_writer_factory(), nullptr);
    if (!built) {
      error_ = "rebuild: " + built.error();
      return;
    }
    // The copy as cp -a makes it: new inodes, the same bytes and modification times.
    for (const auto& entry : fs::recursive_directory_iterator(original_)) {
      const fs::path there = copy_ / fs::relative(entry.path(), original_);
      if (entry.is_directory()) {
        fs::create_directories(there);
      } else if (entry.is_regular_file()) {
        fs::create_directories(there.parent_path());
        fs::copy_file(entry.path(), there);
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0) {
          const timespec times[2] = {st.st_atim, st.st_mtim};
          ::utimensat(AT_FDCWD, there.c_str(), times, 0);
        }
      }
    }
    // Left alone for a moment, as a copy is before it is opened: its files' times settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  fs::path base_, original_, copy_;
  std::string error_;
  std::vector<std::string> queries_;
  uint64_t bytes_ = 0;
};

Libraries* ready(benchmark::State& state) {
  Libraries& l = Libraries::get();
  if (!l.error().empty()) {
    fail(state, l.error());
    return nullptr;
  }
  return &l;
}

// One "search_transcripts" call as the running server answers it; its reply text.
std::expected<std::string, std::string> search_transcripts(const std::string& query) {
  return marrowby_mcp::search_transcripts_text(marrowby_mcp::Json{{"query", query}},
                                               bench_search());
}

void BM_BareQuery(benchmark::State& state) {
  Libraries* l = ready(state);
  if (l == nullptr) return;
  l->use(l->original());
  bench_run::time_bare_queries(state, l->queries());
}

void BM_Matching(benchmark::State& state) {
  Libraries* l = ready(state);
  if (l == nullptr) return;
  l->use(l->original());
  for (const std::string& q : l->queries()) {  // the index opened, the watches up
    auto found = search_transcripts(q);
    if (!found) return fail(state, q + ": " + found.error());
    l->answers[q] = *found;
  }
  Timed timed;
  for (auto _ : state) {
    for (const std::string& q : l->queries()) {
      auto found = timed.time([&] { return search_transcripts(q); });
      if (!found) return fail(state, q + ": " + found.error());
      if (*found != l->answers[q]) return fail(state, q + ": another answer than before");
    }
  }
  timed.report(state);
}

void BM_Copied(benchmark::State& state) {
  Libraries* l = ready(state);
  if (l == nullptr) return;
  if (l->answers.size() != l->queries().size()) return fail(state, "BM_Matching runs first");
  l->use(l->copy());
  const uint64_t digested = bench_index().parts().caches.sources.files_digested();
  const uint64_t read =
      index::live_index(bench_index(), index::IndexAccess::ReadOnly).figures().sessions_read;
  const auto first_start = std::chrono::steady_clock::now();
  auto first = search_transcripts(l->queries().front());
  if (!first) return fail(state, first.error());
  if (*first != l->answers[l->queries().front()]) return fail(state, "the copy answers otherwise");
  state.counters["first_call_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start)
          .count();
  state.counters["files_digested"] =
      static_cast<double>(bench_index().parts().caches.sources.files_digested() - digested);
  state.counters["logs_MiB"] = static_cast<double>(l->bytes()) / (1024.0 * 1024.0);
  Timed timed;
  for (auto _ : state) {
    for (const std::string& q : l->queries()) {
      auto found = timed.time([&] { return search_transcripts(q); });
      if (!found) return fail(state, q + ": " + found.error());
      if (*found != l->answers[q]) return fail(state, q + ": the copy answers otherwise");
    }
  }
  timed.report(state);
  state.counters["sessions_read"] = static_cast<double>(
      index::live_index(bench_index(), index::IndexAccess::ReadOnly).figures().sessions_read -
      read);
  state.counters["files_digested_later"] =
      static_cast<double>(bench_index().parts().caches.sources.files_digested() - digested) -
      state.counters["files_digested"];
}

void BM_CopiedUpdate(benchmark::State& state) {
  Libraries* l = ready(state);
  if (l == nullptr) return;
  l->use(l->copy());
  for (auto _ : state) {
    auto updated = index::update_search_index(index::engine_writer_factory(), nullptr);
    if (!updated) return fail(state, updated.error());
  }
}

BENCHMARK(BM_BareQuery)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Matching)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// Run once (a fixed count of iterations): the first call is the copy's first.
BENCHMARK(BM_Copied)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopiedUpdate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
