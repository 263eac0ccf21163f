// ColumnarReader: the reading side of a columnar file. Opening checks the footer and opens the
// column directory; column bytes are read only when a handle is opened.
//
// Every length in the footer and every byte range in the directory is checked against the file:
// a file shorter than its footer, a directory longer than the bytes before it, a column range
// outside the column data, an empty or one-byte key or an unknown type code is an InvalidData
// error ("Invalid data" for a wrong footer, "Empty column name.", "Unknown column code `N`"),
// never a read outside the bytes. Immutable; shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrow_columnar/columnar/dynamic_column.h"
#include "kestrow_common/file_slice.h"
#include "kestrow_common/io_error.h"
#include "kestrow_sstable/kestrow_sstable.h"

namespace kestrow_columnar {
namespace columnar {

using kestrow_common::IoResult;
using ColumnDirectory = kestrow_sstable::Dictionary<kestrow_sstable::RangeSSTable>;
using DirectoryStreamer = kestrow_sstable::Streamer<kestrow_sstable::RangeSSTable>;

// The columns of a directory stream, in key order, as (name, handle); the name is the key without
// its separator and type byte, invalid UTF-8 replaced by U+FFFD.
class ColumnIter {
 public:
  ColumnIter(DirectoryStreamer stream, kestrow_common::FileSlice column_data)
      : stream_(std::move(stream)), column_data_(std::move(column_data)) {}
  // The next column, nothing at the end, or the error of a damaged key or stream.
  IoResult<std::optional<std::pair<std::string, DynamicColumnHandle>>> next();

 private:
  DirectoryStreamer stream_;
  kestrow_common::FileSlice column_data_;
};

class ColumnarReader {
 public:
  static IoResult<ColumnarReader> open_inner(const kestrow_common::FileSlice& file);
  static IoResult<ColumnarReader> open(const kestrow_common::OwnedBytes& bytes) {
    return open_inner(kestrow_common::FileSlice::from_bytes(bytes));
  }

  // Every column of exactly this name, one per type, in increasing type code.
  IoResult<std::vector<DynamicColumnHandle>> read_columns(std::string_view column_name) const;
  // The directory keys of this name: name + 0x00 <= key < name + 0x01.
  kestrow_sstable::StreamerBuilder<kestrow_sstable::RangeSSTable> stream_for_column_range(
      std::string_view column_name) const;
  // Every column in key order.
  IoResult<ColumnIter> iter_columns() const;

  uint32_t num_rows() const { return num_rows_; }
  const kestrow_common::FileSlice& column_data() const { return column_data_; }

 private:
  ColumnarReader(ColumnDirectory directory, kestrow_common::FileSlice column_data,
                 uint32_t num_rows)
      : directory_(std::move(directory)),
        column_data_(std::move(column_data)),
        num_rows_(num_rows) {}

  ColumnDirectory directory_;
  kestrow_common::FileSlice column_data_;
  uint32_t num_rows_;
};

// The handles of every column of a directory stream (see ColumnarReader::read_columns).
IoResult<std::vector<DynamicColumnHandle>> read_all_columns_in_stream(
    DirectoryStreamer& stream, const kestrow_common::FileSlice& column_data);

}  // namespace columnar

using columnar::ColumnarReader;

}  // namespace kestrow_columnar
