/*
 * Stores the set of rows that hold a value and finds the row for a given rank, its place among
 * those rows. Rows are split into blocks: a thinly filled block is a list of u16 positions, a well
 * filled one a bitmap cut into mini-blocks that each carry the rank reached before them. The bytes
 * are the row count, the block data, four bytes of metadata per non-empty block and the number of
 * such blocks. Opening checks the metadata and adds entries for the empty blocks, so that the
 * select cursor can index blocks directly by number.
 */
#include "kestrow_columnar/column_index/optional_index.h"

#include "kestrow_common/assert.h"
#include "kestrow_common/vint.h"

namespace kestrow_columnar::column_index {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::OwnedBytes;

namespace {

IoError damaged(const char* what) {
  return IoError::make(IoErrorKind::InvalidData, std::string("damaged optional index: ") + what);
}

// Low byte first on any host: bytes 0x34 0x12 read as 0x1234.
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void push_u16(uint16_t v, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Yields the rows by selecting ranks 0, 1, 2 and so on, the ascending order the cursor needs, and
// stops at the count because select() must not be given a rank beyond it.
class RowIter final : public ValueIter<uint32_t> {
 public:
  explicit RowIter(const OptionalIndex& index)
      : cursor_(index.select_cursor()), num_non_nulls_(index.num_non_nulls()) {}
  std::optional<uint32_t> next() override {
    if (rank_ == num_non_nulls_) return std::nullopt;
    return cursor_.select(rank_++);
  }

 private:
  OptionalIndexSelectCursor cursor_;
  uint32_t num_non_nulls_;
  uint32_t rank_ = 0;
};

}  // namespace

// Whether every mini-block rank of a dense block is the number of rows with a value in the
// mini-blocks before it and the block holds `count` of them: select and rank rely on it.
bool OptionalIndex::dense_ranks_hold(const uint8_t* block, uint32_t count) {
  uint32_t running = 0;
  for (uint32_t mini = 0; mini < NUM_MINI_BLOCKS; ++mini) {
    // Compared before the mini-block's own bits are added: bit counts 3, 0, 2 require ranks 0, 3,
    // 3, and the total is 5.
    if (mini_block_rank(block, mini) != running) return false;
    running += static_cast<uint32_t>(__builtin_popcountll(mini_block_bits(block, mini)));
  }
  return running == count;
}

IoResult<OptionalIndex> OptionalIndex::open(OwnedBytes bytes) {
  if (bytes.len() < 2) return std::unexpected(damaged("fewer than 2 bytes"));
  const uint64_t num_blocks = read_u16(bytes.data() + bytes.len() - 2);
  std::span<const uint8_t> front = bytes.as_slice().first(bytes.size() - 2);
  auto num_rows = kestrow_common::VInt::deserialize(front);
  if (!num_rows) return std::unexpected(num_rows.error());
  if (num_rows->value > UINT32_MAX) return std::unexpected(damaged("row count above 2^32 - 1"));
  if (4 * num_blocks > front.size()) {
    return std::unexpected(damaged("block metadata longer than the bytes"));
  }
  // Reading the row count shortened front, so the difference is where the data begins. For 15
  // bytes with a one-byte row count and one block, front has 12 bytes left, the data starts at 1
  // and is 8 bytes long.
  const uint64_t data_start = bytes.len() - 2 - front.size();
  const uint64_t data_len = front.size() - 4 * num_blocks;
  const uint8_t* meta_bytes = front.data() + data_len;

  const auto num_rows32 = static_cast<uint32_t>(num_rows->value);
  // Rounded up in 64 bits, since the addition could overflow 32 bits for a row count near the
  // limit.
  const uint64_t array_len = (uint64_t{num_rows32} + ELEMENTS_PER_BLOCK - 1) / ELEMENTS_PER_BLOCK;
  auto metas = std::make_shared<std::vector<OptionalBlockMeta>>();
  metas->reserve(array_len);
  uint64_t non_null_before = 0;
  uint64_t offset = 0;
  for (uint64_t i = 0; i < num_blocks; ++i) {
    const uint32_t block = read_u16(meta_bytes + 4 * i);
    // The count is stored less one, so 65536 rows fit in a u16 and a block without rows cannot be
    // expressed.
    const uint32_t count = uint32_t{read_u16(meta_bytes + 4 * i + 2)} + 1;
    // The number of entries so far is the lowest block number still allowed, which refuses
    // repeated blocks as well as descending ones.
    if (block < metas->size()) return std::unexpected(damaged("block numbers out of order"));
    if (block >= array_len) return std::unexpected(damaged("block beyond the rows"));
    // Blocks skipped by the metadata hold no rows. Their entries repeat the running count, so
    // searches by rank pass over them.
    while (metas->size() < block) {
      metas->push_back(
          {static_cast<uint32_t>(non_null_before), static_cast<uint32_t>(offset), false, 0});
    }
    const bool dense = count >= DENSE_BLOCK_THRESHOLD;
    // A dense block records 0 values because its count may not fit in 16 bits; select() consults
    // num_vals for sparse blocks only.
    metas->push_back({static_cast<uint32_t>(non_null_before), static_cast<uint32_t>(offset), dense,
                      static_cast<uint16_t>(dense ? 0 : count)});
    non_null_before += count;
    if (non_null_before > num_rows32) return std::unexpected(damaged("more values than rows"));
    const uint64_t block_start = offset;
    offset += dense ? DENSE_BLOCK_NUM_BYTES : 2 * uint64_t{count};
    // Must come before the rank check, which reads the whole dense block.
    if (offset > data_len) return std::unexpected(damaged("block data beyond the bytes"));
    if (dense && !dense_ranks_hold(bytes.data() + data_start + block_start, count)) {
      return std::unexpected(damaged("dense block ranks are not the counts of its rows"));
    }
  }
  while (metas->size() < array_len) {
    metas->push_back(
        {static_cast<uint32_t>(non_null_before), static_cast<uint32_t>(offset), false, 0});
  }
  return OptionalIndex(num_rows32, static_cast<uint32_t>(non_null_before),
                       bytes.slice(data_start, data_start + data_len), std::move(metas));
}

BoxedIter<uint32_t> OptionalIndex::iter_rows() const { return std::make_unique<RowIter>(*this); }

// Advances to the last block that starts at or before the rank. If blocks 0, 1 and 2 have 0, 5 and
// 5 rows before them, rank 5 lands in block 2, passing the empty block 1.
void OptionalIndexSelectCursor::move_to_block_of(uint32_t rank) {
  const std::vector<OptionalBlockMeta>& metas = *index_->block_metas_;
  while (current_block_ + 1 < metas.size() &&
         metas[current_block_ + 1].non_null_rows_before_block <= rank) {
    ++current_block_;
  }
  // The last block has no successor, so the limit is set to the maximum and later ranks stay in
  // it.
  next_block_rank_ = current_block_ + 1 < metas.size()
                         ? metas[current_block_ + 1].non_null_rows_before_block
                         : UINT32_MAX;
  block_first_row_ = current_block_ * ELEMENTS_PER_BLOCK;
  block_rank_start_ = metas.empty() ? 0 : metas[current_block_].non_null_rows_before_block;
  mini_block_ = 0;
}

// Ranks must not decrease from one call to the next, because neither the block nor the mini-block
// moves back.
uint32_t OptionalIndexSelectCursor::select(uint32_t rank) {
  if (rank >= next_block_rank_) move_to_block_of(rank);
  const std::vector<OptionalBlockMeta>& metas = *index_->block_metas_;
  KESTROW_ASSERT(current_block_ < metas.size(), "select on an optional index without rows");
  const OptionalBlockMeta& meta = metas[current_block_];
  const uint8_t* block = index_->block_data(meta);
  const uint32_t local = rank - block_rank_start_;
  if (!meta.dense) {
    KESTROW_ASSERT(local < meta.num_vals, "select past the rows holding a value");
    return block_first_row_ + OptionalIndex::sparse_pos(block, local);
  }
  // Stops at the last mini-block whose starting rank does not exceed the wanted one; empty ones
  // share their successor's rank and are passed over.
  while (mini_block_ + 1 < NUM_MINI_BLOCKS &&
         OptionalIndex::mini_block_rank(block, mini_block_ + 1) <= local) {
    ++mini_block_;
  }
  uint64_t bits = OptionalIndex::mini_block_bits(block, mini_block_);
  for (uint32_t skip = local - OptionalIndex::mini_block_rank(block, mini_block_); skip > 0;
       --skip) {
    // Clears the lowest set bit, once for each earlier row in the mini-block: 0b10110 with two to
    // skip becomes 0b10000, so bit 4 is the answer.
    bits &= bits - 1;
  }
  // Counting trailing zeros of 0 is undefined, so the top bit is set as a stop; any lower bit is
  // still found first.
  return block_first_row_ + MINI_BLOCK_BITS * mini_block_ +
         static_cast<uint32_t>(__builtin_ctzll(bits | (uint64_t{1} << 63)));
}

// Positions must ascend, since a finished mini-block cannot be reopened.
void serialize_dense_codec(std::span<const uint16_t> positions, std::vector<uint8_t>& out) {
  uint32_t mini = 0;
  uint64_t bits = 0;
  uint16_t rank = 0;
  const auto write_mini = [&](uint64_t b, uint16_t r) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(b >> (8 * i)));
    push_u16(r, out);
  };
  for (uint16_t pos : positions) {
    const uint32_t target = pos / MINI_BLOCK_BITS;
    while (mini < target) {
      // Written before its own bits are counted, so the stored rank covers earlier mini-blocks
      // only.
      write_mini(bits, rank);
      rank = static_cast<uint16_t>(rank + __builtin_popcountll(bits));
      bits = 0;
      ++mini;
    }
    bits |= uint64_t{1} << (pos % MINI_BLOCK_BITS);
  }
  // Writes the pending mini-block and then empty ones, giving each dense block the same size
  // however early its rows end.
  while (mini < NUM_MINI_BLOCKS) {
    write_mini(bits, rank);
    rank = static_cast<uint16_t>(rank + __builtin_popcountll(bits));
    bits = 0;
    ++mini;
  }
}

