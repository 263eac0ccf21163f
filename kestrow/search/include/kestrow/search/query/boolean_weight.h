// BooleanWeight<C>: the clauses' weights of a boolean query, combined per segment: a union of the
// Should scorers (scores combined by C), an intersection of the Must scorers, the Should part as
// optional score of the Must part when both exist (scoring on), and the exclusion of the MustNot
// scorers (combined without scores).
//
// When the Should clauses are at least two term scorers that all carry block bounds and nothing
// else is there, they stay unwrapped and top-N collection runs block-max WAND over them. A
// segment's scorers are built in clause order; the first error is returned before any callback.
// Immutable; shared by the threads that collect segments.
#pragma once

#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "kestrow/search/query/score_combiner.h"
#include "kestrow/search/query/term_scorer.h"
#include "kestrow/search/query/weight.h"
#include "kestrow_query_grammar/occur.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::Explanation;
using segment::query::DocBlockCallback;

using kestrow_query_grammar::occur::Occur;

// The composed scorers of one segment: term scorers still to be combined, or one scorer.
using TermUnion = std::vector<TermScorer>;
using SpecializedScorer = std::variant<TermUnion, BoxedScorer>;

template <score_combiner::ClauseScoreCombiner C>
class BooleanWeight final : public Weight {
 public:
  using CombinerFactory = std::function<C()>;

  BooleanWeight(
      std::vector<std::pair<Occur, BoxedWeight>> weights, bool scoring_enabled,
      CombinerFactory score_combiner_fn = [] { return C{}; })
      : weights_(std::move(weights)),
        score_combiner_fn_(std::move(score_combiner_fn)),
        scoring_enabled_(scoring_enabled) {}

  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override;
  // "BooleanClause. sum of ..." with the explanations of the clauses that match (scoring on), or
  // "BooleanQuery with no scoring"; the not-matching error for a document the query misses.
  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override;
  Result<void> for_each(const segment::index::SegmentReader& reader,
                        ScoredDocCallback callback) const override;
  Result<void> for_each_no_score(const segment::index::SegmentReader& reader,
                                 DocBlockCallback callback) const override;
  Result<void> for_each_pruning(float threshold, const segment::index::SegmentReader& reader,
                                PruningCallback callback) const override;

  // The composition of the segment's clause scorers, its unions scored with the factory's
  // combiner.
  template <score_combiner::ClauseScoreCombiner F>
  Result<SpecializedScorer> complex_scorer(const segment::index::SegmentReader& reader, float boost,
                                           const std::function<F()>& factory) const;

 private:
  // Runs with the weight's factory when scoring, else with the do-nothing one.
  template <typename Run>
  Result<void> with_scoring_factory(Run&& run) const;

  std::vector<std::pair<Occur, BoxedWeight>> weights_;
  CombinerFactory score_combiner_fn_;
  bool scoring_enabled_;
};

extern template class BooleanWeight<SumWithCoordsCombiner>;
extern template class BooleanWeight<DoNothingCombiner>;

}  // namespace kestrow::search::query
