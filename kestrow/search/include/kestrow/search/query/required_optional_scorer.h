// RequiredOptionalScorer<R, O, C>: the documents of the required scorer R; the optional scorer O
// only adds to the score, through the combiner C. A document's score is computed at most once
// (cached until the scorer moves); O is moved to the document only when the score is asked for,
// with either combiner.
#pragma once

#include <optional>

#include "kestrow/search/query/score_combiner.h"
#include "kestrow/search/query/scorer.h"

namespace kestrow::search::query {

using formats::query::DocId;

template <typename R = BoxedScorer, typename O = BoxedScorer,
          score_combiner::ClauseScoreCombiner C = SumWithCoordsCombiner>
class RequiredOptionalScorer final
    : public WithDirectDefaults<RequiredOptionalScorer<R, O, C>, Scorer> {
 public:
  RequiredOptionalScorer(R required, O optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  DocId advance() override {
    score_cache_.reset();
    return as_ref(required_).advance();
  }
  DocId seek(DocId target) override {
    score_cache_.reset();
    return as_ref(required_).seek(target);
  }
  DocId doc() const override { return as_ref(required_).doc(); }
  uint32_t size_hint() const override { return as_ref(required_).size_hint(); }

  float score() override {
    if (score_cache_) return *score_cache_;
    const DocId d = doc();
    C combiner;
    combiner.add_clause(as_ref(required_));
    auto& optional = as_ref(optional_);
    if (optional.doc() <= d && optional.seek(d) == d) combiner.add_clause(optional);
    score_cache_ = combiner.combined_score();
    return *score_cache_;
  }

 private:
  R required_;
  O optional_;
  std::optional<float> score_cache_;
};

}  // namespace kestrow::search::query
