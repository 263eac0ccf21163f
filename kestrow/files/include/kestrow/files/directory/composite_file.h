// Composite files: several sections, each keyed by (field, index), followed by their table:
//   sections | VInt n | n x (VInt offset delta, u32 LE field, VInt idx) | u32 LE table length
// Offsets count from the first byte of the file; a section ends where the next begins, the last
// where the table begins.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrow/files/directory/directory.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/serialize.h"
#include "kestrow_common/writer.h"

namespace kestrow::files::directory {

struct FileAddr {
  uint32_t field = 0;
  uint64_t idx = 0;
  friend bool operator==(const FileAddr&, const FileAddr&) = default;
};

struct FileAddrHash {
  size_t operator()(const FileAddr& a) const {
    return std::hash<uint64_t>()(a.idx * 0x9E3779B97F4A7C15ULL ^ a.field);
  }
};

template <typename W = WritePtr>
class CompositeWrite {
 public:
  using SectionWriter = kestrow_common::CountingWriter<kestrow_common::BufWriter<W>>;

  explicit CompositeWrite(W writer) : writer_(kestrow_common::BufWriter<W>(std::move(writer))) {}
  static CompositeWrite wrap(W writer) { return CompositeWrite(std::move(writer)); }

  // Starts the section of (field, idx) and returns the writer its bytes go to. A second start of
  // the same section is an assertion failure.
  SectionWriter& start_section(uint32_t field, uint64_t idx) {
    FileAddr addr{field, idx};
    for (const auto& [a, off] : offsets_) {
      (void)off;
      KESTROW_ASSERT(!(a == addr),
                     "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
    }
    offsets_.emplace_back(addr, writer_.written_bytes());
    return writer_;
  }
  SectionWriter& for_field(uint32_t field) { return start_section(field, 0); }

  // Writes the table and its length, flushes and terminates the underlying writer.
  kestrow_common::IoResult<void> close() && {
    std::vector<uint8_t> table;
    kestrow_common::VInt::serialize_into_vec(offsets_.size(), table);
    uint64_t prev = 0;
    for (const auto& [addr, offset] : offsets_) {
      kestrow_common::VInt::serialize_into_vec(offset - prev, table);
      (void)kestrow_common::serialize_value<uint32_t>(addr.field, table);
      kestrow_common::VInt::serialize_into_vec(addr.idx, table);
      prev = offset;
    }
    auto table_len = static_cast<uint32_t>(table.size());
    (void)kestrow_common::serialize_value<uint32_t>(table_len, table);
    if (auto r = writer_.write_all(table); !r) return r;
    return writer_.terminate_ref();
  }

 private:
  SectionWriter writer_;
  std::vector<std::pair<FileAddr, uint64_t>> offsets_;
};

class CompositeFile {
 public:
  CompositeFile() = default;
  // Parses the table at the end of the slice; a cut or damaged table is an I/O error.
  static kestrow_common::IoResult<CompositeFile> open(const FileSlice& data);

  // The section of (field, idx), or nullopt when the file has none.
  std::optional<FileSlice> open_read_with_idx(uint32_t field, uint64_t idx) const;
  std::optional<FileSlice> open_read(uint32_t field) const { return open_read_with_idx(field, 0); }
  size_t num_sections() const { return sections_.size(); }
  const FileSlice& data() const { return data_; }

 private:
  FileSlice data_;
  std::unordered_map<FileAddr, kestrow_common::ByteRange, FileAddrHash> sections_;
};

}  // namespace kestrow::files::directory
