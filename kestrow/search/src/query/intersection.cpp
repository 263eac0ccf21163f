/*
 * Combines several scorers into one that yields the documents they share. The scorers are ordered
 * by size hint, moved to their first common document, then split into a leading pair and the rest.
 */
#include "kestrow/search/query/intersection.h"

#include "kestrow/search/query/empty_query.h"
#include "kestrow/search/query/term_scorer.h"

namespace kestrow::search::query {

using formats::query::DocId;
using formats::query::TERMINATED;

namespace {

// Moves every scorer to the first document they all hold.
DocId go_to_first_common_doc(std::vector<BoxedScorer>& scorers) {
  KESTROW_ASSERT(!scorers.empty(), "assertion failed: !docsets.is_empty()");
  return first_common_doc(
      scorers.size(), [&](size_t i) { return scorers[i]->doc(); },
      [&](size_t i, DocId target) { return scorers[i]->seek(target); });
}

}  // namespace

BoxedScorer intersect_scorers(std::vector<BoxedScorer> scorers) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers[0]);
  // Smallest hint first, ties in the caller's order: hints 500, 3 and 40 become 3, 40 and 500, so
  // 3 and 40 form the pair and 500 goes to others.
  std::stable_sort(scorers.begin(), scorers.end(), [](const BoxedScorer& a, const BoxedScorer& b) {
    return a->size_hint() < b->size_hint();
  });
  if (go_to_first_common_doc(scorers) == TERMINATED) return std::make_unique<EmptyScorer>();
  // At least two scorers remain here, so begin() + 2 is in range; with exactly two, others is
  // empty.
  std::vector<BoxedScorer> others(std::make_move_iterator(scorers.begin() + 2),
                                  std::make_move_iterator(scorers.end()));
  auto* left = dynamic_cast<TermScorer*>(scorers[0].get());
  auto* right = dynamic_cast<TermScorer*>(scorers[1].get());
  // The unboxed form needs both to be TermScorer; one alone takes the boxed path. The pointers
  // refer to objects still owned by slots 0 and 1.
  if (left != nullptr && right != nullptr) {
    return std::make_unique<Intersection<TermScorer>>(std::move(*left), std::move(*right),
                                                      std::move(others));
  }
  return std::make_unique<Intersection<BoxedScorer>>(std::move(scorers[0]), std::move(scorers[1]),
                                                     std::move(others));
}

}  // namespace kestrow::search::query
