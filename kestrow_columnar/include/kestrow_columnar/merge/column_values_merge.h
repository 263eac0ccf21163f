// MergedColumnValues<T>: the values of a merged column, read from the inputs' columns in merge row
// order, every walk starting again from the first value.
//
// Stack: each present input's values in value order. Shuffled: for every new row, the values of
// its old row in its input, in position order; inputs without the column contribute nothing.
// Borrows the indexes, the values and the order, which must outlive it.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "kestrow_columnar/column_index/column_index.h"
#include "kestrow_columnar/column_values/column_values.h"
#include "kestrow_columnar/merge/merge_row_order.h"
#include "kestrow_common/assert.h"

namespace kestrow_columnar {
namespace column_values {

template <typename T>
class MergedColumnValues final : public Iterable<T> {
 public:
  using Values = std::shared_ptr<const ColumnValues<T>>;

  // One index and one (possibly null) values per input.
  MergedColumnValues(std::span<const ColumnIndex> indexes, std::span<const Values> values,
                     const columnar::merge::MergeRowOrder& order)
      : indexes_(indexes), values_(values), order_(&order) {}

  BoxedIter<T> boxed_iter() const override {
    if (order_->stack()) {
      return chain_iters<T>(values_.size(), [values = values_](size_t i) {
        return values[i] ? values[i]->iter() : BoxedIter<T>();
      });
    }
    return iter_from_fn<T>(
        [this, new_row = size_t{0}, pos = uint32_t{0}, end = uint32_t{0},
         col = static_cast<const ColumnValues<T>*>(nullptr)]() mutable -> std::optional<T> {
          const auto& rows = order_->shuffled()->new_row_id_to_old_row_id;
          while (pos == end) {
            if (new_row == rows.size()) return std::nullopt;
            const auto addr = rows[new_row++];
            KESTROW_ASSERT(addr.segment_ord < values_.size(),
                           "row address of an input that is not merged");
            col = values_[addr.segment_ord].get();
            if (col == nullptr) continue;
            const RowRange r = indexes_[addr.segment_ord].value_row_ids(addr.row_id);
            pos = r.start;
            end = r.end;
          }
          return col->get_val(pos++);
        });
  }

 private:
  std::span<const ColumnIndex> indexes_;
  std::span<const Values> values_;
  const columnar::merge::MergeRowOrder* order_;
};

}  // namespace column_values

using column_values::MergedColumnValues;

}  // namespace kestrow_columnar
