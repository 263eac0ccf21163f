// FastFieldReaders: the fast-field columns of one segment, found by field name or by a JSON path
// inside a JSON field ("attrs.color"), through the columnar reader of the segment's ".fast" file.
//
// A name resolves to nothing when the schema has no such field (or the path does not fit the
// field's type); a field that is not fast is the InvalidArgument "Field \"x\" is not configured as
// fast field". Column bytes are read only when a column is asked for; failures are IoError.
// Immutable; shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/files/error.h"
#include "kestrow_columnar/columnar/dynamic_column.h"
#include "kestrow_columnar/columnar/reader.h"
#include "kestrow_common/file_slice.h"

namespace kestrow::segment::fastfield {

using kestrow_columnar::Column;
using kestrow_columnar::ColumnType;
using kestrow_columnar::DynamicColumnHandle;

// A field that has no fast field: "Fast field not available: '\"name\"'".
struct FastFieldNotAvailableError {
  std::string field_name;
  std::string to_string() const;
};

namespace detail {
template <typename T>
constexpr ColumnType column_type_of();
template <>
constexpr ColumnType column_type_of<bool>() {
  return ColumnType::Bool;
}
template <>
constexpr ColumnType column_type_of<int64_t>() {
  return ColumnType::I64;
}
template <>
constexpr ColumnType column_type_of<uint64_t>() {
  return ColumnType::U64;
}
template <>
constexpr ColumnType column_type_of<double>() {
  return ColumnType::F64;
}
template <>
constexpr ColumnType column_type_of<kestrow_common::Ipv6Addr>() {
  return ColumnType::IpAddr;
}
template <>
constexpr ColumnType column_type_of<kestrow_common::DateTime>() {
  return ColumnType::DateTime;
}
}  // namespace detail

class FastFieldReaders {
 public:
  // Opens the columnar reader of the ".fast" file; its failure is IoError.
  static Result<FastFieldReaders> open(const kestrow_common::FileSlice& fast_file,
                                       documents::schema::Schema schema);

  // The column name of a field name or JSON path, or nothing.
  Result<std::optional<std::string>> resolve_field(std::string_view name) const;

  // The column of that type under the name, or nothing.
  Result<std::optional<DynamicColumnHandle>> dynamic_column_handle(std::string_view name,
                                                                   ColumnType type) const;

  // The first column under the name (of an allowed type, when a list is given) opened as u64
  // values that keep its order, with its type; or nothing.
  Result<std::optional<std::pair<Column<uint64_t>, ColumnType>>> u64_lenient_for_type(
      std::optional<std::span<const ColumnType>> allowed_types, std::string_view name) const;

  // The column of T's type under the name (T: bool, int64_t, uint64_t, double, Ipv6Addr,
  // DateTime), or nothing.
  template <typename T>
  Result<std::optional<Column<T>>> column_opt(std::string_view name) const {
    auto handle = dynamic_column_handle(name, detail::column_type_of<T>());
    if (!handle) return std::unexpected(handle.error());
    if (!*handle) return std::nullopt;
    auto column = (*handle)->open();
    if (!column) return std::unexpected(KestrowError(column.error()));
    return column->template into_column<T>();
  }

  const std::shared_ptr<const kestrow_columnar::ColumnarReader>& columnar() const {
    return columnar_;
  }
  const documents::schema::Schema& schema() const { return schema_; }

 private:
  FastFieldReaders(std::shared_ptr<const kestrow_columnar::ColumnarReader> columnar,
                   documents::schema::Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  // The columns under the resolved name (none when it does not resolve).
  Result<std::vector<DynamicColumnHandle>> columns_of(std::string_view name) const;

  std::shared_ptr<const kestrow_columnar::ColumnarReader> columnar_;
  documents::schema::Schema schema_;
};

}  // namespace kestrow::segment::fastfield
