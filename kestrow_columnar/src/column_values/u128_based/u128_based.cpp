/*
 * Stores 128-bit values as bit-packed codes of a compact space trained on the column itself.
 * Writing walks the values twice, first to build the space and then to write the codes, followed
 * by a footer that describes the space and the footer's length. Opening goes backwards from that
 * length to the footer and then the codes. The opened column is offered either as addresses or as
 * the codes themselves. Value ranges are searched as code ranges, which works because codes keep
 * the order of the values.
 */
#include "kestrow_columnar/column_values/u128_based/u128_based.h"

#include <algorithm>

#include "column_values/u64_based/errors.h"
#include "column_values/u64_based/packed_writer.h"
#include "kestrow_columnar/column_values/monotonic_column.h"
#include "kestrow_columnar/column_values/monotonic_mapping.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/byte_io.h"
#include "kestrow_common/vint.h"

namespace kestrow_columnar::column_values::u128_based {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::OwnedBytes;
using kestrow_common::VInt;
using kestrow_common::VIntU128;
using u64_based::invalid_data;
using u64_based::packed_len;
using u64_based::PackedWriter;

namespace {

// Meant for values already known to have a code: training builds the space around its bounds, and
// open() checks the stored ones with holds(). A miss is therefore an assertion and not a read
// error.
uint32_t code_or_assert(const CompactSpace& space, u128 value, const char* message) {
  const CompactLookup lookup = space.u128_to_compact(value);
  const auto* hit = std::get_if<CompactHit>(&lookup);
  KESTROW_ASSERT(hit != nullptr, message);
  return hit->code;
}

// Keeps a plain pointer to the decompressor, which must outlive the iterator.
class CompactCodes final : public ValueIter<uint32_t> {
 public:
  explicit CompactCodes(const CompactSpaceDecompressor& d) : d_(&d) {}
  std::optional<uint32_t> next() override {
    if (pos_ == d_->num_vals()) return std::nullopt;
    return d_->compact_code(pos_++);
  }

