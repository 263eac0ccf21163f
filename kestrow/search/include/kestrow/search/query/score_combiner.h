// Score combiners: how a document's score is put together from the clauses that match it. A
// combiner starts in its initial state when default-constructed (a fresh one per document),
// `add_clause` takes one matching clause (a scorer standing on that document), `reset` returns to
// the initial state and `combined_score` gives the result.
#pragma once

#include <concepts>
#include <cstdint>

#include "kestrow/search/query/scorer.h"

namespace kestrow::search::query::score_combiner {

template <typename C>
concept ClauseScoreCombiner = std::default_initializable<C> && requires(C c, Scorer& scorer) {
  c.add_clause(scorer);
  c.reset();
  { c.combined_score() } -> std::same_as<float>;
};

// For scoring disabled: reads no clause score, always 1.0.
struct DoNothingCombiner {
  template <typename S>
  void add_clause(S&) {}
  void reset() {}
  float combined_score() const { return 1.0f; }
};

// The sum of the matching clauses' scores (the clause count does not enter it).
struct SumWithCoordsCombiner {
  uint32_t matched_clauses = 0;
  float score = 0.0f;

  template <typename S>
  void add_clause(S& scorer) {
    score += scorer.score();
    ++matched_clauses;
  }
  void reset() {
    matched_clauses = 0;
    score = 0.0f;
  }
  float combined_score() const { return score; }
};

static_assert(ClauseScoreCombiner<DoNothingCombiner>);
static_assert(ClauseScoreCombiner<SumWithCoordsCombiner>);

}  // namespace kestrow::search::query::score_combiner

namespace kestrow::search::query {
using score_combiner::DoNothingCombiner;
using score_combiner::SumWithCoordsCombiner;
}  // namespace kestrow::search::query
