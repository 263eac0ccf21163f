/*
 * Sets up the walk over one term's skip entries, as PostingsSerializer lays them out, and moves it
 * past the last block.
 */
#include "kestrow/formats/postings/skip_reader.h"

namespace kestrow::formats::postings {

SkipReader::SkipReader(kestrow_common::OwnedBytes skip_data, uint32_t doc_freq,
                       documents::schema::IndexRecordOption skip_info)
    : data_(std::move(skip_data)),
      entry_len_(static_cast<uint8_t>(skip_entry_len(documents::schema::has_freq(skip_info),
                                                     documents::schema::has_positions(skip_info)))),
      has_freq_(documents::schema::has_freq(skip_info)),
      has_positions_(documents::schema::has_positions(skip_info)),
      remaining_docs_(doc_freq) {
  // A term of 128 documents has an entry to read; one of 127 is a single tail without skip data,
  // whose last document is set to TERMINATED.
  if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
    last_doc_in_block_ = 0;
    read_block_info();
  } else {
    last_doc_in_block_ = query::TERMINATED;
    block_info_ = BlockInfo{.is_tail = true, .tail_len = doc_freq};
  }
}

void SkipReader::jump_to_end() {
  remaining_docs_ = 0;
  byte_offset_ = NO_MORE_BYTES;
  // Must come before the next line, which overwrites the value it saves.
  last_doc_in_previous_block_ = last_doc_in_block_;
  last_doc_in_block_ = query::TERMINATED;
  block_info_ = BlockInfo{.is_tail = true, .tail_len = 0};
}

}  // namespace kestrow::formats::postings
