// Parse throughput of the query grammar on typical lecture-search queries and on a long one.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kestrow_query_grammar/query_grammar.h"

namespace {

using kestrow_query_grammar::query_grammar::parse_query;

// One iteration parses all six queries, so the byte and item totals are those of the whole list
// times the iterations.
void BM_ParseTypicalQueries(benchmark::State& state) {
  const std::vector<std::string> queries = {
      "eigenvalues",
      "fourier transform",
      "\"dynamic programming\"~2 AND course:algorithms",
      "title:(+graph -'shortest path'~1) OR dijkstra^2",
      "timestamp_ms:[60000 TO 120000} AND NOT source:slide",
      "(entropy OR information) AND (lecture:* -draft) page:>=3",
  };
  size_t bytes = 0;
  for (const auto& q : queries) bytes += q.size();
  for (auto _ : state) {
    for (const auto& q : queries) benchmark::DoNotOptimize(parse_query(q));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
}
BENCHMARK(BM_ParseTypicalQueries);

void BM_ParseLongQuery(benchmark::State& state) {
  std::string query;
  // Every term is followed by " AND ", so the group added after the loop gives the last operator
  // its right side. An argument of 16 yields term0 to term15 and then "(x OR y)".
  for (int i = 0; i < state.range(0); ++i) query += "term" + std::to_string(i) + " AND ";
  query += "(x OR y)";
  for (auto _ : state) benchmark::DoNotOptimize(parse_query(query));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * query.size()));
}
BENCHMARK(BM_ParseLongQuery)->Arg(16)->Arg(1024);

// Wraps a single word in balanced parentheses: a depth of 10 gives 21 characters. This varies
// nesting while the number of words stays at one.
void BM_ParseDeepNesting(benchmark::State& state) {
  const auto depth = static_cast<size_t>(state.range(0));
  const std::string query = std::string(depth, '(') + "a" + std::string(depth, ')');
  for (auto _ : state) benchmark::DoNotOptimize(parse_query(query));
}
BENCHMARK(BM_ParseDeepNesting)->Arg(10)->Arg(100);

}  // namespace
