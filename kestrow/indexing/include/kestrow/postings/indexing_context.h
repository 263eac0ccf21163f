// IndexingContext: the in-memory inverted index of one segment under construction: the term map
// (whole term bytes -> recorder, in an arena of its own), the arena of the recorders' byte lists,
// and the numbering of the segment's JSON paths.
#pragma once

#include <cstddef>

#include "kestrow/indexer/path_to_unordered_id.h"
#include "kestrow_stacker/arena_hashmap.h"
#include "kestrow_stacker/memory_arena.h"

namespace kestrow::postings {

struct IndexingContext {
  // A term map of the largest power of two of buckets not above table_size.
  explicit IndexingContext(size_t table_size)
      : term_index(kestrow_stacker::ArenaHashMap::with_capacity(table_size)) {}

  // Whole pages of both arenas and the term table.
  size_t mem_usage() const { return term_index.mem_usage() + arena.mem_usage(); }

  kestrow_stacker::ArenaHashMap term_index;
  kestrow_stacker::MemoryArena arena;
  indexer::PathToUnorderedId path_to_unordered_id;
};

}  // namespace kestrow::postings
