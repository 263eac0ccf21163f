// Merging the column indexes of several inputs into the index of the merged column.
//
// The merged cardinality is the largest the inputs contribute (Full < Optional < Multivalued): an
// Empty input counts as Optional unless it has no rows; with deletes (Shuffled with alive rows) an
// input contributes what its alive rows show, so deletions can lower a column's cardinality. The
// rows (Optional) or start offsets (Multivalued) of the result are computed lazily from the
// inputs on every walk, never gathered into lists.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kestrow_columnar/column_index/column_index.h"
#include "kestrow_columnar/merge/merge_row_order.h"

namespace kestrow_columnar {
namespace column_index {

using columnar::merge::MergeRowOrder;
using columnar::merge::RowAddr;
using columnar::merge::ShuffledMergeOrder;
using columnar::merge::StackMergeOrder;

// The number of values of a row (0 for a row beyond the index).
uint32_t num_values_of_row(const ColumnIndex& index, uint32_t row);

// The merged index; it borrows the inputs' indexes and the row order, which must outlive it.
class MergedColumnIndex {
 public:
  Cardinality cardinality() const { return cardinality_; }
  SerializableColumnIndex serializable() const;

 private:
  friend MergedColumnIndex merge_column_index(std::span<const ColumnIndex>, const MergeRowOrder&);
  Cardinality cardinality_ = Cardinality::Full;
  uint32_t num_rows_ = 0;
  std::shared_ptr<const Iterable<uint32_t>> source_;
};

// One index per input (ColumnIndex::empty with its row count for an input without the column).
MergedColumnIndex merge_column_index(std::span<const ColumnIndex> indexes,
                                     const MergeRowOrder& order);

// The rows of stacked inputs that have a value, each input shifted by its first new row. A
// Multivalued input is the assertion "No multivalued index is allowed when stacking column index".
class StackedOptionalIndex final : public Iterable<uint32_t> {
 public:
  StackedOptionalIndex(std::span<const ColumnIndex> indexes, const StackMergeOrder& order)
      : indexes_(indexes), order_(&order) {}
  BoxedIter<uint32_t> boxed_iter() const override;

 private:
  std::span<const ColumnIndex> indexes_;
  const StackMergeOrder* order_;
};

// The new rows whose old row has a value.
class ShuffledIndex final : public Iterable<uint32_t> {
 public:
  ShuffledIndex(std::span<const ColumnIndex> indexes, const ShuffledMergeOrder& order)
      : indexes_(indexes), order_(&order) {}
  BoxedIter<uint32_t> boxed_iter() const override;

 private:
  std::span<const ColumnIndex> indexes_;
  const ShuffledMergeOrder* order_;
};

// The start offsets of stacked inputs: each input's own offsets, shifted by the values before it.
class StackedMultivaluedIndex final : public Iterable<uint32_t> {
 public:
  StackedMultivaluedIndex(std::span<const ColumnIndex> indexes, const StackMergeOrder& order)
      : indexes_(indexes), order_(&order) {}
  BoxedIter<uint32_t> boxed_iter() const override;

 private:
  std::span<const ColumnIndex> indexes_;
  const StackMergeOrder* order_;
};

// Per new row, the number of values of its old row.
BoxedIter<uint32_t> iter_num_values(std::span<const ColumnIndex> indexes,
                                    const ShuffledMergeOrder& order);
// 0, then the running sum after each count: one more offset than counts.
BoxedIter<uint32_t> integrate_num_vals(BoxedIter<uint32_t> num_vals);

// The start offsets of a shuffled multivalued column.
class ShuffledMultivaluedIndex final : public Iterable<uint32_t> {
 public:
  ShuffledMultivaluedIndex(std::span<const ColumnIndex> indexes, const ShuffledMergeOrder& order)
      : indexes_(indexes), order_(&order) {}
  BoxedIter<uint32_t> boxed_iter() const override {
    return integrate_num_vals(iter_num_values(indexes_, *order_));
  }

 private:
  std::span<const ColumnIndex> indexes_;
  const ShuffledMergeOrder* order_;
};

}  // namespace column_index
}  // namespace kestrow_columnar
