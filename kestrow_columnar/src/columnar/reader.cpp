/*
 * Opens a columnar file and finds its columns through the directory at its end. The layout is
 * column data, then the directory, then a fixed footer, so open_inner() works backwards from the
 * end. A directory key is the column name, a separator byte and a type code; its value is the byte
 * range of the column. iter_columns() walks all the keys and read_columns() those of one name, and
 * both turn entries into handles through handle_of(), leaving the column bytes unread until a
 * handle is opened.
 */
#include "kestrow_columnar/columnar/reader.h"

#include <cstring>

#include "kestrow_columnar/columnar/format.h"
#include "marrowby_json/utf8.h"

namespace kestrow_columnar::columnar {

using kestrow_common::ByteRange;
using kestrow_common::FileSlice;
using kestrow_common::IoError;
using kestrow_common::IoErrorKind;

namespace {

IoError invalid(std::string message) {
  return IoError::make(IoErrorKind::InvalidData, std::move(message));
}

// The type and handle of one directory entry.
IoResult<DynamicColumnHandle> handle_of(std::span<const uint8_t> key, const ByteRange& range,
                                        const FileSlice& column_data) {
  if (key.empty()) return std::unexpected(invalid("Empty column name."));
  const uint8_t code = key.back();
  const auto type = column_type_from_code(code);
  if (!type) return std::unexpected(invalid("Unknown column code `" + std::to_string(code) + "`"));
  // Both ends are checked before slicing, since the range comes from the file. An empty range,
  // with start equal to end, passes.
  if (range.start > range.end || range.end > column_data.len()) {
    return std::unexpected(invalid("column byte range outside the column data"));
  }
  return DynamicColumnHandle(column_data.slice(range.start, range.end), *type);
}

}  // namespace

IoResult<std::optional<std::pair<std::string, DynamicColumnHandle>>> ColumnIter::next() {
  // A false advance() means either the end or a failure; status() tells them apart, so a broken
  // directory isn't taken for a short one.
  if (!stream_.advance()) {
    if (auto r = stream_.status(); !r) return std::unexpected(r.error());
    return std::nullopt;
  }
  const std::span<const uint8_t> key = stream_.key();
  auto handle = handle_of(key, stream_.value(), column_data_);
  if (!handle) return std::unexpected(handle.error());
  // handle_of() accepts a key of one byte, the type code alone. Without this check the size minus
  // 2 below would wrap around.
  if (key.size() < 2) return std::unexpected(invalid("column key without a name separator"));
  const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size() - 2);
  return std::pair{marrowby_json::utf8::to_valid_utf8(name), std::move(*handle)};
}

IoResult<ColumnarReader> ColumnarReader::open_inner(const FileSlice& file) {
  // The length has to be checked before the split, which takes FOOTER_LEN bytes from the end.
  if (file.len() < FOOTER_LEN)
    return std::unexpected(invalid("columnar file shorter than its footer"));
  const auto [body, footer_slice] = file.split_from_end(FOOTER_LEN);
  auto footer = footer_slice.read_bytes();
  if (!footer) return std::unexpected(footer.error());
  uint64_t version_and_magic;
  std::memcpy(&version_and_magic, footer->data() + 12, 8);
  // Version and magic are compared as one 8-byte value, before the lengths in the footer are put
  // to use.
  if (version_and_magic != format_version::footer()) {
    return std::unexpected(invalid("Invalid data"));
  }
  uint64_t directory_len;
  uint32_t num_rows;
  std::memcpy(&directory_len, footer->data(), 8);
  std::memcpy(&num_rows, footer->data() + 8, 4);
  if (directory_len > body.len()) {
    return std::unexpected(invalid("columnar directory longer than the file"));
  }
  // What is left in front of the directory is the column data, so the ranges in the directory
  // count from the start of the file.
  const auto [column_data, directory_slice] = body.split_from_end(directory_len);
  auto directory = ColumnDirectory::open(directory_slice);
  if (!directory) return std::unexpected(directory.error());
  return ColumnarReader(std::move(*directory), column_data, num_rows);
}

// Selects the keys of exactly one name, whatever their type code. For "ab" the bounds are "ab" + 0
// and "ab" + 1: "ab", 0, code lies between them, while "abc" sorts after the upper bound because
// 'c' is greater than 1.
kestrow_sstable::StreamerBuilder<kestrow_sstable::RangeSSTable>
ColumnarReader::stream_for_column_range(std::string_view column_name) const {
  std::vector<uint8_t> lower(column_name.begin(), column_name.end());
  std::vector<uint8_t> upper = lower;
  lower.push_back(0);
  upper.push_back(1);
  auto builder = directory_.range();
  builder.ge(std::span<const uint8_t>(lower)).lt(std::span<const uint8_t>(upper));
  return builder;
}

IoResult<std::vector<DynamicColumnHandle>> read_all_columns_in_stream(
    DirectoryStreamer& stream, const FileSlice& column_data) {
  std::vector<DynamicColumnHandle> handles;
  while (stream.advance()) {
    auto handle = handle_of(stream.key(), stream.value(), column_data);
    if (!handle) return std::unexpected(handle.error());
    handles.push_back(std::move(*handle));
  }
  if (auto r = stream.status(); !r) return std::unexpected(r.error());
  return handles;
}

// One name can have several columns of different types, hence a vector; it is empty when no key
// matches.
IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(
    std::string_view column_name) const {
  auto stream = stream_for_column_range(column_name).into_stream();
  if (!stream) return std::unexpected(stream.error());
  return read_all_columns_in_stream(*stream, column_data_);
}

IoResult<ColumnIter> ColumnarReader::iter_columns() const {
  auto stream = directory_.stream();
  if (!stream) return std::unexpected(stream.error());
  return ColumnIter(std::move(*stream), column_data_);
}

}  // namespace kestrow_columnar::columnar
