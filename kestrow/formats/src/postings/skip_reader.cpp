#include "kestrow/formats/postings/skip_reader.h"

#include "kestrow/formats/postings/postings_serializer.h"

namespace kestrow::formats::postings {

SkipReader::SkipReader(kestrow_common::OwnedBytes skip_data, uint32_t doc_freq,
                       documents::schema::IndexRecordOption skip_info)
    : data_(std::move(skip_data)), skip_info_(skip_info), remaining_docs_(doc_freq) {
  if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
    last_doc_in_block_ = 0;
    read_block_info();
  } else {
    last_doc_in_block_ = query::TERMINATED;
    block_info_ = BlockInfo{.is_tail = true, .tail_len = doc_freq};
  }
}

void SkipReader::read_block_info() {
  const bool has_freq = documents::schema::has_freq(skip_info_);
  const bool has_positions = documents::schema::has_positions(skip_info_);
  const size_t len = skip_entry_len(has_freq, has_positions);
  uint8_t entry[12] = {};
  // Entries are checked when the postings are opened; a short one still never reads outside.
  std::memcpy(entry, data_.data(), std::min<uint64_t>(len, data_.len()));
  data_.advance(std::min<uint64_t>(len, data_.len()));

  uint32_t last_doc;
  std::memcpy(&last_doc, entry, 4);
  last_doc_in_block_ = last_doc;
  BlockInfo info{.is_tail = false};
  info.doc_num_bits = entry[4] & 0x3F;
  info.strict_delta_encoded = (entry[4] & STRICT_DELTA_FLAG) != 0;
  if (has_freq) {
    info.tf_num_bits = entry[5];
    size_t pos = 6;
    if (has_positions) {
      std::memcpy(&info.tf_sum, entry + 6, 4);
      pos = 10;
    }
    info.block_wand_fieldnorm_id = entry[pos];
    const uint8_t tf = entry[pos + 1];
    info.block_wand_term_freq = tf == 255 ? std::numeric_limits<uint32_t>::max() : tf;
  }
  block_info_ = info;
}

void SkipReader::advance() {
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

void SkipReader::jump_to_end() {
  remaining_docs_ = 0;
  byte_offset_ = NO_MORE_BYTES;
  last_doc_in_previous_block_ = last_doc_in_block_;
  last_doc_in_block_ = query::TERMINATED;
  block_info_ = BlockInfo{.is_tail = true, .tail_len = 0};
}

}  // namespace kestrow::formats::postings
