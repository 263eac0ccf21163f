// u64 column codec rates: decoding through the shared typed view (what column readers use), by
// position, in ranges and by value-range search; and writing with the codec choice.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kestrow_columnar/column_values/u64_based/u64_based.h"

namespace {

using namespace kestrow_columnar;
using namespace kestrow_columnar::column_values::u64_based;

// A multiple of 4,096, which the range reads below rely on, and small enough for 32-bit row
// numbers.
constexpr size_t NUM_VALUES = 1 << 20;

// Per codec a value shape it is chosen for: small random numbers with a gcd (bitpacked), a
// constant step with noise (linear, start offsets), piecewise trends (blockwise linear).
std::vector<uint64_t> values_for(CodecType codec) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> v(NUM_VALUES);
  for (size_t i = 0; i < NUM_VALUES; ++i) {
    switch (codec) {
      case CodecType::Bitpacked:
        // Values run from 1,000,000 to at most 1,032,760 in steps of 8; with the minimum and the
        // common factor taken out, 12 bits remain.
        v[i] = 1'000'000 + 8 * (rng() % 4096);
        break;
      case CodecType::Linear:
        // The noise of 0 to 15 is smaller than the step of 40, so the values still rise strictly.
        v[i] = 40 * i + rng() % 16;
        break;
      case CodecType::BlockwiseLinear:
        // Every 4,096 values the base jumps by a million and the slope changes, so no single line
        // fits the column. For i = 8,200 the block is 2 and the offset 8: 2,000,000 + 8 * 2, plus
        // noise below 64.
        v[i] = (i / 4096) * 1'000'000 + (i % 4096) * ((i / 4096) % 7) + rng() % 64;
        break;
    }
  }
  return v;
}

// Offering a single codec leaves the writer no choice, so each run measures the codec it names.
// The bytes are moved into the column's storage because the local vector ends with this function.
std::shared_ptr<const ColumnValues<uint64_t>> column(CodecType codec) {
  const auto values = values_for(codec);
  std::vector<uint8_t> bytes;
  SliceIterable<uint64_t> it(values);
  (void)serialize_u64_based_column_values(it, {codec}, bytes);
  return *load_u64_based_column_values<uint64_t>(
      kestrow_common::OwnedBytes::from_vector(std::move(bytes)));
}

void BM_CodecGetVal(benchmark::State& state) {
  // The argument is the enumerator's number, so renumbering the codecs would change what each
  // result stands for.
  const auto codec = static_cast<CodecType>(state.range(0));
  const auto col = column(codec);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < NUM_VALUES; ++i) sum += col->get_val(i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NUM_VALUES));
}
BENCHMARK(BM_CodecGetVal)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_CodecGetRange(benchmark::State& state) {
  const auto codec = static_cast<CodecType>(state.range(0));
  const auto col = column(codec);
  std::vector<uint64_t> out(4096);
  for (auto _ : state) {
    // 4,096 divides the column into 256 full ranges; a buffer size that did not divide it would
    // make the last read run past the end.
    for (uint64_t start = 0; start < NUM_VALUES; start += out.size()) {
      col->get_range(start, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NUM_VALUES));
}
BENCHMARK(BM_CodecGetRange)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_CodecValueRangeSearch(benchmark::State& state) {
  const auto codec = static_cast<CodecType>(state.range(0));
  const auto col = column(codec);
  const uint64_t lo = col->min_value();
  // The lowest tenth of the value span. For the bitpacked shape that is about 1,000,000 to
  // 1,003,276, matching roughly one row in ten.
  const uint64_t hi = lo + (col->max_value() - lo) / 10;
  std::vector<uint32_t> rows;
  rows.reserve(NUM_VALUES);
  for (auto _ : state) {
    // Clearing keeps the reserved capacity, so no allocation for the rows falls into the timing.
    rows.clear();
    col->get_row_ids_for_value_range({lo, hi}, {0, static_cast<uint32_t>(NUM_VALUES)}, rows);
    benchmark::DoNotOptimize(rows.data());
  }
  // Items are the rows searched, not the rows found.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NUM_VALUES));
}
BENCHMARK(BM_CodecValueRangeSearch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_CodecSerialize(benchmark::State& state) {
  const auto values = values_for(CodecType::BlockwiseLinear);
  SliceIterable<uint64_t> it(values);
  // With two candidates the cost of choosing between them is part of what is timed.
  const CodecType codecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // Without this the output would pile up over the iterations, and the size reported at the end
    // would no longer be that of one column.
    out.clear();
    (void)serialize_u64_based_column_values(it, std::span<const CodecType>(codecs), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NUM_VALUES));
  state.counters["payload_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_CodecSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
