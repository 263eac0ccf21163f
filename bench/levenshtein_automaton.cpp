// Levenshtein automata: building a builder (once per distance and transposition rule), building a
// query's DFA for typical words, walking a DFA over bytes, and a fuzzy walk of a term dictionary
// (Debian's word list, or a generated one of the same shape when the list is missing).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "kestrow/search/query/fuzzy/builder_cache.h"
#include "kestrow/search/query/fuzzy/dfa_wrapper.h"
#include "kestrow_fst/fst.h"
#include "word_list.h"

namespace {

using namespace kestrow::search::query::fuzzy;

using bench_support::as_bytes;
using bench_support::words;

// Query words: a fixed sample of the list, typical search words of 4 to 12 bytes.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> q;
    std::mt19937 rng(5);
    while (q.size() < 256) {
      const std::string& w = words()[rng() % words().size()];
      if (w.size() >= 4 && w.size() <= 12) q.push_back(w);
    }
    return q;
  }();
  return list;
}

void BM_LevenshteinBuilder(benchmark::State& state) {
  const auto k = static_cast<uint8_t>(state.range(0));
  const bool transposition = state.range(1) != 0;
  for (auto _ : state) {
    LevenshteinAutomatonBuilder builder(k, transposition);
    benchmark::DoNotOptimize(&builder);
  }
}
BENCHMARK(BM_LevenshteinBuilder)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"k", "transposition"})
    ->Unit(benchmark::kMillisecond);

void BM_LevenshteinDfaBuild(benchmark::State& state) {
  const LevenshteinAutomatonBuilder& builder =
      levenshtein_builder(static_cast<uint8_t>(state.range(0)), state.range(1) != 0);
  const bool prefix = state.range(2) != 0;
  size_t i = 0;
  size_t states = 0;
  for (auto _ : state) {
    const std::string& q = queries()[i++ % queries().size()];
    LevenshteinDfa dfa = prefix ? builder.build_prefix_dfa(q) : builder.build_dfa(q);
    states += dfa.num_states();
    benchmark::DoNotOptimize(&dfa);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["states_per_dfa"] =
      static_cast<double>(states) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LevenshteinDfaBuild)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->ArgNames({"k", "transposition", "prefix"})
    ->Unit(benchmark::kMicrosecond);

// Every byte of every word stepped from the initial state, with no early stop at the dead state:
// the raw stepping rate.
void BM_LevenshteinDfaWalk(benchmark::State& state) {
  const LevenshteinDfa dfa =
      levenshtein_builder(static_cast<uint8_t>(state.range(0)), true).build_dfa("levenshtein");
  size_t bytes = 0;
  for (const std::string& w : words()) bytes += w.size();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string& w : words()) sum += dfa.walk(as_bytes(w));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LevenshteinDfaWalk)->Arg(1)->Arg(2)->ArgName("k");

// A fuzzy term-dictionary walk: the DFA is built per query and steers the transducer stream.
void BM_FuzzyDictionaryWalk(benchmark::State& state) {
  static const kestrow_fst::raw::Fst fst = [] {
    auto builder = kestrow_fst::raw::build::Builder<std::vector<uint8_t>>::new_type({}, 0);
    for (size_t i = 0; i < words().size(); ++i) (void)builder->insert(as_bytes(words()[i]), i);
    return *kestrow_fst::raw::Fst::from_vec(*std::move(*builder).into_inner());
  }();
  const LevenshteinAutomatonBuilder& builder =
      levenshtein_builder(static_cast<uint8_t>(state.range(0)), true);
  size_t i = 0;
  size_t hits = 0;
  for (auto _ : state) {
    const DfaWrapper aut(builder.build_dfa(queries()[i++ % queries().size()]));
    auto stream = kestrow_fst::raw::search(fst, aut).into_stream();
    while (stream.next()) ++hits;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["terms_per_query"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FuzzyDictionaryWalk)->Arg(1)->Arg(2)->ArgName("k")->Unit(benchmark::kMicrosecond);

}  // namespace
