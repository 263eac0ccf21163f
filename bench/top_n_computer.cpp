// Top-N collection: TopNComputer push throughput (scores per second) over a stream of random
// scores, pushing every hit, and as the pruning loop drives it (a hit is pushed only when its score
// beats the threshold the computer handed back), for top 10 and top 1000.
#include "kestrow/search/collector/top_n_computer.h"

#include <benchmark/benchmark.h>

#include <limits>
#include <random>
#include <vector>

namespace {

using kestrow::search::collector::TopNComputer;

const std::vector<float>& scores() {
  static const std::vector<float> s = [] {
    std::mt19937 rng(7);
    std::gamma_distribution<float> bm25_like(2.0f, 1.5f);
    std::vector<float> out(1 << 20);
    for (float& v : out) v = bm25_like(rng);
    return out;
  }();
  return s;
}

void BM_PushEveryHit(benchmark::State& state) {
  const auto top_n = static_cast<size_t>(state.range(0));
  const std::vector<float>& s = scores();
  for (auto _ : state) {
    TopNComputer<uint32_t> computer(top_n);
    for (uint32_t doc = 0; doc < s.size(); ++doc) computer.push(s[doc], doc);
    benchmark::DoNotOptimize(std::move(computer).into_sorted_vec());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_PushPruned(benchmark::State& state) {
  const auto top_n = static_cast<size_t>(state.range(0));
  const std::vector<float>& s = scores();
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  size_t pushed = 0;
  for (auto _ : state) {
    TopNComputer<uint32_t> computer(top_n);
    float threshold = kLowest;
    for (uint32_t doc = 0; doc < s.size(); ++doc) {
      if (s[doc] > threshold) {
        computer.push(s[doc], doc);
        threshold = computer.threshold().value_or(kLowest);
        ++pushed;
      }
    }
    benchmark::DoNotOptimize(std::move(computer).into_sorted_vec());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["pushed_share"] =
      static_cast<double>(pushed) / static_cast<double>(state.iterations() * s.size());
}

BENCHMARK(BM_PushEveryHit)->Arg(10)->Arg(1000);
BENCHMARK(BM_PushPruned)->Arg(10)->Arg(1000);

}  // namespace
