/*
 * Builds the order that puts the inputs' rows one after another, kept as running totals of their
 * row counts.
 */
#include "kestrow_columnar/merge/merge_row_order.h"

#include "kestrow_columnar/columnar/reader.h"

namespace kestrow_columnar::columnar::merge {

StackMergeOrder StackMergeOrder::stack(std::span<const ColumnarReader* const> readers) {
  std::vector<uint32_t> num_rows;
  for (const ColumnarReader* reader : readers) num_rows.push_back(reader->num_rows());
  return stack_from_num_rows(num_rows);
}

StackMergeOrder StackMergeOrder::stack_from_num_rows(std::span<const uint32_t> num_rows) {
  StackMergeOrder order;
  uint32_t total = 0;
  for (uint32_t n : num_rows) {
    // Counts 3, 0, 2 give 3, 3, 5: each entry is the row id just past its input.
    total += n;
    order.cumulated_row_ids.push_back(total);
  }
  return order;
}

}  // namespace kestrow_columnar::columnar::merge
