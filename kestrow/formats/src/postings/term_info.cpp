/*
 * Converts a term info to and from a fixed 28-byte form in which each range is a start and a
 * 32-bit length. checked_range_len tells beforehand whether a range fits that length.
 */
#include "kestrow/formats/postings/term_info.h"

#include <fmt/format.h>

#include <cstring>

#include "kestrow_common/serialize.h"

namespace kestrow::formats::postings {

namespace {
// Copies the bytes because p need not be aligned for T: the first 8-byte field sits at offset 4.
template <typename T>
T get_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
}  // namespace

// The order and widths here fix the offsets 0, 4, 12, 16 and 24 that deserialize reads from.
void TermInfo::serialize(std::vector<uint8_t>& out) const {
  (void)kestrow_common::serialize_value<uint32_t>(doc_freq, out);
  (void)kestrow_common::serialize_value<uint64_t>(postings_range.start, out);
  (void)kestrow_common::serialize_value<uint32_t>(posting_num_bytes(), out);
  (void)kestrow_common::serialize_value<uint64_t>(positions_range.start, out);
  (void)kestrow_common::serialize_value<uint32_t>(positions_num_bytes(), out);
}

// Advances data past the 28 bytes it read. On shorter input data is left empty, not where it was.
kestrow_common::IoResult<TermInfo> TermInfo::deserialize(std::span<const uint8_t>& data) {
  if (data.size() < SIZE_IN_BYTES) {
    data = data.subspan(data.size());
    return std::unexpected(kestrow_common::unexpected_eof_error());
  }
  const uint8_t* p = data.data();
  TermInfo info;
  info.doc_freq = get_le<uint32_t>(p);
  info.postings_range.start = get_le<uint64_t>(p + 4);
  info.postings_range.end = info.postings_range.start + get_le<uint32_t>(p + 12);
  info.positions_range.start = get_le<uint64_t>(p + 16);
  info.positions_range.end = info.positions_range.start + get_le<uint32_t>(p + 24);
  data = data.subspan(SIZE_IN_BYTES);
  return info;
}

// A range whose end lies before its start counts as length 0. The longest accepted length is
// 4294967295, one byte short of 4 GiB.
kestrow_common::IoResult<uint32_t> checked_range_len(ByteRange range, const char* what) {
  const uint64_t len = range.end < range.start ? 0 : range.end - range.start;
  if (len > UINT32_MAX) {
    return std::unexpected(kestrow_common::IoError::make(
        kestrow_common::IoErrorKind::InvalidInput,
        fmt::format("term {} of {} bytes exceed the 4 GiB a term info can describe", what, len)));
  }
  return static_cast<uint32_t>(len);
}

}  // namespace kestrow::formats::postings
