// ColumnValues<T>: read access by position to the values of a column (positions 0 to
// num_vals() - 1), as every column reader of the columnar store offers it.
//
// get_val, min_value, max_value and num_vals are the implementation's own; the batch operations,
// the value-range search and iter have generic forms here (the free functions in `generic`, which
// implementations can also call on their concrete type to avoid an indirect call per value) that
// an implementation may replace by faster ones with the same results. The concrete type behind
// the interface is recovered with downcast (run-time type information). Implementations are
// immutable and may be read by any number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrow_columnar/iterable.h"
#include "kestrow_common/assert.h"

namespace kestrow_columnar {
namespace column_values {

// A value range [low, high], both ends included.
template <typename T>
struct ValueRange {
  T low;
  T high;
};

// A position range [start, end).
struct RowRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

namespace generic {

// output[i] := get_val(indexes[i]), in groups of four; Out is T or std::optional<T>. Lists of
// different lengths assert.
template <typename C, typename Out>
void get_vals(const C& col, std::span<const uint32_t> indexes, std::span<Out> output) {
  KESTROW_ASSERT(indexes.size() == output.size(),
                 "assertion failed: indexes.len() == output.len()");
  const size_t n = indexes.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    output[i] = col.get_val(indexes[i]);
    output[i + 1] = col.get_val(indexes[i + 1]);
    output[i + 2] = col.get_val(indexes[i + 2]);
    output[i + 3] = col.get_val(indexes[i + 3]);
  }
  for (; i < n; ++i) output[i] = col.get_val(indexes[i]);
}

template <typename C, typename T>
void get_range(const C& col, uint64_t start, std::span<T> output) {
  for (size_t i = 0; i < output.size(); ++i) {
    output[i] = col.get_val(static_cast<uint32_t>(start + i));
  }
}

// Appends the positions of [rows.start, min(rows.end, num_vals)) whose value lies in the range.
template <typename C, typename T>
void get_row_ids_for_value_range(const C& col, const ValueRange<T>& range, RowRange rows,
                                 std::vector<uint32_t>& out) {
  const uint32_t end = std::min(rows.end, col.num_vals());
  for (uint32_t p = rows.start; p < end; ++p) {
    const T v = col.get_val(p);
    if (range.low <= v && v <= range.high) out.push_back(p);
  }
}

}  // namespace generic

template <typename T>
class ColumnValues {
 public:
  using Value = T;
  virtual ~ColumnValues() = default;

  // The value at a position below num_vals().
  virtual T get_val(uint32_t idx) const = 0;
  virtual void get_vals(std::span<const uint32_t> indexes, std::span<T> output) const {
    generic::get_vals(*this, indexes, output);
  }
  virtual void get_vals_opt(std::span<const uint32_t> indexes,
                            std::span<std::optional<T>> output) const {
    generic::get_vals(*this, indexes, output);
  }
  // output[i] := get_val(start + i) for every i of the output.
  virtual void get_range(uint64_t start, std::span<T> output) const {
    generic::get_range(*this, start, output);
  }
  // The positions p of the row range (cut at num_vals()) with low <= value(p) <= high, in
  // increasing order. Callers pass an empty list; implementations may replace its contents.
  virtual void get_row_ids_for_value_range(const ValueRange<T>& range, RowRange rows,
                                           std::vector<uint32_t>& out) const {
    generic::get_row_ids_for_value_range(*this, range, rows, out);
  }
  // A lower and an upper bound of the values.
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;
  // The values of every position in order; the column must outlive the sequence.
  virtual BoxedIter<T> iter() const;
};

// The values of a column through its own get_val (no indirect call when C is a final type).
template <typename C, typename T>
class ColumnValuesIter final : public ValueIter<T> {
 public:
  explicit ColumnValuesIter(const C& col) : col_(&col), num_vals_(col.num_vals()) {}
  std::optional<T> next() override {
    if (pos_ == num_vals_) return std::nullopt;
    return col_->get_val(pos_++);
  }

 private:
  const C* col_;
  uint32_t num_vals_;
  uint32_t pos_ = 0;
};

template <typename T>
BoxedIter<T> ColumnValues<T>::iter() const {
  return std::make_unique<ColumnValuesIter<ColumnValues<T>, T>>(*this);
}

// The generic forms over Derived's own get_val and num_vals, for a final Derived: its calls are
// direct, with no indirect call per value. Derived implements get_val, min_value, max_value and
// num_vals, and overrides any of these where it has a faster form.
template <typename Derived, typename T>
class ColumnValuesImpl : public ColumnValues<T> {
 public:
  void get_vals(std::span<const uint32_t> indexes, std::span<T> output) const override {
    generic::get_vals(derived(), indexes, output);
  }
  void get_vals_opt(std::span<const uint32_t> indexes,
                    std::span<std::optional<T>> output) const override {
    generic::get_vals(derived(), indexes, output);
  }
  void get_range(uint64_t start, std::span<T> output) const override {
    generic::get_range(derived(), start, output);
  }
  void get_row_ids_for_value_range(const ValueRange<T>& range, RowRange rows,
                                   std::vector<uint32_t>& out) const override {
    generic::get_row_ids_for_value_range(derived(), range, rows, out);
  }
  BoxedIter<T> iter() const override {
    return std::make_unique<ColumnValuesIter<Derived, T>>(derived());
  }

 private:
  const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

// The concrete implementation behind the interface, or null when it is another one.
template <typename C, typename T>
const C* downcast(const ColumnValues<T>& col) {
  return dynamic_cast<const C*>(&col);
}
template <typename C, typename T>
std::shared_ptr<const C> downcast(const std::shared_ptr<const ColumnValues<T>>& col) {
  return std::dynamic_pointer_cast<const C>(col);
}

}  // namespace column_values

using column_values::ColumnValues;
using column_values::RowRange;
using column_values::ValueRange;

}  // namespace kestrow_columnar
