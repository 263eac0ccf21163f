// OptionalIndex: which rows of a column hold a value (at most one each), with rank (the value
// position of a row) and select (the row of a value position).
//
// Rows fall into blocks of 65,536. A block with fewer than 5,120 rows holding a value stores their
// positions in the block (u16 each); a fuller block stores 1,024 mini-blocks of 64 rows (u64 bit
// set, u16 rank of the earlier mini-blocks: 10,240 bytes). Blocks without values are not stored.
// Bytes: VInt number of rows; the data of every stored block; 4 bytes of metadata per stored block
// (u16 block number, u16 rows with a value - 1); u16 number of stored blocks. Opening checks the
// metadata against the bytes and every dense block's mini-block ranks against its bit sets, so
// damaged bytes are an InvalidData error and never read outside or make select spin.
// Immutable; shares its bytes; a select cursor belongs to one user.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrow_columnar/iterable.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"
#include "kestrow_common/writer.h"

namespace kestrow_columnar {
namespace column_index {

using kestrow_common::IoResult;

inline constexpr uint32_t ELEMENTS_PER_BLOCK = 65536;
// A block with this many rows holding a value or more is dense.
inline constexpr uint32_t DENSE_BLOCK_THRESHOLD = 5120;
inline constexpr uint32_t MINI_BLOCK_BITS = 64;
inline constexpr uint32_t MINI_BLOCK_NUM_BYTES = 10;
inline constexpr uint32_t NUM_MINI_BLOCKS = ELEMENTS_PER_BLOCK / MINI_BLOCK_BITS;
inline constexpr uint32_t DENSE_BLOCK_NUM_BYTES = NUM_MINI_BLOCKS * MINI_BLOCK_NUM_BYTES;

struct OptionalBlockMeta {
  uint32_t non_null_rows_before_block = 0;
  uint32_t start_byte_offset = 0;
  bool dense = false;
  // Rows with a value in a sparse block (0 for a block that is not stored).
  uint16_t num_vals = 0;
  friend bool operator==(const OptionalBlockMeta&, const OptionalBlockMeta&) = default;
};

class OptionalIndexSelectCursor;

class OptionalIndex {
 public:
  static IoResult<OptionalIndex> open(kestrow_common::OwnedBytes bytes);

  uint32_t num_docs() const { return num_rows_; }
  uint32_t num_non_nulls() const { return num_non_null_rows_; }
  const std::vector<OptionalBlockMeta>& block_metas() const { return *block_metas_; }

  // Rows at or above the number of rows hold no value.
  bool contains(uint32_t row) const {
    if (row >= num_rows_) return false;
    const OptionalBlockMeta& meta = (*block_metas_)[row / ELEMENTS_PER_BLOCK];
    const auto pos = static_cast<uint16_t>(row % ELEMENTS_PER_BLOCK);
    return meta.dense ? dense_contains(meta, pos) : sparse_rank(meta, pos).second;
  }
  // The number of rows below the row that hold a value (all of them for a row past the end).
  uint32_t rank(uint32_t row) const {
    if (row >= num_rows_) return num_non_null_rows_;
    const OptionalBlockMeta& meta = (*block_metas_)[row / ELEMENTS_PER_BLOCK];
    const auto pos = static_cast<uint16_t>(row % ELEMENTS_PER_BLOCK);
    return meta.non_null_rows_before_block +
           (meta.dense ? dense_rank(meta, pos) : sparse_rank(meta, pos).first);
  }
  // The value position of the row, or nothing when it holds no value.
  std::optional<uint32_t> rank_if_exists(uint32_t row) const {
    if (row >= num_rows_) return std::nullopt;
    const OptionalBlockMeta& meta = (*block_metas_)[row / ELEMENTS_PER_BLOCK];
    const auto pos = static_cast<uint16_t>(row % ELEMENTS_PER_BLOCK);
    if (meta.dense) {
      if (!dense_contains(meta, pos)) return std::nullopt;
      return meta.non_null_rows_before_block + dense_rank(meta, pos);
    }
    const auto [r, found] = sparse_rank(meta, pos);
    if (!found) return std::nullopt;
    return meta.non_null_rows_before_block + r;
  }

