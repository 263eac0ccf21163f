// SkipReader: walks the skip entries of one term's postings, one full block of 128 documents at a
// time, then the tail (fewer than 128 documents, possibly none), which it never leaves.
//
// Entry (5, 8 or 12 bytes by record option): u32 last doc; doc width in bits 0-5 with bit 6 the
// strictly-sorted flag; then with frequencies the frequency width, the u32 frequency sum (position
// fields) and the block-max fieldnorm id and term frequency (255 reads as 4294967295). The reader
// trusts entries that BlockSegmentPostings::open has checked against the postings bytes (widths,
// block extents, last docs increasing and below TERMINATED); a block whose decoded documents end
// elsewhere than its entry says is found when it is decoded, and the reader then `jump_to_end`s.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "kestrow/documents/schema/options.h"
#include "kestrow/formats/postings/block_format.h"
#include "kestrow/formats/query/docset.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow::formats::postings {

struct BlockInfo {
  bool is_tail = true;
  // Tail: its number of documents.
  uint32_t tail_len = 0;
  // Full block: the fields of its skip entry.
  uint8_t doc_num_bits = 0;
  bool strict_delta_encoded = false;
  uint8_t tf_num_bits = 0;
  uint32_t tf_sum = 0;
  uint8_t block_wand_fieldnorm_id = 0;
  uint32_t block_wand_term_freq = 0;
};

class SkipReader {
 public:
  static constexpr uint64_t NO_MORE_BYTES = std::numeric_limits<uint64_t>::max();

  SkipReader() = default;
  SkipReader(kestrow_common::OwnedBytes skip_data, uint32_t doc_freq,
             documents::schema::IndexRecordOption skip_info);

  // Moves block by block until the block's last doc is >= target; true when it moved at all. It
  // stops at the end, also for a target above TERMINATED (taken from a damaged document id).
  bool seek(query::DocId target) {
    bool moved = false;
    while (last_doc_in_block_ < target && remaining_docs_ > 0) {
      advance();
      moved = true;
    }
    return moved;
  }
  void advance() {
    if (!block_info_.is_tail) {
      remaining_docs_ -= COMPRESSION_BLOCK_SIZE;
      byte_offset_ += 16 * (uint64_t{block_info_.doc_num_bits} + block_info_.tf_num_bits);
      position_offset_ += block_info_.tf_sum;
    } else {
      remaining_docs_ = 0;
      byte_offset_ = NO_MORE_BYTES;
    }
    last_doc_in_previous_block_ = last_doc_in_block_;
    if (remaining_docs_ >= COMPRESSION_BLOCK_SIZE) {
      read_block_info();
    } else {
      last_doc_in_block_ = query::TERMINATED;
      block_info_ = BlockInfo{.is_tail = true, .tail_len = remaining_docs_};
    }
  }
  // Passes over every block left: the reader stands past the tail, as after its last advance.
  void jump_to_end();

  const BlockInfo& block_info() const { return block_info_; }
  // TERMINATED for the tail.
  query::DocId last_doc_in_block() const { return last_doc_in_block_; }
  query::DocId last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  // Offset of the current block in the postings bytes (NO_MORE_BYTES past the tail).
  uint64_t byte_offset() const { return byte_offset_; }
  // Number of position values of all earlier full blocks.
  uint64_t position_offset() const { return position_offset_; }
  // Documents of the current block and of the blocks after it.
  uint32_t remaining_docs() const { return remaining_docs_; }

 private:
  // Reads the entry at entry_offset_ and steps past it. An entry cut short by the end of the
  // skip bytes reads as if zeros followed (open refuses such postings; this only never reads
  // outside).
  void read_block_info() {
    const uint8_t* entry = data_.data() + entry_offset_;
    uint8_t padded[12] = {};
    if (data_.len() - entry_offset_ >= entry_len_) [[likely]] {
      entry_offset_ += entry_len_;
    } else {
      std::memcpy(padded, entry, data_.len() - entry_offset_);
      entry = padded;
      entry_offset_ = data_.len();
    }
    uint32_t last_doc;
    std::memcpy(&last_doc, entry, 4);
    last_doc_in_block_ = last_doc;
    BlockInfo info{.is_tail = false};
    info.doc_num_bits = entry[4] & 0x3F;
    info.strict_delta_encoded = (entry[4] & STRICT_DELTA_FLAG) != 0;
    if (has_freq_) {
      info.tf_num_bits = entry[5];
      size_t pos = 6;
      if (has_positions_) {
        std::memcpy(&info.tf_sum, entry + 6, 4);
        pos = 10;
      }
      info.block_wand_fieldnorm_id = entry[pos];
      const uint8_t tf = entry[pos + 1];
      info.block_wand_term_freq = tf == 255 ? std::numeric_limits<uint32_t>::max() : tf;
    }
    block_info_ = info;
  }

  kestrow_common::OwnedBytes data_;
  uint64_t entry_offset_ = 0;
  uint8_t entry_len_ = 5;
  bool has_freq_ = false;
  bool has_positions_ = false;
  uint32_t remaining_docs_ = 0;
  query::DocId last_doc_in_block_ = query::TERMINATED;
  query::DocId last_doc_in_previous_block_ = 0;
  uint64_t byte_offset_ = 0;
  uint64_t position_offset_ = 0;
  BlockInfo block_info_;
};

}  // namespace kestrow::formats::postings
