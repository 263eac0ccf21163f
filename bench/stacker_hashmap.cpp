// The indexing arena's hot paths: counting terms in the arena hash map and appending VInts to the
// growing byte lists.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "kestrow_stacker/arena_hashmap.h"
#include "kestrow_stacker/expull.h"

namespace {

using namespace kestrow_stacker;

// Draws n tokens uniformly from random words of 2 to 11 letters, with a fixed seed so runs
// compare. vocabulary must not be 0, as it is the divisor of a remainder. It is an upper bound on
// the distinct tokens: of 50000 words about 5000 have two letters, and only 676 such words exist.
std::vector<std::string> make_tokens(size_t n, size_t vocabulary) {
  std::mt19937 rng(2);
  std::vector<std::string> vocab;
  for (size_t i = 0; i < vocabulary; ++i) {
    std::string s(2 + rng() % 10, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    vocab.push_back(s);
  }
  std::vector<std::string> tokens;
  for (size_t i = 0; i < n; ++i) tokens.push_back(vocab[rng() % vocabulary]);
  return tokens;
}

void BM_ArenaHashMapMutateOrCreate(benchmark::State& state) {
  const auto tokens = make_tokens(200000, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A new map per iteration, so each pass pays for creating the entries as well as for updating
    // them.
    ArenaHashMap map;
    for (const auto& t : tokens) {
      map.mutate_or_create<uint32_t>(
          std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()),
          [](std::optional<uint32_t> v) { return v ? *v + 1 : 1; });
    }
    benchmark::DoNotOptimize(map.len());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tokens.size()));
}
BENCHMARK(BM_ArenaHashMapMutateOrCreate)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ExpullWriteVInt(benchmark::State& state) {
  // Many short lists interleaved, as postings of many terms grow side by side.
  constexpr size_t NUM_LISTS = 1000, NUM_VALUES = 200000;
  for (auto _ : state) {
    MemoryArena arena;
    std::vector<ExpUnrolledLinkedList> lists(NUM_LISTS);
    for (uint32_t i = 0; i < NUM_VALUES; ++i) {
      // Round robin: list 0 receives 0, 37000, 74000 and so on, 200 values per list. The largest
      // value, 199999 * 37 = 7399963, fits in 32 bits.
      ExpUnrolledLinkedListWriter(lists[i % NUM_LISTS], arena).write_u32_vint(i * 37);
    }
    benchmark::DoNotOptimize(lists.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NUM_VALUES));
}
BENCHMARK(BM_ExpullWriteVInt)->Unit(benchmark::kMillisecond);

}  // namespace
