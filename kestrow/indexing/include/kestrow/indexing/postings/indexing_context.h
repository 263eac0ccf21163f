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

#include "kestrow/documents/tokenizer/token_stream.h"
#include "kestrow/indexing/indexer/path_to_unordered_id.h"
#include "kestrow_stacker/arena_hashmap.h"
#include "kestrow_stacker/inline_key_hashmap.h"
#include "kestrow_stacker/memory_arena.h"

namespace kestrow::indexing::postings {

// The tokens of one text value on their way into the term map: the stream's runs of whole term
// keys (field header and word, back to back) and, for the tokens kept, each key's length as the
// map cuts it, position and hash. Reused for every value of the segment.
struct TokenBatch {
  struct Pending {
    uint32_t entry;    // in the run
    uint32_t key_len;  // cut to the map's longest key
    uint32_t position;
    uint32_t hash;
  };
  documents::tokenizer::TokenRun run;
  std::vector<Pending> tokens;

  std::span<const uint8_t> key(const Pending& p) const {
    return run.key(run[p.entry]).first(p.key_len);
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
  // Frees what of the term map is not its arena (the recorders, at the addresses it gave, stay).
  // For the last step of a segment, once the terms are taken out.
  void release_term_table() {
    if (auto* map = std::get_if<kestrow_stacker::InlineKeyHashMap>(&term_index)) {
      map->release_table();
    }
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
