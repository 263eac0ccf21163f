// MonotonicMappingColumn: a column of stored values seen through a mapping, as a column of the
// mapping's outer type (for example the u64 of a codec reader as i64, f64 or dates).
//
// Inner is either a concrete column type held by value (a codec reader: one get_val is one unpack
// and one conversion, no second indirect call) or a std::shared_ptr to a ColumnValues of the
// mapping's inner type (one indirect call into it). Value-range searches map only the two bounds
// backwards and search in the stored space. Immutable; shares its inner column.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "kestrow_columnar/column_values/column_values.h"
#include "kestrow_columnar/column_values/monotonic_mapping.h"

namespace kestrow_columnar {
namespace column_values {
namespace monotonic_column {

template <typename T>
struct is_shared_ptr : std::false_type {};
template <typename T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <typename Inner, monotonic_mapping::MonotonicValueMapping Mapping>
class MonotonicMappingColumn final
    : public ColumnValuesImpl<MonotonicMappingColumn<Inner, Mapping>, typename Mapping::Outer> {
 public:
  using Outer = typename Mapping::Outer;

  explicit MonotonicMappingColumn(Inner inner, Mapping mapping = {})
      : inner_(std::move(inner)), mapping_(mapping) {}

  Outer get_val(uint32_t idx) const override { return Mapping::forward(in().get_val(idx)); }
  void get_row_ids_for_value_range(const ValueRange<Outer>& range, RowRange rows,
                                   std::vector<uint32_t>& out) const override {
    in().get_row_ids_for_value_range(
        ValueRange<typename Mapping::Inner>{Mapping::backward(range.low),
                                            Mapping::backward(range.high)},
        rows, out);
  }
  Outer min_value() const override { return Mapping::forward(in().min_value()); }
  Outer max_value() const override { return Mapping::forward(in().max_value()); }
  uint32_t num_vals() const override { return in().num_vals(); }

  const auto& inner() const { return in(); }

 private:
  const auto& in() const {
    if constexpr (is_shared_ptr<Inner>::value) {
      return *inner_;
    } else {
      return inner_;
    }
  }

  Inner inner_;
  [[no_unique_address]] Mapping mapping_;
};

// The column seen through the mapping, shared.
template <typename Mapping, typename Inner>
std::shared_ptr<const ColumnValues<typename Mapping::Outer>> monotonic_map_column(Inner inner) {
  return std::make_shared<const MonotonicMappingColumn<Inner, Mapping>>(std::move(inner));
}

}  // namespace monotonic_column

using monotonic_column::monotonic_map_column;
using monotonic_column::MonotonicMappingColumn;

}  // namespace column_values
}  // namespace kestrow_columnar
