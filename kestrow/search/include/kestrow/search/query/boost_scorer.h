// BoostScorer<S>: the scorer S (held by value or boxed) with every score multiplied by a boost;
// all doc set operations, the block-wise ones included, are S's own.
#pragma once

#include "kestrow/search/query/scorer.h"

namespace kestrow::search::query {

template <typename S>
class BoostScorer final : public ForwardingScorer<S> {
 public:
  BoostScorer(S inner, float boost) : ForwardingScorer<S>(std::move(inner)), boost_(boost) {}

  float score() override { return as_ref(this->part_).score() * boost_; }

  float boost() const { return boost_; }
  S& inner() { return this->part_; }

 private:
  float boost_;
};

}  // namespace kestrow::search::query
