// Bit packing hot paths: 128-integer blocks (scalar reference vs SIMD), random access and range
// search over the bit stream. Throughput is reported as integers per second.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "kestrow_bitpacker/bitpacker.h"
#include "kestrow_bitpacker/block.h"

namespace {

using namespace kestrow_bitpacker;

constexpr size_t NUM_BLOCKS = 256;  // 32K integers: stays in L2

// The packed blocks lie back to back in `bytes` with no table of offsets, so a reader has to walk
// them in order, adding the size each unpack returns. `initial` and `values` have one entry per
// block, at the same index.
struct Blocks {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> initial;
  std::vector<std::array<uint32_t, BLOCK_LEN>> values;
};

// The width seeds the generator, so the scalar and the SIMD run of one width work on identical
// data. For sorted blocks the width bounds the steps between values, not the values themselves.
Blocks make_blocks(int num_bits, bool strictly_sorted) {
  std::mt19937 rng(num_bits);
  Blocks blocks;
  // Shifting a 32-bit one by 32 is undefined, hence the case of its own; a width of 3 gives the
  // mask 7.
  const uint32_t mask = num_bits == 32 ? ~0u : (1u << num_bits) - 1;
  uint32_t doc = 0;
  for (size_t b = 0; b < NUM_BLOCKS; ++b) {
    std::array<uint32_t, BLOCK_LEN> v;
    // Taken before the block is drawn: 0 for the first block, then the last value of the block
    // before. Packing and unpacking both need this same starting value, since the sorted form is
    // relative to it.
    blocks.initial.push_back(doc);
    for (auto& x : v) {
      const uint32_t r = rng() & mask;
      // The added 1 keeps the order strict even when r is 0. At 12 bits a step is at most 4,096,
      // so all 32,768 steps end at 2^27 or below; with widths above 17 the sum could pass 32 bits
      // and break the order.
      x = strictly_sorted ? (doc += r + 1) : r;
    }
    blocks.values.push_back(v);
    // Room for the widest block: 128 integers of 32 bits take 512 bytes.
    std::array<uint8_t, 16 * 32> out;
    // The width is measured from each block's own values, so a sorted block can come out narrower
    // than `num_bits`, and its reader needs the width of that very block.
    const size_t n = strictly_sorted
                         ? block4x::pack_strictly_sorted(
                               blocks.initial.back(), v,
                               block4x::num_bits_strictly_sorted(blocks.initial.back(), v), out)
                         : block4x::pack(v, block4x::num_bits(v), out);
    // Only the n bytes used are kept, so the next block starts right behind; at 8 bits a block
    // takes 128 bytes.
    blocks.bytes.insert(blocks.bytes.end(), out.begin(), out.begin() + n);
  }
  return blocks;
}

// The routine is a template argument, so each variant is a function of its own and the call need
// not go through a run-time pointer.
template <size_t (*Unpack)(std::span<const uint8_t>, uint8_t, block4x::Output)>
void BM_Block4xUnpack(benchmark::State& state) {
  const auto num_bits = static_cast<uint8_t>(state.range(0));
  const Blocks blocks = make_blocks(num_bits, false);
  std::array<uint32_t, BLOCK_LEN> out;
  for (auto _ : state) {
    size_t offset = 0;
    for (size_t b = 0; b < NUM_BLOCKS; ++b) {
      // One width serves all the blocks here. It matches the measured width as long as some value
      // in each block has its top bit set, which 128 random values practically guarantee.
      offset += Unpack(std::span(blocks.bytes).subspan(offset), num_bits, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NUM_BLOCKS * BLOCK_LEN));
}
BENCHMARK(BM_Block4xUnpack<block4x::scalar::unpack>)
    ->Name("Block4xUnpack/scalar")
    ->Arg(3)
    ->Arg(8)
    ->Arg(17)
    ->Arg(32);
BENCHMARK(BM_Block4xUnpack<block4x::simd::unpack>)
    ->Name("Block4xUnpack/simd")
    ->Arg(3)
    ->Arg(8)
    ->Arg(17)
    ->Arg(32);

template <size_t (*Unpack)(std::optional<uint32_t>, std::span<const uint8_t>, uint8_t,
                           block4x::Output)>
void BM_Block4xUnpackStrictlySorted(benchmark::State& state) {
  const auto num_bits = static_cast<uint8_t>(state.range(0));
  const Blocks blocks = make_blocks(num_bits, true);
  std::vector<uint8_t> widths;  // as a postings reader has them from its skip data
  for (size_t b = 0; b < NUM_BLOCKS; ++b) {
    // Computed by the same function and from the same inputs as when packing, so each width fits
    // its bytes. Doing it before the loop keeps it out of the timing.
    widths.push_back(block4x::num_bits_strictly_sorted(blocks.initial[b], blocks.values[b]));
  }
  std::array<uint32_t, BLOCK_LEN> out;
  for (auto _ : state) {
    size_t offset = 0;
    for (size_t b = 0; b < NUM_BLOCKS; ++b) {
      offset += Unpack(blocks.initial[b], std::span(blocks.bytes).subspan(offset), widths[b], out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NUM_BLOCKS * BLOCK_LEN));
}
BENCHMARK(BM_Block4xUnpackStrictlySorted<block4x::scalar::unpack_strictly_sorted>)
    ->Name("Block4xUnpackStrictlySorted/scalar")
    ->Arg(4)
    ->Arg(12);
BENCHMARK(BM_Block4xUnpackStrictlySorted<block4x::simd::unpack_strictly_sorted>)
    ->Name("Block4xUnpackStrictlySorted/simd")
    ->Arg(4)
    ->Arg(12);

template <size_t (*Pack)(block4x::Values, uint8_t, std::span<uint8_t>)>
void BM_Block4xPack(benchmark::State& state) {
  const auto num_bits = static_cast<uint8_t>(state.range(0));
  const Blocks blocks = make_blocks(num_bits, false);
  // 512 bytes per block is the worst case, so every width fits without a resize inside the timed
  // loop.
  std::vector<uint8_t> out(16 * 32 * NUM_BLOCKS);
  for (auto _ : state) {
    size_t offset = 0;
    for (size_t b = 0; b < NUM_BLOCKS; ++b) {
      // Each block is written where the one before ended, giving the same dense layout that the
      // unpack runs read.
      offset +=
          Pack(blocks.values[b], static_cast<uint8_t>(num_bits), std::span(out).subspan(offset));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NUM_BLOCKS * BLOCK_LEN));
}
BENCHMARK(BM_Block4xPack<block4x::scalar::pack>)->Name("Block4xPack/scalar")->Arg(8)->Arg(17);
BENCHMARK(BM_Block4xPack<block4x::simd::pack>)->Name("Block4xPack/simd")->Arg(8)->Arg(17);

// Packs n random values of `num_bits` bits into one continuous stream, where a value may start in
// the middle of a byte. Closing comes after the last write, to complete the stream.
std::vector<uint8_t> make_stream(size_t n, uint8_t num_bits) {
  std::mt19937_64 rng(num_bits);
  // As with 32 bits above, a shift by the full 64 is undefined, so that width has its own mask.
  const uint64_t mask = num_bits == 64 ? ~0ull : (1ull << num_bits) - 1;
  std::vector<uint8_t> out;
  BitPacker packer;
  for (size_t i = 0; i < n; ++i) packer.write(rng() & mask, num_bits, out);
  packer.close(out);
  return out;
}

void BM_BitUnpackerGet(benchmark::State& state) {
  const auto num_bits = static_cast<uint8_t>(state.range(0));
  constexpr size_t N = 1 << 20;
  const auto data = make_stream(N, num_bits);
  const BitUnpacker unpacker(num_bits);
  // The positions are drawn ahead of the timing, and the same 4,096 are read in every iteration.
  // They are spread over 2^20 values, which at 7 bits fill about 917 KB and at 64 bits 8 MiB.
  std::vector<uint32_t> order(4096);
  std::mt19937 rng(1);
  for (auto& i : order) i = rng() % N;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t idx : order) sum += unpacker.get(idx, data);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * order.size()));
}
BENCHMARK(BM_BitUnpackerGet)->Arg(7)->Arg(20)->Arg(33)->Arg(64);

