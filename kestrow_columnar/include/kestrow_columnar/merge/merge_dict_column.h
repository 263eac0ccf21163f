// Merging bytes and text columns: their dictionaries are merged into one (terms that no surviving
// row uses are dropped when rows were deleted), and every input's term ordinals are renumbered into
// the merged dictionary.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrow_columnar/column/dictionary_encoded.h"
#include "kestrow_columnar/merge/column_index_merge.h"
#include "kestrow_columnar/merge/merge_row_order.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/writer.h"

namespace kestrow_columnar {
namespace columnar {
namespace merge {

// Per input, the new ordinal of every old term ordinal.
struct TermOrdinalMapping {
  std::vector<std::vector<uint64_t>> per_segment_new_term_ordinals;

  void add_segment(uint64_t num_terms) {
    per_segment_new_term_ordinals.emplace_back(static_cast<size_t>(num_terms), 0);
  }
  // An ordinal outside the input's dictionary is a broken invariant.
  uint64_t new_ordinal(uint32_t segment_ord, uint64_t old_ordinal) const {
    const auto& ords = per_segment_new_term_ordinals[segment_ord];
    KESTROW_ASSERT(old_ordinal < ords.size(), "term ordinal outside its input's dictionary");
    return ords[static_cast<size_t>(old_ordinal)];
  }
};

// The new term ordinals of the merged column, in merge row order.
class RemappedTermOrdinalsValues final : public Iterable<uint64_t> {
 public:
  RemappedTermOrdinalsValues(std::span<const BytesColumn* const> columns,
                             const TermOrdinalMapping& mapping, const MergeRowOrder& order)
      : columns_(columns), mapping_(&mapping), order_(&order) {}
  BoxedIter<uint64_t> boxed_iter() const override;

 private:
  BoxedIter<uint64_t> boxed_iter_stacked() const;
  BoxedIter<uint64_t> boxed_iter_shuffled() const;

  std::span<const BytesColumn* const> columns_;
  const TermOrdinalMapping* mapping_;
  const MergeRowOrder* order_;
};

// Writes the body of a merged bytes or text column: the dictionary, the column index, the term
// ordinals, the u32 index length and the u32 dictionary length. One column (or null) and its row
// count per input; the merged index must come from the same inputs and order.
kestrow_common::IoResult<void> merge_bytes_or_str_column(
    const column_index::MergedColumnIndex& merged_index,
    std::span<const BytesColumn* const> columns, std::span<const uint32_t> num_rows,
    const MergeRowOrder& order, kestrow_common::Write& out);

}  // namespace merge
}  // namespace columnar
}  // namespace kestrow_columnar
