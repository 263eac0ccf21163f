// ConstScorer<D>: the doc set D (held by value or boxed) with one fixed score for every document;
// all doc set operations are D's own.
#pragma once

#include "kestrow/search/query/scorer.h"

namespace kestrow::search::query {

template <typename D>
class ConstScorer final : public ForwardingScorer<D> {
 public:
  ConstScorer(D docset, float score) : ForwardingScorer<D>(std::move(docset)), score_(score) {}

  float score() override { return score_; }

  D& docset() { return this->part_; }

 private:
  float score_;
};

}  // namespace kestrow::search::query
