// CompactSpace: a map from the few, far-apart 128-bit values of a column (IPv6 addresses) into a
// small dense range of u32 codes.
//
// The space is a list of value ranges in increasing order; the first range takes the codes from 1,
// each next range starts where the previous one's codes end, and code 0 belongs to no range. The
// empty gaps between the ranges (blanks) are left out, so the codes need only as many bits as the
// covered values. get_compact_space leaves a gap out only where it pays: a blank costs 36 bits to
// describe, and it is dropped when the bits it saves over all values exceed that (or while the
// codes would need more than 32 bits).
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "kestrow_common/vint.h"

namespace kestrow_columnar {
namespace column_values {
namespace u128_based {

using kestrow_common::u128;

inline constexpr u128 U128_MAX = ~u128{0};
// The bits one blank costs to describe.
inline constexpr uint64_t COST_PER_BLANK_IN_BITS = 36;

// An inclusive range [start, end] without values, at least three values wide (end - start >= 2).
struct BlankRange {
  u128 start;
  u128 end;
  u128 blank_size() const { return end - start + 1; }
};

// The values [start, end] map in order onto the codes [first_code, compact_end()].
struct RangeMapping {
  u128 start = 0;
  u128 end = 0;
  uint32_t first_code = 0;

  // end - start + 1 and first_code + (end - start), in u32 arithmetic.
  uint32_t range_length() const { return static_cast<uint32_t>(end - start) + 1; }
  uint32_t compact_end() const { return first_code + static_cast<uint32_t>(end - start); }
  friend bool operator==(const RangeMapping&, const RangeMapping&) = default;
};

// The code of a value, or the position of the first range that starts above it.
struct CompactHit {
  uint32_t code;
};
struct CompactMiss {
  size_t range_pos;
};
using CompactLookup = std::variant<CompactHit, CompactMiss>;

class CompactSpace {
 public:
  CompactSpace() = default;
  explicit CompactSpace(std::vector<RangeMapping> ranges) : ranges_(std::move(ranges)) {}

  const std::vector<RangeMapping>& ranges() const { return ranges_; }
  // The largest code: the compact end of the last range (0 without ranges).
  uint32_t amplitude_compact_space() const {
    return ranges_.empty() ? 0 : ranges_.back().compact_end();
  }

  CompactLookup u128_to_compact(u128 value) const;
  // The value of a code. Codes below the first range's code saturate to the lowest value of the
  // space and codes above the amplitude to the highest, so a value-range search given the code 0 or
  // a code past the end still meets every stored code it should. 0 for a space without ranges.
  u128 compact_to_u128(uint32_t code) const;

  friend bool operator==(const CompactSpace&, const CompactSpace&) = default;

 private:
  std::vector<RangeMapping> ranges_;
};

// The blanks a compact space leaves out; finish turns them into the covered ranges.
class CompactSpaceBuilder {
 public:
  // Blanks given here never overlap and are never adjacent (checked by finish).
  void add_blanks(std::span<const BlankRange> blanks);
  void add_blank(BlankRange blank) { blanks_.push_back(blank); }
  bool is_empty() const { return blanks_.empty(); }

  // The ranges between the blanks, numbered from code 1; [0, 0] alone without blanks.
  // Overlapping or adjacent blanks are the assertion "overlapping or adjacent ranges detected".
  CompactSpace finish() &&;

 private:
  std::vector<BlankRange> blanks_;
};

// The compact space of a column: its distinct values in increasing order, the number of values
// with repetitions, and the cost of one blank in bits.
CompactSpace get_compact_space(std::span<const u128> distinct_sorted, uint32_t total_num_values,
                               uint64_t cost_per_blank);

// The number of significant bits of a value (0 for 0).
inline uint32_t num_bits_u128(u128 v) {
  const auto hi = static_cast<uint64_t>(v >> 64);
  const auto lo = static_cast<uint64_t>(v);
  if (hi != 0) return 128 - static_cast<uint32_t>(__builtin_clzll(hi));
  if (lo != 0) return 64 - static_cast<uint32_t>(__builtin_clzll(lo));
  return 0;
}

}  // namespace u128_based
}  // namespace column_values
}  // namespace kestrow_columnar