  // A cursor for select with non-decreasing ranks.
  OptionalIndexSelectCursor select_cursor() const;
  // The rows that hold a value, in increasing order; the index must outlive the sequence.
  BoxedIter<uint32_t> iter_rows() const;

 private:
  friend class OptionalIndexSelectCursor;
  OptionalIndex(uint32_t num_rows, uint32_t num_non_null_rows, kestrow_common::OwnedBytes data,
                std::shared_ptr<const std::vector<OptionalBlockMeta>> metas)
      : num_rows_(num_rows),
        num_non_null_rows_(num_non_null_rows),
        data_(std::move(data)),
        block_metas_(std::move(metas)) {}

  static bool dense_ranks_hold(const uint8_t* block, uint32_t count);
  const uint8_t* block_data(const OptionalBlockMeta& meta) const {
    return data_.data() + meta.start_byte_offset;
  }
  static uint64_t mini_block_bits(const uint8_t* block, uint32_t mini) {
    uint64_t bits;
    std::memcpy(&bits, block + mini * MINI_BLOCK_NUM_BYTES, 8);
    return bits;
  }
  static uint16_t mini_block_rank(const uint8_t* block, uint32_t mini) {
    uint16_t rank;
    std::memcpy(&rank, block + mini * MINI_BLOCK_NUM_BYTES + 8, 2);
    return rank;
  }
  static uint16_t sparse_pos(const uint8_t* block, uint32_t i) {
    uint16_t pos;
    std::memcpy(&pos, block + 2 * i, 2);
    return pos;
  }
  bool dense_contains(const OptionalBlockMeta& meta, uint16_t pos) const {
    return (mini_block_bits(block_data(meta), pos / MINI_BLOCK_BITS) >> (pos % MINI_BLOCK_BITS)) &
           1;
  }
  uint32_t dense_rank(const OptionalBlockMeta& meta, uint16_t pos) const {
    const uint8_t* block = block_data(meta);
    const uint32_t mini = pos / MINI_BLOCK_BITS;
    const uint64_t below = (uint64_t{1} << (pos % MINI_BLOCK_BITS)) - 1;
    return mini_block_rank(block, mini) +
           static_cast<uint32_t>(__builtin_popcountll(mini_block_bits(block, mini) & below));
  }
  // The number of positions below pos, and whether pos is one of them.
  std::pair<uint32_t, bool> sparse_rank(const OptionalBlockMeta& meta, uint16_t pos) const {
    const uint8_t* block = block_data(meta);
    uint32_t lo = 0;
    uint32_t hi = meta.num_vals;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (sparse_pos(block, mid) < pos) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return {lo, lo < meta.num_vals && sparse_pos(block, lo) == pos};
  }

  uint32_t num_rows_ = 0;
  uint32_t num_non_null_rows_ = 0;
  kestrow_common::OwnedBytes data_;
  std::shared_ptr<const std::vector<OptionalBlockMeta>> block_metas_;
};

// select(rank) for non-decreasing ranks below the number of rows with a value; it only walks
// forward over blocks and mini-blocks.
class OptionalIndexSelectCursor {
 public:
  explicit OptionalIndexSelectCursor(const OptionalIndex& index) : index_(&index) {}
  uint32_t select(uint32_t rank);

 private:
  void move_to_block_of(uint32_t rank);

  const OptionalIndex* index_;
  uint32_t current_block_ = 0;
  uint32_t next_block_rank_ = 0;
  uint32_t block_first_row_ = 0;
  uint32_t block_rank_start_ = 0;
  uint32_t mini_block_ = 0;
};

inline OptionalIndexSelectCursor OptionalIndex::select_cursor() const {
  return OptionalIndexSelectCursor(*this);
}

// Writes the index of the strictly increasing rows that hold a value, over num_rows rows.
IoResult<void> serialize_optional_index(const Iterable<uint32_t>& non_null_rows, uint32_t num_rows,
                                        kestrow_common::Write& out);
// Appends the 10,240 bytes of a dense block holding the increasing positions.
void serialize_dense_codec(std::span<const uint16_t> positions, std::vector<uint8_t>& out);

inline IoResult<OptionalIndex> open_optional_index(kestrow_common::OwnedBytes bytes) {
  return OptionalIndex::open(std::move(bytes));
}

}  // namespace column_index

using column_index::OptionalIndex;

}  // namespace kestrow_columnar
