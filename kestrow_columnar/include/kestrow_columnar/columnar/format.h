// The fixed parts of the columnar file format: the 20-byte footer and the column keys.
//
// File: the columns back to back from offset 0; the directory (a RangeSSTable from column key to
// the column's byte range); u64 directory length; u32 number of rows; u32 format version 1; the
// magic bytes 02 71 77 42. Column key: the name with every byte 0 replaced by "0", the byte 0,
// the ColumnType code; so the keys sort like (name, type).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kestrow_columnar/columnar/column_type.h"

namespace kestrow_columnar {
namespace columnar {

inline constexpr uint32_t FORMAT_VERSION = 1;
inline constexpr uint8_t MAGIC_BYTES[4] = {0x02, 0x71, 0x77, 0x42};
inline constexpr size_t FOOTER_LEN = 20;

namespace format_version {
// The last 8 bytes of a file of this format, read as a little-endian u64.
inline constexpr uint64_t footer() { return 0x4277710200000001ull; }
}  // namespace format_version

inline std::span<const uint8_t> name_bytes(std::string_view name) {
  return {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
}

// Empties the buffer and writes the column key into it.
inline void prepare_key(std::span<const uint8_t> column_name, ColumnType type,
                        std::vector<uint8_t>& buffer) {
  buffer.clear();
  buffer.reserve(column_name.size() + 2);
  for (uint8_t b : column_name) buffer.push_back(b == 0 ? uint8_t{'0'} : b);
  buffer.push_back(0);
  buffer.push_back(column_type_code(type));
}

}  // namespace columnar
}  // namespace kestrow_columnar
