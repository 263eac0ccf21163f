// The term-info store of a term dictionary: the TermInfo of every term ordinal, in blocks of 256.
//
//   u64 LE block-meta length | u64 LE term count | one 39-byte meta per block | packed data
//   meta: u64 offset of the block's packed data | first TermInfo (28-byte form) | widths f, g, h
// The packed data of a block of n terms is a bit stream (least significant bit first): for terms
// 1 .. n−1 the postings start and positions start relative to the first term's (g and h bits) and
// the doc_freq (f bits), then the last term's postings end and positions end (g and h bits). A
// term's ranges end where the next one's begin.
//
// Opening checks every block meta against the bytes, so a lookup of an ordinal below the term
// count never reads outside them; an ordinal past the last term is an error, not a read.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrow/formats/postings/term_info.h"
#include "kestrow_common/file_slice.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"
#include "kestrow_common/writer.h"

namespace kestrow::formats::termdict {

using postings::TermInfo;

inline constexpr size_t BLOCK_LEN = 256;
inline constexpr size_t TERM_INFO_BLOCK_META_LEN = 39;

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter() { pending_.reserve(BLOCK_LEN); }

  // Adds the TermInfo of the next ordinal; every 256th closes a block.
  void write_term_info(const TermInfo& term_info);
  uint64_t num_terms() const { return num_terms_; }
  // Closes a partial block and writes the store; returns the number of bytes written.
  kestrow_common::IoResult<uint64_t> serialize(kestrow_common::Write& out);

 private:
  void flush_block();

  std::vector<uint8_t> block_metas_;
  std::vector<uint8_t> packed_;
  std::vector<TermInfo> pending_;
  uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  TermInfoStore() = default;
  // Fewer than 16 bytes is UnexpectedEof "failed to fill whole buffer"; block metas that do not
  // match the term count or the bytes (a length past the store, a width above 56, packed data
  // shorter than the widths need) are InvalidData errors.
  static kestrow_common::IoResult<TermInfoStore> open(const kestrow_common::FileSlice& data);

  uint64_t num_terms() const { return num_terms_; }
  // The TermInfo of an ordinal; an ordinal past the last term, or ranges that end before they
  // start, are InvalidData errors.
  kestrow_common::IoResult<TermInfo> get(uint64_t term_ord) const;

 private:
  kestrow_common::OwnedBytes block_metas_;
  kestrow_common::OwnedBytes packed_;
  uint64_t num_terms_ = 0;
};

}  // namespace kestrow::formats::termdict
