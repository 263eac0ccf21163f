// BlockSegmentPostings: reads one term's postings block by block (128 documents per full block,
// then the tail), with the block-max bound of each block.
//
// Opening checks the whole structure against the bytes (skip length, every skip entry's widths and
// the blocks they describe, last docs increasing and below TERMINATED, the tail's VInts), so that
// nothing read later can fall outside them and a damaged term is refused with an I/O error
// instead. A full block whose decoded last document is not its skip entry's ends the term when it
// is loaded (one comparison a block). Buffers hold 128 slots; doc slots past the block's documents
// hold TERMINATED. Copies are independent cursors over shared bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kestrow/documents/schema/options.h"
#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"
#include "kestrow/formats/postings/postings_serializer.h"
#include "kestrow/formats/postings/skip_reader.h"
#include "kestrow/formats/query/bm25.h"
#include "kestrow/formats/query/docset.h"
#include "kestrow_common/file_slice.h"
#include "kestrow_common/io_error.h"

namespace kestrow::formats::postings {

// How the reader treats a term's frequency blocks.
enum class FreqReadingOption { NoFreq, SkipFreq, ReadFreq };

// (skip bytes or nothing, postings bytes) of a term's postings; a term of 128 documents or more
// starts with the VInt length of its skip area.
kestrow_common::IoResult<
    std::pair<std::optional<kestrow_common::OwnedBytes>, kestrow_common::OwnedBytes>>
split_into_skips_and_postings(uint32_t doc_freq, kestrow_common::OwnedBytes data);

class BlockSegmentPostings {
 public:
  using Buffer = std::array<uint32_t, COMPRESSION_BLOCK_SIZE>;

  // record_option: what the field records; requested: what the caller wants to read. The first
  // block is loaded.
  static kestrow_common::IoResult<BlockSegmentPostings> open(
      uint32_t doc_freq, const kestrow_common::FileSlice& data,
      documents::schema::IndexRecordOption record_option,
      documents::schema::IndexRecordOption requested_option);
  // The same, in this cursor's own buffers. On an error the cursor is left without documents.
  kestrow_common::IoResult<void> reopen(uint32_t doc_freq, const kestrow_common::FileSlice& data,
                                        documents::schema::IndexRecordOption record_option,
                                        documents::schema::IndexRecordOption requested_option);
  // A posting list without documents.
  static BlockSegmentPostings empty();

  // The current block's documents (an empty span marks the end).
  std::span<const query::DocId> docs() const { return {doc_buffer_.data(), block_len()}; }
  // All 128 slots (TERMINATED past the block's documents).
  const Buffer& doc_buffer() const { return doc_buffer_; }
  query::DocId doc(size_t idx) const { return doc_buffer_[idx]; }
  // The current block's frequencies when they are decoded, else empty.
  std::span<const uint32_t> freqs() const {
    return {freq_buffer_.data(),
            freq_reading_option_ == FreqReadingOption::ReadFreq ? block_len() : 0};
  }
  // The frequency of the block's document idx (1 when frequencies are not decoded).
  uint32_t freq(size_t idx) const { return freq_buffer_[idx]; }
  size_t block_len() const {
    const BlockInfo& info = skip_reader_.block_info();
    return info.is_tail ? info.tail_len : COMPRESSION_BLOCK_SIZE;
  }

  void load_block() {
    if (!loaded_) load_current_block();
  }
  // Moves to the next block and loads it.
  void advance() {
    skip_reader_.advance();
    block_max_score_cache_.reset();
    loaded_ = false;
    load_current_block();
  }
  // Moves the skip reader to the block that can hold target, without decoding it; true when it
  // moved (the block is then not loaded and its bound forgotten).
  bool shallow_seek(query::DocId target) {
    if (!skip_reader_.seek(target)) return false;
    block_max_score_cache_.reset();
    loaded_ = false;
    return true;
  }
  bool is_loaded() const { return loaded_; }
  // How many blocks this cursor has decoded into its buffers, the one loaded on opening included
  // (a pruning loop is to leave the blocks it passes over undecoded).
  uint32_t blocks_decoded() const { return blocks_decoded_; }

  // The bound of the current block's scores: a full block's skip-entry pair, a loaded tail's best
  // document (0.0 for none), or the weight's max_score for a tail not loaded yet.
  float block_max_score(const fieldnorm::FieldNormReader& fieldnorm_reader,
                        const query::Bm25Weight& weight);

  // The current block's bound as `compute` gives it, computed once per block (for bounds that
  // rescale the skip entry's pair, which a pruning loop asks for at every step).
  template <typename F>
  float block_max_score_once(F&& compute) {
    if (!block_max_score_cache_) block_max_score_cache_ = compute();
    return *block_max_score_cache_;
  }

  uint32_t doc_freq() const { return doc_freq_; }
  FreqReadingOption freq_reading_option() const { return freq_reading_option_; }
  const SkipReader& skip_reader() const { return skip_reader_; }

 private:
  BlockSegmentPostings() = default;
  kestrow_common::IoResult<void> reopen_checked(
      uint32_t doc_freq, const kestrow_common::FileSlice& data,
      documents::schema::IndexRecordOption record_option,
      documents::schema::IndexRecordOption requested_option);
  // Back to a posting list without documents.
  void clear();
  void load_current_block();

  alignas(16) Buffer doc_buffer_;
  alignas(16) Buffer freq_buffer_;
  kestrow_common::OwnedBytes data_;
  SkipReader skip_reader_;
  uint32_t doc_freq_ = 0;
  // Frequencies of the loaded tail that came from its bytes.
  uint32_t tail_freq_len_ = 0;
  FreqReadingOption freq_reading_option_ = FreqReadingOption::NoFreq;
  bool loaded_ = false;
  uint32_t blocks_decoded_ = 0;
  std::optional<float> block_max_score_cache_;
};

}  // namespace kestrow::formats::postings
