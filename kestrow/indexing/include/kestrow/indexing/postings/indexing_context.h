// IndexingContext: the in-memory inverted index of one segment under construction: the term map
// (whole term bytes -> recorder, in an arena of its own), the arena of the recorders' byte lists,
// and the numbering of the segment's JSON paths.
//
// The term map is an InlineKeyHashMap, whose lookups of a known term stay in one cache line. The
// arena map it replaced can still be chosen (TermMapKind::Arena): a test writes segments with both
// and holds their files against each other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrow/indexing/indexer/path_to_unordered_id.h"
#include "kestrow_stacker/arena_hashmap.h"
#include "kestrow_stacker/inline_key_hashmap.h"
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

// The layout of a segment writer's term map.
enum class TermMapKind { InlineKeys, Arena };

struct IndexingContext {
  // A term map of the largest power of two of buckets not above table_size.
  explicit IndexingContext(size_t table_size, TermMapKind kind = TermMapKind::InlineKeys)
      : term_index(make_term_map(table_size, kind)) {}

  // Calls f with the term map as its own type.
  template <typename F>
  decltype(auto) visit_term_map(F&& f) {
    return std::visit(std::forward<F>(f), term_index);
  }
  template <typename F>
  decltype(auto) visit_term_map(F&& f) const {
    return std::visit(std::forward<F>(f), term_index);
  }

  // Whole pages of both arenas and the term table.
  size_t mem_usage() const {
    return visit_term_map([](const auto& map) { return map.mem_usage(); }) + arena.mem_usage();
  }
  size_t num_terms() const {
    return visit_term_map([](const auto& map) { return map.len(); });
  }
  // The arena of the term map: where a term's recorder is, at the address the map gives.
  const kestrow_stacker::MemoryArena& term_arena() const {
    return visit_term_map(
        [](const auto& map) -> const kestrow_stacker::MemoryArena& { return map.arena(); });
  }

  std::variant<kestrow_stacker::InlineKeyHashMap, kestrow_stacker::ArenaHashMap> term_index;
  kestrow_stacker::MemoryArena arena;
  indexer::PathToUnorderedId path_to_unordered_id;
  TokenBatch token_batch;

 private:
  static std::variant<kestrow_stacker::InlineKeyHashMap, kestrow_stacker::ArenaHashMap>
  make_term_map(size_t table_size, TermMapKind kind) {
    if (kind == TermMapKind::Arena) return kestrow_stacker::ArenaHashMap::with_capacity(table_size);
    return kestrow_stacker::InlineKeyHashMap::with_capacity(table_size);
  }
};

}  // namespace kestrow::indexing::postings