// Rows must ascend: a block is flushed as soon as another begins, and open() refuses block numbers
// that go back.
IoResult<void> serialize_optional_index(const Iterable<uint32_t>& non_null_rows, uint32_t num_rows,
                                        kestrow_common::Write& out) {
  std::vector<uint8_t> buf;
  kestrow_common::VInt::serialize_into_vec(num_rows, buf);
  std::vector<uint8_t> metadata;
  std::vector<uint16_t> positions;
  uint32_t current_block = 0;
  const auto flush_block = [&]() -> IoResult<void> {
    // Blocks without rows leave no metadata, including block 0 when the first row lies further on.
    if (positions.empty()) return {};
    if (positions.size() < DENSE_BLOCK_THRESHOLD) {
      for (uint16_t p : positions) push_u16(p, buf);
    } else {
      serialize_dense_codec(positions, buf);
    }
    push_u16(static_cast<uint16_t>(current_block), metadata);
    push_u16(static_cast<uint16_t>(positions.size() - 1), metadata);
    positions.clear();
    auto r = out.write_all(buf);
    buf.clear();
    return r;
  };
  auto rows = non_null_rows.boxed_iter();
  while (auto row = rows->next()) {
    const uint32_t block = *row / ELEMENTS_PER_BLOCK;
    if (block != current_block) {
      if (auto r = flush_block(); !r) return r;
      current_block = block;
    }
    positions.push_back(static_cast<uint16_t>(*row % ELEMENTS_PER_BLOCK));
  }
  if (auto r = flush_block(); !r) return r;
  // Metadata waits until the data of all blocks is out. If there were no rows, buf still holds the
  // row count, which goes out here.
  buf.insert(buf.end(), metadata.begin(), metadata.end());
  push_u16(static_cast<uint16_t>(metadata.size() / 4), buf);
  return out.write_all(buf);
}

}  // namespace kestrow_columnar::column_index
