/*
 * Leads from a term of one field to its postings in a segment. get_term_info looks the term up in
 * the dictionary, and the TermInfo it yields is then passed to one of the read_ or open_ methods.
 * The read_ forms create a cursor and delegate to the open_ forms, which refill a cursor the
 * caller already has, so that it can serve one term after another. create takes the token count
 * off the front of the postings section, and postings ranges count from the byte behind it.
 */
#include "kestrow/segment/index/inverted_index_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kestrow::segment::index {

using documents::schema::IndexRecordOption;
using formats::postings::TermInfo;
using kestrow_common::FileSlice;
using kestrow_common::IoError;
using kestrow_common::IoErrorKind;

kestrow_common::IoResult<InvertedIndexReader> InvertedIndexReader::create(
    formats::termdict::TermDictionary terms, const FileSlice& postings_section,
    FileSlice positions_section, IndexRecordOption record_option,
    std::filesystem::path postings_file) {
  // The section begins with an 8-byte count, and split(8) below needs that many bytes. A section
  // of exactly 8 bytes passes and leaves an empty body.
  if (postings_section.len() < 8) {
    return std::unexpected(
        IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  auto [head, body] = postings_section.split(8);
  auto count = head.read_bytes();
  if (!count) return std::unexpected(std::move(count.error()));
  uint64_t total_num_tokens = 0;
  // Copied with memcpy because the bytes need not be aligned for a uint64_t; they are taken in the
  // machine's own byte order.
  std::memcpy(&total_num_tokens, count->data(), 8);
  return InvertedIndexReader(std::move(terms), std::move(body), std::move(positions_section),
                             record_option, total_num_tokens, std::move(postings_file));
}

// The empty path stands for having no postings file, and the error branch of
// open_block_postings_in then leaves out the file name.
InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption record_option) {
  return InvertedIndexReader(formats::termdict::TermDictionary::empty(), FileSlice::empty_slice(),
                             FileSlice::empty_slice(), record_option, 0, {});
}

Result<formats::postings::BlockSegmentPostings>
InvertedIndexReader::read_block_postings_from_terminfo(const TermInfo& term_info,
                                                       IndexRecordOption requested) const {
  formats::postings::BlockSegmentPostings out = formats::postings::BlockSegmentPostings::empty();
  auto opened = open_block_postings_in(term_info, requested, out);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return out;
}

Result<void> InvertedIndexReader::open_block_postings_in(
    const TermInfo& term_info, IndexRecordOption requested,
    formats::postings::BlockSegmentPostings& out) const {
  const kestrow_common::ByteRange range = term_info.postings_range;
  // The range is checked before the body is sliced with it. In a body of 100 bytes, 40..100
  // passes, as does the empty range 100..100, while 40..101 and 60..50 are reported as corruption.
  if (range.start > range.end || range.end > postings_body_.len()) {
    std::string comment =
        fmt::format("postings range {}..{} of a term lies outside the field's {} postings bytes",
                    range.start, range.end, postings_body_.len());
    if (postings_file_.empty())
      return std::unexpected(KestrowError(DataCorruption::comment_only(std::move(comment))));
    return std::unexpected(
        KestrowError(DataCorruption::in_file(postings_file_, std::move(comment))));
  }
  // Both options are handed over: record_option_ is what the field was indexed with, requested is
  // what the caller wants to read.
  auto opened = out.reopen(term_info.doc_freq, postings_body_.slice(range.start, range.end),
                           record_option_, requested);
  if (!opened) return std::unexpected(KestrowError(std::move(opened.error())));
  return {};
}

Result<formats::postings::SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(
    const TermInfo& term_info, IndexRecordOption requested) const {
  formats::postings::SegmentPostings out;
  auto opened = open_postings_in(term_info, requested, out);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return out;
}

Result<void> InvertedIndexReader::open_postings_in(const TermInfo& term_info,
                                                   IndexRecordOption requested,
                                                   formats::postings::SegmentPostings& out) const {
  // Takes the lesser of the two options, so asking for positions in a field recorded without them
  // falls back to what is there and is no error. This relies on IndexRecordOption being ordered
  // from least to most detail.
  const IndexRecordOption effective = std::min(requested, record_option_);
  // Refills the block cursor inside out directly. If a later step fails, out already has the new
  // term's blocks but has not been restarted, so it must not be used after an error.
  auto block = open_block_postings_in(term_info, effective, out.block_cursor());
  if (!block) return std::unexpected(std::move(block.error()));
  std::optional<formats::positions::PositionReader> position_reader;
  if (effective == IndexRecordOption::WithFreqsAndPositions) {
    auto bytes = positions_.read_bytes_slice(term_info.positions_range);
    if (!bytes) return std::unexpected(KestrowError(std::move(bytes.error())));
    auto reader = formats::positions::PositionReader::open(std::move(*bytes));
    if (!reader) return std::unexpected(KestrowError(std::move(reader.error())));
    position_reader = std::move(*reader);
  }
  // Comes last, when the block cursor is on the new term. Without positions it passes an unset
  // reader, so a reused cursor is restarted with none.
  out.restart(std::move(position_reader));
  return {};
}

Result<std::optional<TermInfo>> InvertedIndexReader::get_term_info(
    const documents::schema::Term& term) const {
  auto info = terms_.term_info(term.serialized_value_bytes());
  if (!info) return std::unexpected(KestrowError(std::move(info.error())));
  // A term missing from the dictionary is a success with an empty optional; only a failed lookup
  // is an error.
  return *info;
}

}  // namespace kestrow::segment::index
