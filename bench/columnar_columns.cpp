// Columnar file rates: writing columns through the columnar writer (values/s), reading them back
// through opened columns (values/s), the fast-field range search of a window of documents (value
// search, then positions to documents), and the merge of several files in both row orders.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kestrow_columnar/columnar/reader.h"
#include "kestrow_columnar/columnar/writer/columnar_writer.h"
#include "kestrow_columnar/merge/merge_columnar.h"
#include "kestrow_common/writer.h"

namespace {

using namespace kestrow_columnar;

constexpr uint32_t NUM_ROWS = 1 << 20;

enum Shape { FULL = 0, OPTIONAL = 1, MULTI = 2 };

// One u64 column "n" (random values below 2^20) and one text column "s" of 1,000 terms; Optional
// rows hold a value with probability 0.3, Multivalued rows hold 0 to 3 values.
std::vector<uint8_t> write_file(Shape shape, uint32_t num_rows, uint64_t seed,
                                uint64_t* num_values = nullptr) {
  std::mt19937_64 rng(seed);
  ColumnarWriter writer;
  uint64_t count = 0;
  std::vector<std::string> terms;
  for (int i = 0; i < 1000; ++i) terms.push_back("term" + std::to_string(i * 7919 % 1000));
  for (uint32_t row = 0; row < num_rows; ++row) {
    uint32_t n = 1;
    if (shape == OPTIONAL) n = rng() % 10 < 3 ? 1 : 0;
    if (shape == MULTI) n = static_cast<uint32_t>(rng() % 4);
    for (uint32_t k = 0; k < n; ++k) {
      writer.record_numerical(row, "n", NumericalValue::u64(rng() % (1 << 20)));
      writer.record_str(row, "s", terms[rng() % terms.size()]);
      count += 2;
    }
  }
  kestrow_common::VecWriter out;
  (void)writer.serialize(num_rows, std::nullopt, out);
  if (num_values) *num_values = count;
  return out.take();
}

ColumnarReader open(const std::vector<uint8_t>& file) {
  return *ColumnarReader::open(kestrow_common::OwnedBytes::from_vector(file));
}

Column<uint64_t> u64_column(const ColumnarReader& reader) {
  return reader.read_columns("n")
      .value()
      .at(0)
      .open()
      .value()
      .into_column<int64_t>()
      ->as_u64_column();
}

void BM_ColumnarWrite(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  uint64_t values = 0;
  for (auto _ : state) {
    const auto file = write_file(shape, NUM_ROWS, 1, &values);
    benchmark::DoNotOptimize(file.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values));
}
BENCHMARK(BM_ColumnarWrite)->Arg(FULL)->Arg(OPTIONAL)->Arg(MULTI)->Unit(benchmark::kMillisecond);

// Every row's values, row by row, as a reader of documents meets them.
void BM_ColumnRead(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const ColumnarReader reader = open(write_file(shape, NUM_ROWS, 2));
  const Column<uint64_t> column = u64_column(reader);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t row = 0; row < NUM_ROWS; ++row) {
      for (uint64_t v : column.values_for_doc(row)) sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * column.values->num_vals()));
}
BENCHMARK(BM_ColumnRead)->Arg(FULL)->Arg(OPTIONAL)->Arg(MULTI)->Unit(benchmark::kMillisecond);

// A range query's scan: windows of 4,096 documents, values in [lo, hi] (one value in 16), their
// positions turned back into documents.
void BM_RangeSearch(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const ColumnarReader reader = open(write_file(shape, NUM_ROWS, 3));
  const Column<uint64_t> column = u64_column(reader);
  const uint64_t base = column_values::monotonic_mapping::to_u64(int64_t{0});
  const column_values::ValueRange<uint64_t> range{base + 100'000, base + 100'000 + (1 << 16)};
  std::vector<uint32_t> hits;
  for (auto _ : state) {
    uint64_t found = 0;
    for (uint32_t start = 0; start < NUM_ROWS; start += 4096) {
      const uint32_t end = std::min(NUM_ROWS, start + 4096);
      hits.clear();
      column.values->get_row_ids_for_value_range(
          range, column.index.docid_range_to_rowids(start, end), hits);
      column.index.select_batch_in_place(start, hits);
      found += hits.size();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NUM_ROWS));
}
BENCHMARK(BM_RangeSearch)->Arg(FULL)->Arg(OPTIONAL)->Arg(MULTI)->Unit(benchmark::kMillisecond);

// Four files of 256 Ki rows merged stacked (range 0) or shuffled with one row in ten deleted
// (range 1); items are merged rows.
void BM_ColumnarMerge(benchmark::State& state) {
  constexpr uint32_t rows = NUM_ROWS / 4;
  std::vector<ColumnarReader> readers;
  for (uint64_t seed = 0; seed < 4; ++seed) {
    readers.push_back(open(write_file(static_cast<Shape>(seed % 3), rows, 10 + seed)));
  }
  std::vector<const ColumnarReader*> ptrs;
  for (const auto& r : readers) ptrs.push_back(&r);
  std::optional<columnar::MergeRowOrder> order;
  if (state.range(0) == 0) {
    order.emplace(columnar::StackMergeOrder::stack(ptrs));
  } else {
    std::mt19937_64 rng(5);
    columnar::ShuffledMergeOrder shuffled;
    for (uint32_t i = 0; i < 4; ++i) {
      auto alive = kestrow_common::BitSet::with_max_value(rows);
      for (uint32_t r = 0; r < rows; ++r) {
        if (rng() % 10 == 0) continue;
        alive.insert(r);
        shuffled.new_row_id_to_old_row_id.push_back({i, r});
      }
      std::vector<uint8_t> bytes;
      (void)alive.serialize(bytes);
      shuffled.alive_bitsets.push_back(
          kestrow_common::ReadOnlyBitSet::open(kestrow_common::OwnedBytes::from_vector(bytes)));
    }
    std::shuffle(shuffled.new_row_id_to_old_row_id.begin(), shuffled.new_row_id_to_old_row_id.end(),
                 rng);
    order.emplace(std::move(shuffled));
  }
  for (auto _ : state) {
    kestrow_common::VecWriter out;
    (void)columnar::merge_columnar(ptrs, {}, *order, out);
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * order->num_rows()));
}
BENCHMARK(BM_ColumnarMerge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
