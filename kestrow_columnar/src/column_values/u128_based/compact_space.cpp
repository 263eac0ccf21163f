/*
 * Gives sparse 128-bit values small 32-bit codes by leaving out large gaps between them.
 * get_compact_space chooses the gaps, the builder turns what remains into numbered ranges, and
 * CompactSpace translates in both directions by binary search. Ranges ascend in value and in code
 * alike, so codes compare as their values do.
 */
#include "kestrow_columnar/column_values/u128_based/compact_space.h"

#include <algorithm>

#include "kestrow_common/assert.h"

namespace kestrow_columnar::column_values::u128_based {

// With ranges 10-12 from code 1 and 20-25 from code 4, value 21 gets code 5. Value 15 misses with
// position 1, the next range above it, and 30 misses with position 2, one past the last.
CompactLookup CompactSpace::u128_to_compact(u128 value) const {
  const auto it = std::partition_point(ranges_.begin(), ranges_.end(),
                                       [&](const RangeMapping& r) { return r.end < value; });
  if (it != ranges_.end() && it->start <= value) {
    return CompactHit{it->first_code + static_cast<uint32_t>(value - it->start)};
  }
  return CompactMiss{static_cast<size_t>(it - ranges_.begin())};
}

u128 CompactSpace::compact_to_u128(uint32_t code) const {
  if (ranges_.empty()) return 0;
  if (code < ranges_.front().first_code) return ranges_.front().start;
  if (code > amplitude_compact_space()) return ranges_.back().end;
  // The last range whose first code is at most the code.
  auto it = std::partition_point(ranges_.begin(), ranges_.end(),
                                 [&](const RangeMapping& r) { return r.first_code <= code; });
  // The first range's code is at most the given code, as checked above, so there is an element to
  // step back to.
  --it;
  return it->start + (code - it->first_code);
}

void CompactSpaceBuilder::add_blanks(std::span<const BlankRange> blanks) {
  blanks_.insert(blanks_.end(), blanks.begin(), blanks.end());
}

CompactSpace CompactSpaceBuilder::finish() && {
  std::sort(blanks_.begin(), blanks_.end(),
            [](const BlankRange& a, const BlankRange& b) { return a.start < b.start; });
  std::vector<RangeMapping> covered;
  if (!blanks_.empty()) {
    if (blanks_.front().start != 0) covered.push_back({0, blanks_.front().start - 1, 0});
    for (size_t i = 1; i < blanks_.size(); ++i) {
      const BlankRange& left = blanks_[i - 1];
      const BlankRange& right = blanks_[i];
      // A difference of 2 leaves one value between the blanks; with less, the range below would be
      // inverted.
      KESTROW_ASSERT(right.start > left.end && right.start - left.end >= 2,
                     "overlapping or adjacent ranges detected");
      covered.push_back({left.end + 1, right.start - 1, 0});
    }
    if (blanks_.back().end != U128_MAX) covered.push_back({blanks_.back().end + 1, U128_MAX, 0});
  }
  // Value 0 still gets a code, which train_from needs for the bounds of an empty column.
  if (covered.empty()) covered.push_back({0, 0, 0});
  uint32_t next_code = 1;
  for (RangeMapping& r : covered) {
    r.first_code = next_code;
    next_code += r.range_length();
  }
  return CompactSpace(std::move(covered));
}

CompactSpace get_compact_space(std::span<const u128> distinct_sorted, uint32_t total_num_values,
                               uint64_t cost_per_blank) {
  CompactSpaceBuilder builder;
  if (distinct_sorted.empty()) return std::move(builder).finish();

  // Gaps of at least three missing values, largest first.
  const auto smaller = [](const BlankRange& a, const BlankRange& b) {
    const u128 sa = a.blank_size();
    const u128 sb = b.blank_size();
    return sa != sb ? sa < sb : a.start > b.start;
  };
  std::vector<BlankRange> heap;
  for (size_t i = 1; i < distinct_sorted.size(); ++i) {
    const u128 a = distinct_sorted[i - 1];
    const u128 b = distinct_sorted[i];
    if (b - a >= 4) heap.push_back({a + 1, b - 1});
  }
  std::make_heap(heap.begin(), heap.end(), smaller);

  const u128 min = distinct_sorted.front();
  const u128 max = distinct_sorted.back();
  // Adding 1 to a full span would wrap to 0.
  u128 amplitude = max - min == U128_MAX ? U128_MAX : max - min + 1;
  uint32_t amplitude_bits = num_bits_u128(amplitude);
  // The space outside [min, max] is left out for free.
  if (min != 0) builder.add_blank({0, min - 1});
  if (max != U128_MAX) builder.add_blank({max + 1, U128_MAX});

  std::vector<BlankRange> staged;
  u128 staged_size = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), smaller);
    staged.push_back(heap.back());
    heap.pop_back();
    staged_size += staged.back().blank_size();
    const u128 new_amplitude = amplitude - staged_size;
    const uint32_t new_bits = num_bits_u128(new_amplitude);
    // Gaps pile up until together they save a bit: from 1000 values, dropping 400 still needs 10
    // bits, dropping 200 more needs 9.
    if (new_bits == amplitude_bits) continue;
    const uint64_t saved_bits = uint64_t{amplitude_bits - new_bits} * total_num_values;
    // Above 32 bits cost does not count, since codes must fit a u32. Refused gaps stay staged and
    // count towards the next attempt.
    if (amplitude_bits <= 32 && staged.size() * cost_per_blank >= saved_bits) continue;
    amplitude = new_amplitude;
    amplitude_bits = new_bits;
    builder.add_blanks(staged);
    staged.clear();
    staged_size = 0;
  }
  KESTROW_ASSERT(amplitude_bits <= 32, "assertion failed: amplitude_bits <= 32");
  // Values at both ends of the space and no blank accepted: leave out the largest gap anyway.
  if (builder.is_empty() && !staged.empty()) builder.add_blank(staged.front());
  return std::move(builder).finish();
}

}  // namespace kestrow_columnar::column_values::u128_based