 private:
  const CompactSpaceDecompressor* d_;
  uint32_t pos_ = 0;
};

IoError footer_vint_error() {
  return IoError::make(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt");
}

// Takes the span by reference, so consecutive calls read consecutive numbers.
IoResult<u128> read_u128(std::span<const uint8_t>& data) {
  auto v = VIntU128::deserialize(data);
  if (!v) return std::unexpected(v.error());
  return v->value;
}

// Reads the fields in the order compress_into writes them; a change to one must be made in the
// other.
IoResult<CompactSpaceParams> read_footer(std::span<const uint8_t> footer) {
  if (footer.size() < 8) return std::unexpected(kestrow_common::unexpected_eof_error());
  footer = footer.subspan(8);  // flags, always 0
  CompactSpaceParams params;
  auto min_value = read_u128(footer);
  if (!min_value) return std::unexpected(min_value.error());
  auto max_value = read_u128(footer);
  if (!max_value) return std::unexpected(max_value.error());
  auto num_vals = read_u128(footer);
  if (!num_vals) return std::unexpected(num_vals.error());
  // The count is read as a u128, so it is bounded here before the cast to 32 bits further down.
  if (*num_vals > UINT32_MAX) {
    return std::unexpected(invalid_data("compact space value count above 2^32 - 1"));
  }
  if (footer.empty()) return std::unexpected(footer_vint_error());
  params.num_bits = footer[0];
  footer = footer.subspan(1);
  // Codes are handled as u32, so a wider bit width could not be unpacked into them.
  if (params.num_bits > 32) {
    return std::unexpected(invalid_data("compact space codes wider than 32 bits"));
  }
  auto num_ranges = VInt::deserialize(footer);
  if (!num_ranges) return std::unexpected(num_ranges.error());
  std::vector<RangeMapping> ranges;
  // Every range takes at least two bytes.
  ranges.reserve(std::min<uint64_t>(num_ranges->value, footer.size() / 2));
  u128 previous_end = 0;
  uint32_t next_code = 1;
  for (uint64_t i = 0; i < num_ranges->value; ++i) {
    auto start_delta = read_u128(footer);
    if (!start_delta) return std::unexpected(start_delta.error());
    auto length = read_u128(footer);
    if (!length) return std::unexpected(length.error());
    // Starts are stored relative to the previous end and ends relative to the start: 10, 2, 8, 5
    // gives ranges 10-12 and 20-25, with first codes 1 and 4.
    RangeMapping r{previous_end + *start_delta, previous_end + *start_delta + *length, next_code};
    // Ranges follow each other in increasing value order without wrapping around.
    const bool increasing = i == 0 || r.start > previous_end;
    // An unsigned sum that wraps comes out smaller than its operands, so the two comparisons catch
    // wrapping too. They also refuse a zero distance after the first range, which would make two
    // ranges share a value.
    if (!increasing || r.end < r.start) {
      return std::unexpected(invalid_data("compact space ranges out of order"));
    }
    next_code += r.range_length();
    previous_end = r.end;
    ranges.push_back(r);
  }
  params.min_value = *min_value;
  params.max_value = *max_value;
  params.num_vals = static_cast<uint32_t>(*num_vals);
  params.compact_space = CompactSpace(std::move(ranges));
  return params;
}

bool holds(const CompactSpace& space, u128 value) {
  return std::holds_alternative<CompactHit>(space.u128_to_compact(value));
}

IoResult<CompactSpaceDecompressor> open_block(OwnedBytes bytes) {
  std::span<const uint8_t> front = bytes.as_slice();
  // The value count in front is repeated by the footer, which is the one used.
  if (auto count = VInt::deserialize(front); !count) return std::unexpected(count.error());
  if (front.empty()) return std::unexpected(kestrow_common::unexpected_eof_error());
  const uint8_t code = front[0];
  if (code != U128_CODEC_COMPACT_SPACE) {
    return std::unexpected(invalid_data("Unknown code `" + std::to_string(code) + ".`"));
  }
  // Skips the value count and the code byte: if 100 bytes begin with a two-byte count, front has
  // 98 left and the block starts at offset 3.
  const uint64_t offset = bytes.len() - front.size() + 1;
  return CompactSpaceDecompressor::open(bytes.slice(offset, bytes.len()));
}

}  // namespace

// Consumes the iterator, so the caller needs a fresh one for compress_into. Values are collected
// with duplicates, sorted and then reduced to distinct ones, while num_vals keeps the full count
// because the saving in bits applies to each row.
CompactSpaceCompressor CompactSpaceCompressor::train_from(ValueIter<u128>& values) {
  std::vector<u128> distinct;
  uint32_t num_vals = 0;
  while (auto v = values.next()) {
    distinct.push_back(*v);
    ++num_vals;
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  CompactSpaceParams params;
  params.compact_space = get_compact_space(distinct, num_vals, COST_PER_BLANK_IN_BITS);
  // An empty column gets 0 for both bounds, and its space consists of the single range holding 0,
  // so the assertion below holds for it too.
  params.min_value = distinct.empty() ? 0 : distinct.front();
  params.max_value = distinct.empty() ? 0 : distinct.back();
  params.num_vals = num_vals;
  const uint32_t amplitude = params.compact_space.amplitude_compact_space();
  params.num_bits = static_cast<uint8_t>(num_bits_u128(amplitude));
  // The largest value must carry the last code. The bit width is taken from that code, so every
  // code in the space fits in it.
  KESTROW_ASSERT(code_or_assert(params.compact_space, params.max_value,
                                "could not convert max value to compact space") == amplitude,
                 "could not convert max value to compact space");
  return CompactSpaceCompressor(std::move(params));
}

// The values must be those the compressor was trained on. A different value may fall into a gap
// that was left out and then has no code, which ends the write with an error after some codes may
// already have gone out.
IoResult<void> CompactSpaceCompressor::compress_into(ValueIter<u128>& values,
                                                     kestrow_common::Write& out) const {
  PackedWriter packer(out);
  const CompactSpace& space = params_.compact_space;
  while (auto v = values.next()) {
    const CompactLookup lookup = space.u128_to_compact(*v);
    const auto* hit = std::get_if<CompactHit>(&lookup);
    if (hit == nullptr) {
      return std::unexpected(
          invalid_data("Could not convert value to compact_space. This is a bug."));
    }
    if (auto r = packer.write(hit->code, params_.num_bits); !r) return r;
  }
  packer.close();

  std::vector<uint8_t> footer(8, 0);  // flags
  kestrow_common::serialize_vint_u128(params_.min_value, footer);
  kestrow_common::serialize_vint_u128(params_.max_value, footer);
  kestrow_common::serialize_vint_u128(params_.num_vals, footer);
  footer.push_back(params_.num_bits);
  VInt::serialize_into_vec(space.ranges().size(), footer);
  // Each start is written as its distance from the previous end, which keeps the numbers short;
  // read_footer adds them up again.
  u128 previous_end = 0;
  for (const RangeMapping& r : space.ranges()) {
    kestrow_common::serialize_vint_u128(r.start - previous_end, footer);
    kestrow_common::serialize_vint_u128(r.end - r.start, footer);
    previous_end = r.end;
  }
  // Taken before the four length bytes are appended, so it does not count them; open() likewise
  // removes them before comparing.
  const auto footer_len = static_cast<uint32_t>(footer.size());
  for (int i = 0; i < 4; ++i) footer.push_back(static_cast<uint8_t>(footer_len >> (8 * i)));
  if (auto r = packer.write_bytes(footer); !r) return r;
  return packer.flush();
}

// Everything later reads rely on is checked here: the footer fits in the block, the codes are long
// enough for the value count, and both bounds have a code. Damage thus shows up as an error on
// opening and not as an assertion when a bound is looked up.
IoResult<CompactSpaceDecompressor> CompactSpaceDecompressor::open(OwnedBytes data) {
  if (data.len() < 4) {
    return std::unexpected(invalid_data("compact space block shorter than its footer length"));
  }
  const uint8_t* tail = data.data() + data.len() - 4;
  const uint64_t footer_len = uint64_t{tail[0]} | uint64_t{tail[1]} << 8 | uint64_t{tail[2]} << 16 |
                              uint64_t{tail[3]} << 24;
  const uint64_t body_len = data.len() - 4;
  if (footer_len > body_len) {
    return std::unexpected(invalid_data("compact space footer longer than its block"));
  }
  const uint64_t codes_len = body_len - footer_len;
  auto params = read_footer(data.as_slice().subspan(codes_len, footer_len));
  if (!params) return std::unexpected(params.error());
  // Extra bytes in front of the footer are accepted; too few would let the last rows read past the
  // codes.
  if (packed_len(params->num_vals, params->num_bits) > codes_len) {
    return std::unexpected(u64_based::short_data_error());
  }
  // A space that does not hold the column's own bounds cannot map its codes back.
  if (!holds(params->compact_space, params->min_value) ||
      !holds(params->compact_space, params->max_value)) {
    return std::unexpected(invalid_data("compact space does not hold the column's bounds"));
  }
  return CompactSpaceDecompressor(data.slice(0, codes_len), std::move(*params));
}

// Turns the bounds into codes and lets the unpacker compare packed codes, so no row is expanded to
// 128 bits. A bound inside a gap moves inward to the nearest range. With ranges 10-12 (codes 1 to
// 3) and 20-25 (codes 4 to 9), values 11 to 22 search codes 2 to 6, and values 15 to 30 search
// codes 4 to 9.
void CompactSpaceDecompressor::get_row_ids_for_value_range(const ValueRange<u128>& range,
                                                           RowRange rows,
                                                           std::vector<uint32_t>& out) const {
  const CompactSpace& space = params_.compact_space;
  if (range.low > range.high || space.ranges().empty()) return;
  const CompactLookup from = space.u128_to_compact(range.low);
  const CompactLookup to = space.u128_to_compact(range.high);
  uint32_t low_code;
  if (const auto* hit = std::get_if<CompactHit>(&from)) {
    low_code = hit->code;
  } else {
    low_code = space.ranges()[std::get<CompactMiss>(from).range_pos].first_code;
  }
  uint32_t high_code;
  if (const auto* hit = std::get_if<CompactHit>(&to)) {
    high_code = hit->code;
  } else {
    const size_t pos = std::get<CompactMiss>(to).range_pos;
    const auto* from_miss = std::get_if<CompactMiss>(&from);
    // Both bounds in one blank: no value can lie between them.
    if (pos == 0 || (from_miss != nullptr && from_miss->range_pos == pos)) return;
    // The range below the gap supplies the upper code. At position 0 there is no such range, as
    // the high bound lies below the whole space, hence the return above.
    high_code = space.ranges()[pos - 1].compact_end();
  }
  // Both codes are inclusive, and a row end beyond the column is cut to the value count.
  unpacker_.get_ids_for_value_range(low_code, high_code, rows.start,
                                    std::min(rows.end, params_.num_vals), data_, out);
}

BoxedIter<uint32_t> CompactSpaceDecompressor::iter_compact() const {
  return std::make_unique<CompactCodes>(*this);
}

// Both codes are computed from decompressor_, so it has to be declared before them in the class:
// members are initialised in declaration order, whatever the order written here.
CompactSpaceU64Accessor::CompactSpaceU64Accessor(CompactSpaceDecompressor decompressor)
    : decompressor_(std::move(decompressor)),
      min_code_(code_or_assert(decompressor_.compact_space(), decompressor_.min_value(),
                               "min value of a compact space without a code")),
      max_code_(code_or_assert(decompressor_.compact_space(), decompressor_.max_value(),
                               "max value of a compact space without a code")) {}

// The range is given in codes, which are translated to values so that the decompressor's own
// search can be reused; that search translates them back.
void CompactSpaceU64Accessor::get_row_ids_for_value_range(const ValueRange<uint64_t>& range,
                                                          RowRange rows,
                                                          std::vector<uint32_t>& out) const {
  const CompactSpace& space = decompressor_.compact_space();
  const auto as_code = [](uint64_t v) {
    // Limits large bounds instead of truncating them: 2^32 + 5 would otherwise turn into code 5.
    return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
  };
  const u128 low = space.compact_to_u128(as_code(range.low));
  const u128 high = space.compact_to_u128(as_code(range.high));
  if (high < low) return;
  decompressor_.get_row_ids_for_value_range(ValueRange<u128>{low, high}, rows, out);
}

// Iterates the values twice, so the source must yield the same sequence both times. Nothing is
// written until training is done, because the header needs the number of values that training
// counted.
IoResult<void> serialize_column_values_u128(const Iterable<u128>& values,
                                            kestrow_common::Write& out) {
  auto first = values.boxed_iter();
  const CompactSpaceCompressor compressor = CompactSpaceCompressor::train_from(*first);
  std::vector<uint8_t> header;
  // open_block expects this order: the count, then the codec byte, then the block. The footer
  // repeats the count.
  VInt::serialize_into_vec(compressor.params().num_vals, header);
  header.push_back(U128_CODEC_COMPACT_SPACE);
  if (auto r = out.write_all(header); !r) return r;
  auto second = values.boxed_iter();
  return compressor.compress_into(*second, out);
}

IoResult<void> serialize_column_values_u128(const Iterable<Ipv6Addr>& values,
                                            kestrow_common::Write& out) {
  // The lambda captures nothing, so it converts to the plain function pointer named in the
  // template arguments.
  const MappedIterable<Ipv6Addr, u128, u128 (*)(const Ipv6Addr&)> as_u128(
      values, [](const Ipv6Addr& v) { return monotonic_mapping::to_u128(v); });
  return serialize_column_values_u128(as_u128, out);
}

IoResult<std::shared_ptr<const ColumnValues<Ipv6Addr>>> open_u128_mapped(OwnedBytes bytes) {
  auto decompressor = open_block(std::move(bytes));
  if (!decompressor) return std::unexpected(decompressor.error());
  // The decompressor works on u128; the mapping around it turns values read into addresses.
  return monotonic_map_column<MappingFromInternal<Ipv6Addr>>(std::move(*decompressor));
}

// Reads the same bytes as open_u128_mapped but exposes the codes. They depend on the space trained
// for this column, so codes from two columns cannot be compared with each other.
IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> open_u128_as_compact_u64(OwnedBytes bytes) {
  auto decompressor = open_block(std::move(bytes));
  if (!decompressor) return std::unexpected(decompressor.error());
  return std::shared_ptr<const ColumnValues<uint64_t>>(
      std::make_shared<const CompactSpaceU64Accessor>(std::move(*decompressor)));
}

}  // namespace kestrow_columnar::column_values::u128_based
