// IndexingContext: the in-memory inverted index of one segment under construction: the term map
// (whole term bytes -> recorder, in an arena of its own), the arena of the recorders' byte lists,
// and the numbering of the segment's JSON paths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "kestrow/indexing/indexer/path_to_unordered_id.h"
#include "kestrow_stacker/arena_hashmap.h"
#include "kestrow_stacker/memory_arena.h"

namespace kestrow::indexing::postings {

// The tokens of one text value on their way into the term map: their whole term keys, back to
// back, with positions and hashes. Reused for every value of the segment.
struct TokenBatch {
  struct Pending {
    uint32_t key_start;
    uint32_t key_len;
    uint32_t position;
    uint32_t hash;
  };
  std::vector<uint8_t> keys;  // grown, never shrunk; `used` bytes hold keys
  size_t used = 0;
  std::vector<Pending> tokens;

  void clear() {
    used = 0;
    tokens.clear();
  }
  // Appends prefix + text as the next key (cut as the term map cuts keys) at position.
  void add(std::span<const uint8_t> prefix, std::string_view text, uint32_t position) {
    size_t len = prefix.size() + text.size();
    if (len > kestrow_stacker::MAX_KEY_LEN) len = kestrow_stacker::MAX_KEY_LEN;
    if (used + len > keys.size()) keys.resize(std::max(used + len, 2 * keys.size()));
    const size_t from_prefix = std::min(prefix.size(), len);
    uint8_t* out = keys.data() + used;
    std::memcpy(out, prefix.data(), from_prefix);
    std::memcpy(out + from_prefix, text.data(), len - from_prefix);
    tokens.push_back({static_cast<uint32_t>(used), static_cast<uint32_t>(len), position, 0});
    used += len;
  }
  std::span<const uint8_t> key(const Pending& p) const {
    return {keys.data() + p.key_start, p.key_len};
  }
};

struct IndexingContext {
  // A term map of the largest power of two of buckets not above table_size.
  explicit IndexingContext(size_t table_size)
      : term_index(kestrow_stacker::ArenaHashMap::with_capacity(table_size)) {}

  // Whole pages of both arenas and the term table.
  size_t mem_usage() const { return term_index.mem_usage() + arena.mem_usage(); }

  kestrow_stacker::ArenaHashMap term_index;
  kestrow_stacker::MemoryArena arena;
  indexer::PathToUnorderedId path_to_unordered_id;
  TokenBatch token_batch;
};

}  // namespace kestrow::indexing::postings
