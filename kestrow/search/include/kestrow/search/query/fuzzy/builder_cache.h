// The process-wide table of Levenshtein automaton builders: one cell per (distance 0..2,
// transposition counts as one edit). Each cell is built at most once, on first use, under a
// one-time guard (concurrent first users wait for the one build and then share it); later users
// read it without locking. Builders live until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrow/search/query/fuzzy/levenshtein_automaton_builder.h"

namespace kestrow::search::query::fuzzy {

// Distances 0 .. LEV_BUILDER_DISTANCES - 1 have a builder.
inline constexpr size_t LEV_BUILDER_DISTANCES = 3;

// A distance of LEV_BUILDER_DISTANCES or more is a caller error (assertion).
const LevenshteinAutomatonBuilder& levenshtein_builder(uint8_t distance,
                                                       bool transposition_cost_one);

}  // namespace kestrow::search::query::fuzzy
