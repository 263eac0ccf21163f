// ColumnarWriter: collects the values of a segment's columns row by row in memory and writes them
// as one columnar file.
//
// A column is named by its name and its type; recording costs one hash lookup by name and a few
// bytes appended to the column's operation log. Rows of one column are recorded in non-decreasing
// order. A column name holding the byte 0 cannot be given a key of its own: the value (or the
// declaration) is dropped with a warning. The numerical type of an undeclared numerical column is
// the first of I64, U64, F64 that holds all of its values. One thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrow_columnar/columnar/column_type.h"
#include "kestrow_columnar/columnar/writer/column_writers.h"
#include "kestrow_common/datetime.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/ip_addr.h"
#include "kestrow_common/writer.h"
#include "kestrow_stacker/arena_hashmap.h"
#include "kestrow_stacker/memory_arena.h"

namespace kestrow_columnar {
namespace columnar {

class ColumnarWriter {
 public:
  ColumnarWriter() = default;
  ColumnarWriter(ColumnarWriter&&) noexcept = default;
  ColumnarWriter& operator=(ColumnarWriter&&) noexcept = default;

  void record_numerical(uint32_t row, std::string_view column_name, NumericalValue value);
  void record_datetime(uint32_t row, std::string_view column_name, kestrow_common::DateTime value);
  void record_bool(uint32_t row, std::string_view column_name, bool value);
  void record_ip_addr(uint32_t row, std::string_view column_name, kestrow_common::Ipv6Addr value);
  void record_bytes(uint32_t row, std::string_view column_name, std::span<const uint8_t> value);
  void record_str(uint32_t row, std::string_view column_name, std::string_view value);

  // Declares a column so that it is written even without values: forces the type of a numerical
  // column and sets the sorting of a row's values for Bytes and Str columns (a sort flag with any
  // other type is the assertion "sort_values_within_row is only allowed for Bytes and Str
  // columns").
  void record_column_type(std::string_view column_name, ColumnType type,
                          bool sort_values_within_row);

  // Bytes held: 1 MiB per arena page, 8 per hash-table bucket.
  size_t mem_usage() const;

  // The rows 0 to num_rows - 1 ordered by the first value of a numerical or date column (as f32,
  // 0.0 for rows without one), stably, ascending or descending: entry i is the row that becomes
  // row i. Empty when no such column exists.
  std::vector<uint32_t> sort_order(std::string_view column_name, uint32_t num_rows,
                                   bool reversed) const;

  // Writes the columnar file of num_rows rows. With a mapping, recorded row r becomes row
  // old_to_new[r]. The first write error is returned.
  kestrow_common::IoResult<void> serialize(uint32_t num_rows,
                                           std::optional<std::span<const uint32_t>> old_to_new,
                                           kestrow_common::Write& out);

 private:
  using ArenaHashMap = kestrow_stacker::ArenaHashMap;

  // Finds or creates the column's writer (with a new dictionary) and lets f change it.
  template <typename F>
  void update_str_or_bytes(ArenaHashMap& map, std::string_view column_name, F&& f);

  ArenaHashMap numerical_field_hash_map_;
  ArenaHashMap datetime_field_hash_map_;
  ArenaHashMap bool_field_hash_map_;
  ArenaHashMap ip_addr_field_hash_map_;
  ArenaHashMap bytes_field_hash_map_;
  ArenaHashMap str_field_hash_map_;
  kestrow_stacker::MemoryArena arena_;
  std::vector<writer::DictionaryBuilder> dictionaries_;
};

}  // namespace columnar

using columnar::ColumnarWriter;

}  // namespace kestrow_columnar
