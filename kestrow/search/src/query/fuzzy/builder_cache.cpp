/*
 * Hands out shared Levenshtein builders, one per pair of distance and transposition rule, each
 * constructed on first request and then kept for the life of the process.
 */
#include "kestrow/search/query/fuzzy/builder_cache.h"

#include <array>
#include <mutex>

#include "kestrow_common/assert.h"

namespace kestrow::search::query::fuzzy {
namespace {

struct Cell {
  std::once_flag once;
  // Never freed: searches on other threads may still hold it while the process exits.
  const LevenshteinAutomatonBuilder* builder = nullptr;
};

std::array<Cell, LEV_BUILDER_DISTANCES * 2> cells;

}  // namespace

const LevenshteinAutomatonBuilder& levenshtein_builder(uint8_t distance,
                                                       bool transposition_cost_one) {
  KESTROW_ASSERT(distance < LEV_BUILDER_DISTANCES,
                 "Levenshtein builder requested for a distance above 2");
  // Two neighbouring cells per distance: distance 1 with transposition_cost_one set uses cell 1 *
  // 2 + 1 = 3.
  Cell& cell = cells[distance * 2 + (transposition_cost_one ? 1 : 0)];
  // Concurrent first callers wait here until the pointer is set. If construction throws, the flag
  // stays unset and the next call tries again.
  std::call_once(cell.once, [&] {
    cell.builder = new LevenshteinAutomatonBuilder(distance, transposition_cost_one);
  });
  return *cell.builder;
}

}  // namespace kestrow::search::query::fuzzy
