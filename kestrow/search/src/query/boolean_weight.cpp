/*
 * Joins the scorers of a boolean query's clauses into one scorer per segment. complex_scorer
 * groups them by occur: Must clauses are intersected, Should clauses united, and MustNot clauses
 * united and then excluded. Its result is either a boxed scorer or a TermUnion, a list of term
 * scorers not yet merged. for_each_pruning gives such a list to block_wand, while the other paths
 * merge it into a Union first. Without scoring, a do-nothing combiner takes the place of the
 * weight's own.
 */
#include "kestrow/search/query/boolean_weight.h"

#include <array>
#include <optional>

#include "kestrow/search/query/block_wand.h"
#include "kestrow/search/query/empty_query.h"
#include "kestrow/search/query/exclude.h"
#include "kestrow/search/query/intersection.h"
#include "kestrow/search/query/required_optional_scorer.h"
#include "kestrow/search/query/union.h"
#include "kestrow_common/assert.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::Explanation;
using segment::query::DocBlockCallback;

namespace {

using Groups = std::array<std::vector<BoxedScorer>, 3>;

// The numeric value of the occur is the index, so the array needs a slot for each value.
std::vector<BoxedScorer>& group(Groups& groups, Occur occur) {
  return groups[static_cast<size_t>(occur)];
}

template <score_combiner::ClauseScoreCombiner F>
SpecializedScorer scorer_union(std::vector<BoxedScorer> scorers,
                               const std::function<F()>& factory) {
  KESTROW_ASSERT(!scorers.empty(), "assertion failed: !scorers.is_empty()");
  // A lone scorer needs no merging and stays boxed, even when it is a term scorer, so a single
  // Should clause never yields a TermUnion.
  if (scorers.size() == 1) return std::move(scorers[0]);
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(), [](const BoxedScorer& s) {
    return dynamic_cast<const TermScorer*>(s.get()) != nullptr;
  });
  if (!all_terms) {
    return std::make_unique<Union<BoxedScorer, F>>(
        Union<BoxedScorer, F>::build(std::move(scorers), factory()));
  }
  TermUnion terms;
  terms.reserve(scorers.size());
  // The cast relies on the all_terms check above. The term scorers are moved out of their boxes,
  // which are left behind as empty shells.
  for (BoxedScorer& s : scorers) terms.push_back(std::move(static_cast<TermScorer&>(*s)));
  // Block-max WAND only where every block bound holds.
  const bool bounded = std::all_of(terms.begin(), terms.end(),
                                   [](const TermScorer& t) { return t.has_block_bounds(); });
  // Left unmerged so that the caller can still choose between block_wand and a plain Union.
  if (bounded) return terms;
  return std::make_unique<Union<TermScorer, F>>(
      Union<TermScorer, F>::build(std::move(terms), factory()));
}

// Settles the choice left open by scorer_union: a term list is merged into a Union with the
// factory's combiner, and a boxed scorer passes through unchanged.
template <score_combiner::ClauseScoreCombiner F>
BoxedScorer into_box_scorer(SpecializedScorer specialized, const std::function<F()>& factory) {
  if (auto* terms = std::get_if<TermUnion>(&specialized)) {
    return std::make_unique<Union<TermScorer, F>>(
        Union<TermScorer, F>::build(std::move(*terms), factory()));
  }
  return std::move(std::get<BoxedScorer>(specialized));
}

// The factory is static so that the returned reference stays valid after the call.
const std::function<DoNothingCombiner()>& do_nothing_factory() {
  static const std::function<DoNothingCombiner()> factory = [] { return DoNothingCombiner{}; };
  return factory;
}

}  // namespace

template <score_combiner::ClauseScoreCombiner C>
template <score_combiner::ClauseScoreCombiner F>
Result<SpecializedScorer> BooleanWeight<C>::complex_scorer(
    const segment::index::SegmentReader& reader, float boost,
    const std::function<F()>& factory) const {
  Groups groups;
  for (const auto& [occur, weight] : weights_) {
    auto scorer = weight->scorer(reader, boost);
    if (!scorer) return std::unexpected(std::move(scorer.error()));
    group(groups, occur).push_back(std::move(*scorer));
  }
  std::optional<SpecializedScorer> should;
  if (auto& g = group(groups, Occur::Should); !g.empty())
    should = scorer_union(std::move(g), factory);
  BoxedScorer excluded;
  if (auto& g = group(groups, Occur::MustNot); !g.empty()) {
    // Excluded clauses add nothing to a score, so their union is built with the do-nothing
    // combiner whatever the caller's factory is.
    excluded =
        into_box_scorer(scorer_union(std::move(g), do_nothing_factory()), do_nothing_factory());
  }
  BoxedScorer must;
  if (auto& g = group(groups, Occur::Must); !g.empty()) must = intersect_scorers(std::move(g));

  SpecializedScorer positive;
  if (should && must) {
    // Next to a Must clause, Should clauses cannot change which documents match, only their
    // scores. Without scoring they are therefore dropped.
    if (scoring_enabled_) {
      positive = BoxedScorer(std::make_unique<RequiredOptionalScorer<BoxedScorer, BoxedScorer, F>>(
          std::move(must), into_box_scorer(std::move(*should), factory)));
    } else {
      positive = std::move(must);
    }
  } else if (must) {
    positive = std::move(must);
  } else if (should) {
    positive = std::move(*should);
  } else {
    // With neither Must nor Should there is nothing to exclude from, so a query of MustNot clauses
    // alone matches no document.
    return SpecializedScorer(BoxedScorer(std::make_unique<EmptyScorer>()));
  }
  if (excluded) {
    // Exclude works on a boxed scorer, so a term list is merged here. A disjunction of terms with
    // a MustNot clause therefore does not reach block_wand.
    return SpecializedScorer(BoxedScorer(std::make_unique<Exclude<BoxedScorer, BoxedScorer>>(
        into_box_scorer(std::move(positive), factory), std::move(excluded))));
  }
  return positive;
}

