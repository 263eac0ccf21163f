// Writing and opening the bytes of one column.
//
// Numeric, bool, date and IP columns: column index, values, u32 length of the column index. Bytes
// and Str columns: dictionary (a sorted string table), the ordinal column in the layout above,
// u32 length of the dictionary. Every length is checked against the bytes and the index against
// the number of values, so a damaged column is an InvalidData error, never a read outside it.
#pragma once

#include "kestrow_columnar/column/column.h"
#include "kestrow_columnar/column/dictionary_encoded.h"
#include "kestrow_columnar/column_values/u128_based/u128_based.h"
#include "kestrow_columnar/column_values/u64_based/u64_based.h"
#include "kestrow_common/ip_addr.h"
#include "kestrow_common/owned_bytes.h"
#include "kestrow_common/writer.h"

namespace kestrow_columnar {
namespace column {

using kestrow_common::IoResult;
using kestrow_common::OwnedBytes;

namespace detail {

struct IndexAndValues {
  ColumnIndex index;
  OwnedBytes values;
};
// Splits off the trailing u32 index length and opens the index.
IoResult<IndexAndValues> open_index_part(OwnedBytes bytes);
// The index must address exactly the values there are.
IoResult<void> check_index_against_values(const ColumnIndex& index, uint32_t num_vals);

// The index, then the values opened by load from the bytes after it.
template <typename T, typename Load>
IoResult<Column<T>> open_column_with(OwnedBytes bytes, Load load) {
  auto parts = open_index_part(std::move(bytes));
  if (!parts) return std::unexpected(parts.error());
  IoResult<std::shared_ptr<const ColumnValues<T>>> values = load(parts->values);
  if (!values) return std::unexpected(values.error());
  if (auto r = check_index_against_values(parts->index, (*values)->num_vals()); !r) {
    return std::unexpected(r.error());
  }
  return Column<T>{std::move(parts->index), std::move(*values)};
}

}  // namespace detail

// T: bool, int64_t, uint64_t, double, DateTime.
template <typename T>
IoResult<Column<T>> open_column_u64(OwnedBytes bytes) {
  return detail::open_column_with<T>(std::move(bytes), [](OwnedBytes values) {
    return column_values::load_u64_based_column_values<T>(std::move(values));
  });
}

IoResult<Column<kestrow_common::Ipv6Addr>> open_column_u128(OwnedBytes bytes);
// The IP column as its compact u64 codes.
IoResult<Column<uint64_t>> open_column_u128_as_compact_u64(OwnedBytes bytes);
IoResult<BytesColumn> open_column_bytes(OwnedBytes bytes);

// The column index, the values (codecs bitpacked and blockwise linear), the u32 index length.
IoResult<void> serialize_column_mappable_to_u64(const SerializableColumnIndex& index,
                                                const Iterable<uint64_t>& values,
                                                kestrow_common::Write& out);
// The column index, the values in their compact space, the u32 index length.
IoResult<void> serialize_column_mappable_to_u128(const SerializableColumnIndex& index,
                                                 const Iterable<kestrow_common::Ipv6Addr>& values,
                                                 kestrow_common::Write& out);
// A u32 little-endian, as the lengths at the end of a column.
IoResult<void> write_u32(uint32_t v, kestrow_common::Write& out);

}  // namespace column

using column::open_column_bytes;
using column::open_column_u128;
using column::open_column_u128_as_compact_u64;
using column::open_column_u64;

}  // namespace kestrow_columnar
