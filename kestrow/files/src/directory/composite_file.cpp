/*
 * Opens a file that packs many sections into one and hands out slices of them by field and index.
 * The layout is read from the back: the last 4 bytes give the table's length, the table before
 * them lists the sections, and everything ahead of it is section data. Opening reads only the
 * table; a lookup then just cuts the section's byte range out of the data.
 */
#include "kestrow/files/directory/composite_file.h"

#include <fmt/format.h>

namespace kestrow::files::directory {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;

IoResult<CompositeFile> CompositeFile::open(const FileSlice& file) {
  uint64_t len = file.len();
  if (len < 4) {
    return std::unexpected(IoError::make(
        IoErrorKind::UnexpectedEof,
        fmt::format("File corrupted. The composite file is smaller than 4 bytes (len={}).", len)));
  }
  auto [body, len_slice] = file.split_from_end(4);
  auto len_bytes = len_slice.read_bytes();
  if (!len_bytes) return std::unexpected(len_bytes.error());
  uint32_t table_len;
  std::memcpy(&table_len, len_bytes->data(), 4);
  if (table_len > body.len()) {
    return std::unexpected(IoError::make(
        IoErrorKind::UnexpectedEof,
        fmt::format(
            "File corrupted. The composite table length {} exceeds the file length (len={}).",
            table_len, body.len())));
  }
  auto [data, table_slice] = body.split_from_end(table_len);
  auto table = table_slice.read_bytes();
  if (!table) return std::unexpected(table.error());

  kestrow_common::OwnedBytes reader = *table;
  auto count = kestrow_common::VInt::deserialize(reader);
  if (!count) return std::unexpected(count.error());
  const uint64_t table_start = data.len();
  std::vector<FileAddr> addrs;
  std::vector<uint64_t> offsets;
  // The table stores each start as a distance from the previous one, and a section ends where the
  // next begins. With 100 data bytes and distances 0, 30 and 50, the starts are 0, 30 and 80 and
  // the sections are 0..30, 30..80 and 80..100.
  uint64_t offset = 0;
  for (uint64_t i = 0; i < count->value; ++i) {
    auto delta = kestrow_common::VInt::deserialize(reader);
    if (!delta) return std::unexpected(delta.error());
    auto field = kestrow_common::deserialize_value<uint32_t>(reader);
    if (!field) return std::unexpected(field.error());
    auto idx = kestrow_common::VInt::deserialize(reader);
    if (!idx) return std::unexpected(idx.error());
    // A section must start inside the data and after the previous one.
    if (delta->value > table_start - offset) {
      return std::unexpected(IoError::make(
          IoErrorKind::InvalidData,
          fmt::format("File corrupted. A composite section starts beyond its data (len={}).",
                      table_start)));
    }
    offset += delta->value;
    addrs.push_back(FileAddr{*field, idx->value});
    offsets.push_back(offset);
  }
  offsets.push_back(table_start);
  CompositeFile out;
  for (size_t i = 0; i < addrs.size(); ++i) {
    // If an address is listed twice, the later section replaces the earlier one.
    out.sections_[addrs[i]] = kestrow_common::ByteRange{offsets[i], offsets[i + 1]};
  }
  out.data_ = data;
  return out;
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(uint32_t field, uint64_t idx) const {
  auto it = sections_.find(FileAddr{field, idx});
  if (it == sections_.end()) return std::nullopt;
  return data_.slice(it->second.start, it->second.end);
}

}  // namespace kestrow::files::directory
