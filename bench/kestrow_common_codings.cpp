// Throughput of the engine's integer codings and bit-set iteration.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kestrow_common/bitset.h"
#include "kestrow_common/owned_bytes.h"
#include "kestrow_common/vint.h"

namespace {

// Keeps the top max_bits bits of each 64-bit draw: 7 shifts by 57 and leaves 0 to 127. max_bits
// must be 1 to 64, since 0 would shift by the full width, which is undefined. The fixed seed gives
// the encode and decode benchmarks the same values for the same width.
std::vector<uint64_t> sample_values(size_t n, unsigned max_bits) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> v(n);
  for (auto& x : v) x = rng() >> (64 - max_bits);
  return v;
}

void BM_VIntEncode(benchmark::State& state) {
  auto values = sample_values(4096, static_cast<unsigned>(state.range(0)));
  std::vector<uint8_t> out;
  // A 64-bit value in groups of seven bits takes at most ten bytes, so reserving that much keeps
  // reallocation out of the timed loop.
  out.reserve(values.size() * 10);
  for (auto _ : state) {
    out.clear();
    for (uint64_t v : values) kestrow_common::VInt::serialize_into_vec(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_VIntEncode)->Arg(7)->Arg(21)->Arg(63);

void BM_VIntDecode(benchmark::State& state) {
  auto values = sample_values(4096, static_cast<unsigned>(state.range(0)));
  std::vector<uint8_t> bytes;
  for (uint64_t v : values) kestrow_common::VInt::serialize_into_vec(v, bytes);
  for (auto _ : state) {
    // Decoding moves the span forward until it is empty, so every pass starts with a fresh one
    // over the same bytes.
    std::span<const uint8_t> in(bytes);
    uint64_t sum = 0;
    while (!in.empty()) sum += kestrow_common::VInt::deserialize(in)->value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_VIntDecode)->Arg(7)->Arg(21)->Arg(63);

void BM_ReadU32VInt(benchmark::State& state) {
  // 28 bits fit both the 32-bit reader and four groups of seven bits.
  auto values = sample_values(4096, 28);
  std::vector<uint8_t> bytes;
  for (uint64_t v : values) kestrow_common::VInt::serialize_into_vec(v, bytes);
  for (auto _ : state) {
    std::span<const uint8_t> in(bytes);
    // The sum may wrap around, which is well defined for unsigned numbers; it only keeps the reads
    // from being optimized away.
    uint32_t sum = 0;
    uint32_t v = 0;
    while (kestrow_common::try_read_u32_vint(in, v)) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_ReadU32VInt);

void BM_ReadOnlyBitSetIterate(benchmark::State& state) {
  const uint32_t max = 1 << 20;
  auto set = kestrow_common::BitSet::with_max_value(max);
  std::mt19937 rng(7);
  // The remainder keeps values below max. Some of the 104,857 draws repeat, so the set ends up
  // with fewer members than draws.
  for (uint32_t i = 0; i < max / 10; ++i) set.insert(rng() % max);
  std::vector<uint8_t> bytes;
  (void)set.serialize(bytes);
  auto ro = kestrow_common::ReadOnlyBitSet::open(kestrow_common::OwnedBytes::from_vector(bytes));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t v : ro) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  // Counts the distinct members, which is what one pass over the set visits, and not the number of
  // draws.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.len()));
}
BENCHMARK(BM_ReadOnlyBitSetIterate);

}  // namespace
