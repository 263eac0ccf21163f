// SegmentPostings: the posting list of one term in one segment as a DocSet, with the term
// frequency and, when opened with positions, the positions of the current document.
//
// A cursor over a BlockSegmentPostings: the current document is slot `cur` of the loaded block;
// advancing past slot 127 loads the next block. Past the last document it answers TERMINATED. It
// is positioned on its first document when made. Cheap to copy (shared bytes, own buffers).
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrow/formats/fastfield/alive_bitset.h"
#include "kestrow/formats/positions/position_reader.h"
#include "kestrow/formats/postings/block_segment_postings.h"
#include "kestrow/formats/query/docset.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrow::formats::postings {

class SegmentPostings final : public query::DocSet {
 public:
  // A posting list of no documents: TERMINATED from the start.
  static SegmentPostings empty() { return SegmentPostings(); }
  SegmentPostings(BlockSegmentPostings block_cursor,
                  std::optional<positions::PositionReader> position_reader)
      : block_cursor_(std::move(block_cursor)), position_reader_(std::move(position_reader)) {}
  // Without documents, to be opened in place: `block_cursor().reopen(..)`, then `restart`.
  SegmentPostings() : block_cursor_(BlockSegmentPostings::empty()) {}

  // Puts the cursor on the first document of its (reopened) block cursor, with these positions.
  void restart(std::optional<positions::PositionReader> position_reader) {
    cur_ = 0;
    position_reader_ = std::move(position_reader);
    freq_sum_block_ = UINT32_MAX;
    freq_sum_upto_ = 0;
    freq_sum_ = 0;
  }

  query::DocId advance() override {
    if (cur_ == COMPRESSION_BLOCK_SIZE - 1) {
      cur_ = 0;
      block_cursor_.advance();
    } else {
      ++cur_;
    }
    return block_cursor_.doc(cur_);
  }
  // A target at or below the current doc returns it; otherwise whole blocks are skipped through
  // the skip entries and the target block is decoded.
  query::DocId seek(query::DocId target) override {
    if (block_cursor_.is_loaded()) {
      if (doc() >= target) return doc();
      const SkipReader& skips = block_cursor_.skip_reader();
      if (skips.last_doc_in_block() >= target || skips.remaining_docs() == 0) {
        return seek_in_block(target);
      }
    }
    return seek_in_another_block(target);
  }
  // Walks the loaded block from the current document on to the first one for which
  // keep(doc, term_freq) holds, and stays there (true). When none of the block's remaining
  // documents is kept, it moves on to the next block's first document (or TERMINATED) without
  // asking keep about it (false). The pruning loops pass over documents with it that their
  // bounds rule out, without a call per document.
  template <typename Keep>
  bool advance_in_block_until(Keep&& keep) {
    const size_t len = block_cursor_.block_len();
    if (cur_ >= len) return false;
    const auto& docs = block_cursor_.doc_buffer();
    for (size_t i = cur_; i < len; ++i) {
      if (keep(docs[i], block_cursor_.freq(i))) {
        cur_ = i;
        return true;
      }
    }
    cur_ = len - 1;
    advance();
    return false;
  }
  size_t fill_buffer(query::DocBlock buffer) override;
  query::DocId doc() const override { return block_cursor_.doc(cur_); }
  // The term's document frequency in the segment, deleted documents included.
  uint32_t size_hint() const override { return block_cursor_.doc_freq(); }
  uint32_t count(const fastfield::AliveBitSet& alive_bitset) override;
  uint32_t count_including_deleted() override;

  // The current document's frequency (1 when frequencies are not decoded).
  uint32_t term_freq() const { return block_cursor_.freq(cur_); }
  uint32_t doc_freq() const { return block_cursor_.doc_freq(); }
  // The alive documents from the current one to the end, without moving this cursor.
  uint32_t doc_freq_given_deletes(const fastfield::AliveBitSet& alive_bitset) const;
  // Replaces output by the current document's positions, each plus offset; empty without a
  // position reader. False when the positions data holds fewer values than the frequencies ask
  // for (damaged data; the missing deltas read as 0).
  bool positions_with_offset(uint32_t offset, std::vector<uint32_t>& output);
  bool positions(std::vector<uint32_t>& output) { return positions_with_offset(0, output); }
  bool has_positions() const { return position_reader_.has_value(); }

  BlockSegmentPostings& block_cursor() { return block_cursor_; }
  const BlockSegmentPostings& block_cursor() const { return block_cursor_; }

 private:
  // Within the loaded block and past the current document: a leapfrog over lists of similar
  // density lands a few slots on, so the slots are walked from the current one, eight at a time
  // (the slots are sorted: the count of those below target in a group is the offset of the
  // first that is not, and a walk slot by slot mispredicts where it ends). Slots past the
  // block's documents hold TERMINATED >= target, and the block's last document, which loading
  // checked against its skip entry, is >= target; the walk stays in the block all the same.
  // Document ids and TERMINATED fit in 31 bits, so signed comparisons order them too.
  query::DocId seek_in_block(query::DocId target) {
    constexpr size_t kGroup = 8;
    const auto& docs = block_cursor_.doc_buffer();
    const auto target_signed = static_cast<int32_t>(target);
    size_t i = std::min(cur_ + 1, docs.size() - 1);
    for (; i + kGroup <= docs.size(); i += kGroup) {
      const uint32_t below = count_below_in_group(docs.data() + i, target_signed);
      if (below < kGroup) {
        cur_ = i + below;
        return docs[cur_];
      }
    }
    i = std::min(i, docs.size() - 1);
    while (i < docs.size() - 1 && docs[i] < target) ++i;
    cur_ = i;
    return docs[cur_];
  }
  // The skip entries lead to the block that can hold target, which is decoded.
  query::DocId seek_in_another_block(query::DocId target);

  // How many of the eight slots at p, from the first, hold a value below target as signed 32-bit
  // numbers (of sorted slots: how many are below it).
  static uint32_t count_below_in_group(const uint32_t* p, int32_t target) {
#if defined(__SSE2__)
    const __m128i t = _mm_set1_epi32(target);
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
    const auto mask =
        static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(low, t))) |
                              (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(high, t))) << 4));
    return static_cast<uint32_t>(std::countr_one(mask));
#else
    uint32_t below = 0;
    while (below < 8 && static_cast<int32_t>(p[below]) < target) ++below;
    return below;
#endif
  }

  BlockSegmentPostings block_cursor_;
  size_t cur_ = 0;
  std::optional<positions::PositionReader> position_reader_;
  // The sum of the frequencies of slots [0, freq_sum_upto_) of the block from which
  // freq_sum_block_ documents remain.
  uint32_t freq_sum_block_ = UINT32_MAX;
  size_t freq_sum_upto_ = 0;
  uint64_t freq_sum_ = 0;
};

}  // namespace kestrow::formats::postings
