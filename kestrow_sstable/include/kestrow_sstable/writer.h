// Writer: writes a sorted string table of kind K front to back into a byte sink W (a
// std::vector<uint8_t>, a Write, or a pointer to one).
//
// Keys must be strictly increasing in unsigned byte order; a key not above the previous one is an
// assertion failure ("Keys should be increasing. ([..] > [..])" within a block, "assertion
// failed: &left[..] < right" across blocks). Layout: the data blocks, the end marker u32 0, the
// index region, the footer (u64 index offset, u64 number of keys, u32 version 3). After an error
// the writer must not be used again. One thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_sstable/delta_writer.h"
#include "kestrow_sstable/sstable.h"
#include "kestrow_sstable/sstable_index_v3.h"

namespace kestrow_sstable {

template <typename K, typename W>
class Writer {
 public:
  using Value = typename K::Value;

  explicit Writer(W output) : delta_writer_(std::move(output)) { previous_key_.reserve(50); }

  IoResult<void> insert(std::span<const uint8_t> key, const Value& value) {
    if (num_terms_ == first_ordinal_of_the_block_ && !index_builder_.blocks().empty()) {
      index_builder_.shorten_last_block_key_given_next_key(key);
    }
    const size_t keep = common_prefix_len(previous_key_, key);
    if (!previous_key_.empty()) {
      const bool increasing = keep == previous_key_.size()
                                  ? key.size() > keep
                                  : keep < key.size() && key[keep] > previous_key_[keep];
      KESTROW_ASSERT(increasing, "Keys should be increasing. (" +
                                     kestrow_common::debug_bytes(previous_key_) + " > " +
                                     kestrow_common::debug_bytes(key) + ")");
    }
    previous_key_.assign(key.begin(), key.end());
    delta_writer_.write_suffix(keep, key.subspan(keep));
    delta_writer_.write_value(value);
    ++num_terms_;
    auto block = delta_writer_.flush_block_if_required();
    if (!block) return std::unexpected(std::move(block.error()));
    if (*block) record_block(**block);
    return {};
  }
  IoResult<void> insert(
      std::span<const uint8_t> key) requires std::is_same_v<Value, value::NoValue> {
    return insert(key, Value{});
  }
  IoResult<void> insert(std::string_view key, const Value& value) {
    return insert(as_bytes(key), value);
  }
  IoResult<void> insert(std::string_view key) requires std::is_same_v<Value, value::NoValue> {
    return insert(as_bytes(key), Value{});
  }

  // Writes the last block, the end marker, the index and the footer; gives the sink back.
  IoResult<W> finish() && {
    auto block = delta_writer_.flush_block();
    if (!block) return std::unexpected(std::move(block.error()));
    if (*block) record_block(**block);
    const uint8_t end_marker[4] = {0, 0, 0, 0};
    if (auto r = delta_writer_.write_all(end_marker); !r) return std::unexpected(r.error());
    const uint64_t index_offset = delta_writer_.written_bytes();
    std::vector<uint8_t> index;
    auto fst_len = index_builder_.serialize(index);
    if (!fst_len) return std::unexpected(std::move(fst_len.error()));
    if (auto r = delta_writer_.write_all(index); !r) return std::unexpected(r.error());
    uint8_t tail[8 + FOOTER_LEN];
    std::memcpy(tail, &*fst_len, 8);
    std::memcpy(tail + 8, &index_offset, 8);
    std::memcpy(tail + 16, &num_terms_, 8);
    const uint32_t version = SSTABLE_VERSION;
    std::memcpy(tail + 24, &version, 4);
    if (auto r = delta_writer_.write_all(tail); !r) return std::unexpected(r.error());
    return std::move(delta_writer_).finish();
  }

  uint64_t num_terms() const { return num_terms_; }
  const SSTableIndexBuilder& index_builder() const { return index_builder_; }

 private:
  static std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  void record_block(const kestrow_common::ByteRange& range) {
    index_builder_.add_block(
        BlockMeta{previous_key_, BlockAddr{range, first_ordinal_of_the_block_}});
    first_ordinal_of_the_block_ = num_terms_;
    previous_key_.clear();
  }

  std::vector<uint8_t> previous_key_;
  SSTableIndexBuilder index_builder_;
  DeltaWriter<W, typename K::ValueWriter> delta_writer_;
  uint64_t num_terms_ = 0;
  uint64_t first_ordinal_of_the_block_ = 0;
};

}  // namespace kestrow_sstable
