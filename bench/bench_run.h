#pragma once
// What the lecture-index benchmark programs share: the one index state of the program (as a
// program makes one at its start), the assistant's search over it, the library's size, the failure
// that sets the program's exit status, and the percentiles of a run's calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "index/engine/open_index.h"
#include "index/library_index_state.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/query/query_parser/query_parser.h"
#include "mcp/search_tools.h"

namespace bench_run {

// The index state of this benchmark program: the desktop handle and the assistant's searches with
// what they keep between calls.
inline marrowby_lib::index::LibraryIndexState& bench_index() {
  static marrowby_lib::index::LibraryIndexState state;
  return state;
}
inline const marrowby_mcp::IndexSearch& bench_search() {
  static const marrowby_mcp::IndexSearch search = marrowby_mcp::lecture_index_search(bench_index());
  return search;
}
// The assistant server's marker lists, made as the server's main makes them beside the state.
inline marrowby_mcp::ServerMarkers& bench_markers() {
  static marrowby_mcp::ServerMarkers markers(&bench_index().watch());
  return markers;
}

// The number of sessions: MARROWBY_BENCH_SESSIONS when it is a positive number, else `otherwise`.
inline int session_count(int otherwise = 2000) {
  const char* text = std::getenv("MARROWBY_BENCH_SESSIONS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : otherwise;
}

// Whether any benchmark failed: the program's exit status.
inline bool g_failed = false;

inline void fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

// The p-th percentile (0 to 1) of the times, nearest rank.
inline double percentile(std::vector<double> ms, double p) {
  std::sort(ms.begin(), ms.end());
  const size_t at = static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
  return ms[std::min(at, ms.size() - 1)];
}

// The times of calls, as p50_ms and p99_ms, and the calls as the items processed.
struct Timed {
  std::vector<double> ms;
  template <class Call>
  auto time(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    return result;
  }
  void report(benchmark::State& state) const {
    if (ms.empty()) return;
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.SetItemsProcessed(static_cast<int64_t>(ms.size()));
  }
};

// The engine's own query over the index on disk for each of `texts` (one searcher kept, the top 40
// collected, nothing fetched): what the searches of the programs are measured beside.
inline void time_bare_queries(benchmark::State& state, const std::vector<std::string>& texts) {
  namespace index = marrowby_lib::index;
  auto opened = index::open_or_create_index();
  if (!opened) return fail(state, opened.error());
  auto reader = opened->index.reader_builder()
                    .refresh_policy(kestrow::handle::reader::SearcherRefresh::Manual)
                    .try_into();
  if (!reader) return fail(state, reader.error().to_string());
  const kestrow::search::core::Searcher searcher = reader->searcher();
  const auto parser = kestrow::search::query::query_parser::QueryParser::for_index(
      opened->index, {opened->fields.text});
  std::vector<kestrow::search::query::BoxedQuery> queries;
  for (const std::string& q : texts) {
    auto parsed = parser.parse_query(q);
    if (!parsed) return fail(state, parsed.error().to_string());
    queries.push_back(std::move(*parsed));
  }
  const auto collector = kestrow::TopDocs::with_limit(40).with_exact_threshold();
  Timed timed;
  for (auto _ : state) {
    for (const auto& q : queries) {
      auto top = timed.time([&] { return searcher.search(*q, collector); });
      if (!top) return fail(state, top.error().to_string());
      benchmark::DoNotOptimize(top);
    }
  }
  timed.report(state);
}

}  // namespace bench_run
