/*
 * Encodes one term at a time and writes it to the postings section. new_term resets the per-term
 * state, write_block packs each full block into one buffer and its skip entry into another, and
 * close_term adds the remaining documents as variable-length integers and writes both buffers. The
 * output waits for close_term because the skip data and its length come before the blocks.
 * last_doc_encoded_ links the blocks: the deltas of each start from the last document of the one
 * before.
 */
#include "kestrow/formats/postings/postings_serializer.h"

#include <cstring>

#include "kestrow_common/vint.h"

namespace kestrow::formats::postings {

namespace {

using kestrow_bitpacker::block4x::compressed_block_size;

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

// Appends the VInts of the values (each relative to the previous one when `deltas_from` is set).
void append_vints(std::span<const uint32_t> values, std::optional<uint32_t> deltas_from,
                  std::vector<uint8_t>& out) {
  // A 32-bit value takes at most five bytes at seven bits each, so the buffer must have room for
  // five times the number of values passed in.
  uint8_t buffer[VINT_BLOCK_BUFFER_LEN];
  size_t len = 0;
  uint32_t previous = deltas_from.value_or(0);
  for (uint32_t v : values) {
    // Documents 10, 13, 20 after 7 become 3, 3, 7. The values must not decrease in this mode, or
    // the unsigned subtraction wraps.
    uint32_t x = deltas_from ? v - previous : v;
    previous = v;
    // The low seven bits go first, and the stop bit marks the last byte, not the ones before it:
    // 300 becomes 44, then 2 with STOP_BIT set.
    while (x >= 128) {
      buffer[len++] = static_cast<uint8_t>(x & 0x7F);
      x >>= 7;
    }
    buffer[len++] = static_cast<uint8_t>(x | kestrow_common::vint::STOP_BIT);
  }
  out.insert(out.end(), buffer, buffer + len);
}

}  // namespace

PostingsSerializer::PostingsSerializer(documents::schema::IndexRecordOption mode,
                                       std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                                       float average_fieldnorm)
    : mode_(mode),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      average_fieldnorm_(average_fieldnorm) {
  // With no documents the average is not a usable number, so no weight is built from it and
  // block_max_pair returns zeros.
  if (fieldnorm_reader_ && fieldnorm_reader_->num_docs() != 0) {
    field_weight_ = query::Bm25Weight::for_one_term_without_explain(
        0, fieldnorm_reader_->num_docs(), average_fieldnorm_);
  }
}

// The skip and postings buffers are not cleared here; close_term leaves them empty, so the
// previous term must be closed first.
void PostingsSerializer::new_term(uint32_t term_doc_freq, bool record_term_freq) {
  block_len_ = 0;
  last_doc_encoded_ = 0;
  term_has_freq_ = mode_ != documents::schema::IndexRecordOption::Basic && record_term_freq;
  term_has_weight_ = term_has_freq_ && field_weight_.has_value();
  // The term's weight differs from the field's only by its idf, which the block-max choice does not
  // read; computing it still checks that the term is in at most every document.
  if (term_has_weight_) (void)query::bm25::idf(term_doc_freq, fieldnorm_reader_->num_docs());
}

// Finds the pair with the highest tf factor in the block. It reads every slot, so the block must
// be full. Without a weight it returns zeros, which write_block still stores, so that the entry
// keeps its length.
std::pair<uint8_t, uint32_t> PostingsSerializer::block_max_pair() const {
  if (!term_has_weight_) return {0, 0};
  const query::Bm25Weight& weight = *field_weight_;
  uint8_t best_id = fieldnorm_reader_->fieldnorm_id(block_docs_[0]);
  uint32_t best_tf = block_tfs_[0];
  float best_factor = weight.tf_factor(best_id, best_tf);
  for (size_t i = 1; i < COMPRESSION_BLOCK_SIZE; ++i) {
    const uint8_t id = fieldnorm_reader_->fieldnorm_id(block_docs_[i]);
    const float factor = weight.tf_factor(id, block_tfs_[i]);
    // On equal factors the later document wins.
    if (!(best_factor > factor)) {
      best_factor = factor;
      best_id = id;
      best_tf = block_tfs_[i];
    }
  }
  return {best_id, best_tf};
}

void PostingsSerializer::write_block() {
  namespace block4x = kestrow_bitpacker::block4x;
  std::array<uint8_t, compressed_block_size(32)> packed;
  // Zero stands for "no earlier block". It cannot be a real value here: a full block holds 128
  // strictly increasing documents, so its last one is at least 127.
  const std::optional<uint32_t> initial =
      last_doc_encoded_ == 0 ? std::nullopt : std::optional<uint32_t>(last_doc_encoded_);
  const uint8_t doc_bits = block4x::num_bits_strictly_sorted(initial, block_docs_);
  const size_t doc_len = block4x::pack_strictly_sorted(initial, block_docs_, doc_bits, packed);
  last_doc_encoded_ = block_docs_[COMPRESSION_BLOCK_SIZE - 1];
  // A skip entry is the last document (4 bytes) and the bit width (1). With frequencies it adds
  // their bit width, the sum if positions are stored, and the block-max pair: 5, 8 or 12 bytes in
  // all. SkipReader depends on this order and length.
  append_u32(skip_buffer_, last_doc_encoded_);
  skip_buffer_.push_back(doc_bits | STRICT_DELTA_FLAG);
  postings_buffer_.insert(postings_buffer_.end(), packed.begin(), packed.begin() + doc_len);

  if (term_has_freq_) {
    alignas(16) std::array<uint32_t, COMPRESSION_BLOCK_SIZE> tf_minus_one;
    uint32_t sum = 0;
    for (size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
      // Frequencies must be at least 1, or this wraps. Taking one off turns a block of all ones
      // into zeros, which need the fewest bits.
      tf_minus_one[i] = block_tfs_[i] - 1;
      sum += block_tfs_[i];
    }
    const uint8_t tf_bits = block4x::num_bits(tf_minus_one);
    const size_t tf_len = block4x::pack(tf_minus_one, tf_bits, packed);
    postings_buffer_.insert(postings_buffer_.end(), packed.begin(), packed.begin() + tf_len);
    skip_buffer_.push_back(tf_bits);
    // The sum is of the full frequencies, not those less one, so it equals the number of positions
    // the block covers.
    if (documents::schema::has_positions(mode_)) append_u32(skip_buffer_, sum);
    const auto [fieldnorm_id, tf] = block_max_pair();
    skip_buffer_.push_back(fieldnorm_id);
    // The frequency is capped to fit one byte: 300 is stored as 255, so 255 in an entry means 255
    // or more.
    skip_buffer_.push_back(static_cast<uint8_t>(tf < 255 ? tf : 255));
  }
  block_len_ = 0;
}

kestrow_common::IoResult<uint64_t> PostingsSerializer::close_term(uint32_t doc_freq,
                                                                  kestrow_common::Write& out) {
  if (block_len_ > 0) {
    const std::span<const uint32_t> docs(block_docs_.data(), block_len_);
    // Without a full block before it, last_doc_encoded_ is 0 and the first document is stored as
    // itself. Tail frequencies are stored whole, not less one as in write_block.
    append_vints(docs, last_doc_encoded_, postings_buffer_);
    if (term_has_freq_) {
      append_vints(std::span<const uint32_t>(block_tfs_.data(), block_len_), std::nullopt,
                   postings_buffer_);
    }
    block_len_ = 0;
  }
  uint64_t written = 0;
  // Terms below 128 documents have no full block, so neither skip data nor its length is written.
  // SkipReader applies the same limit, so doc_freq must match the number of documents added.
  if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
    uint8_t len_bytes[10];
    const size_t n = kestrow_common::VInt::serialize_into(skip_buffer_.size(), len_bytes);
    if (auto r = out.write_all(std::span<const uint8_t>(len_bytes, n)); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = out.write_all(skip_buffer_); !r) return std::unexpected(std::move(r.error()));
    written += n + skip_buffer_.size();
  }
  if (auto r = out.write_all(postings_buffer_); !r) return std::unexpected(std::move(r.error()));
  written += postings_buffer_.size();
  // Reached only when every write succeeded; after an error the count and both buffers stay as
  // they were.
  written_bytes_ += written;
  skip_buffer_.clear();
  postings_buffer_.clear();
  term_has_weight_ = false;
  return written;
}

}  // namespace kestrow::formats::postings
