// PostingsSerializer: writes the postings of one field's terms, term by term, document by document.
//
// One term's postings, with n documents: when n >= 128, a VInt with the byte length of the skip
// area and the skip area (one entry per full block); the full blocks of 128 documents (doc ids
// bit-packed in strictly sorted mode, 16·d bytes, then, when the term records frequencies, the
// frequencies minus 1 plainly packed, 16·t bytes); then the n mod 128 remaining documents as VInt
// doc deltas and, with frequencies, VInt raw frequencies. A skip entry is the u32 last doc, the
// byte d | 0x40, and with frequencies the byte t, the u32 frequency sum (position fields only) and
// the block-max pair (fieldnorm id, min(tf, 255)) of the document with the largest BM25 tf factor.
//
// A term's skip area and blocks are gathered in memory and written when the term closes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrow/documents/schema/options.h"
#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"
#include "kestrow/formats/postings/block_format.h"
#include "kestrow/formats/query/bm25.h"
#include "kestrow_bitpacker/block.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/writer.h"

namespace kestrow::formats::postings {

class PostingsSerializer {
 public:
  PostingsSerializer(documents::schema::IndexRecordOption mode,
                     std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                     float average_fieldnorm);

  // Starts a term of term_doc_freq documents (used only for its BM25 weight).
  void new_term(uint32_t term_doc_freq, bool record_term_freq);
  void write_doc(uint32_t doc, uint32_t term_freq) {
    block_docs_[block_len_] = doc;
    block_tfs_[block_len_] = term_freq;
    if (++block_len_ == COMPRESSION_BLOCK_SIZE) write_block();
  }
  // Writes the term's postings (doc_freq documents were given) and returns the bytes written.
  kestrow_common::IoResult<uint64_t> close_term(uint32_t doc_freq, kestrow_common::Write& out);

  // Bytes written to the field's postings body so far.
  uint64_t written_bytes() const { return written_bytes_; }
  bool term_has_freq() const { return term_has_freq_; }

 private:
  void write_block();
  std::pair<uint8_t, uint32_t> block_max_pair() const;

  alignas(16) std::array<uint32_t, COMPRESSION_BLOCK_SIZE> block_docs_{};
  alignas(16) std::array<uint32_t, COMPRESSION_BLOCK_SIZE> block_tfs_{};
  size_t block_len_ = 0;
  uint32_t last_doc_encoded_ = 0;
  std::vector<uint8_t> skip_buffer_;
  std::vector<uint8_t> postings_buffer_;
  documents::schema::IndexRecordOption mode_;
  bool term_has_freq_ = false;
  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader_;
  float average_fieldnorm_;
  // The field's BM25 weight, made once: the block-max choice reads only its per-fieldnorm table,
  // which depends on the field's average length and not on the term.
  std::optional<query::Bm25Weight> field_weight_;
  bool term_has_weight_ = false;
  uint64_t written_bytes_ = 0;
};

}  // namespace kestrow::formats::postings
