/*
 * Maps keys and ordinals to block addresses, and writes the index that does so. An index takes one
 * of three forms: a sorted list of blocks, an FST with a bit-packed address store, or a single
 * address for the whole data. In the packed form the FST turns a key into a block number, and the
 * store turns that number into an address. The store writer gathers addresses into groups, fits a
 * straight line through each group and keeps the deviations from it; the reader adds the line
 * back. The widths and offsets are checked once on opening, and later lookups rely on that.
 */
#include "kestrow_sstable/sstable_index_v3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kestrow_bitpacker/bitpacker.h"
#include "kestrow_common/assert.h"
#include "kestrow_fst/raw/build.h"
#include "kestrow_fst/raw/stream.h"
#include "kestrow_sstable/error.h"
#include "kestrow_sstable/sstable.h"

namespace kestrow_sstable::sstable_index_v3 {

namespace {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;

// Copied because p may be unaligned. The bytes are taken in host order, which matches append_le on
// a little-endian machine.
uint64_t read_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void append_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// bits(x): the significant bits below 2^56, 64 from 2^56 on.
uint32_t num_bits(uint64_t x) { return kestrow_bitpacker::compute_num_bits(x); }

// w bits at bit address a of data, least significant first; bytes past the end read as 0.
uint64_t extract_bits(std::span<const uint8_t> data, uint64_t a, uint32_t w) {
  // The bits are cut out of one 64-bit word starting at the byte that holds a. Up to 7 bits are
  // lost to the shift, so 57 is the widest value that fits at any address. With a = 13 and w = 5
  // the word starts at byte 1 and is shifted by 5.
  const uint64_t byte = a / 8;
  uint64_t word = 0;
  if (byte + 8 <= data.size()) {
    word = read_u64(data.data() + byte);
  } else if (byte < data.size()) {
    uint8_t buf[8] = {};
    std::memcpy(buf, data.data() + byte, data.size() - byte);
    word = read_u64(buf);
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const uint64_t mask = w >= 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
  return (word >> (a % 8)) & mask;
}

// The bias that makes signed deviations storable as unsigned numbers: at width 4 it is 8, so -3 is
// stored as 5. The width must be at least 1.
uint64_t half(uint32_t width) { return uint64_t{1} << (width - 1); }

// Bytes of packed bits that a store block of these widths and count takes.
uint64_t packed_len(const BlockAddrBlockMetadata& m) {
  // Each block after the first takes a start and an ordinal, and one more range value holds the
  // end of the last block. With 2 such blocks and widths 5 and 3 that is 2 * 8 + 5 = 21 bits, or 3
  // bytes.
  const uint64_t bits =
      uint64_t{m.num_blocks_minus_one} * (m.range_num_bits + m.ordinal_num_bits) + m.range_num_bits;
  return (bits + 7) / 8;
}

}  // namespace

kestrow_common::IoError fst_error_to_io_error(const kestrow_fst::Error& error) {
  if (const auto* io = error.io_error()) return *io;
  return IoError::make(IoErrorKind::Other, error.message());
}

// Takes the points with the lowest and highest slope from the origin and uses the rounded slope of
// their sum, then measures the largest deviation. For (1, 10) and (2, 30) the slope is (40 + 1) /
// 3 = 13, the deviations are -3 and 4, and the width is 3 + 1 = 4. The first number of a point
// must not be 0. Without points the slope is 0 and the width 1.
SlopeFit find_best_slope(std::span<const std::pair<uint64_t, uint64_t>> points) {
  std::pair<uint64_t, uint64_t> lowest{1, 0};
  std::pair<uint64_t, uint64_t> highest{1, 0};
  uint32_t lowest_slope = 0xFFFF'FFFFu;
  uint32_t highest_slope = 0;
  for (const auto& p : points) {
    const auto s = static_cast<uint32_t>(p.second / p.first);
    // Equality counts here and below, so that a point whose slope equals the starting value still
    // replaces the placeholder; among equal slopes the later point wins.
    if (s <= lowest_slope) {
      lowest_slope = s;
      lowest = p;
    }
    if (s >= highest_slope) {
      highest_slope = s;
      highest = p;
    }
  }
  const uint64_t i_sum = lowest.first + highest.first;
  const auto slope = static_cast<uint32_t>((lowest.second + highest.second + i_sum / 2) / i_sum);
  uint64_t deviation = 0;
  for (const auto& p : points) {
    // Unsigned subtraction wraps for points below the line, and the cast turns the result into a
    // negative number.
    const auto diff = static_cast<int64_t>(p.second - uint64_t{slope} * p.first);
    const uint64_t magnitude =
        diff < 0 ? 0 - static_cast<uint64_t>(diff) : static_cast<uint64_t>(diff);
    deviation = std::max(deviation, magnitude);
  }
  // The extra bit holds the sign, so that deviation plus half(width) stays within the width.
  return {slope, num_bits(deviation) + 1};
}

// The fields fill 36 bytes in a fixed order, the ordinal width before the range width; deserialize
// reads them back at the same offsets.
void BlockAddrBlockMetadata::serialize(std::vector<uint8_t>& out) const {
  append_le(out, offset, 8);
  append_le(out, ref_block_start, 8);
  append_le(out, ref_ordinal, 8);
  append_le(out, range_slope, 4);
  append_le(out, ordinal_slope, 4);
  out.push_back(ordinal_num_bits);
  out.push_back(range_num_bits);
  append_le(out, num_blocks_minus_one, 2);
}

BlockAddrBlockMetadata BlockAddrBlockMetadata::deserialize(const uint8_t* p) {
  BlockAddrBlockMetadata m;
  m.offset = read_u64(p);
  m.ref_block_start = read_u64(p + 8);
  m.ref_ordinal = read_u64(p + 16);
  std::memcpy(&m.range_slope, p + 24, 4);
  std::memcpy(&m.ordinal_slope, p + 28, 4);
  m.ordinal_num_bits = p[32];
  m.range_num_bits = p[33];
  std::memcpy(&m.num_blocks_minus_one, p + 34, 2);
  return m;
}

// A full group is flushed at once; a partial one waits for serialize.
IoResult<void> BlockAddrStoreWriter::write_block_meta(const BlockAddr& addr) {
  pending_.push_back(addr);
  if (pending_.size() == STORE_BLOCK_LEN) return flush_block();
  return {};
}

// The first block of the group is stored whole as the reference. The others are stored as
// deviations from two lines, one for starts and one for ordinals, counted from that reference.
// Ends are not stored apart from the last, since the reader takes a block's end from the start of
// the next one.
IoResult<void> BlockAddrStoreWriter::flush_block() {
  if (pending_.empty()) return {};
  const BlockAddr& ref = pending_.front();
  const uint64_t m = pending_.size();
  std::vector<std::pair<uint64_t, uint64_t>> points;
  points.reserve(m);
  for (uint64_t i = 1; i < m; ++i) {
    points.emplace_back(i, pending_[i].byte_range.start - ref.byte_range.start);
  }
  // The end of the last block sits at position m, where the start of a following block would be.
  const uint64_t end = pending_.back().byte_range.end - ref.byte_range.start;
  points.emplace_back(m, end);
  const SlopeFit range = find_best_slope(points);
  points.clear();
  for (uint64_t i = 1; i < m; ++i) {
    points.emplace_back(i, pending_[i].first_ordinal - ref.first_ordinal);
  }
  const SlopeFit ordinal = find_best_slope(points);
  // The reader accepts widths up to 56, which with a bit shift of up to 7 still fit in its 64-bit
  // word. Refusing here comes before anything of this group is appended.
  if (range.num_bits > 56 || ordinal.num_bits > 56) {
    return std::unexpected(IoError::make(
        IoErrorKind::InvalidInput,
        "block addresses deviate too far from their line to be indexed (more than 56 bits)"));
  }
  BlockAddrBlockMetadata meta;
  // Byte position in packed_ where this group's bits will begin, so it has to be taken before
  // packing.
  meta.offset = packed_.size();
  meta.ref_block_start = ref.byte_range.start;
  meta.ref_ordinal = ref.first_ordinal;
  meta.range_slope = range.slope;
  meta.ordinal_slope = ordinal.slope;
  meta.ordinal_num_bits = static_cast<uint8_t>(ordinal.num_bits);
  meta.range_num_bits = static_cast<uint8_t>(range.num_bits);
  meta.num_blocks_minus_one = static_cast<uint16_t>(m - 1);
  meta.serialize(metadata_);

  const auto r = static_cast<uint8_t>(range.num_bits);
  const auto o = static_cast<uint8_t>(ordinal.num_bits);
  kestrow_bitpacker::BitPacker packer;
  for (uint64_t i = 1; i < m; ++i) {
    const uint64_t start = pending_[i].byte_range.start - ref.byte_range.start;
    // The subtraction may wrap below zero, and the bias brings it back into range: with start 10,
    // slope 13, i = 1 and r = 4 the stored value is 10 - 13 + 8 = 5. Starts and ordinals
    // alternate, an order the reader's bit addresses depend on.
    packer.write(start - uint64_t{range.slope} * i + half(r), r, packed_);
    const uint64_t ord = pending_[i].first_ordinal - ref.first_ordinal;
    packer.write(ord - uint64_t{ordinal.slope} * i + half(o), o, packed_);
  }
  packer.write(end - uint64_t{range.slope} * m + half(r), r, packed_);
  // Remaining bits must be out before the next group takes its offset from packed_.size().
  packer.close(packed_);
  // ref points into pending_, so clearing comes last.
  pending_.clear();
  return {};
}

// Flushes the partial group, then writes the metadata length in 8 bytes, the metadata and the
// packed bits.
IoResult<void> BlockAddrStoreWriter::serialize(std::vector<uint8_t>& out) {
  if (auto r = flush_block(); !r) return r;
  append_le(out, metadata_.size(), 8);
  out.insert(out.end(), metadata_.begin(), metadata_.end());
  out.insert(out.end(), packed_.begin(), packed_.end());
  return {};
}

IoResult<BlockAddrStore> BlockAddrStore::open(OwnedBytes bytes) {
  if (bytes.len() < 8) return std::unexpected(corruption_error());
  const uint64_t meta_len = read_u64(bytes.data());
  // The length check above keeps the subtraction from wrapping.
  if (meta_len > bytes.len() - 8 || meta_len % STORE_BLOCK_META_LEN != 0) {
    return std::unexpected(corruption_error());
  }
  BlockAddrStore store;
  store.metadata_ = bytes.slice(8, 8 + meta_len);
  store.packed_ = bytes.slice(8 + meta_len, bytes.len());
  // Each group's widths and extent are checked here, so that lookups can compute addresses without
  // meeting a width of 0, for which half would shift by a negative amount.
  for (size_t k = 0; k < store.num_store_blocks(); ++k) {
    const BlockAddrBlockMetadata m = store.metadata(k);
    const bool widths_ok = m.range_num_bits >= 1 && m.range_num_bits <= 56 &&
                           m.ordinal_num_bits >= 1 && m.ordinal_num_bits <= 56;
    // The offset is compared first, so that the subtraction after it cannot wrap.
    if (!widths_ok || m.offset > store.packed_.len() ||
        packed_len(m) > store.packed_.len() - m.offset) {
      return std::unexpected(corruption_error());
    }
  }
  return store;
}

// Does no range check: store_block must be below num_store_blocks().
BlockAddrBlockMetadata BlockAddrStore::metadata(size_t store_block) const {
  return BlockAddrBlockMetadata::deserialize(metadata_.data() + store_block * STORE_BLOCK_META_LEN);
}

// The span starts at the group's bits but runs on to the end of the whole packed area.
std::span<const uint8_t> BlockAddrStore::packed(const BlockAddrBlockMetadata& meta) const {
  return packed_.as_slice().subspan(static_cast<size_t>(meta.offset));
}

// Skips the pairs of the earlier blocks and then this block's start. With widths 5 and 3, the
// ordinal of inner block 2 lies at bit 1 * 8 + 5 = 13.
uint64_t BlockAddrStore::first_ordinal(const BlockAddrBlockMetadata& m, uint64_t inner) const {
  if (inner == 0) return m.ref_ordinal;
  const uint64_t a = (inner - 1) * (m.range_num_bits + m.ordinal_num_bits) + m.range_num_bits;
  return m.ref_ordinal + extract_bits(packed(m), a, m.ordinal_num_bits) +
         uint64_t{m.ordinal_slope} * inner - half(m.ordinal_num_bits);
}

std::optional<BlockAddr> BlockAddrStore::get(uint64_t block_id) const {
  const uint64_t store_block = block_id / STORE_BLOCK_LEN;
  if (store_block >= num_store_blocks()) return std::nullopt;
  const BlockAddrBlockMetadata m = metadata(static_cast<size_t>(store_block));
  const uint64_t j = block_id % STORE_BLOCK_LEN;
  const uint32_t r = m.range_num_bits;
  const uint32_t o = m.ordinal_num_bits;
  const std::span<const uint8_t> data = packed(m);
  if (j == 0) {
    // The first packed value is the start of block 1 or, in a group of one, the end of its only
    // block; both equal the end of block 0.
    const uint64_t end = m.ref_block_start + extract_bits(data, 0, r) + m.range_slope - half(r);
    return BlockAddr{{m.ref_block_start, end}, m.ref_ordinal};
  }
  // Blocks past the count of a short last group have no address.
  if (j - 1 >= m.num_blocks_minus_one || data.size() < (j * (r + o) + r + 7) / 8) {
    return std::nullopt;
  }
  const uint64_t a = (j - 1) * (r + o);
  // Undoes the packing: a stored 12 at j = 2 with slope 13 and width 4 gives 12 + 26 - 8 = 30
  // bytes past the reference.
  const uint64_t start =
      m.ref_block_start + extract_bits(data, a, r) + uint64_t{m.range_slope} * j - half(r);
  // The end is the next start, found one pair further on; for the last block that slot holds the
  // extra end value.
  const uint64_t end = m.ref_block_start + extract_bits(data, j * (r + o), r) +
                       uint64_t{m.range_slope} * (j + 1) - half(r);
  return BlockAddr{{start, end}, first_ordinal(m, j)};
}

// Finds the block holding ord in two steps: first the group by its reference ordinal, then the
// block inside it by decoded ordinals. Both need ordinals in ascending order. An ordinal past the
// last term still gives the last block.
uint64_t BlockAddrStore::binary_search_ord(uint64_t ord) const {
  // The number of store blocks whose reference ordinal is at most ord.
  size_t lo = 0;
  size_t hi = num_store_blocks();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (metadata(mid).ref_ordinal <= ord) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return 0;
  const size_t k = lo - 1;
  const BlockAddrBlockMetadata m = metadata(k);
  if (m.ref_ordinal == ord) return uint64_t{k} * STORE_BLOCK_LEN;
  // The greatest inner block among 1..count whose first ordinal is at most ord, else 0.
  uint64_t inner_lo = 1;
  uint64_t inner_hi = uint64_t{m.num_blocks_minus_one} + 1;
  while (inner_lo < inner_hi) {
    const uint64_t mid = inner_lo + (inner_hi - inner_lo) / 2;
    if (first_ordinal(m, mid) <= ord) {
      inner_lo = mid + 1;
    } else {
      inner_hi = mid;
    }
  }
  // With first ordinals 0, 5 and 9 and ord 7, the search stops at inner_lo = 2, and the answer is
  // inner block 1.
  return uint64_t{k} * STORE_BLOCK_LEN + (inner_lo - 1);
}

IoResult<SSTableIndexV3> SSTableIndexV3::load(OwnedBytes data, uint64_t fst_len) {
  if (fst_len > data.len()) return std::unexpected(corruption_error());
  auto [fst_bytes, store_bytes] = data.split(fst_len);
  auto fst = kestrow_fst::raw::Fst::open(std::move(fst_bytes));
  if (!fst) return std::unexpected(corruption_error());
  auto store = BlockAddrStore::open(std::move(store_bytes));
  if (!store) return std::unexpected(std::move(store.error()));
  SSTableIndexV3 index;
  index.fst_ = std::make_shared<const kestrow_fst::raw::Fst>(std::move(*fst));
  index.store_ = std::move(*store);
  return index;
}

// FST keys are upper bounds of the blocks and their outputs the block numbers, so the first key
// not below the wanted one names the block that could hold it. None means the key lies past the
// last block.
std::optional<uint64_t> SSTableIndexV3::locate_with_key(std::span<const uint8_t> key) const {
  auto stream = kestrow_fst::raw::range(*fst_).ge(key).into_stream();
  const auto item = stream.next();
  if (!item) return std::nullopt;
  return item->output;
}

SSTableIndex SSTableIndex::from_v2(std::vector<BlockMeta> blocks) {
  return SSTableIndex(std::move(blocks));
}

SSTableIndex SSTableIndex::single_block(BlockAddr addr) { return SSTableIndex(addr); }

// The region is the FST, the address store and, in its last 8 bytes, the FST length.
IoResult<SSTableIndex> SSTableIndex::open_v3(OwnedBytes region, uint64_t index_offset) {
  if (region.len() < 8) return std::unexpected(corruption_error());
  const uint64_t fst_len = read_u64(region.data() + region.len() - 8);
  // A length of 0 means there is no FST: one block spans all the data, from 0 to index_offset.
  if (fst_len == 0) return single_block(BlockAddr{{0, index_offset}, 0});
  auto v3 = SSTableIndexV3::load(region.slice(0, region.len() - 8), fst_len);
  if (!v3) return std::unexpected(std::move(v3.error()));
  return SSTableIndex(std::move(*v3));
}

std::optional<uint64_t> SSTableIndex::locate_with_key(std::span<const uint8_t> key) const {
  if (const auto* blocks = std::get_if<std::vector<BlockMeta>>(&form_)) {
    // Needs the blocks sorted by key; finds the first whose upper bound is not below key.
    const auto it = std::partition_point(blocks->begin(), blocks->end(), [&](const BlockMeta& b) {
      return std::lexicographical_compare(b.last_key_or_greater.begin(),
                                          b.last_key_or_greater.end(), key.begin(), key.end());
    });
    if (it == blocks->end()) return std::nullopt;
    return static_cast<uint64_t>(it - blocks->begin());
  }
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&form_)) return v3->locate_with_key(key);
  // The single-block form answers 0 for any key, even one past the last term; the search inside
  // the block has to settle it.
  return 0;
}

