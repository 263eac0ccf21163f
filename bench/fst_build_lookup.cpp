// Transducer build, exact look-up and stream rates over a real vocabulary (Debian's word list), or
// a generated one of the same size when the list is missing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kestrow_fst/fst.h"
#include "word_list.h"

namespace {

using namespace kestrow_fst;

using bench_support::as_bytes;
using bench_support::words;

// Maps each word to its position in words(), so the first word has output 0. into_inner() takes
// the finished bytes out of the builder, which is used up by it.
std::vector<uint8_t> build_words() {
  auto builder = raw::build::Builder<std::vector<uint8_t>>::new_type({}, 0);
  const auto& w = words();
  for (size_t i = 0; i < w.size(); ++i) (void)builder->insert(as_bytes(w[i]), i);
  return *std::move(*builder).into_inner();
}

// Built on the first call and shared from then on. The look-up and stream benchmarks call it
// before their loops, so the build is not in their times.
const raw::Fst& word_fst() {
  static const raw::Fst fst = *raw::Fst::from_vec(build_words());
  return fst;
}

void BM_FstBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = build_words();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words().size()));
  // Read from the shared transducer, which comes from the same words, so the timed loop needs no
  // size bookkeeping.
  state.counters["fst_bytes"] = static_cast<double>(word_fst().size_bytes());
}
BENCHMARK(BM_FstBuild)->Unit(benchmark::kMillisecond);

void BM_FstGet(benchmark::State& state) {
  const raw::Fst& fst = word_fst();
  std::vector<const std::string*> order;
  for (const auto& w : words()) order.push_back(&w);
  // The fixed seed repeats the same order in each run, and shuffling keeps neighbouring words from
  // being looked up one after the other.
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  // Cutting after the shuffle makes the sample span the whole list instead of its first words. A
  // list shorter than 20,000 is used in full.
  order.resize(std::min<size_t>(order.size(), 20000));
  for (auto _ : state) {
    uint64_t sum = 0;
    // Dereferencing without a check relies on each word being a key, as the transducer was built
    // from this same list.
    for (const std::string* w : order) sum += *fst.get(as_bytes(*w));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * order.size()));
}
BENCHMARK(BM_FstGet);

void BM_FstStreamAll(benchmark::State& state) {
  const raw::Fst& fst = word_fst();
  for (auto _ : state) {
    auto stream = raw::range(fst).into_stream();
    uint64_t n = 0;
    while (auto item = stream.next()) n += item->key.size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fst.len()));
}
BENCHMARK(BM_FstStreamAll)->Unit(benchmark::kMicrosecond);

void BM_FstRangeStream(benchmark::State& state) {
  // Seek to a random word and read the next 100: the term-dictionary range query pattern.
  const raw::Fst& fst = word_fst();
  const auto& w = words();
  std::mt19937 rng(5);
  std::vector<std::pair<const std::string*, const std::string*>> ranges;
  for (int i = 0; i < 256; ++i) {
    // Needs a list of more than 101 words. The remainder keeps a + 100 inside it: with 1,000 words
    // a is at most 898, so the upper bound is at most word 998.
    const size_t a = rng() % (w.size() - 101);
    ranges.emplace_back(&w[a], &w[a + 100]);
  }
  for (auto _ : state) {
    uint64_t n = 0;
    for (const auto& [lo, hi] : ranges) {
      // The lower bound is included and the upper one is not, so with words in key order and
      // without repeats the stream gives w[a] to w[a + 99], the 100 items per range counted below.
      auto stream = raw::range(fst).ge(as_bytes(*lo)).lt(as_bytes(*hi)).into_stream();
      while (auto item = stream.next()) n += item->output;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ranges.size() * 100));
}
BENCHMARK(BM_FstRangeStream);

}  // namespace
