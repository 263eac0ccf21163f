// The bound on a transducer stream's steps: a crafted transducer whose nodes are shared along
// 2^levels paths (and which holds no key) is walked in time linear in its levels, and a
// well-formed transducer of all 2^16 words over two letters, streamed under an automaton that
// matches few of them, costs per key what the remembered dead ends leave to walk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrow_fst/fst.h"

namespace {

using namespace kestrow_fst;

// `levels` nodes above a non-final leaf, each with transitions on a and b to the node below.
std::vector<uint8_t> shared_chain(int levels) {
  std::vector<uint8_t> bytes(16, 0);
  bytes[0] = 2;
  bytes.insert(bytes.end(), {0x00, 0x00, 0x00});
  for (int i = 0; i < levels; ++i) bytes.insert(bytes.end(), {0x01, 0x01, 'b', 'a', 0x10, 0x02});
  const uint64_t root = bytes.size() - 1;
  for (int i = 0; i < 8; ++i) bytes.push_back(0);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(root >> (8 * i)));
  return bytes;
}

void BM_FstStreamSharedChain(benchmark::State& state) {
  const raw::Fst fst = *raw::Fst::from_vec(shared_chain(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto stream = raw::range(fst).into_stream();
    benchmark::DoNotOptimize(stream.next());
  }
  state.counters["fst_bytes"] = static_cast<double>(fst.size_bytes());
}
BENCHMARK(BM_FstStreamSharedChain)->Arg(16)->Arg(64)->Arg(1024)->Arg(16384);

// Words whose byte sum is 0 modulo m; it never prunes, so most subtrees hold no match.
struct SumModulo {
  using State = uint32_t;
  uint32_t m;
  State start() const { return 0; }
  State accept(State s, uint8_t byte) const { return (s + byte) % m; }
  bool is_match(State s) const { return s == 0; }
  bool may_match(State) const { return true; }
};

void BM_FstStreamRareMatches(benchmark::State& state) {
  constexpr int kLen = 16;
  auto builder = raw::build::Builder<std::vector<uint8_t>>::new_type({}, 0);
  std::string word(kLen, 'a');
  for (uint32_t bits = 0; bits < (1u << kLen); ++bits) {
    for (int i = 0; i < kLen; ++i) word[i] = (bits >> (kLen - 1 - i) & 1) ? 'b' : 'a';
    (void)builder->insert({reinterpret_cast<const uint8_t*>(word.data()), word.size()}, 0);
  }
  const raw::Fst fst = *raw::Fst::from_vec(*std::move(*builder).into_inner());
  const SumModulo aut{static_cast<uint32_t>(state.range(0))};
  size_t keys = 0;
  for (auto _ : state) {
    auto stream = raw::search(fst, aut).into_stream();
    while (stream.next()) ++keys;
  }
  state.SetItemsProcessed(static_cast<int64_t>(keys));
  state.counters["fst_bytes"] = static_cast<double>(fst.size_bytes());
}
BENCHMARK(BM_FstStreamRareMatches)->Arg(7)->Arg(97)->Unit(benchmark::kMicrosecond);

}  // namespace
