/*
 * Works out the cardinality of a merged column and yields, in the merged row order, the rows that
 * hold a value or the start offset of each row's values. merge_column_index settles the
 * cardinality first and then builds the one source that fits it, in a stacked or a shuffled form;
 * a Full result needs no source. The sources compute nothing until they are iterated, and the
 * stacked iterators hold a span over the inputs and a pointer to the order, so what these refer to
 * must outlive them.
 */
#include "kestrow_columnar/merge/column_index_merge.h"

#include <algorithm>

#include "kestrow_common/assert.h"

namespace kestrow_columnar::column_index {

namespace {

const ColumnIndex& index_of(std::span<const ColumnIndex> indexes, uint32_t segment_ord) {
  KESTROW_ASSERT(segment_ord < indexes.size(), "row address of an input that is not merged");
  return indexes[segment_ord];
}

// The cardinality an input declares; an Empty input counts as Optional unless it has no rows.
Cardinality declared_cardinality(const ColumnIndex& index) {
  if (const auto* e = std::get_if<EmptyIndex>(&index.variant())) {
    // Full is the value the maximum in merged_cardinality starts from, so an input without rows
    // does not raise the result.
    return e->num_docs > 0 ? Cardinality::Optional : Cardinality::Full;
  }
  return index.get_cardinality();
}

Cardinality cardinality_of_count(uint32_t num_values) {
  if (num_values == 0) return Cardinality::Optional;
  return num_values == 1 ? Cardinality::Full : Cardinality::Multivalued;
}

// What an input with deletes contributes: the largest cardinality its alive rows show, the walk
// ending once the declared one is reached.
Cardinality alive_cardinality(const ColumnIndex& index,
                              const kestrow_common::ReadOnlyBitSet& alive) {
  const Cardinality declared = declared_cardinality(index);
  // A Full input has one value in each row whichever rows are deleted, so the walk can be skipped.
  if (declared == Cardinality::Full) return Cardinality::Full;
  // Also the result for an input with no alive row. If the alive rows of a Multivalued input hold
  // 1, 0 and 1 values, seen goes Full, Optional, Optional, and the input counts as Optional in the
  // merge.
  Cardinality seen = Cardinality::Full;
  for (uint32_t row : alive) {
    seen = std::max(seen, cardinality_of_count(num_values_of_row(index, row)));
    if (seen == declared) break;
  }
  return seen;
}

Cardinality merged_cardinality(std::span<const ColumnIndex> indexes, const MergeRowOrder& order) {
  Cardinality result = Cardinality::Full;
  // Stacking drops no rows, so the declared cardinalities are enough.
  if (order.stack()) {
    for (const ColumnIndex& index : indexes) result = std::max(result, declared_cardinality(index));
    return result;
  }
  const ShuffledMergeOrder& shuffled = *order.shuffled();
  const size_t n = std::min(indexes.size(), shuffled.alive_bitsets.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& alive = shuffled.alive_bitsets[i];
    if (!alive) {
      result = std::max(result, declared_cardinality(indexes[i]));
      // No later input can raise the result above Multivalued.
      if (result == Cardinality::Multivalued) break;
    } else {
      result = std::max(result, alive_cardinality(indexes[i], *alive));
    }
  }
  return result;
}

}  // namespace

uint32_t num_values_of_row(const ColumnIndex& index, uint32_t row) {
  if (const auto* m = index.multivalued_index()) {
    // A multivalued index is not asked for the range of a row past its end; such a row counts as
    // having no values.
    if (row >= m->num_docs()) return 0;
    const RowRange r = m->range(row);
    return r.end - r.start;
  }
  const RowRange r = index.value_row_ids(row);
  return r.end - r.start;
}

SerializableColumnIndex MergedColumnIndex::serializable() const {
  // source_ stays null for Full, which is why that case returns before anything dereferences it.
  switch (cardinality_) {
    case Cardinality::Full:
      return SerializableColumnIndex::full();
    case Cardinality::Optional:
      // The source yields just the rows that have a value, so the total row count has to be passed
      // beside it.
      return SerializableColumnIndex::optional(*source_, num_rows_);
    case Cardinality::Multivalued:
      break;
  }
  return SerializableColumnIndex::multivalued(*source_);
}

MergedColumnIndex merge_column_index(std::span<const ColumnIndex> indexes,
                                     const MergeRowOrder& order) {
  MergedColumnIndex merged;
  merged.cardinality_ = merged_cardinality(indexes, order);
  merged.num_rows_ = order.num_rows();
  const StackMergeOrder* stack = order.stack();
  const ShuffledMergeOrder* shuffled = order.shuffled();
  switch (merged.cardinality_) {
    case Cardinality::Full:
      break;
    case Cardinality::Optional:
      if (stack) {
        merged.source_ = std::make_shared<const StackedOptionalIndex>(indexes, *stack);
      } else {
        merged.source_ = std::make_shared<const ShuffledIndex>(indexes, *shuffled);
      }
      break;
    case Cardinality::Multivalued:
      if (stack) {
        merged.source_ = std::make_shared<const StackedMultivaluedIndex>(indexes, *stack);
      } else {
        merged.source_ = std::make_shared<const ShuffledMultivaluedIndex>(indexes, *shuffled);
      }
      break;
  }
  return merged;
}

// Goes input by input: a Full one counts from full_row to full_end, an Optional one yields its own
// rows shifted by the input's offset, and an Empty one yields nothing. A Full input of 2 rows
// followed by an Optional one of 3 rows with a value in row 1 gives 0, 1 and then 1 + 2 = 3.
BoxedIter<uint32_t> StackedOptionalIndex::boxed_iter() const {
  struct State {
    std::span<const ColumnIndex> indexes;
    const StackMergeOrder* order;
    size_t next_input = 0;
    uint32_t full_row = 0;
    uint32_t full_end = 0;
    BoxedIter<uint32_t> rows = nullptr;
    uint32_t rows_offset = 0;
  };
  return iter_from_fn<uint32_t>([s = State{indexes_, order_}]() mutable -> std::optional<uint32_t> {
    for (;;) {
      if (s.full_row < s.full_end) return s.full_row++;
      if (s.rows) {
        if (auto row = s.rows->next()) return *row + s.rows_offset;
        s.rows.reset();
      }
      if (s.next_input == s.indexes.size()) return std::nullopt;
      const size_t i = s.next_input++;
      const ColumnIndex& index = s.indexes[i];
      const uint32_t first = s.order->offset(i);
      // A multivalued input would have made the stacked result Multivalued in merged_cardinality,
      // and this source would not have been built.
      KESTROW_ASSERT(!index.multivalued_index(),
                     "No multivalued index is allowed when stacking column index");
      if (std::holds_alternative<FullIndex>(index.variant())) {
        s.full_row = first;
        s.full_end = first + s.order->num_rows_of(i);
      } else if (const auto* optional = index.optional_index()) {
        s.rows = optional->iter_rows();
        s.rows_offset = first;
      }
    }
  });
}

// Tests rows by their value count and not by the kind of index, because a Multivalued input can
// get here when its alive rows hold at most one value each.
BoxedIter<uint32_t> ShuffledIndex::boxed_iter() const {
  return iter_from_fn<uint32_t>([indexes = indexes_, order = order_,
                                 new_row = uint32_t{0}]() mutable -> std::optional<uint32_t> {
    const auto& rows = order->new_row_id_to_old_row_id;
    while (new_row < rows.size()) {
      const RowAddr addr = rows[new_row++];
      if (num_values_of_row(index_of(indexes, addr.segment_ord), addr.row_id) > 0) {
        // new_row has already moved on, so the matching row is the one before it.
        return new_row - 1;
      }
    }
    return std::nullopt;
  });
}

// Yields one start offset per merged row and a closing one. A Full input of 2 rows gives 0, 1, 2;
// an Optional one of 3 rows with a value in row 1 has offsets 0, 0, 1, 1, of which the first is
// skipped and the rest are raised by 2, so the whole is 0, 1, 2, 2, 3, 3.
BoxedIter<uint32_t> StackedMultivaluedIndex::boxed_iter() const {
  struct State {
    std::span<const ColumnIndex> indexes;
    const StackMergeOrder* order;
    size_t next_input = 0;
    const ColumnIndex* current = nullptr;
    uint32_t pos = 0;
    uint32_t len = 0;
    uint32_t rows = 0;
    uint32_t base = 0;
    uint32_t last = 0;
  };
  return iter_from_fn<uint32_t>([s = State{indexes_, order_}]() mutable -> std::optional<uint32_t> {
    for (;;) {
      if (s.current != nullptr && s.pos < s.len) {
        const uint32_t j = s.pos++;
        // An Empty input takes none of the branches below, so its rows repeat the base.
        uint32_t offset = 0;
        if (std::holds_alternative<FullIndex>(s.current->variant())) {
          offset = j;
        } else if (const auto* o = s.current->optional_index()) {
          // j == rows is the closing offset, which belongs to no row and so comes from the total
          // count.
          offset = j < s.rows ? o->rank(j) : o->num_non_nulls();
        } else if (const auto* m = s.current->multivalued_index()) {
          offset = m->start_index_column()->get_val(j);
        }
        s.last = s.base + offset;
        return s.last;
      }
      if (s.next_input == s.indexes.size()) return std::nullopt;
      const size_t i = s.next_input++;
      s.current = &s.indexes[i];
      s.rows = s.order->num_rows_of(i);
      const auto* m = s.current->multivalued_index();
      // The extra one is the closing offset. A later input without rows has len 1 and pos 1, and
      // so emits nothing.
      s.len = (m ? m->num_docs() : s.rows) + 1;
      // The first input's offsets as they are; every later one continues from the last emitted.
      s.pos = i == 0 ? 0 : 1;
      s.base = i == 0 ? 0 : s.last;
    }
  });
}

// The iterator keeps the address of order, which must therefore outlive it.
BoxedIter<uint32_t> iter_num_values(std::span<const ColumnIndex> indexes,
                                    const ShuffledMergeOrder& order) {
  return iter_from_fn<uint32_t>(
      [indexes, order = &order, new_row = size_t{0}]() mutable -> std::optional<uint32_t> {
        const auto& rows = order->new_row_id_to_old_row_id;
        if (new_row == rows.size()) return std::nullopt;
        const RowAddr addr = rows[new_row++];
        return num_values_of_row(index_of(indexes, addr.segment_ord), addr.row_id);
      });
}

// Turns value counts into start offsets by emitting 0 and then the running sum, so n counts give n
// + 1 offsets: 2, 0, 3 becomes 0, 2, 2, 5, and no counts at all still give the single 0.
BoxedIter<uint32_t> integrate_num_vals(BoxedIter<uint32_t> num_vals) {
  return iter_from_fn<uint32_t>([inner = std::move(num_vals), sum = uint32_t{0},
                                 started = false]() mutable -> std::optional<uint32_t> {
    if (!started) {
      started = true;
      return 0u;
    }
    const auto n = inner->next();
    if (!n) return std::nullopt;
    sum += *n;
    return sum;
  });
}

}  // namespace kestrow_columnar::column_index
