#include "kestrow/formats/postings/segment_postings.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace kestrow::formats::postings {

namespace {

// The alive documents of the cursor from slot cur of its current block to the end.
uint32_t count_alive(BlockSegmentPostings& cursor, size_t cur,
                     const fastfield::AliveBitSet& alive_bitset) {
  uint32_t n = 0;
  for (;;) {
    const auto docs = cursor.docs();
    if (docs.empty()) return n;
    for (size_t i = cur; i < docs.size(); ++i) n += alive_bitset.is_alive(docs[i]) ? 1 : 0;
    cur = 0;
    cursor.advance();
  }
}

// The first slot of the block whose document is >= target (128 when none is): a search in
// halves, without branches, over the sorted slots. Slots past the block's documents hold
// TERMINATED. Over a damaged block whose slots are out of order it still lands in [0, 128].
size_t first_slot_at_or_above(const BlockSegmentPostings::Buffer& docs, query::DocId target) {
  static_assert(std::tuple_size_v<BlockSegmentPostings::Buffer> == 128);
  size_t lo = 0;
  for (size_t step = 64; step > 0; step >>= 1) lo += docs[lo + step - 1] < target ? step : 0;
  return lo;
}

}  // namespace

query::DocId SegmentPostings::seek_in_another_block(query::DocId target) {
  if (!block_cursor_.shallow_seek(target) && block_cursor_.is_loaded())
    return seek_in_block(target);
  block_cursor_.load_block();
  const size_t slot = first_slot_at_or_above(block_cursor_.doc_buffer(), target);
  cur_ = slot < COMPRESSION_BLOCK_SIZE ? slot : COMPRESSION_BLOCK_SIZE - 1;
  return block_cursor_.doc(cur_);
}

size_t SegmentPostings::fill_buffer(query::DocBlock buffer) {
  if (doc() == query::TERMINATED) return 0;
  size_t n = 0;
  while (n < buffer.size()) {
    buffer[n++] = doc();
    if (advance() == query::TERMINATED) break;
  }
  return n;
}

uint32_t SegmentPostings::count(const fastfield::AliveBitSet& alive_bitset) {
  const uint32_t n = count_alive(block_cursor_, cur_, alive_bitset);
  cur_ = 0;
  return n;
}

uint32_t SegmentPostings::count_including_deleted() {
  uint32_t n = 0;
  size_t cur = cur_;
  for (;;) {
    const size_t len = block_cursor_.block_len();
    if (len == 0) break;
    n += cur < len ? static_cast<uint32_t>(len - cur) : 0;
    cur = 0;
    block_cursor_.advance();
  }
  cur_ = 0;
  return n;
}

uint32_t SegmentPostings::doc_freq_given_deletes(const fastfield::AliveBitSet& alive_bitset) const {
  BlockSegmentPostings cursor = block_cursor_;
  cursor.load_block();
  return count_alive(cursor, cur_, alive_bitset);
}

bool SegmentPostings::positions_with_offset(uint32_t offset, std::vector<uint32_t>& output) {
  if (!position_reader_) {
    output.clear();
    return true;
  }
  const uint32_t tf = term_freq();
  const auto freqs = block_cursor_.freqs();
  // The frequencies before cur_ in its block, summed on from the last call while the cursor stays
  // in the same block and moves forward. A block is told by the documents left from it on, which
  // fall with every block.
  const uint64_t block_start = block_cursor_.skip_reader().position_offset();
  const uint32_t block = block_cursor_.skip_reader().remaining_docs();
  const size_t upto = std::min(cur_, freqs.size());
  if (block != freq_sum_block_ || upto < freq_sum_upto_) {
    freq_sum_block_ = block;
    freq_sum_upto_ = 0;
    freq_sum_ = 0;
  }
  freq_sum_ = std::accumulate(freqs.begin() + freq_sum_upto_, freqs.begin() + upto, freq_sum_);
  freq_sum_upto_ = upto;
  const uint64_t start = block_start + freq_sum_;
  const uint64_t stored = position_reader_->num_values();
  // Damaged frequencies can ask for more values than the term holds: never more than that.
  const uint64_t available = stored > start ? stored - start : 0;
  // Every slot is written by the read: only growth is zeroed, nothing is cleared first.
  output.resize(static_cast<size_t>(std::min<uint64_t>(tf, available)));
  return position_reader_->read_summed(start, offset, output) && output.size() == tf;
}

}  // namespace kestrow::formats::postings
