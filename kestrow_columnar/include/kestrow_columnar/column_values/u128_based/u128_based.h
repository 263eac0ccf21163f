// The values of an IPv6 column: stored as u32 codes in a compact space, read back as 128-bit
// values, as IPv6 addresses, or as the codes themselves (a u64 view whose order is the order of
// the addresses).
//
// Block layout (little-endian): VInt value count; code byte 1; the codes, one per value at
// num_bits; the footer: u64 flags 0, VIntU128 min, max and count, the byte num_bits, VInt range
// count, per range VIntU128 (start - previous end) and VIntU128 (end - start); the u32 footer
// length. Opening checks every length and field against the bytes (InvalidData, UnexpectedEof),
// so a damaged block is an error, never a read outside it. Readers are immutable and shared.
#pragma once

#include <memory>
#include <vector>

#include "kestrow_bitpacker/bitpacker.h"
#include "kestrow_columnar/column_values/column_values.h"
#include "kestrow_columnar/column_values/u128_based/compact_space.h"
#include "kestrow_columnar/iterable.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/ip_addr.h"
#include "kestrow_common/owned_bytes.h"
#include "kestrow_common/writer.h"

namespace kestrow_columnar {
namespace column_values {
namespace u128_based {

using kestrow_common::IoResult;
using kestrow_common::Ipv6Addr;

inline constexpr uint8_t U128_CODEC_COMPACT_SPACE = 1;

// The codec parameters shared by the compressor and the decompressor.
struct CompactSpaceParams {
  CompactSpace compact_space;
  u128 min_value = 0;
  u128 max_value = 0;
  uint32_t num_vals = 0;
  uint8_t num_bits = 0;
};

class CompactSpaceCompressor {
 public:
  // One walk over the values: their count, their distinct values and the compact space of those.
  static CompactSpaceCompressor train_from(ValueIter<u128>& values);

  // The codes of the same values again, then the footer and its length. A value the space does not
  // hold is the InvalidData error "Could not convert value to compact_space. This is a bug.".
  IoResult<void> compress_into(ValueIter<u128>& values, kestrow_common::Write& out) const;

  const CompactSpaceParams& params() const { return params_; }

 private:
  explicit CompactSpaceCompressor(CompactSpaceParams params) : params_(std::move(params)) {}
  CompactSpaceParams params_;
};

class CompactSpaceDecompressor final : public ColumnValuesImpl<CompactSpaceDecompressor, u128> {
 public:
  // The block after its value count and code byte.
  static IoResult<CompactSpaceDecompressor> open(kestrow_common::OwnedBytes data);

  uint32_t compact_code(uint32_t idx) const {
    return static_cast<uint32_t>(unpacker_.get(idx, data_.as_slice()));
  }
  u128 get_val(uint32_t idx) const override {
    return params_.compact_space.compact_to_u128(compact_code(idx));
  }
  // Replaces out with the rows of [start, min(end, num_vals)) whose value lies in the range, or
  // leaves it untouched when no code can lie in the range.
  void get_row_ids_for_value_range(const ValueRange<u128>& range, RowRange rows,
                                   std::vector<uint32_t>& out) const override;
  u128 min_value() const override { return params_.min_value; }
  u128 max_value() const override { return params_.max_value; }
  uint32_t num_vals() const override { return params_.num_vals; }

  // The codes of every row in order; the decompressor must outlive the sequence.
  BoxedIter<uint32_t> iter_compact() const;
  const CompactSpaceParams& params() const { return params_; }
  const CompactSpace& compact_space() const { return params_.compact_space; }

 private:
  CompactSpaceDecompressor(kestrow_common::OwnedBytes data, CompactSpaceParams params)
      : data_(std::move(data)), params_(std::move(params)), unpacker_(params_.num_bits) {}

  kestrow_common::OwnedBytes data_;
  CompactSpaceParams params_;
  kestrow_bitpacker::BitUnpacker unpacker_;
};

// The column seen as its codes.
class CompactSpaceU64Accessor final : public ColumnValuesImpl<CompactSpaceU64Accessor, uint64_t> {
 public:
  explicit CompactSpaceU64Accessor(CompactSpaceDecompressor decompressor);

  uint64_t get_val(uint32_t idx) const override { return decompressor_.compact_code(idx); }
  // Bounds are codes: above 2^32 - 1 counts as 2^32 - 1, and codes outside [1, amplitude] reach
  // the nearest end of the space.
  void get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                   std::vector<uint32_t>& out) const override;
  uint64_t min_value() const override { return min_code_; }
  uint64_t max_value() const override { return max_code_; }
  uint32_t num_vals() const override { return decompressor_.num_vals(); }

  const CompactSpaceDecompressor& decompressor() const { return decompressor_; }

 private:
  CompactSpaceDecompressor decompressor_;
  uint32_t min_code_;
  uint32_t max_code_;
};

// Writes the block of the values, walked twice. Fails only with the writer's errors.
IoResult<void> serialize_column_values_u128(const Iterable<u128>& values,
                                            kestrow_common::Write& out);
IoResult<void> serialize_column_values_u128(const Iterable<Ipv6Addr>& values,
                                            kestrow_common::Write& out);

// The whole block as IPv6 addresses, or as the u64 codes.
IoResult<std::shared_ptr<const ColumnValues<Ipv6Addr>>> open_u128_mapped(
    kestrow_common::OwnedBytes bytes);
IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> open_u128_as_compact_u64(
    kestrow_common::OwnedBytes bytes);

}  // namespace u128_based

using u128_based::open_u128_as_compact_u64;
using u128_based::open_u128_mapped;
using u128_based::serialize_column_values_u128;

}  // namespace column_values
}  // namespace kestrow_columnar
