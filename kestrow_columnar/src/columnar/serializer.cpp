/*
 * Writes the column data, the directory and the footer of a columnar file in that order. One
 * column is written at a time: start_serialize_column() stores its key and start offset, and
 * ColumnSerializer::finalize() enters both in the directory.
 */
#include "kestrow_columnar/columnar/serializer.h"

#include <cstring>

#include "kestrow_columnar/columnar/format.h"

namespace kestrow_columnar::columnar {

namespace {

std::vector<uint8_t> directory_buffer() {
  std::vector<uint8_t> buffer;
  buffer.reserve(100'000);
  return buffer;
}

}  // namespace

ColumnarSerializer::ColumnarSerializer(kestrow_common::Write& out)
    : wrt_(&out), directory_(directory_buffer()) {}

ColumnSerializer ColumnarSerializer::start_serialize_column(std::span<const uint8_t> column_name,
                                                            ColumnType type) {
  // The key waits in a buffer shared by all columns, so a column must be finalized before the next
  // one is started.
  prepare_key(column_name, type, prepare_key_buffer_);
  return ColumnSerializer(*this, wrt_.written_bytes());
}

kestrow_common::IoResult<void> ColumnSerializer::finalize() {
  ColumnarSerializer& s = *serializer_;
  // The range ends at the bytes written so far, so nothing of the column may be written after
  // this.
  auto r = s.directory_.insert(s.prepare_key_buffer_,
                               kestrow_common::ByteRange{start_offset_, s.wrt_.written_bytes()});
  s.prepare_key_buffer_.clear();
  return r;
}

kestrow_common::IoResult<void> ColumnarSerializer::finalize(uint32_t num_rows) && {
  auto directory = std::move(directory_).finish();
  if (!directory) return std::unexpected(directory.error());
  if (auto r = wrt_.write_all(*directory); !r) return r;
  uint8_t footer[FOOTER_LEN];
  const uint64_t directory_len = directory->size();
  // Footer layout: directory length at byte 0, row count at 8, version at 12, magic at 16, 20
  // bytes in all.
  std::memcpy(footer, &directory_len, 8);
  std::memcpy(footer + 8, &num_rows, 4);
  const uint32_t version = FORMAT_VERSION;
  std::memcpy(footer + 12, &version, 4);
  std::memcpy(footer + 16, MAGIC_BYTES, 4);
  if (auto r = wrt_.write_all(footer); !r) return r;
  return wrt_.flush();
}

}  // namespace kestrow_columnar::columnar
