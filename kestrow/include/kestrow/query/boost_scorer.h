// BoostScorer<S>: the scorer S (held by value or boxed) with every score multiplied by a boost;
// all doc set operations, the block-wise ones included, are S's own.
#pragma once

#include "kestrow/query/scorer.h"

namespace kestrow::query {

template <typename S>
class BoostScorer final : public Scorer {
 public:
  BoostScorer(S inner, float boost) : inner_(std::move(inner)), boost_(boost) {}

  DocId advance() override { return as_ref(inner_).advance(); }
  DocId seek(DocId target) override { return as_ref(inner_).seek(target); }
  size_t fill_buffer(DocBlock buffer) override { return as_ref(inner_).fill_buffer(buffer); }
  DocId doc() const override { return as_ref(inner_).doc(); }
  uint32_t size_hint() const override { return as_ref(inner_).size_hint(); }
  uint32_t count(const fastfield::AliveBitSet& alive) override {
    return as_ref(inner_).count(alive);
  }
  uint32_t count_including_deleted() override { return as_ref(inner_).count_including_deleted(); }
  float score() override { return as_ref(inner_).score() * boost_; }

  float boost() const { return boost_; }
  S& inner() { return inner_; }

 private:
  S inner_;
  float boost_;
};

}  // namespace kestrow::query
