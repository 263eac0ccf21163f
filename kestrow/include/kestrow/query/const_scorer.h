// ConstScorer<D>: the doc set D (held by value or boxed) with one fixed score for every document;
// all doc set operations are D's own.
#pragma once

#include "kestrow/query/scorer.h"

namespace kestrow::query {

template <typename D>
class ConstScorer final : public Scorer {
 public:
  ConstScorer(D docset, float score) : docset_(std::move(docset)), score_(score) {}

  DocId advance() override { return as_ref(docset_).advance(); }
  DocId seek(DocId target) override { return as_ref(docset_).seek(target); }
  size_t fill_buffer(DocBlock buffer) override { return as_ref(docset_).fill_buffer(buffer); }
  DocId doc() const override { return as_ref(docset_).doc(); }
  uint32_t size_hint() const override { return as_ref(docset_).size_hint(); }
  uint32_t count(const fastfield::AliveBitSet& alive) override {
    return as_ref(docset_).count(alive);
  }
  uint32_t count_including_deleted() override { return as_ref(docset_).count_including_deleted(); }
  float score() override { return score_; }

  D& docset() { return docset_; }

 private:
  D docset_;
  float score_;
};

}  // namespace kestrow::query
