#include "kestrow/formats/postings/block_segment_postings.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "kestrow/formats/postings/block_decoder.h"
#include "kestrow_bitpacker/block.h"
#include "kestrow_common/vint.h"

namespace kestrow::formats::postings {

namespace {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::OwnedBytes;
namespace block4x = kestrow_bitpacker::block4x;

IoError corrupt(std::string message) {
  return IoError::make(IoErrorKind::InvalidData, std::move(message));
}

// Decodes a tail of `len` documents (and, when asked, its frequencies) from the front of data.
// False when the bytes cannot hold it. Without frequency bytes every frequency is 1.
bool decode_tail(std::span<const uint8_t> data, query::DocId previous_last_doc, uint32_t len,
                 bool read_freqs, BlockSegmentPostings::Buffer& docs,
                 BlockSegmentPostings::Buffer& freqs, uint32_t& freq_len) {
  freq_len = 0;
  const auto consumed =
      block_decoder::uncompress_vint_sorted(data, previous_last_doc, len, query::TERMINATED, docs);
  if (!consumed) return false;
  if (!read_freqs) return true;
  const std::span<const uint8_t> rest = data.subspan(*consumed);
  if (rest.empty()) {
    std::fill_n(freqs.begin(), len, 1u);
  } else if (!block_decoder::uncompress_vint_unsorted(rest, len, query::TERMINATED, freqs)) {
    return false;
  }
  freq_len = len;
  return true;
}

// Steps `at` past `count` VInts of data; false when the bytes end first or a VInt runs past its
// five bytes (five bytes in a row without the stop bit). Eight bytes at a time while the count
// reaches past them, then byte by byte.
bool skip_vints(std::span<const uint8_t> data, size_t& at, uint32_t count) {
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  static_assert(kestrow_common::vint::STOP_BIT == 0x80);
  // Bytes without the stop bit just before `at`: the start of the VInt in progress.
  uint32_t run = 0;
  while (at + 8 <= data.size()) {
    uint64_t word;
    std::memcpy(&word, data.data() + at, 8);
    const uint64_t stops = word & kHigh;
    const auto ends = static_cast<uint32_t>(std::popcount(stops));
    if (ends >= count) break;
    const uint64_t open = ~word & kHigh;
    const uint32_t leading = stops == 0 ? 8 : static_cast<uint32_t>(std::countr_zero(stops)) / 8;
    if (run + leading >= 5 ||
        (open & (open >> 8) & (open >> 16) & (open >> 24) & (open >> 32)) != 0) {
      return false;
    }
    run = static_cast<uint32_t>(std::countl_zero(stops)) / 8;
    count -= ends;
    at += 8;
  }
  for (; count > 0; --count) {
    const size_t limit = std::min(data.size(), at + 5 - run);
    while (at < limit && (data[at] & kestrow_common::vint::STOP_BIT) == 0) ++at;
    if (at == limit) return false;
    ++at;
    run = 0;
  }
  return true;
}

// Whether the bytes at the front of data hold a tail of `len` documents as decode_tail reads it
// (each VInt ends within its five bytes), without decoding it.
bool tail_within(std::span<const uint8_t> data, uint32_t len, bool read_freqs) {
  size_t at = 0;
  if (!skip_vints(data, at, len)) return false;
  if (!read_freqs || at == data.size()) return true;
  return skip_vints(data, at, len);
}

// Whether the n skip entries (kEntryLen bytes each, frequency widths when kFreq) describe blocks
// that the codec can decode within postings_len bytes, their last docs increasing and below
// TERMINATED; then also where the tail starts and the last full block's last doc. One pass with
// no branch an entry: a damaged area is described by the error of skip_area_error.
template <size_t kEntryLen, bool kFreq>
bool skip_area_sound(const uint8_t* entries, uint32_t n, uint64_t postings_len,
                     uint64_t& tail_offset, query::DocId& last_doc) {
  bool bad = false;
  uint64_t widths = 0;
  int64_t previous = -1;
  for (uint32_t block = 0; block < n; ++block) {
    const uint8_t* entry = entries + size_t{block} * kEntryLen;
    query::DocId last;
    std::memcpy(&last, entry, 4);
    const uint32_t doc_bits = entry[4] & 0x3F;
    const uint32_t tf_bits = kFreq ? entry[5] : 0;
    bad |= (doc_bits > 32) | (tf_bits > 32) | (last >= query::TERMINATED) |
           (int64_t{last} <= previous);
    widths += doc_bits + tf_bits;
    previous = last;
  }
  tail_offset = 16 * widths;
  last_doc = previous < 0 ? 0 : static_cast<query::DocId>(previous);
  return !bad && tail_offset <= postings_len;
}

// The first fault of a skip area that skip_area_sound refused, in words.
IoError skip_area_error(const uint8_t* entries, uint32_t n, size_t entry_len, bool has_freq,
                        uint64_t postings_len) {
  uint64_t tail_offset = 0;
  query::DocId previous_last = 0;
  for (uint32_t block = 0; block < n; ++block) {
    const uint8_t* entry = entries + size_t{block} * entry_len;
    const uint32_t doc_bits = entry[4] & 0x3F;
    const uint32_t tf_bits = has_freq ? entry[5] : 0;
    if (doc_bits > 32 || tf_bits > 32) {
      return corrupt(fmt::format("postings: block {} has a width above 32", block));
    }
    // Seeks and the pruning loops step over blocks on their last docs alone.
    query::DocId last;
    std::memcpy(&last, entry, 4);
    if (last >= query::TERMINATED || (block > 0 && last <= previous_last)) {
      return corrupt(
          fmt::format("postings: block {} ends on document {}, after block {} ended on document {}",
                      block, last, block == 0 ? 0 : block - 1, previous_last));
    }
    const uint64_t block_len = 16 * (uint64_t{doc_bits} + tf_bits);
    if (block_len > postings_len - tail_offset) {
      return corrupt(fmt::format("postings: block {} ends past the {} bytes of the postings", block,
                                 postings_len));
    }
    tail_offset += block_len;
    previous_last = last;
  }
  return corrupt("postings: the skip area is damaged");
}

}  // namespace

kestrow_common::IoResult<std::pair<std::optional<OwnedBytes>, OwnedBytes>>
split_into_skips_and_postings(uint32_t doc_freq, OwnedBytes data) {
  if (doc_freq < COMPRESSION_BLOCK_SIZE) {
    return std::pair<std::optional<OwnedBytes>, OwnedBytes>(std::nullopt, std::move(data));
  }
  std::span<const uint8_t> rest = data.as_slice();
  auto skip_len = kestrow_common::VInt::deserialize(rest);
  if (!skip_len) return std::unexpected(std::move(skip_len.error()));
  const uint64_t start = data.len() - rest.size();
  if (skip_len->value > rest.size()) {
    return std::unexpected(corrupt(
        fmt::format("postings: skip area of {} bytes is longer than the {} bytes that follow",
                    skip_len->value, rest.size())));
  }
  OwnedBytes skips = data.slice(start, start + skip_len->value);
  OwnedBytes postings = data.slice(start + skip_len->value, data.len());
  return std::pair<std::optional<OwnedBytes>, OwnedBytes>(std::move(skips), std::move(postings));
}

kestrow_common::IoResult<BlockSegmentPostings> BlockSegmentPostings::open(
    uint32_t doc_freq, const kestrow_common::FileSlice& data,
    documents::schema::IndexRecordOption record_option,
    documents::schema::IndexRecordOption requested_option) {
  BlockSegmentPostings out = empty();
  auto opened = out.reopen(doc_freq, data, record_option, requested_option);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return out;
}

kestrow_common::IoResult<void> BlockSegmentPostings::reopen(
    uint32_t doc_freq, const kestrow_common::FileSlice& data,
    documents::schema::IndexRecordOption record_option,
    documents::schema::IndexRecordOption requested_option) {
  auto opened = reopen_checked(doc_freq, data, record_option, requested_option);
  if (!opened) clear();
  return opened;
}

void BlockSegmentPostings::clear() {
  data_ = OwnedBytes();
  skip_reader_ = SkipReader();
  doc_freq_ = 0;
  tail_freq_len_ = 0;
  freq_reading_option_ = FreqReadingOption::NoFreq;
  blocks_decoded_ = 0;
  block_max_score_cache_.reset();
  doc_buffer_.fill(query::TERMINATED);
  freq_buffer_.fill(1);
  loaded_ = true;
}

kestrow_common::IoResult<void> BlockSegmentPostings::reopen_checked(
    uint32_t doc_freq, const kestrow_common::FileSlice& data,
    documents::schema::IndexRecordOption record_option,
    documents::schema::IndexRecordOption requested_option) {
  auto bytes = data.read_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto split = split_into_skips_and_postings(doc_freq, std::move(*bytes));
  if (!split) return std::unexpected(std::move(split.error()));
  auto& [skips, postings] = *split;

  const uint32_t num_full_blocks = doc_freq / COMPRESSION_BLOCK_SIZE;
  documents::schema::IndexRecordOption option = record_option;
  // A term written without frequencies in a field that records them has 5-byte entries.
  if (skips && skips->len() < uint64_t{8} * num_full_blocks) {
    option = documents::schema::IndexRecordOption::Basic;
  }
  const size_t entry_len =
      skip_entry_len(documents::schema::has_freq(option), documents::schema::has_positions(option));
  if (skips && skips->len() < uint64_t{entry_len} * num_full_blocks) {
    return std::unexpected(
        corrupt(fmt::format("postings: a skip area of {} bytes cannot describe {} blocks",
                            skips->len(), num_full_blocks)));
  }

  // Every full block must lie inside the postings bytes and have widths the codec knows, read
  // straight from the entries (their length was checked above).
  const bool has_freq = documents::schema::has_freq(option);
  const uint8_t* entries = skips ? skips->data() : nullptr;
  uint64_t tail_offset = 0;
  query::DocId previous_last = 0;
  if (num_full_blocks > 0) {
    const uint64_t len = postings.len();
    bool sound;
    if (entry_len == 12) {
      sound = skip_area_sound<12, true>(entries, num_full_blocks, len, tail_offset, previous_last);
    } else if (entry_len == 8) {
      sound = skip_area_sound<8, true>(entries, num_full_blocks, len, tail_offset, previous_last);
    } else {
      sound = skip_area_sound<5, false>(entries, num_full_blocks, len, tail_offset, previous_last);
    }
    if (!sound) {
      return std::unexpected(skip_area_error(entries, num_full_blocks, entry_len, has_freq, len));
    }
  }

  doc_freq_ = doc_freq;
  data_ = std::move(postings);
  skip_reader_ = SkipReader(skips.value_or(OwnedBytes()), doc_freq, option);
  if (option == documents::schema::IndexRecordOption::Basic) {
    freq_reading_option_ = FreqReadingOption::NoFreq;
  } else if (requested_option != documents::schema::IndexRecordOption::Basic) {
    freq_reading_option_ = FreqReadingOption::ReadFreq;
  } else {
    freq_reading_option_ = FreqReadingOption::SkipFreq;
  }
  tail_freq_len_ = 0;
  blocks_decoded_ = 0;
  block_max_score_cache_.reset();
  loaded_ = false;

  const bool read_freqs = freq_reading_option_ == FreqReadingOption::ReadFreq;
  const auto tail = data_.as_slice().subspan(tail_offset);
  const uint32_t tail_len = doc_freq % COMPRESSION_BLOCK_SIZE;
  const bool tail_first = num_full_blocks == 0;
  // The tail is decoded now when it comes first, and otherwise only checked to fit its bytes.
  // Slots that no block fills keep TERMINATED and frequency 1 (a reopened cursor's buffers hold
  // the last term's).
  if (tail_first) doc_buffer_.fill(query::TERMINATED);
  if (tail_first || !read_freqs) freq_buffer_.fill(1);
  const bool tail_fits = tail_first ? decode_tail(tail, previous_last, tail_len, read_freqs,
                                                  doc_buffer_, freq_buffer_, tail_freq_len_)
                                    : tail_within(tail, tail_len, read_freqs);
  if (!tail_fits) {
    return std::unexpected(corrupt("postings: the last documents end past the postings bytes"));
  }
  if (tail_first) {
    loaded_ = true;
    blocks_decoded_ = 1;
  } else {
    load_current_block();
  }
  return {};
}

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings out;
  out.clear();
  return out;
}

