// TermInfo: per term, its document frequency and the byte ranges of its postings (within the
// field's postings body) and of its positions (within the field's positions section).
//
// Its 28-byte little-endian form: u32 doc_freq, u64 postings start, u32 postings length, u64
// positions start, u32 positions length (a length is end − start, 0 when end < start; reading
// gives end = start + length).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow::formats::postings {

using kestrow_common::ByteRange;

struct TermInfo {
  static constexpr size_t SIZE_IN_BYTES = 28;

  uint32_t doc_freq = 0;
  ByteRange postings_range;
  ByteRange positions_range;

  uint32_t posting_num_bytes() const { return range_len32(postings_range); }
  uint32_t positions_num_bytes() const { return range_len32(positions_range); }

  // Appends the 28-byte form. The lengths must fit in 32 bits (the postings serializer refuses
  // longer terms before they get here).
  void serialize(std::vector<uint8_t>& out) const;
  // Reads the 28-byte form from the front and advances past it; fewer bytes consume the rest and
  // fail with UnexpectedEof "failed to fill whole buffer".
  static kestrow_common::IoResult<TermInfo> deserialize(std::span<const uint8_t>& data);

  friend bool operator==(const TermInfo&, const TermInfo&) = default;

  static uint32_t range_len32(ByteRange r) {
    return r.end < r.start ? 0 : static_cast<uint32_t>(r.end - r.start);
  }
};

// The length of a term's range as the 32-bit form holds it, or the InvalidInput error "term
// postings of N bytes exceed the 4 GiB a term info can describe" (resp. positions).
kestrow_common::IoResult<uint32_t> checked_range_len(ByteRange range, const char* what);

}  // namespace kestrow::formats::postings
