// Intersection<L, O>: the documents that every child yields, scored with the sum of the children's
// scores, (left + right) + the others in order.
//
// The two children of smallest size hint lead (`left`, `right`, of type L: boxed scorers, term
// scorers or posting lists, whose calls are then direct); the others (type O) are consulted only on
// documents both leaders hold. Stands on its first common document once built; single-threaded.
// `intersect_scorers` builds the intersection of boxed scorers, with term-scorer leaders when the
// two leaders are term scorers.
#pragma once

#include <algorithm>
#include <vector>

#include "kestrow/search/query/scorer.h"
#include "kestrow_common/assert.h"

namespace kestrow::search::query {

using formats::query::DocId;

// The first document that all n children hold: the largest current document is the candidate;
// each child in turn is sought to it, and one that lands beyond makes its document the candidate
// and restarts the walk from the first child.
template <typename DocOf, typename SeekTo>
DocId first_common_doc(size_t n, DocOf doc_of, SeekTo seek_to) {
  DocId candidate = 0;
  for (size_t i = 0; i < n; ++i) candidate = std::max(candidate, doc_of(i));
  for (size_t i = 0; i < n;) {
    const DocId d = seek_to(i, candidate);
    if (d > candidate) {
      candidate = d;
      i = 0;
    } else {
      ++i;
    }
  }
  return candidate;
}

template <typename L, typename O = BoxedScorer>
class Intersection final : public WithDirectDefaults<Intersection<L, O>, Scorer> {
 public:
  // At least two children, all of one type: "assertion failed: num_docsets >= 2" otherwise.
  static Intersection create(std::vector<L> children) requires std::is_same_v<L, O> {
    KESTROW_ASSERT(children.size() >= 2, "assertion failed: num_docsets >= 2");
    std::stable_sort(children.begin(), children.end(), [](const L& a, const L& b) {
      return as_ref(a).size_hint() < as_ref(b).size_hint();
    });
    L left = std::move(children[0]);
    L right = std::move(children[1]);
    children.erase(children.begin(), children.begin() + 2);
    Intersection out(std::move(left), std::move(right), std::move(children));
    out.go_to_first_common_doc();
    return out;
  }
  // Children already sorted by size hint and standing on a common document (moved in once: a
  // term scorer carries its block buffers).
  Intersection(L&& left, L&& right, std::vector<O> others)
      : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)) {}

  DocId advance() override {
    auto& left = as_ref(left_);
    auto& right = as_ref(right_);
    DocId candidate = left.advance();
    for (;;) {
      for (;;) {
        const DocId right_doc = right.seek(candidate);
        candidate = left.seek(right_doc);
        if (candidate == right_doc) break;
      }
      bool all = true;
      for (O& other : others_) {
        const DocId d = as_ref(other).seek(candidate);
        if (d > candidate) {
          candidate = left.seek(d);
          all = false;
          break;
        }
      }
      if (all) return candidate;
    }
  }
  DocId seek(DocId target) override {
    as_ref(left_).seek(target);
    return go_to_first_common_doc();
  }
  DocId doc() const override { return as_ref(left_).doc(); }
  uint32_t size_hint() const override { return as_ref(left_).size_hint(); }

  float score() override {
    if constexpr (requires { as_ref(left_).score(); }) {
      float others = -0.0f;
      for (O& other : others_) others = others + as_ref(other).score();
      return (as_ref(left_).score() + as_ref(right_).score()) + others;
    } else {
      return 0.0f;  // plain doc sets carry no score
    }
  }

  L& left() { return left_; }
  L& right() { return right_; }
  std::vector<O>& others() { return others_; }

 private:
  // Seeks every child to the largest current document until all agree.
  DocId go_to_first_common_doc() {
    const size_t n = 2 + others_.size();
    auto child_doc = [&](size_t i) {
      return i == 0   ? as_ref(left_).doc()
             : i == 1 ? as_ref(right_).doc()
                      : as_ref(others_[i - 2]).doc();
    };
    auto seek_child = [&](size_t i, DocId target) {
      return i == 0   ? as_ref(left_).seek(target)
             : i == 1 ? as_ref(right_).seek(target)
                      : as_ref(others_[i - 2]).seek(target);
    };
    return first_common_doc(n, child_doc, seek_child);
  }

  L left_;
  L right_;
  std::vector<O> others_;
};

// No scorer: the empty scorer; one: that scorer; otherwise their intersection, or the empty
// scorer when they share no document.
BoxedScorer intersect_scorers(std::vector<BoxedScorer> scorers);

}  // namespace kestrow::search::query