void BlockSegmentPostings::load_current_block() {
  const BlockInfo& info = skip_reader_.block_info();
  const bool read_freqs = freq_reading_option_ == FreqReadingOption::ReadFreq;
  if (info.is_tail) {
    if (info.tail_len == 0) {
      // Past the tail the byte offset is a sentinel: nothing is read.
      doc_buffer_.fill(query::TERMINATED);
      tail_freq_len_ = 0;
    } else {
      (void)decode_tail(data_.as_slice().subspan(skip_reader_.byte_offset()),
                        skip_reader_.last_doc_in_previous_block(), info.tail_len, read_freqs,
                        doc_buffer_, freq_buffer_, tail_freq_len_);
      ++blocks_decoded_;
    }
  } else {
    ++blocks_decoded_;
    const std::span<const uint8_t> in = data_.as_slice().subspan(skip_reader_.byte_offset());
    const query::DocId previous = skip_reader_.last_doc_in_previous_block();
    if (info.strict_delta_encoded) {
      block4x::unpack_strictly_sorted(previous == 0 ? std::nullopt : std::optional(previous), in,
                                      info.doc_num_bits, doc_buffer_);
    } else {
      block4x::unpack_sorted(previous, in, info.doc_num_bits, doc_buffer_);
    }
    // A damaged skip entry or block: the seeks would look for documents that the block does not
    // hold. The term ends here instead.
    if (doc_buffer_[COMPRESSION_BLOCK_SIZE - 1] != skip_reader_.last_doc_in_block()) {
      skip_reader_.jump_to_end();
      doc_buffer_.fill(query::TERMINATED);
      tail_freq_len_ = 0;
      loaded_ = true;
      return;
    }
    if (read_freqs) {
      block4x::unpack(in.subspan(16 * size_t{info.doc_num_bits}), info.tf_num_bits, freq_buffer_);
      if (info.strict_delta_encoded) {
        for (uint32_t& tf : freq_buffer_) tf += 1;
      }
    }
  }
  loaded_ = true;
}

float BlockSegmentPostings::block_max_score(const fieldnorm::FieldNormReader& fieldnorm_reader,
                                            const query::Bm25Weight& weight) {
  if (block_max_score_cache_) return *block_max_score_cache_;
  const BlockInfo& info = skip_reader_.block_info();
  if (!info.is_tail) {
    block_max_score_cache_ = weight.score(info.block_wand_fieldnorm_id, info.block_wand_term_freq);
    return *block_max_score_cache_;
  }
  if (!loaded_) return weight.max_score();
  const size_t n = std::min<size_t>(info.tail_len, tail_freq_len_);
  float best = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float s = weight.score(fieldnorm_reader.fieldnorm_id(doc_buffer_[i]), freq_buffer_[i]);
    best = i == 0 ? s : std::fmax(best, s);
  }
  block_max_score_cache_ = best;
  return best;
}

}  // namespace kestrow::formats::postings
