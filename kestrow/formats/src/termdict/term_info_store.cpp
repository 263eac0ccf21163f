/*
 * Stores the document frequency and byte ranges of a dictionary's terms, addressed by term
 * ordinal, in blocks of BLOCK_LEN terms. The writer buffers a block, then appends its first term
 * whole to the block metas and the remaining terms as fixed-width, bit-packed differences from it.
 * The serialized form is a 16-byte header, the metas, then the packed bits. Opening checks the
 * widths and extent of every block once, so a lookup can compute a bit address and decode one term
 * from there.
 */
#include "kestrow/formats/termdict/term_info_store.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "kestrow_bitpacker/bitpacker.h"
#include "kestrow_common/serialize.h"

namespace kestrow::formats::termdict {

namespace {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;

// A value may begin up to 7 bits into its first byte, and 7 + 56 = 63 bits still fit the single
// 8-byte load in read_bits.
constexpr uint8_t MAX_WIDTH = 56;

struct BlockMeta {
  uint64_t offset;
  // The block's first term, stored whole; the packed range values are differences from its two
  // range starts.
  TermInfo ref;
  uint8_t doc_freq_bits;
  uint8_t postings_bits;
  uint8_t positions_bits;

  uint32_t bits_per_term() const {
    return uint32_t{doc_freq_bits} + postings_bits + positions_bits;
  }
};

template <typename T>
T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// An entry holds 8 bytes of offset, 28 of the first term and the three widths at 36, 37 and 38, so
// `p` needs 39 readable bytes.
BlockMeta decode_meta(const uint8_t* p) {
  BlockMeta meta;
  meta.offset = load_le<uint64_t>(p);
  std::span<const uint8_t> ref(p + 8, TermInfo::SIZE_IN_BYTES);
  meta.ref = *TermInfo::deserialize(ref);  // 28 bytes are always there
  meta.doc_freq_bits = p[36];
  meta.postings_bits = p[37];
  meta.positions_bits = p[38];
  return meta;
}

// The `width`-bit value (width <= 56) at a bit address of a stream; bytes past the end read as 0.
uint64_t read_bits(std::span<const uint8_t> data, uint64_t bit_addr, uint8_t width) {
  if (width == 0) return 0;
  // Bit address 21, for example, gives byte 2 and shift 5.
  const uint64_t addr = bit_addr >> 3;
  const uint32_t shift = static_cast<uint32_t>(bit_addr & 7);
  uint64_t word = 0;
  if (addr + 8 <= data.size()) [[likely]] {
    std::memcpy(&word, data.data() + addr, 8);
  } else if (addr < data.size()) {
    // Fewer than 8 bytes remain here, so a full load would run past the span.
    std::memcpy(&word, data.data() + addr, data.size() - addr);
  }
  return (word >> shift) & ((uint64_t{1} << width) - 1);
}

IoError corrupt(std::string message) {
  return IoError::make(IoErrorKind::InvalidData, std::move(message));
}

uint8_t significant_bits(uint64_t v) { return static_cast<uint8_t>(64 - std::countl_zero(v)); }

}  // namespace

// Ordinals follow call order. Each term's ranges must start where the previous term's end, because
// within a block an end is read back from the next record's start.
void TermInfoStoreWriter::write_term_info(const TermInfo& term_info) {
  ++num_terms_;
  pending_.push_back(term_info);
  if (pending_.size() == BLOCK_LEN) flush_block();
}

void TermInfoStoreWriter::flush_block() {
  if (pending_.empty()) return;
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  uint32_t max_doc_freq = 0;
  // OR keeps the highest bit of the maximum, which is all the width depends on: 5 | 8 = 13 needs 4
  // bits, as 8 does. The first term is skipped because its frequency sits in the meta.
  for (size_t j = 1; j < pending_.size(); ++j) max_doc_freq |= pending_[j].doc_freq;
  const uint8_t f = significant_bits(max_doc_freq);
  // With ascending ranges the last end is the largest difference, so its width also fits every
  // start.
  const uint8_t g =
      kestrow_bitpacker::compute_num_bits(last.postings_range.end - ref.postings_range.start);
  const uint8_t h =
      kestrow_bitpacker::compute_num_bits(last.positions_range.end - ref.positions_range.start);

  const uint64_t offset = packed_.size();
  uint8_t offset_bytes[8];
  std::memcpy(offset_bytes, &offset, 8);
  block_metas_.insert(block_metas_.end(), offset_bytes, offset_bytes + 8);
  ref.serialize(block_metas_);
  block_metas_.push_back(f);
  block_metas_.push_back(g);
  block_metas_.push_back(h);

  kestrow_bitpacker::BitPacker packer;
  for (size_t j = 1; j < pending_.size(); ++j) {
    const TermInfo& info = pending_[j];
    packer.write(info.postings_range.start - ref.postings_range.start, g, packed_);
    packer.write(info.positions_range.start - ref.positions_range.start, h, packed_);
    packer.write(info.doc_freq, f, packed_);
  }
  // The closing pair sits where another record would begin and supplies the last term's ends; it
  // carries no frequency.
  packer.write(last.postings_range.end - ref.postings_range.start, g, packed_);
  packer.write(last.positions_range.end - ref.positions_range.start, h, packed_);
  packer.close(packed_);
  // `ref` and `last` refer into pending_, so it can be cleared only after their last use.
  pending_.clear();
}

// Call this after the last term: it flushes a partial block, and a short block followed by others
// would break the division by BLOCK_LEN in lookups.
kestrow_common::IoResult<uint64_t> TermInfoStoreWriter::serialize(kestrow_common::Write& out) {
  flush_block();
  std::vector<uint8_t> header;
  (void)kestrow_common::serialize_value<uint64_t>(block_metas_.size(), header);
  (void)kestrow_common::serialize_value<uint64_t>(num_terms_, header);
  if (auto r = out.write_all(header); !r) return std::unexpected(std::move(r.error()));
  if (auto r = out.write_all(block_metas_); !r) return std::unexpected(std::move(r.error()));
  if (auto r = out.write_all(packed_); !r) return std::unexpected(std::move(r.error()));
  return header.size() + block_metas_.size() + packed_.size();
}

kestrow_common::IoResult<TermInfoStore> TermInfoStore::open(const kestrow_common::FileSlice& data) {
  if (data.len() < 16) return std::unexpected(kestrow_common::unexpected_eof_error());
  auto [head_slice, body] = data.split(16);
  auto head = head_slice.read_bytes();
  if (!head) return std::unexpected(std::move(head.error()));
  const uint64_t metas_len = load_le<uint64_t>(head->data());
  const uint64_t num_terms = load_le<uint64_t>(head->data() + 8);
  if (metas_len > body.len()) {
    return std::unexpected(corrupt(
        fmt::format("term info store: block metas of {} bytes exceed the {} bytes after the header",
                    metas_len, body.len())));
  }
  // Rounds up without adding to num_terms, since a count near 2^64 in the header would wrap.
  const uint64_t num_blocks = num_terms / BLOCK_LEN + (num_terms % BLOCK_LEN != 0);
  if (metas_len % TERM_INFO_BLOCK_META_LEN != 0 ||
      metas_len / TERM_INFO_BLOCK_META_LEN != num_blocks) {
    return std::unexpected(
        corrupt(fmt::format("term info store: {} bytes of block metas do not describe {} terms",
                            metas_len, num_terms)));
  }
  auto [metas_slice, packed_slice] = body.split(metas_len);
  auto metas = metas_slice.read_bytes();
  if (!metas) return std::unexpected(std::move(metas.error()));
  auto packed = packed_slice.read_bytes();
  if (!packed) return std::unexpected(std::move(packed.error()));

  // get() repeats none of these checks; its subspan at meta.offset relies on them.
  for (uint64_t block = 0; block < num_blocks; ++block) {
    const BlockMeta meta = decode_meta(metas->data() + block * TERM_INFO_BLOCK_META_LEN);
    if (meta.doc_freq_bits > MAX_WIDTH || meta.postings_bits > MAX_WIDTH ||
        meta.positions_bits > MAX_WIDTH) {
      return std::unexpected(
          corrupt(fmt::format("term info store: block {} has a bit width above 56", block)));
    }
    const uint64_t terms_in_block = std::min<uint64_t>(BLOCK_LEN, num_terms - block * BLOCK_LEN);
    // The first term takes no bits and the closing pair adds two range widths. Three terms with
    // widths 4, 10 and 6 need 2 * 20 + 16 = 56 bits, or 7 bytes.
    const uint64_t bits =
        (terms_in_block - 1) * meta.bits_per_term() + meta.postings_bits + meta.positions_bits;
    const uint64_t bytes = (bits + 7) / 8;
    // The subtraction cannot underflow after the first test, whereas offset + bytes could wrap.
    if (meta.offset > packed->len() || bytes > packed->len() - meta.offset) {
      return std::unexpected(corrupt(
          fmt::format("term info store: block {} needs {} bytes at offset {} of {} packed bytes",
                      block, bytes, meta.offset, packed->len())));
    }
  }
  TermInfoStore store;
  store.block_metas_ = std::move(*metas);
  store.packed_ = std::move(*packed);
  store.num_terms_ = num_terms;
  return store;
}

kestrow_common::IoResult<TermInfo> TermInfoStore::get(uint64_t term_ord) const {
  if (term_ord >= num_terms_) {
    return std::unexpected(
        corrupt(fmt::format("term ordinal {} is past the last of the {} terms of the dictionary",
                            term_ord, num_terms_)));
  }
  const uint64_t block = term_ord / BLOCK_LEN;
  const uint64_t inner = term_ord % BLOCK_LEN;
  const BlockMeta meta = decode_meta(block_metas_.data() + block * TERM_INFO_BLOCK_META_LEN);
  // The first term has no packed record, and inner - 1 would wrap below.
  if (inner == 0) return meta.ref;

  const std::span<const uint8_t> data = packed_.as_slice().subspan(meta.offset);
  const uint8_t f = meta.doc_freq_bits;
  const uint8_t g = meta.postings_bits;
  const uint8_t h = meta.positions_bits;
  const uint64_t v = meta.bits_per_term();
  // With frequency, postings and positions widths 4, 10 and 6, inner 3 starts at bit 40: postings
  // start at 40, positions start at 50, frequency at 56, then the ends at 60 and 70 from the
  // following record.
  const uint64_t b = (inner - 1) * v;
  TermInfo info;
  info.postings_range.start = meta.ref.postings_range.start + read_bits(data, b, g);
  info.postings_range.end = meta.ref.postings_range.start + read_bits(data, b + v, g);
  info.positions_range.start = meta.ref.positions_range.start + read_bits(data, b + g, h);
  info.positions_range.end = meta.ref.positions_range.start + read_bits(data, b + v + g, h);
  info.doc_freq = static_cast<uint32_t>(read_bits(data, b + g + h, f));
  // open() checks only widths and extents, so inverted values surface here; equal bounds are a
  // valid empty range.
  if (info.postings_range.end < info.postings_range.start ||
      info.positions_range.end < info.positions_range.start) {
    return std::unexpected(corrupt(
        fmt::format("term info store: the ranges of term {} end before they start", term_ord)));
  }
  return info;
}

}  // namespace kestrow::formats::termdict
