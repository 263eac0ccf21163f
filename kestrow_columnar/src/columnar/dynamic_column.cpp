/*
 * Handles columns whose value type is known only at run time. A DynamicColumnHandle holds a file
 * slice and a type: open() reads the bytes and picks the decoder for that type, while
 * open_u64_lenient() yields a u64 column whatever the type. The resulting DynamicColumn keeps the
 * typed column in a variant, which its methods visit to report the type, reach the row index or
 * convert the values. Read and decoding errors go back to the caller unchanged.
 */
#include "kestrow_columnar/columnar/dynamic_column.h"

#include "kestrow_columnar/column/serialize.h"
#include "overloaded.h"

namespace kestrow_columnar::dynamic_column {

using column_values::MapI64ToF64;
using column_values::MapI64ToU64;
using column_values::MapU64ToF64;
using column_values::MapU64ToI64;
using column_values::monotonic_map_column;
using detail::Overloaded;

namespace {

template <typename Mapping, typename T>
Column<typename Mapping::Outer> mapped(const Column<T>& c) {
  // The index is taken over as it is, because a conversion changes the values but neither their
  // number nor the rows they belong to.
  return {c.index, monotonic_map_column<Mapping>(c.values)};
}

template <typename T>
IoResult<DynamicColumn> open_typed(const kestrow_common::OwnedBytes& bytes) {
  auto column = open_column_u64<T>(bytes);
  if (!column) return std::unexpected(column.error());
  return DynamicColumn(std::move(*column));
}

}  // namespace

ColumnType DynamicColumn::column_type() const {
  // With no generic lambda here, a new alternative in the variant fails to compile until it is
  // given its type.
  return std::visit(Overloaded{[](const Column<bool>&) { return ColumnType::Bool; },
                               [](const Column<int64_t>&) { return ColumnType::I64; },
                               [](const Column<uint64_t>&) { return ColumnType::U64; },
                               [](const Column<double>&) { return ColumnType::F64; },
                               [](const Column<Ipv6Addr>&) { return ColumnType::IpAddr; },
                               [](const Column<DateTime>&) { return ColumnType::DateTime; },
                               [](const BytesColumn&) { return ColumnType::Bytes; },
                               [](const StrColumn&) { return ColumnType::Str; }},
                    v_);
}

const ColumnIndex& DynamicColumn::column_index() const {
  // Overload resolution prefers the exact lambdas to the generic one, which serves columns that
  // hold their index directly. The spelled-out return types keep the result a reference into this
  // object rather than a copy.
  return std::visit(
      Overloaded{
          [](const BytesColumn& b) -> const ColumnIndex& { return b.term_ord_column.index; },
          [](const StrColumn& s) -> const ColumnIndex& { return s.bytes.term_ord_column.index; },
          [](const auto& c) -> const ColumnIndex& { return c.index; }},
      v_);
}

// A column already of the target type is moved out; an integer column of another type is rebuilt
// through a mapping. Doubles are not turned into integers, and bools, dates, addresses and bytes
// give nullopt for each target.
std::optional<DynamicColumn> DynamicColumn::coerce_numerical(NumericalType target) && {
  const auto* i64 = std::get_if<Column<int64_t>>(&v_);
  const auto* u64 = std::get_if<Column<uint64_t>>(&v_);
  switch (target) {
    case NumericalType::I64:
      if (i64) return std::move(*this);
      // The maximum speaks for the whole column: 2^63 - 1 shifted by 63 gives 0 and passes, 2^63
      // gives 1 and is refused.
      if (u64 && (u64->max_value() >> 63) == 0) return DynamicColumn(mapped<MapU64ToI64>(*u64));
      return std::nullopt;
    case NumericalType::U64:
      if (u64) return std::move(*this);
      if (i64 && i64->min_value() >= 0) return DynamicColumn(mapped<MapI64ToU64>(*i64));
      return std::nullopt;
    case NumericalType::F64:
      break;
  }
  if (std::holds_alternative<Column<double>>(v_)) return std::move(*this);
  // Integers get no range check on the way to double, so those beyond 2^53 may be rounded.
  if (u64) return DynamicColumn(mapped<MapU64ToF64>(*u64));
  if (i64) return DynamicColumn(mapped<MapI64ToF64>(*i64));
  return std::nullopt;
}

std::optional<Column<uint64_t>> dynamic_column_to_u64_monotonic(const DynamicColumn& column) {
  return std::visit(
      Overloaded{
          [](const Column<Ipv6Addr>&) -> std::optional<Column<uint64_t>> { return {}; },
          [](const BytesColumn&) -> std::optional<Column<uint64_t>> { return {}; },
          [](const StrColumn&) -> std::optional<Column<uint64_t>> { return {}; },
          [](const auto& c) -> std::optional<Column<uint64_t>> { return c.as_u64_column(); }},
      column.variant());
}

IoResult<DynamicColumn> DynamicColumnHandle::open() const {
  auto bytes = file_slice_.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  switch (column_type_) {
    case ColumnType::I64:
      return open_typed<int64_t>(*bytes);
    case ColumnType::U64:
      return open_typed<uint64_t>(*bytes);
    case ColumnType::F64:
      return open_typed<double>(*bytes);
    case ColumnType::Bool:
      return open_typed<bool>(*bytes);
    case ColumnType::DateTime:
      return open_typed<DateTime>(*bytes);
    case ColumnType::IpAddr: {
      auto column = open_column_u128(*bytes);
      if (!column) return std::unexpected(column.error());
      return DynamicColumn(std::move(*column));
    }
    case ColumnType::Bytes:
    case ColumnType::Str:
      break;
  }
  // Both remaining types are decoded as bytes; Str differs only in the wrapper put around the
  // result.
  auto column = open_column_bytes(*bytes);
  if (!column) return std::unexpected(column.error());
  if (column_type_ == ColumnType::Str) return DynamicColumn(StrColumn{std::move(*column)});
  return DynamicColumn(std::move(*column));
}

// Gives u64 codes instead of typed values: ordinals for bytes and strings, compact codes for
// addresses, the stored u64 for the rest. On success the optional is filled for each type.
IoResult<std::optional<Column<uint64_t>>> DynamicColumnHandle::open_u64_lenient() const {
  auto bytes = file_slice_.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  IoResult<Column<uint64_t>> column;
  switch (column_type_) {
    case ColumnType::Bytes:
    case ColumnType::Str: {
      auto bytes_column = open_column_bytes(*bytes);
      if (!bytes_column) return std::unexpected(bytes_column.error());
      // The column of term ordinals is kept and the rest of the bytes column is let go, so the
      // codes can't be turned back into terms from this result alone.
      column = std::move(bytes_column->term_ord_column);
      break;
    }
    case ColumnType::IpAddr:
      column = open_column_u128_as_compact_u64(*bytes);
      break;
    default:
      column = open_column_u64<uint64_t>(*bytes);
      break;
  }
  if (!column) return std::unexpected(column.error());
  return std::optional<Column<uint64_t>>(std::move(*column));
}

}  // namespace kestrow_columnar::dynamic_column
