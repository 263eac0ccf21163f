// MergeRowOrder: the order in which the rows of several columnar files become the rows of the
// merged file.
//
// Stack: the inputs' rows one after the other (running sums of their row counts). Shuffled: the
// old address (input, row) of every new row in new-row order, rows not listed being dropped, and
// per input the alive rows when it has deletes. The order is the caller's and is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kestrow_common/bitset.h"

namespace kestrow_columnar {
namespace columnar {

class ColumnarReader;

namespace merge {

struct RowAddr {
  uint32_t segment_ord = 0;
  uint32_t row_id = 0;
  friend bool operator==(const RowAddr&, const RowAddr&) = default;
};

struct StackMergeOrder {
  // Entry i: the row count of inputs 0 to i.
  std::vector<uint32_t> cumulated_row_ids;

  static StackMergeOrder stack(std::span<const ColumnarReader* const> readers);
  static StackMergeOrder stack_from_num_rows(std::span<const uint32_t> num_rows);

  // The first new row of input i.
  uint32_t offset(size_t i) const { return i == 0 ? 0 : cumulated_row_ids[i - 1]; }
  // The rows of input i.
  uint32_t num_rows_of(size_t i) const {
    const uint32_t end = cumulated_row_ids[i];
    return end > offset(i) ? end - offset(i) : 0;
  }
  uint32_t num_rows() const { return cumulated_row_ids.empty() ? 0 : cumulated_row_ids.back(); }
};

struct ShuffledMergeOrder {
  std::vector<RowAddr> new_row_id_to_old_row_id;
  std::vector<std::optional<kestrow_common::ReadOnlyBitSet>> alive_bitsets;

  uint32_t num_rows() const { return static_cast<uint32_t>(new_row_id_to_old_row_id.size()); }
};

class MergeRowOrder {
 public:
  MergeRowOrder(StackMergeOrder s) : v_(std::move(s)) {}
  MergeRowOrder(ShuffledMergeOrder s) : v_(std::move(s)) {}

  const StackMergeOrder* stack() const { return std::get_if<StackMergeOrder>(&v_); }
  const ShuffledMergeOrder* shuffled() const { return std::get_if<ShuffledMergeOrder>(&v_); }
  uint32_t num_rows() const { return stack() ? stack()->num_rows() : shuffled()->num_rows(); }

 private:
  std::variant<StackMergeOrder, ShuffledMergeOrder> v_;
};

}  // namespace merge
}  // namespace columnar
}  // namespace kestrow_columnar
