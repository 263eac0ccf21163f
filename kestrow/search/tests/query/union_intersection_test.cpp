// Unions and intersections of scorers: the documents and scores they give against set arithmetic
// over random children, seeks inside and past the union's window, counting, and the leader choice
// and score order of intersections.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "kestrow/search/query/empty_query.h"
#include "kestrow/search/query/intersection.h"
#include "kestrow/search/query/union.h"
#include "kestrow_common/assert.h"
#include "test_scorers.h"

namespace kestrow::search::query {
using formats::query::DocId;
using formats::query::TERMINATED;
namespace {

using testing::ScoredDoc;
using testing::VecScorer;
using Children = std::vector<std::vector<ScoredDoc>>;

// Compares unions and intersections of scorers with answers computed in a plain map. This helper
// copies each child list into its own VecScorer, so one Children value can feed several
// combinators and the reference. union_reference keeps, per document, the score sum and the number
// of children holding it: a union must give all its entries, an intersection those held by all
// children. walk then drives a scorer with advances and seeks drawn from a seeded generator, so
// that a reference walk can repeat them.
std::vector<BoxedScorer> boxed(const Children& children) {
  std::vector<BoxedScorer> out;
  for (const auto& docs : children) out.push_back(std::make_unique<VecScorer>(docs));
  return out;
}

// Random children: sorted distinct docs below `range`, scores that are exact in sums of a few.
Children random_children(std::mt19937& rng, size_t n, uint32_t range, uint32_t density) {
  Children out(n);
  for (auto& docs : out) {
    for (uint32_t d = 0; d < range; ++d) {
      // A density of 1 keeps each doc, 40 about one in forty. Scores are multiples of 0.25 from
      // 0.25 to 2, which floats hold exactly, so sums come out the same in whatever order they are
      // added and can be compared for equality.
      if (rng() % density == 0) docs.push_back({d, static_cast<float>(1 + rng() % 8) * 0.25f});
    }
  }
  return out;
}

std::map<DocId, std::pair<float, size_t>> union_reference(const Children& children) {
  std::map<DocId, std::pair<float, size_t>> out;
  for (const auto& docs : children) {
    for (const ScoredDoc& d : docs) {
      // operator[] creates a missing entry as zeros, so the first child to hold a doc starts the
      // sum and the count from 0.
      out[d.doc].first += d.score;
      out[d.doc].second += 1;
    }
  }
  return out;
}

// Walks the scorer with a seek to every target in turn (advancing in between), recording docs.
std::vector<std::pair<DocId, float>> walk(Scorer& s, std::mt19937& rng, uint32_t max_jump) {
  std::vector<std::pair<DocId, float>> out;
  DocId d = s.doc();
  while (d != TERMINATED) {
    out.emplace_back(d, s.score());
    // With max_jump at 0 the generator is not touched. A reference walk has to test in the same
    // order, or the two would draw different numbers.
    if (max_jump > 0 && rng() % 3 == 0) {
      // The target lies between d + 1 and d + max_jump, so a seek here moves forward.
      d = s.seek(d + 1 + rng() % max_jump);
    } else {
      d = s.advance();
    }
  }
  return out;
}

TEST(Union, MatchesTheSetUnionAcrossWindowsAndSeeks) {
  std::mt19937 rng(42);
  for (int round = 0; round < 40; ++round) {
    // The range of 30000 spans several windows of 4096 docs. Density 40 fills each window, while
    // 3000 leaves about ten docs per child, with gaps that may exceed a window.
    const Children children =
        random_children(rng, 1 + rng() % 5, 30000, round % 2 == 0 ? 40 : 3000);
    const auto reference = union_reference(children);
    for (uint32_t max_jump : {0u, 100u, 5000u}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " jump " << max_jump);
      auto summed = Union<BoxedScorer, SumWithCoordsCombiner>::build(boxed(children));
      std::mt19937 walk_rng(round);
      const auto got = walk(summed, walk_rng, max_jump);
      // The reference walk: the same seeks over the reference docs.
      std::mt19937 ref_rng(round);
      // Both generators start from the same seed and stay in step while the docs agree. After a
      // first wrong doc the walks drift apart, so look at the first difference.
      std::vector<std::pair<DocId, float>> expected;
      auto it = reference.begin();
      while (it != reference.end()) {
        expected.emplace_back(it->first, it->second.first);
        if (max_jump > 0 && ref_rng() % 3 == 0) {
          // lower_bound gives the first doc not below the target, which is what a seek must
          // return.
          it = reference.lower_bound(it->first + 1 + ref_rng() % max_jump);
        } else {
          ++it;
        }
      }
      EXPECT_EQ(got, expected);
    }
    auto plain = Union<BoxedScorer>::build(boxed(children));
    std::vector<DocId> docs;
    for (DocId d = plain.doc(); d != TERMINATED; d = plain.advance()) {
      // The default combiner ignores the children's scores: each doc scores 1, however many
      // children hold it.
      EXPECT_EQ(plain.score(), 1.0f);
      docs.push_back(d);
    }
    EXPECT_EQ(docs.size(), reference.size());
    // Counting gets a fresh union, as the one above has been walked to its end.
    EXPECT_EQ(Union<BoxedScorer>::build(boxed(children)).count_including_deleted(),
              reference.size());
  }
}

TEST(Union, EdgesOfTheWindow) {
  // Children far apart, and a document held by three children.
  const Children children = {{{7, 1.0f}, {10'000, 1.0f}},
                             {{7, 2.0f}, {4'102, 1.0f}, {4'103, 1.0f}},
                             {{7, 4.0f}, {50'000, 1.0f}}};
  auto summed = Union<BoxedScorer, SumWithCoordsCombiner>::build(boxed(children));
  EXPECT_EQ(summed.doc(), 7u);
  EXPECT_EQ(summed.score(), 7.0f);
  // The children hold 2, 3 and 2 docs: the hint is the largest of these, not the 5 distinct docs
  // of the union.
  EXPECT_EQ(summed.size_hint(), 3u);
  EXPECT_EQ(summed.seek(3), 7u) << "a target below the current doc";
  // The window starts at 7: 7 + 4095 = 4102 is inside it, 7 + 4096 = 4103 is not.
  EXPECT_EQ(summed.seek(4'102), 4'102u);
  EXPECT_EQ(summed.advance(), 4'103u);
  auto repositioned = Union<BoxedScorer, SumWithCoordsCombiner>::build(boxed(children));
  // This seek leaves the first window at once, so the children themselves must be moved forward;
  // doc 4102 must not turn up afterwards.
  EXPECT_EQ(repositioned.seek(4'103), 4'103u);
  EXPECT_EQ(repositioned.advance(), 10'000u);
  EXPECT_EQ(repositioned.advance(), 50'000u);
  EXPECT_EQ(repositioned.advance(), TERMINATED);
  EXPECT_EQ(repositioned.seek(TERMINATED), TERMINATED);

  auto counted = Union<BoxedScorer>::build(boxed(children));
  // The docs are 7, 4102, 4103, 10000 and 50000; 7 counts once although three children hold it.
  EXPECT_EQ(counted.count_including_deleted(), 5u);

  auto finished = Union<BoxedScorer>::build(boxed({{}, {}}));
  EXPECT_EQ(finished.doc(), TERMINATED);
  EXPECT_EQ(finished.size_hint(), 0u);
  EXPECT_EQ(finished.count_including_deleted(), 0u);
}

TEST(Intersection, MatchesTheSetIntersectionWithSeeks) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    const Children children = random_children(rng, 2 + rng() % 4, 5000, 1 + rng() % 4);
    const auto reference = union_reference(children);
    for (uint32_t max_jump : {0u, 50u}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " jump " << max_jump);
      BoxedScorer s = intersect_scorers(boxed(children));
      std::mt19937 walk_rng(round);
      const auto got = walk(*s, walk_rng, max_jump);
      std::set<DocId> seen;
      DocId previous = 0;
      for (const auto& [doc, score] : got) {
        // The first doc may be 0, which is not greater than the initial previous, hence the test
        // for an empty set.
        EXPECT_TRUE(seen.empty() || doc > previous);
        previous = doc;
        seen.insert(doc);
        const auto it = reference.find(doc);
        ASSERT_NE(it, reference.end());
        EXPECT_EQ(it->second.second, children.size()) << "held by every child: " << doc;
        EXPECT_EQ(score, it->second.first);
      }
      // The checks above cannot notice a missing doc. The total can, but a walk with jumps skips
      // shared docs by design, so it is compared just for the plain walk.
      if (max_jump == 0) {
        size_t all = 0;
        for (const auto& [doc, held] : reference) all += held.second == children.size();
        EXPECT_EQ(got.size(), all);
      }
    }
  }
}

TEST(Intersection, LeadersScoreOrderAndEdges) {
  // Sizes 4, 2, 3: the leaders are the second and third child; the score is (s1 + s2) + s0.
  const float big = 16777216.0f;  // 2^24: adding 1 to it is lost, so the order shows
  const Children children = {{{1, 1.0f}, {2, 1.0f}, {5, 1.0f}, {9, 1.0f}},
                             {{5, big}, {9, big}},
                             {{2, 1.0f}, {5, -big}, {9, 1.0f}}};
  BoxedScorer s = intersect_scorers(boxed(children));
  EXPECT_EQ(s->doc(), 5u);
  // Here (2^24 - 2^24) + 1 = 1. Starting with the first child would give (1 + 2^24) - 2^24 = 0, as
  // the 1 is rounded away.
  EXPECT_EQ(s->score(), (big + -big) + 1.0f);
  EXPECT_EQ(s->size_hint(), 2u);
  EXPECT_EQ(s->seek(100), TERMINATED) << "beyond every child's last doc";

  // Equal size hints keep their order as left and right.
  std::vector<BoxedScorer> pair = boxed({{{3, 1.0f}}, {{3, 2.0f}}});
  // The raw pointer is taken before the move; moving a unique_ptr leaves the scorer at its
  // address, so identity can be compared later.
  Scorer* first = pair[0].get();
  auto equal = Intersection<BoxedScorer>::create(std::move(pair));
  EXPECT_EQ(equal.left().get(), first);

  EXPECT_NE(dynamic_cast<EmptyScorer*>(intersect_scorers({}).get()), nullptr);
  std::vector<BoxedScorer> one = boxed({{{3, 1.0f}}});
  Scorer* only = one[0].get();
  // A single child comes back as it is, without a wrapper.
  EXPECT_EQ(intersect_scorers(std::move(one)).get(), only);
  // Both children have docs but share none, and the result is already an EmptyScorer, not an
  // intersection that finds out later.
  EXPECT_NE(dynamic_cast<EmptyScorer*>(intersect_scorers(boxed({{{1, 1.0f}}, {{2, 1.0f}}})).get()),
            nullptr)
      << "no shared document";

  try {
    (void)Intersection<BoxedScorer>::create(boxed({{{1, 1.0f}}}));
    // Reached if create returns normally; the failed assertion is expected as an exception that
    // can be caught.
    ADD_FAILURE() << "one child was accepted";
  } catch (const AssertionFailure& e) {
    EXPECT_EQ(e.text(), "assertion failed: num_docsets >= 2");
  }
}

}  // namespace
}  // namespace kestrow::search::query
