// DynamicColumnHandle: one column of a columnar file, not yet read: its bytes and its type.
// DynamicColumn: the opened column, one variant per column type, each a typed column.
//
// A handle reads its bytes only when opened (over a memory-mapped file, without copying). Opened
// columns are immutable and share their bytes; coerce_numerical views a numerical column as
// another numerical type when every value fits, reading only its bounds.
#pragma once

#include <optional>
#include <variant>

#include "kestrow_columnar/column/column.h"
#include "kestrow_columnar/column/dictionary_encoded.h"
#include "kestrow_columnar/columnar/column_type.h"
#include "kestrow_common/datetime.h"
#include "kestrow_common/file_slice.h"
#include "kestrow_common/ip_addr.h"

namespace kestrow_columnar {
namespace dynamic_column {

using kestrow_common::DateTime;
using kestrow_common::IoResult;
using kestrow_common::Ipv6Addr;

class DynamicColumn {
 public:
  using Variant = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>,
                               Column<Ipv6Addr>, Column<DateTime>, BytesColumn, StrColumn>;

  DynamicColumn(Variant v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  ColumnType column_type() const;
  const ColumnIndex& column_index() const;

  // The typed column when this is its variant (Column<uint64_t> only for U64 columns).
  template <typename T>
  std::optional<Column<T>> into_column() const {
    if (const auto* c = std::get_if<Column<T>>(&v_)) return *c;
    return std::nullopt;
  }
  const BytesColumn* as_bytes() const { return std::get_if<BytesColumn>(&v_); }
  const StrColumn* as_str() const { return std::get_if<StrColumn>(&v_); }
  // The bytes column of a Bytes or Str column.
  const BytesColumn* bytes_or_str() const {
    if (const auto* s = as_str()) return &s->bytes;
    return as_bytes();
  }

  // The column as the target numerical type: I64 from U64 when the maximum is below 2^63, U64
  // from I64 when the minimum is not negative, F64 from either; the type itself unchanged;
  // nothing otherwise.
  std::optional<DynamicColumn> coerce_numerical(NumericalType target) &&;

 private:
  Variant v_;
};

// A numerical, bool or date column as its stored order-preserving u64 values; nothing for IP,
// bytes and text columns.
std::optional<Column<uint64_t>> dynamic_column_to_u64_monotonic(const DynamicColumn& column);

class DynamicColumnHandle {
 public:
  DynamicColumnHandle(kestrow_common::FileSlice file_slice, ColumnType column_type)
      : file_slice_(std::move(file_slice)), column_type_(column_type) {}

  ColumnType column_type() const { return column_type_; }
  const kestrow_common::FileSlice& file_slice() const { return file_slice_; }
  uint64_t num_bytes() const { return file_slice_.len(); }

  IoResult<DynamicColumn> open() const;
  // Any column as u64 values that keep its order: numerical, bool and date columns their stored
  // integers, bytes and text columns their term ordinals, IP columns their compact codes. Present
  // whenever no error occurred.
  IoResult<std::optional<Column<uint64_t>>> open_u64_lenient() const;

 private:
  kestrow_common::FileSlice file_slice_;
  ColumnType column_type_;
};

}  // namespace dynamic_column

using dynamic_column::dynamic_column_to_u64_monotonic;
using dynamic_column::DynamicColumn;
using dynamic_column::DynamicColumnHandle;

}  // namespace kestrow_columnar
