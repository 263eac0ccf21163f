// Parse time of the query grammar per byte, for long queries of every shape from 3 KB to 1 MB.
//
// Tabs, line breaks and escaped spaces continue a field name, so these shapes are the ones that a
// parser rescanning the rest of the text at every word makes quadratic; "time_per_byte" stays
// flat across the sizes of each shape when parsing is linear.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "kestrow_query_grammar/query_grammar.h"

namespace {

using kestrow_query_grammar::query_grammar::parse_query;

struct Shape {
  const char* name;
  std::string_view unit;  // repeated to the wanted size
  std::string_view tail = {};
};

constexpr Shape kShapes[] = {
    {"spaces", "ab "},
    {"tabs", "ab\t"},
    {"line_feeds", "ab\n"},
    {"carriage_returns", "ab\r"},
    {"escaped_spaces", "ab\\ "},
    {"tab_field_names", "f\tg:ab "},
    {"escaped_field_names", "f\\ g:ab "},
    {"phrases", "\"a b\"~2\t"},
    {"operators", "ab AND -cd OR ", "ef"},
    {"groups", "(ab\tcd)\n"},
};

constexpr size_t kSizes[] = {3 << 10, 30 << 10, 300 << 10, 1 << 20};

void BM_ParseLongQuery(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  std::string query;
  while (query.size() + shape.unit.size() <= static_cast<size_t>(state.range(1))) {
    query += shape.unit;
  }
  query += shape.tail;
  if (!parse_query(query)) {
    state.SkipWithError("the query does not parse");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(parse_query(query));
  state.SetLabel(shape.name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * query.size()));
  // Seconds per byte, shown with an SI prefix ("n" for nanoseconds).
  state.counters["time_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * query.size(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void shapes_and_sizes(benchmark::internal::Benchmark* b) {
  for (int64_t shape = 0; shape < static_cast<int64_t>(std::size(kShapes)); ++shape) {
    for (size_t size : kSizes) b->Args({shape, static_cast<int64_t>(size)});
  }
}
BENCHMARK(BM_ParseLongQuery)->Apply(shapes_and_sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
