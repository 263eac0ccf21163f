// Sorted string table rates over a real vocabulary (Debian's word list, or generated words of the
// same size when it is missing): writing, streaming every key, and looking up single keys through
// bounded streams.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kestrow_sstable/kestrow_sstable.h"
#include "word_list.h"

namespace {

using namespace kestrow_sstable;

using bench_support::words;

// Serializes each word as a key with no value of its own. Keys go in exactly as words() yields
// them, sorted and free of repeats, the order a sorted string table is built from. finish()
// consumes the writer, hence the std::move.
std::vector<uint8_t> build_void() {
  Writer<VoidSSTable, std::vector<uint8_t>> w({});
  for (const auto& k : words()) (void)w.insert(k);
  return *std::move(w).finish();
}

std::vector<uint8_t> build_range() {
  Writer<RangeSSTable, std::vector<uint8_t>> w({});
  uint64_t offset = 0;
  // The ranges lie end to end: each starts where the previous one stopped and spans 100 bytes plus
  // the key's length. If the first two keys have 5 and 3 letters, they get {0, 105} and {105,
  // 208}.
  for (const auto& k : words()) {
    (void)w.insert(k, {offset, offset + 100 + k.size()});
    offset += 100 + k.size();
  }
  return *std::move(w).finish();
}

template <typename K>
const Dictionary<K>& dictionary() {
  // Each K has its own static, built on the first call and reused by later benchmarks. Callers
  // fetch it before their timing loop, so building the table isn't measured.
  static const Dictionary<K> dict =
      *Dictionary<K>::from_bytes(kestrow_common::OwnedBytes::from_vector(
          std::is_same_v<K, VoidSSTable> ? build_void() : build_range()));
  return dict;
}

void BM_SSTableWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = build_void();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words().size()));
  // One more build after the loop, outside the timing, just to report the table's size.
  state.counters["table_bytes"] = static_cast<double>(build_void().size());
}
BENCHMARK(BM_SSTableWrite)->Unit(benchmark::kMillisecond);

template <typename K>
void BM_SSTableStreamAll(benchmark::State& state) {
  const auto& dict = dictionary<K>();
  for (auto _ : state) {
    // A stream is used up by advancing, so each pass opens a new one. Summing the key lengths
    // gives the loop a result that depends on each key.
    auto s = *dict.stream();
    uint64_t n = 0;
    while (s.advance()) n += s.key().size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words().size()));
}
BENCHMARK_TEMPLATE(BM_SSTableStreamAll, VoidSSTable)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SSTableStreamAll, RangeSSTable)->Unit(benchmark::kMillisecond);

// One key found through a stream between [key, key + "\0"): index lookups, one block read.
template <typename K>
void BM_SSTableLookup(benchmark::State& state) {
  const auto& dict = dictionary<K>();
  const auto& w = words();
  // The fixed seed makes every run probe the same 1024 words. All are drawn from the list itself,
  // so the benchmark measures lookups of present keys only.
  std::mt19937 rng(7);
  std::vector<std::string> probes;
  for (int i = 0; i < 1024; ++i) probes.push_back(w[rng() % w.size()]);
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    const std::string& key = probes[i++ % probes.size()];
    // No string sorts between key and key plus a zero byte, so the range can hold that one key and
    // nothing else.
    auto s = *dict.range().ge(key).lt(key + '\0').into_stream();
    found += s.advance() ? s.term_ord() : 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_TEMPLATE(BM_SSTableLookup, VoidSSTable);
BENCHMARK_TEMPLATE(BM_SSTableLookup, RangeSSTable);

}  // namespace
