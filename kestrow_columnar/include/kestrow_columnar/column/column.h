// Column<T>: one opened column of a columnar file: its column index (which rows have which value
// positions) and its values in position order. Cheap to copy; copies share the values.
//
// FirstValueWithDefault: a column seen row by row, each row giving its first value or a fallback.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>

#include "kestrow_columnar/column_index/column_index.h"
#include "kestrow_columnar/column_values/column_values.h"
#include "kestrow_columnar/column_values/monotonic_column.h"
#include "kestrow_columnar/column_values/monotonic_mapping.h"
#include "kestrow_columnar/column_values/vec_column.h"

namespace kestrow_columnar {
namespace column {

// The values of one row, in position order.
template <typename T>
class RowValues {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    Iterator(const ColumnValues<T>* values, uint32_t pos) : values_(values), pos_(pos) {}
    T operator*() const { return values_->get_val(pos_); }
    Iterator& operator++() {
      ++pos_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return pos_ == o.pos_; }

   private:
    const ColumnValues<T>* values_;
    uint32_t pos_;
  };

  RowValues(const ColumnValues<T>* values, RowRange range) : values_(values), range_(range) {}
  Iterator begin() const { return Iterator(values_, range_.start); }
  Iterator end() const { return Iterator(values_, range_.end); }
  uint32_t size() const { return range_.end - range_.start; }
  bool empty() const { return range_.end == range_.start; }

 private:
  const ColumnValues<T>* values_;
  RowRange range_;
};

template <typename T = uint64_t>
struct Column {
  using Value = T;

  ColumnIndex index;
  std::shared_ptr<const ColumnValues<T>> values;

  // A column of num_docs rows without values.
  static Column build_empty_column(uint32_t num_docs) {
    return Column{ColumnIndex::empty(num_docs),
                  std::make_shared<const VecColumn<T>>(std::vector<T>{}, T{}, T{})};
  }

  // Empty: its row count; Full: the number of values; Optional: its rows; Multivalued: the start
  // offsets minus one.
  uint32_t num_docs() const {
    if (const auto* e = std::get_if<column_index::EmptyIndex>(&index.variant())) {
      return e->num_docs;
    }
    if (const auto* o = index.optional_index()) return o->num_docs();
    if (const auto* m = index.multivalued_index()) return m->num_docs();
    return values->num_vals();
  }
  T min_value() const { return values->min_value(); }
  T max_value() const { return values->max_value(); }
  Cardinality get_cardinality() const { return index.get_cardinality(); }

  RowValues<T> values_for_doc(uint32_t row) const {
    return RowValues<T>(values.get(), index.value_row_ids(row));
  }
  std::optional<T> first(uint32_t row) const {
    const RowRange r = index.value_row_ids(row);
    if (r.start == r.end) return std::nullopt;
    return values->get_val(r.start);
  }

  // The same index, the values as their order-preserving u64 form.
  Column<uint64_t> as_u64_column() const requires
      column_values::monotonic_mapping::MappableToU64<T> {
    if constexpr (std::is_same_v<T, uint64_t>) {
      return *this;
    } else {
      return Column<uint64_t>{
          index,
          column_values::monotonic_map_column<column_values::StrictlyMonotonicMappingToInternal<T>>(
              values)};
    }
  }

  // Row by row: the row's first value, or the fallback.
  std::shared_ptr<const ColumnValues<uint64_t>> first_or_default_values(
      uint64_t fallback) const requires std::is_same_v<T, uint64_t>;
};

class FirstValueWithDefault final
    : public column_values::ColumnValuesImpl<FirstValueWithDefault, uint64_t> {
 public:
  FirstValueWithDefault(Column<uint64_t> column, uint64_t fallback_value)
      : column_(std::move(column)), fallback_value_(fallback_value) {}

  uint64_t get_val(uint32_t row) const override {
    const RowRange r = column_.index.value_row_ids(row);
    return r.start != r.end ? column_.values->get_val(r.start) : fallback_value_;
  }
  // The bounds of the stored values; the fallback does not count.
  uint64_t min_value() const override { return column_.values->min_value(); }
  uint64_t max_value() const override { return column_.values->max_value(); }
  uint32_t num_vals() const override { return column_.index.is_empty() ? 0 : column_.num_docs(); }

 private:
  Column<uint64_t> column_;
  uint64_t fallback_value_;
};

template <typename T>
std::shared_ptr<const ColumnValues<uint64_t>> Column<T>::first_or_default_values(
    uint64_t fallback) const requires std::is_same_v<T, uint64_t> {
  return std::make_shared<const FirstValueWithDefault>(*this, fallback);
}

}  // namespace column

using column::Column;
using column::FirstValueWithDefault;

}  // namespace kestrow_columnar