template <score_combiner::ClauseScoreCombiner C>
Result<BoxedScorer> BooleanWeight<C>::scorer(const segment::index::SegmentReader& reader,
                                             float boost) const {
  if (weights_.empty()) return std::make_unique<EmptyScorer>();
  // One clause needs no grouping: Must and Should alike match what the clause matches, so its own
  // scorer is returned with the caller's boost.
  if (weights_.size() == 1) {
    const auto& [occur, weight] = weights_[0];
    if (occur == Occur::MustNot) return std::make_unique<EmptyScorer>();
    return weight->scorer(reader, boost);
  }
  // Generic over the factory because the two factories have different types, and each gives
  // complex_scorer a different combiner type.
  auto compose = [&](const auto& factory) -> Result<BoxedScorer> {
    auto specialized = complex_scorer(reader, boost, factory);
    if (!specialized) return std::unexpected(std::move(specialized.error()));
    return into_box_scorer(std::move(*specialized), factory);
  };
  if (scoring_enabled_) return compose(score_combiner_fn_);
  return compose(do_nothing_factory());
}

template <score_combiner::ClauseScoreCombiner C>
Result<Explanation> BooleanWeight<C>::explain(const segment::index::SegmentReader& reader,
                                              DocId doc) const {
  auto built = scorer(reader, 1.0f);
  if (!built) return std::unexpected(std::move(built.error()));
  Scorer& s = **built;
  // A new scorer already stands on its first match, and seeking only goes forward, so the position
  // is checked first. If the first match is 7, document 5 is refused without a seek; for document
  // 9 the seek must land exactly on 9.
  if (s.doc() > doc || s.seek(doc) != doc) return std::unexpected(not_matching_error(doc));
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation explanation("BooleanClause. sum of ...", s.score());
  for (const auto& [occur, weight] : weights_) {
    if (occur == Occur::MustNot) continue;
    // A clause that gives an error, as one not matching the document may, is left out of the
    // details. The total comes from the combined scorer, not from adding the details up.
    if (auto clause = weight->explain(reader, doc)) explanation.add_detail(std::move(*clause));
  }
  return explanation;
}

template <score_combiner::ClauseScoreCombiner C>
template <typename Run>
Result<void> BooleanWeight<C>::with_scoring_factory(Run&& run) const {
  // Without scoring the unions score 1.0 per document, as the weight's scorer does.
  if (scoring_enabled_) return run(score_combiner_fn_);
  return run(do_nothing_factory());
}

template <score_combiner::ClauseScoreCombiner C>
Result<void> BooleanWeight<C>::for_each(const segment::index::SegmentReader& reader,
                                        ScoredDocCallback callback) const {
  return with_scoring_factory([&](const auto& factory) -> Result<void> {
    auto specialized = complex_scorer(reader, 1.0f, factory);
    if (!specialized) return std::unexpected(std::move(specialized.error()));
    if (auto* terms = std::get_if<TermUnion>(&*specialized)) {
      // The combiner type is read back from the factory's result type, since the lambda is
      // instantiated once for each of the two factories.
      auto u = Union<TermScorer, typename std::decay_t<decltype(factory)>::result_type>::build(
          std::move(*terms), factory());
      for_each_scored_doc(u, callback);
    } else {
      for_each_scored_doc(*std::get<BoxedScorer>(*specialized), callback);
    }
    return {};
  });
}

template <score_combiner::ClauseScoreCombiner C>
Result<void> BooleanWeight<C>::for_each_no_score(const segment::index::SegmentReader& reader,
                                                 DocBlockCallback callback) const {
  auto specialized = complex_scorer(reader, 1.0f, do_nothing_factory());
  if (!specialized) return std::unexpected(std::move(specialized.error()));
  if (auto* terms = std::get_if<TermUnion>(&*specialized)) {
    // No scores are wanted here, so the do-nothing combiner is used even when the weight has
    // scoring enabled.
    auto u = Union<TermScorer, DoNothingCombiner>::build(std::move(*terms));
    for_each_doc_block(u, callback);
  } else {
    for_each_doc_block(*std::get<BoxedScorer>(*specialized), callback);
  }
  return {};
}

template <score_combiner::ClauseScoreCombiner C>
Result<void> BooleanWeight<C>::for_each_pruning(float threshold,
                                                const segment::index::SegmentReader& reader,
                                                PruningCallback callback) const {
  return with_scoring_factory([&](const auto& factory) -> Result<void> {
    auto specialized = complex_scorer(reader, 1.0f, factory);
    if (!specialized) return std::unexpected(std::move(specialized.error()));
    if (auto* terms = std::get_if<TermUnion>(&*specialized)) {
      // block_wand skips documents by their block bounds, which holds because scorer_union returns
      // a term list only when each scorer has them. Other shapes take the general pruning loop. In
      // both, the callback returns the threshold to use from then on.
      block_wand(*terms, threshold, callback);
    } else {
      for_each_pruned_doc(threshold, *std::get<BoxedScorer>(*specialized), callback);
    }
    return {};
  });
}

// The template bodies are in this source file, so a weight with another combiner needs its own
// instantiation here to link.
template class BooleanWeight<SumWithCoordsCombiner>;
template class BooleanWeight<DoNothingCombiner>;

}  // namespace kestrow::search::query
