// ColumnIndex: the map from the rows (documents) of a column to the positions of their values.
//
// Empty: no row has a value (only in memory, for a column a segment lacks). Full: every row has
// exactly one value, at its own position. Optional: at most one value per row, positions dense over
// the rows that have one (OptionalIndex). Multivalued: any number per row, the row's values at the
// positions start(row) to start(row + 1), from a column of num_docs + 1 start offsets.
// Immutable and shared with its column; every operation is read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "kestrow_columnar/column_index/optional_index.h"
#include "kestrow_columnar/column_values/column_values.h"

namespace kestrow_columnar {
namespace column_index {

enum class Cardinality : uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

// "Full", "Optional", "Multivalued".
const char* cardinality_name(Cardinality c);

struct EmptyIndex {
  uint32_t num_docs = 0;
};
struct FullIndex {};

class MultiValueIndex {
 public:
  // At least one start offset (checked where the index is opened).
  explicit MultiValueIndex(std::shared_ptr<const ColumnValues<uint32_t>> start_index_column)
      : start_index_column_(std::move(start_index_column)) {}

  uint32_t num_docs() const { return start_index_column_->num_vals() - 1; }
  // start(row) to start(row + 1); empty when the offsets decrease.
  RowRange range(uint32_t row) const {
    const uint32_t start = start_index_column_->get_val(row);
    const uint32_t end = start_index_column_->get_val(row + 1);
    return {start, end < start ? start : end};
  }
  const std::shared_ptr<const ColumnValues<uint32_t>>& start_index_column() const {
    return start_index_column_;
  }

 private:
  std::shared_ptr<const ColumnValues<uint32_t>> start_index_column_;
};

class ColumnIndex {
 public:
  using Variant = std::variant<EmptyIndex, FullIndex, OptionalIndex, MultiValueIndex>;

  ColumnIndex() : v_(FullIndex{}) {}
  ColumnIndex(EmptyIndex e) : v_(e) {}
  ColumnIndex(FullIndex f) : v_(f) {}
  ColumnIndex(OptionalIndex o) : v_(std::move(o)) {}
  ColumnIndex(MultiValueIndex m) : v_(std::move(m)) {}
  static ColumnIndex empty(uint32_t num_docs) { return ColumnIndex(EmptyIndex{num_docs}); }

  const Variant& variant() const { return v_; }
  bool is_empty() const { return std::holds_alternative<EmptyIndex>(v_); }
  const OptionalIndex* optional_index() const { return std::get_if<OptionalIndex>(&v_); }
  const MultiValueIndex* multivalued_index() const { return std::get_if<MultiValueIndex>(&v_); }

  // The stored cardinality; an Empty index counts as Optional.
  Cardinality get_cardinality() const;

  // The value positions of the row (empty when it has none).
  RowRange value_row_ids(uint32_t row) const;
  // Whether the row has at least one value (rows below the number of rows).
  bool has_value(uint32_t row) const;
  // The value positions of the documents [start, end). A Multivalued index includes the values of
  // document end itself when end is below its number of documents.
  RowRange docid_range_to_rowids(uint32_t start, uint32_t end) const;
  // Replaces the increasing value positions, in place, by the documents holding them (each listed
  // once), starting the walk at document first_doc.
  void select_batch_in_place(uint32_t first_doc, std::vector<uint32_t>& positions) const;

 private:
  Variant v_;
};

// What a writer hands to serialisation. The iterables are borrowed and must outlive the call.
class SerializableColumnIndex {
 public:
  static SerializableColumnIndex full() { return SerializableColumnIndex(Cardinality::Full); }
  // The strictly increasing rows that have a value, over num_rows rows.
  static SerializableColumnIndex optional(const Iterable<uint32_t>& non_null_rows,
                                          uint32_t num_rows) {
    SerializableColumnIndex s(Cardinality::Optional);
    s.rows_ = &non_null_rows;
    s.num_rows_ = num_rows;
    return s;
  }
  // The num_rows + 1 start offsets.
  static SerializableColumnIndex multivalued(const Iterable<uint32_t>& start_offsets) {
    SerializableColumnIndex s(Cardinality::Multivalued);
    s.rows_ = &start_offsets;
    return s;
  }

  Cardinality cardinality() const { return cardinality_; }
  const Iterable<uint32_t>& non_null_rows() const { return *rows_; }
  const Iterable<uint32_t>& start_offsets() const { return *rows_; }
  uint32_t num_rows() const { return num_rows_; }

 private:
  explicit SerializableColumnIndex(Cardinality c) : cardinality_(c) {}
  Cardinality cardinality_;
  const Iterable<uint32_t>* rows_ = nullptr;
  uint32_t num_rows_ = 0;
};

// The cardinality code and the body; gives the number of bytes written.
IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index,
                                          kestrow_common::Write& out);
// Errors: "Failed to deserialize column index. Empty buffer." (UnexpectedEof), "Invalid data"
// (InvalidData) for a code above 2, and those of the optional index and the offset codecs. Never
// Empty.
IoResult<ColumnIndex> open_column_index(kestrow_common::OwnedBytes bytes);

}  // namespace column_index

using column_index::Cardinality;
using column_index::ColumnIndex;
using column_index::SerializableColumnIndex;

}  // namespace kestrow_columnar
