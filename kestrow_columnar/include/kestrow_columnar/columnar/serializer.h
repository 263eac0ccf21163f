// ColumnarSerializer: lays columns into a columnar file one after the other and ends it with the
// directory and the footer. ColumnSerializer: the writer of one column's bytes.
//
// Columns must be started and finalized one at a time, in increasing key order; the directory is
// kept in memory and written once at the end. Every write error is returned; after one the file is
// incomplete and the caller discards it. One thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrow_columnar/columnar/column_type.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/writer.h"
#include "kestrow_sstable/kestrow_sstable.h"

namespace kestrow_columnar {
namespace columnar {

class ColumnSerializer;

class ColumnarSerializer {
 public:
  explicit ColumnarSerializer(kestrow_common::Write& out);

  // Starts a column: its key is prepared and its bytes begin at the current offset.
  ColumnSerializer start_serialize_column(std::span<const uint8_t> column_name, ColumnType type);
  // The directory, its length, the number of rows, the version and the magic; then a flush.
  kestrow_common::IoResult<void> finalize(uint32_t num_rows) &&;

  uint64_t written_bytes() const { return wrt_.written_bytes(); }

 private:
  friend class ColumnSerializer;
  kestrow_common::CountingWriter<kestrow_common::Write*> wrt_;
  kestrow_sstable::Writer<kestrow_sstable::RangeSSTable, std::vector<uint8_t>> directory_;
  std::vector<uint8_t> prepare_key_buffer_;
};

class ColumnSerializer final : public kestrow_common::Write {
 public:
  kestrow_common::IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    return serializer_->wrt_.write(bytes);
  }
  kestrow_common::IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    return serializer_->wrt_.write_all(bytes);
  }
  kestrow_common::IoResult<void> flush() override { return serializer_->wrt_.flush(); }

  // Bytes written to this column so far.
  uint64_t written_bytes() const { return serializer_->wrt_.written_bytes() - start_offset_; }
  // Records the column's byte range in the directory.
  kestrow_common::IoResult<void> finalize();

 private:
  friend class ColumnarSerializer;
  ColumnSerializer(ColumnarSerializer& serializer, uint64_t start_offset)
      : serializer_(&serializer), start_offset_(start_offset) {}
  ColumnarSerializer* serializer_;
  uint64_t start_offset_;
};

}  // namespace columnar
}  // namespace kestrow_columnar
