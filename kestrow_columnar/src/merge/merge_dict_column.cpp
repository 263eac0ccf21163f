/*
 * Merges byte or string columns, each with its own term dictionary, into one dictionary and one
 * column of term ordinals. The inputs' sorted terms are merged first: each surviving term is
 * written once, and its new ordinal is recorded for each input that holds it.
 * RemappedTermOrdinalsValues then reads the old ordinals in the merged row order and translates
 * them through that mapping, so the dictionary has to be finished before the values are iterated.
 * The length of the dictionary is written last.
 */
#include "kestrow_columnar/merge/merge_dict_column.h"

#include "kestrow_columnar/column/serialize.h"
#include "kestrow_columnar/merge/term_merger.h"
#include "kestrow_common/bitset.h"

namespace kestrow_columnar::columnar::merge {

using kestrow_common::IoResult;

namespace {

// The terms held by the alive rows of an input.
kestrow_common::BitSet compute_term_bitset(const BytesColumn& column,
                                           const kestrow_common::ReadOnlyBitSet& alive,
                                           uint32_t num_rows) {
  const auto num_terms = static_cast<uint32_t>(column.num_terms());
  kestrow_common::BitSet used = kestrow_common::BitSet::with_max_value(num_terms);
  const Column<uint64_t>& ords = column.term_ord_column;
  for (uint32_t row : alive) {
    // Ending the walk here relies on the alive rows coming in ascending order.
    if (row >= num_rows) break;
    const RowRange r = ords.index.value_row_ids(row);
    for (uint32_t pos = r.start; pos < r.end; ++pos) {
      const uint64_t ord = ords.values->get_val(pos);
      // Keeps the insert within the bitset, which is sized by the number of terms.
      if (ord < num_terms) used.insert(static_cast<uint32_t>(ord));
    }
  }
  return used;
}

}  // namespace

BoxedIter<uint64_t> RemappedTermOrdinalsValues::boxed_iter() const {
  return order_->stack() ? boxed_iter_stacked() : boxed_iter_shuffled();
}

// Stacking keeps the values of each input together and in order, so the value iterators are
// chained and the column index is not consulted.
BoxedIter<uint64_t> RemappedTermOrdinalsValues::boxed_iter_stacked() const {
  return chain_iters<uint64_t>(columns_.size(), [this](size_t i) -> BoxedIter<uint64_t> {
    const BytesColumn* c = columns_[i];
    if (c == nullptr) return nullptr;
    const auto segment = static_cast<uint32_t>(i);
    return map_iter<uint64_t, uint64_t>(
        c->term_ord_column.values->iter(),
        [this, segment](uint64_t ord) { return mapping_->new_ordinal(segment, ord); });
  });
}

// pos, end and segment persist between calls, so a row with several values is drained before the
// next row address is read.
BoxedIter<uint64_t> RemappedTermOrdinalsValues::boxed_iter_shuffled() const {
  return iter_from_fn<uint64_t>([this, new_row = size_t{0}, pos = uint32_t{0}, end = uint32_t{0},
                                 segment = uint32_t{0}]() mutable -> std::optional<uint64_t> {
    const auto& rows = order_->shuffled()->new_row_id_to_old_row_id;
    // A loop and not a single test, since rows without values and absent columns leave pos equal
    // to end and have to be passed over.
    while (pos == end) {
      if (new_row == rows.size()) return std::nullopt;
      const RowAddr addr = rows[new_row++];
      KESTROW_ASSERT(addr.segment_ord < columns_.size(),
                     "row address of an input that is not merged");
      const BytesColumn* c = columns_[addr.segment_ord];
      if (c == nullptr) continue;
      const RowRange r = c->term_ord_column.index.value_row_ids(addr.row_id);
      segment = addr.segment_ord;
      pos = r.start;
      end = r.end;
    }
    const uint64_t old = columns_[segment]->term_ord_column.values->get_val(pos++);
    return mapping_->new_ordinal(segment, old);
  });
}

IoResult<void> merge_bytes_or_str_column(const column_index::MergedColumnIndex& merged_index,
                                         std::span<const BytesColumn* const> columns,
                                         std::span<const uint32_t> num_rows,
                                         const MergeRowOrder& order, kestrow_common::Write& out) {
  kestrow_common::CountingWriter<kestrow_common::Write*> counting(&out);
  TermOrdinalMapping mapping;
  std::vector<TermStreamer> streams;
  for (const BytesColumn* column : columns) {
    if (column == nullptr) {
      // An absent column still takes a place in the mapping and in the streams, so that the input
      // numbers given by the merger fit mapping, streams and columns alike.
      mapping.add_segment(0);
      streams.emplace_back(kestrow_common::OwnedBytes(), std::nullopt, std::nullopt, std::nullopt);
      continue;
    }
    mapping.add_segment(column->num_terms());
    auto stream = column->dictionary->stream();
    if (!stream) return std::unexpected(stream.error());
    streams.push_back(std::move(*stream));
  }

  // With deletes, the terms that the alive rows of each input still use.
  std::vector<std::optional<kestrow_common::BitSet>> used_terms(columns.size());
  if (const ShuffledMergeOrder* shuffled = order.shuffled()) {
    KESTROW_ASSERT(shuffled->alive_bitsets.size() == columns.size(),
                   "assertion failed: merge_row_order.alive_bitsets.len() == columns.len()");
    for (size_t i = 0; i < columns.size(); ++i) {
      // An entry left empty means that the input has no deletes, and the loop below then keeps
      // each of its terms.
      if (columns[i] != nullptr && shuffled->alive_bitsets[i]) {
        used_terms[i] = compute_term_bitset(*columns[i], *shuffled->alive_bitsets[i], num_rows[i]);
      }
    }
  }

  TermMerger merger(std::move(streams));
  kestrow_sstable::Writer<kestrow_sstable::VoidSSTable, kestrow_common::Write*> dictionary(
      &counting);
  // New ordinals are dense and follow term order. With inputs {apple, pear} and {fig, pear}, where
  // no alive row uses apple, fig becomes 0 and pear 1; the first input maps 1 to 1, the second
  // maps 0 to 0 and 1 to 1.
  uint64_t next_ordinal = 0;
  for (;;) {
    auto more = merger.advance();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    bool survives = false;
    for (uint32_t input : merger.current_inputs()) {
      const auto& used = used_terms[input];
      // One input that still needs the term is enough to keep it.
      if (!used || used->contains(static_cast<uint32_t>(merger.term_ord(input)))) {
        survives = true;
        break;
      }
    }
    // Leaving before the increment means that a dropped term uses up no ordinal.
    if (!survives) continue;
    if (auto r = dictionary.insert(merger.key()); !r) return r;
    // Inputs whose alive rows no longer use the term get the new ordinal too; the entry is simply
    // not needed there.
    for (uint32_t input : merger.current_inputs()) {
      mapping.per_segment_new_term_ordinals[input][merger.term_ord(input)] = next_ordinal;
    }
    ++next_ordinal;
  }
  if (auto r = std::move(dictionary).finish(); !r) return std::unexpected(r.error());
  // Taken before the ordinals pass through the same writer, so that it counts the dictionary's
  // bytes alone.
  const auto dictionary_len = static_cast<uint32_t>(counting.written_bytes());

  const RemappedTermOrdinalsValues values(columns, mapping, order);
  if (auto r =
          column::serialize_column_mappable_to_u64(merged_index.serializable(), values, counting);
      !r) {
    return r;
  }
  return column::write_u32(dictionary_len, counting);
}

}  // namespace kestrow_columnar::columnar::merge