std::optional<BlockAddr> SSTableIndex::get_block(uint64_t block_id) const {
  if (const auto* blocks = std::get_if<std::vector<BlockMeta>>(&form_)) {
    if (block_id >= blocks->size()) return std::nullopt;
    return (*blocks)[static_cast<size_t>(block_id)].block_addr;
  }
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&form_)) return v3->get_block(block_id);
  return std::get<BlockAddr>(form_);
}

uint64_t SSTableIndex::locate_with_ord(uint64_t ord) const {
  if (const auto* blocks = std::get_if<std::vector<BlockMeta>>(&form_)) {
    const auto it = std::partition_point(blocks->begin(), blocks->end(), [&](const BlockMeta& b) {
      return b.block_addr.first_ordinal <= ord;
    });
    // The partition point is one past the wanted block; an ordinal before the first block gives 0.
    return it == blocks->begin() ? 0 : static_cast<uint64_t>(it - blocks->begin() - 1);
  }
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&form_)) return v3->locate_with_ord(ord);
  return 0;
}

// Replaces left by a key that is no smaller than left and still below right, shorter where
// possible. For "abcdz" and "abf" the common prefix is 2, the byte at 3 goes from 'd' to 'e', and
// the result is "abce".
void find_shorter_str_in_between(std::vector<uint8_t>& left, std::span<const uint8_t> right) {
  KESTROW_ASSERT(std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end()),
                 "assertion failed: &left[..] < right");
  const size_t common = common_prefix_len(left, right);
  // left is a prefix of right and cannot be shortened without falling below itself.
  if (common == left.size()) return;
  // The byte at common is left alone: it is already smaller than right's, which keeps the result
  // below right, while raising it could make the two equal.
  for (size_t pos = common + 1; pos < left.size(); ++pos) {
    // 0xFF cannot be raised, so the search moves on; if the remaining bytes are all 0xFF, left
    // stays as it is.
    if (left[pos] != 0xFF) {
      left[pos] += 1;
      left.resize(pos + 1);
      return;
    }
  }
}

