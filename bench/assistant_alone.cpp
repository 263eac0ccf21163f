// The assistant used alone on a library whose sessions were rewritten behind the index (a second
// computer syncing the library, the window never opened): the server's own keeper brings the
// index on disk up to date once the library is quiet, so the calls after it cost what they cost
// over a library that matches its index, instead of reading the rewritten sessions into memory at
// every call.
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
// - BM_Alone: three sessions in four rewritten behind the index (each log written anew through a
//   temporary file and a rename, one line of a word no query asks for appended), then the server's
//   keeper started as the program starts it: `update_s` is the time from the last change until the
//   index on disk matched the library again (the quiet time included), and the calls timed are
//   those after it. `sessions_read` counts the sessions read into the live index's memory by them.
//
// Every call's hits are held against the same call's over the matching library: the same number,
// every one of the word asked.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "common/open_below.h"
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
#include "mcp/index_keeper.h"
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
// The word appended to every rewritten session: no query asks for it.
constexpr const char* kRewriteWord = "qqrewrittenqq";

// The library and its index, made once for the run, in a HOME of its own.
class Library {
 public:
  static Library& get() {
    static Library l;
    return l;
  }
  ~Library() {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  const std::string& error() const { return error_; }
  const fs::path& root() const { return root_; }
  const std::vector<fs::path>& sessions() const { return sessions_; }
  const std::vector<std::string>& queries() const { return queries_; }
  // The matching library's hit counts, by query.
  std::vector<size_t> hits;

 private:
  Library() {
    home_ = fs::temp_directory_path() /
            ("marrowby-assistant-alone-bench-" + std::to_string(std::random_device{}()));
    root_ = home_ / "Marrowby";
    ::setenv("HOME", home_.c_str(), 1);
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
    for (int s = 0; s < session_count(); ++s) {
      const fs::path folder =
          root_ / ("Course " + std::to_string(s % kCourses)) / ("session-" + std::to_string(s));
      fs::create_directories(folder);
      sessions_.push_back(folder);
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
    auto built = index::build_search_index(index::engine_writer_factory(), nullptr);
    if (!built) error_ = "rebuild: " + built.error();
  }

  fs::path home_, root_;
  std::string error_;
  std::vector<fs::path> sessions_;
  std::vector<std::string> queries_;
};

Library* ready(benchmark::State& state) {
  Library& l = Library::get();
  if (!l.error().empty()) {
    fail(state, l.error());
    return nullptr;
  }
  return &l;
}

// One "search_transcripts" call as the running server answers it: its hits, each of `query`.
std::expected<size_t, std::string> search_transcripts(const std::string& query) {
  auto reply =
      marrowby_mcp::search_transcripts_text(marrowby_mcp::Json{{"query", query}}, bench_search());
  if (!reply) return std::unexpected(reply.error());
  const auto hits = nlohmann::json::parse(*reply, nullptr, false);
  if (!hits.is_array()) return std::unexpected("not a list of hits: " + reply->substr(0, 200));
  for (const auto& hit : hits) {
    const std::string text = hit.value("text", "");
    if (text.find(kRewriteWord) != std::string::npos)
      return std::unexpected("a hit of the rewritten line: " + text);
  }
  return hits.size();
}

// The sessions the index on disk lags behind the library now (SIZE_MAX without a record).
size_t sessions_behind(const fs::path& root) {
  auto record = index::read_library_sources();
  if (!record || !*record) return SIZE_MAX;
  auto base = marrowby_lib::common::open_base_folder(root);
  if (!base) return SIZE_MAX;
  auto changes =
      index::changed_sessions(bench_index().parts().caches.sources, base->get(), **record);
  return changes ? changes->changed.size() : SIZE_MAX;
}

void BM_BareQuery(benchmark::State& state) {
  Library* l = ready(state);
  if (l == nullptr) return;
  bench_run::time_bare_queries(state, l->queries());
}

void BM_Matching(benchmark::State& state) {
  Library* l = ready(state);
  if (l == nullptr) return;
  l->hits.clear();
  for (const std::string& q : l->queries()) {  // the index opened, the watches up
    auto found = search_transcripts(q);
    if (!found) return fail(state, q + ": " + found.error());
    l->hits.push_back(*found);
  }
  Timed timed;
  for (auto _ : state) {
    for (size_t k = 0; k < l->queries().size(); ++k) {
      auto found = timed.time([&] { return search_transcripts(l->queries()[k]); });
      if (!found) return fail(state, l->queries()[k] + ": " + found.error());
      if (*found != l->hits[k]) return fail(state, l->queries()[k] + ": another count of hits");
    }
  }
  timed.report(state);
}

void BM_Alone(benchmark::State& state) {
  Library* l = ready(state);
  if (l == nullptr) return;
  if (l->hits.size() != l->queries().size()) return fail(state, "BM_Matching runs first");
  // Three sessions in four written anew by a rename over them, as a syncing tool does.
  const size_t rewritten = l->sessions().size() * 3 / 4;
  for (size_t s = 0; s < rewritten; ++s) {
    const fs::path log = l->sessions()[s] / "events.jsonl";
    const fs::path temporary = l->sessions()[s] / ".events.jsonl.sync";
    fs::copy_file(log, temporary, fs::copy_options::overwrite_existing);
    std::ofstream(temporary, std::ios::binary | std::ios::app)
        << nlohmann::json{{"t", "transcript"},
                          {"text", kRewriteWord},
                          {"timestamp_ms", 9000000},
                          {"end_ms", 9000500}}
               .dump()
        << '\n';
    fs::rename(temporary, log);
  }
  const auto changed_at = std::chrono::steady_clock::now();
  state.counters["sessions_rewritten"] = static_cast<double>(rewritten);
  state.counters["behind_before"] = static_cast<double>(sessions_behind(l->root()));

  // The server's keeper, as the program starts it; no window holds the library.
  marrowby_mcp::IndexKeeper keeper(bench_index());
  while (sessions_behind(l->root()) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::chrono::steady_clock::now() - changed_at > std::chrono::minutes(30))
      return fail(state, "the index was not brought up to date in 30 minutes");
  }
  state.counters["update_s"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - changed_at).count();
  const uint64_t read =
      index::live_index(bench_index(), index::IndexAccess::ReadOnly).figures().sessions_read;
  Timed timed;
  for (auto _ : state) {
    for (size_t k = 0; k < l->queries().size(); ++k) {
      auto found = timed.time([&] { return search_transcripts(l->queries()[k]); });
      if (!found) return fail(state, l->queries()[k] + ": " + found.error());
      if (*found != l->hits[k]) return fail(state, l->queries()[k] + ": another count of hits");
    }
  }
  timed.report(state);
  state.counters["sessions_read"] = static_cast<double>(
      index::live_index(bench_index(), index::IndexAccess::ReadOnly).figures().sessions_read -
      read);
  keeper.stop();
}

BENCHMARK(BM_BareQuery)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Matching)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// Run once (a fixed count of iterations): the rewriting and the update happen before the first.
BENCHMARK(BM_Alone)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
