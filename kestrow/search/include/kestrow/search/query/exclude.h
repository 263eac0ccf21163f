// Exclude<U, E>: the documents of the scorer U that the doc set E does not contain, with U's
// scores. Both parts are held by value or boxed. E is only ever moved forward: a document d is
// excluded when E stands at or before d and a seek of E to d lands on d. size_hint is U's, not
// reduced by the exclusion.
#pragma once

#include "kestrow/search/query/scorer.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::TERMINATED;

template <typename U = BoxedScorer, typename E = BoxedScorer>
class Exclude final : public WithDirectDefaults<Exclude<U, E>, Scorer> {
 public:
  // Skips the underlying documents that are excluded from the start.
  Exclude(U underlying, E excluding)
      : underlying_(std::move(underlying)), excluding_(std::move(excluding)) {
    for (DocId d = doc(); d != TERMINATED && is_excluded(d); d = as_ref(underlying_).advance()) {
    }
  }

  DocId advance() override {
    for (;;) {
      const DocId d = as_ref(underlying_).advance();
      if (d == TERMINATED || !is_excluded(d)) return d;
    }
  }
  DocId seek(DocId target) override {
    const DocId d = as_ref(underlying_).seek(target);
    if (d == TERMINATED || !is_excluded(d)) return d;
    return advance();
  }
  DocId doc() const override { return as_ref(underlying_).doc(); }
  uint32_t size_hint() const override { return as_ref(underlying_).size_hint(); }
  float score() override { return as_ref(underlying_).score(); }

 private:
  bool is_excluded(DocId d) {
    auto& excluding = as_ref(excluding_);
    return excluding.doc() <= d && excluding.seek(d) == d;
  }

  U underlying_;
  E excluding_;
};

}  // namespace kestrow::search::query