// next_key must be greater than the stored key of the last block, or the assertion fires.
void SSTableIndexBuilder::shorten_last_block_key_given_next_key(std::span<const uint8_t> next_key) {
  if (blocks_.empty()) return;
  find_shorter_str_in_between(blocks_.back().last_key_or_greater, next_key);
}

IoResult<uint64_t> SSTableIndexBuilder::serialize(std::vector<uint8_t>& out) const {
  // Below two blocks nothing is written, and the 0 is the length that open_v3 takes as the
  // single-block form.
  if (blocks_.size() < 2) return 0;
  auto builder = kestrow_fst::raw::build::Builder<std::vector<uint8_t>>::new_type({}, 0);
  if (!builder) return std::unexpected(fst_error_to_io_error(builder.error()));
  for (size_t i = 0; i < blocks_.size(); ++i) {
    // The block number is the FST output, so it has to match the order in which addresses go to
    // the store below.
    if (auto r = builder->insert(blocks_[i].last_key_or_greater, i); !r) {
      return std::unexpected(fst_error_to_io_error(r.error()));
    }
  }
  auto fst_bytes = std::move(*builder).into_inner();
  if (!fst_bytes) return std::unexpected(fst_error_to_io_error(fst_bytes.error()));
  const uint64_t fst_len = fst_bytes->size();
  out.insert(out.end(), fst_bytes->begin(), fst_bytes->end());
  BlockAddrStoreWriter store;
  for (const BlockMeta& b : blocks_) {
    if (auto r = store.write_block_meta(b.block_addr); !r) return std::unexpected(r.error());
  }
  if (auto r = store.serialize(out); !r) return std::unexpected(r.error());
  return fst_len;
}

}  // namespace kestrow_sstable::sstable_index_v3
