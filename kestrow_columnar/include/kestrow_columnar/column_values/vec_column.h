// VecColumn: an in-memory column over a list of values with their minimum and maximum (computed by
// the creator, or by from_values). The linear codecs train their lines on it.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "kestrow_columnar/column_values/column_values.h"

namespace kestrow_columnar {
namespace column_values {

template <typename T = uint64_t>
class VecColumn final : public ColumnValuesImpl<VecColumn<T>, T> {
 public:
  VecColumn(std::vector<T> values, T min_value, T max_value)
      : values_(std::move(values)), min_value_(min_value), max_value_(max_value) {}
  // The bounds from the values (T{} for both when there are none).
  static VecColumn from_values(std::vector<T> values) {
    T lo{};
    T hi{};
    if (!values.empty()) {
      const auto [a, b] = std::minmax_element(values.begin(), values.end());
      lo = *a;
      hi = *b;
    }
    return VecColumn(std::move(values), lo, hi);
  }

  // A position beyond the list is an assertion failure.
  T get_val(uint32_t idx) const override {
    KESTROW_ASSERT(idx < values_.size(), "index out of bounds");
    return values_[idx];
  }
  void get_range(uint64_t start, std::span<T> output) const override {
    KESTROW_ASSERT(start <= values_.size() && output.size() <= values_.size() - start,
                   "range end index out of range");
    std::copy_n(values_.begin() + static_cast<ptrdiff_t>(start), output.size(), output.begin());
  }
  T min_value() const override { return min_value_; }
  T max_value() const override { return max_value_; }
  uint32_t num_vals() const override { return static_cast<uint32_t>(values_.size()); }

  const std::vector<T>& values() const { return values_; }

 private:
  std::vector<T> values_;
  T min_value_;
  T max_value_;
};

}  // namespace column_values

using column_values::VecColumn;

}  // namespace kestrow_columnar
