// Helpers of the document-store tests: writing stores into a RamDirectory and reading them back,
// and assembling store files byte by byte for the corrupt-data cases.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/formats/store/footer.h"
#include "kestrow/formats/store/index/skip_index_builder.h"
#include "kestrow/formats/store/reader.h"
#include "kestrow/formats/store/writer.h"

namespace kestrow::formats::store::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct WriterConfig {
  Compressor compressor = Compressor::Lz4;
  size_t block_size = 16384;
  bool dedicated_thread = false;
};

// Writes the documents into a new store file and returns the file's bytes.
inline Bytes write_store(const std::vector<Bytes>& docs, WriterConfig config = {}) {
  files::directory::RamDirectory dir;
  auto out = dir.open_write("s.store");
  EXPECT_TRUE(out);
  auto writer = StoreWriter::create(std::move(*out), config.compressor, config.block_size,
                                    config.dedicated_thread);
  EXPECT_TRUE(writer);
  for (const Bytes& d : docs) EXPECT_TRUE(writer->store_bytes(d));
  auto closed = writer->close();
  EXPECT_TRUE(closed) << (closed ? "" : closed.error().to_string());
  return *dir.atomic_read("s.store");
}

inline kestrow_common::IoResult<StoreReader> open_store(const Bytes& file, size_t cache = 10) {
  return StoreReader::open(kestrow_common::FileSlice::from_vector(file), cache);
}

inline std::vector<index::Checkpoint> checkpoints_of(const StoreReader& reader) {
  std::vector<index::Checkpoint> out;
  index::LayerCursor cursor = reader.block_checkpoints();
  while (auto c = cursor.next()) out.push_back(*c);
  return out;
}

inline Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

inline Bytes le32(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// A raw block: the documents, their u32 start offsets and the u32 count.
inline Bytes raw_block(const std::vector<Bytes>& docs) {
  Bytes out, table;
  for (const Bytes& d : docs) {
    Bytes start = le32(static_cast<uint32_t>(out.size()));
    table.insert(table.end(), start.begin(), start.end());
    out.insert(out.end(), d.begin(), d.end());
  }
  out.insert(out.end(), table.begin(), table.end());
  Bytes count = le32(static_cast<uint32_t>(docs.size()));
  out.insert(out.end(), count.begin(), count.end());
  return out;
}

// data | skip index of the checkpoints | footer with these fields.
inline Bytes assemble_store(const Bytes& data, const std::vector<index::Checkpoint>& checkpoints,
                            uint8_t compressor_id = 0, uint32_t version = 1) {
  index::SkipIndexBuilder builder;
  for (const index::Checkpoint& c : checkpoints) builder.insert(c);
  Bytes file = data;
  Bytes skip = std::move(builder).serialize();
  file.insert(file.end(), skip.begin(), skip.end());
  Bytes footer(DocStoreFooter::SIZE_IN_BYTES, 0);
  std::memcpy(footer.data(), &version, 4);
  uint64_t offset = data.size();
  std::memcpy(footer.data() + 4, &offset, 8);
  footer[12] = compressor_id;
  file.insert(file.end(), footer.begin(), footer.end());
  return file;
}

}  // namespace kestrow::formats::store::testing
