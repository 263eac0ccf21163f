// Block-max pruning over term scorers: documents are scored only where the bounds of the skip
// blocks that hold them can beat the collector's threshold, and skipped blocks are never decoded.
//
// Both loops offer a document only when its score is strictly greater than the current threshold
// (never a tie, never a NaN) and take the callback's result as the new threshold at once; a block
// or pivot whose bound equals the threshold is still examined. They use up their scorers, which
// must have block bounds (TermScorer::has_block_bounds), and leave them where they stopped.
#pragma once

#include <span>

#include "kestrow/search/query/term_scorer.h"
#include "kestrow/search/query/weight.h"

namespace kestrow::search::query {

// One term: whole blocks whose bound is below the threshold are passed over.
void block_wand_single_scorer(TermScorer& scorer, float threshold, PruningCallback callback);

// Block-max WAND over a disjunction of term scorers, each document scored with the sum of the
// scores of the terms it holds.
void block_wand(std::span<TermScorer> scorers, float threshold, PruningCallback callback);

}  // namespace kestrow::search::query
