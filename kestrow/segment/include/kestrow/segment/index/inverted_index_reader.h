// InvertedIndexReader: one field of one segment: its term dictionary, its postings body and its
// positions, from which the posting list of a term is opened given the term's TermInfo.
//
// Layout read: the field's postings section is a u64 LE total number of tokens, then the posting
// lists (TermInfo postings ranges count from the byte after the count); positions ranges count from
// the start of the field's positions section. Postings and positions are opened per term from
// sub-slices, without copying. A postings range that does not lie inside the body (a damaged
// dictionary) is DataCorruption naming the postings file. Immutable; shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "kestrow/documents/schema/options.h"
#include "kestrow/documents/schema/term.h"
#include "kestrow/files/error.h"
#include "kestrow/formats/postings/block_segment_postings.h"
#include "kestrow/formats/postings/segment_postings.h"
#include "kestrow/formats/postings/term_info.h"
#include "kestrow/formats/termdict/term_dictionary.h"
#include "kestrow_common/file_slice.h"

namespace kestrow::segment::index {

class InvertedIndexReader {
 public:
  // Splits the token count off the postings section: a section shorter than 8 bytes is the
  // UnexpectedEof error "failed to fill whole buffer". `postings_file` names the file in
  // corruption errors.
  static kestrow_common::IoResult<InvertedIndexReader> create(
      formats::termdict::TermDictionary terms, const kestrow_common::FileSlice& postings_section,
      kestrow_common::FileSlice positions_section,
      documents::schema::IndexRecordOption record_option, std::filesystem::path postings_file = {});
  // No terms, no postings, no tokens.
  static InvertedIndexReader empty(documents::schema::IndexRecordOption record_option);

  // The term's block postings read with `requested` (decoding only what the field records).
  Result<formats::postings::BlockSegmentPostings> read_block_postings_from_terminfo(
      const formats::postings::TermInfo& term_info,
      documents::schema::IndexRecordOption requested) const;
  // The term's postings read with the lesser of `requested` and the field's record option, with
  // a position reader when that is "position".
  Result<formats::postings::SegmentPostings> read_postings_from_terminfo(
      const formats::postings::TermInfo& term_info,
      documents::schema::IndexRecordOption requested) const;
  // The same two, opened in place in `out` (whose buffers they reuse); on an error `out` is not to
  // be read.
  Result<void> open_block_postings_in(const formats::postings::TermInfo& term_info,
                                      documents::schema::IndexRecordOption requested,
                                      formats::postings::BlockSegmentPostings& out) const;
  Result<void> open_postings_in(const formats::postings::TermInfo& term_info,
                                documents::schema::IndexRecordOption requested,
                                formats::postings::SegmentPostings& out) const;
  // The dictionary's TermInfo for the term's value bytes (after field and type code), nothing when
  // the segment lacks the term, or the error of a damaged term-info store.
  Result<std::optional<formats::postings::TermInfo>> get_term_info(
      const documents::schema::Term& term) const;

  const formats::termdict::TermDictionary& terms() const { return terms_; }
  documents::schema::IndexRecordOption record_option() const { return record_option_; }
  // The field's token count over all documents of the segment.
  uint64_t total_num_tokens() const { return total_num_tokens_; }
  const kestrow_common::FileSlice& postings_body() const { return postings_body_; }
  const kestrow_common::FileSlice& positions() const { return positions_; }

 private:
  InvertedIndexReader(formats::termdict::TermDictionary terms,
                      kestrow_common::FileSlice postings_body, kestrow_common::FileSlice positions,
                      documents::schema::IndexRecordOption record_option, uint64_t total_num_tokens,
                      std::filesystem::path postings_file)
      : terms_(std::move(terms)),
        postings_body_(std::move(postings_body)),
        positions_(std::move(positions)),
        record_option_(record_option),
        total_num_tokens_(total_num_tokens),
        postings_file_(std::move(postings_file)) {}

  formats::termdict::TermDictionary terms_;
  kestrow_common::FileSlice postings_body_;
  kestrow_common::FileSlice positions_;
  documents::schema::IndexRecordOption record_option_;
  uint64_t total_num_tokens_;
  std::filesystem::path postings_file_;
};

}  // namespace kestrow::segment::index
