// BoostQuery: another query with its scores multiplied by a boost.
//
// With scoring enabled its weight is a BoostWeight, which hands the product of the boosts down to
// the inner weight's scorer (nested boosts multiply, no wrapper scorer is built); with scoring
// disabled the weight is the inner query's own, so counting a boosted query counts the inner one.
// Debug text: Boost(query=<inner>, boost=<boost in its shortest decimal form>).
#pragma once

#include <string>

#include "kestrow/search/query/query.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::Explanation;

// The shortest decimal text that reads back as the same float, never in exponent form ("2",
// "0.5", "0.0000001", "NaN", "inf").
std::string shortest_decimal(float value);

class BoostWeight final : public Weight {
 public:
  BoostWeight(BoxedWeight inner, float boost) : inner_(std::move(inner)), boost_(boost) {}

  // The inner weight's scorer with boost × this boost.
  Result<BoxedScorer> scorer(const segment::index::SegmentReader& reader,
                             float boost) const override;
  // "Boost x<boost> of ..." over the inner explanation, its value times the boost.
  Result<Explanation> explain(const segment::index::SegmentReader& reader,
                              DocId doc) const override;
  Result<uint32_t> count(const segment::index::SegmentReader& reader) const override {
    return inner_->count(reader);
  }

 private:
  BoxedWeight inner_;
  float boost_;
};

class BoostQuery final : public Query {
 public:
  BoostQuery(BoxedQuery inner, float boost) : inner_(std::move(inner)), boost_(boost) {}

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<BoostQuery>(inner_->box_clone(), boost_);
  }
  std::string debug_string() const override;
  Result<BoxedWeight> weight(const ScoringMode& mode) const override;
  void query_terms(TermVisitor visitor) const override { inner_->query_terms(visitor); }

  const Query& inner() const { return *inner_; }
  float boost() const { return boost_; }

 private:
  BoxedQuery inner_;
  float boost_;
};

}  // namespace kestrow::search::query