// The same call as above, but with neighbouring positions over a smaller stream: 65,536 values of
// 7 bits take 57,344 bytes. The difference between the two runs shows what scattered access costs.
void BM_BitUnpackerGetSequential(benchmark::State& state) {
  const auto num_bits = static_cast<uint8_t>(state.range(0));
  constexpr uint32_t N = 1 << 16;
  const auto data = make_stream(N, num_bits);
  const BitUnpacker unpacker(num_bits);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < N; ++i) sum += unpacker.get(i, data);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
BENCHMARK(BM_BitUnpackerGetSequential)->Arg(7)->Arg(20);

void BM_GetIdsForValueRange(benchmark::State& state) {
  const auto num_bits = static_cast<uint8_t>(state.range(0));
  constexpr uint32_t N = 1 << 16;
  const auto data = make_stream(N, num_bits);
  const BitUnpacker unpacker(num_bits);
  const uint64_t max = num_bits == 64 ? ~0ull : (1ull << num_bits) - 1;
  std::vector<uint32_t> out;
  out.reserve(N);
  for (auto _ : state) {
    // The bounds select about a quarter of the random values: at 12 bits they are 1,023 and 2,047
    // of a maximum of 4,095. Starting at position 3 makes the scan begin off any round boundary,
    // and the item count leaves those three out.
    unpacker.get_ids_for_value_range(max / 4, max / 2, 3, N, data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (N - 3)));
}
BENCHMARK(BM_GetIdsForValueRange)->Arg(12)->Arg(32)->Arg(40);

}  // namespace
