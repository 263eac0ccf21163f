// The doc sets and scorers that other queries compose: bit-set doc sets, constant scores,
// exclusion, required-plus-optional scoring and the score combiners.
#include <gtest/gtest.h>

#include "kestrow/search/query/bitset_docset.h"
#include "kestrow/search/query/const_scorer.h"
#include "kestrow/search/query/exclude.h"
#include "kestrow/search/query/required_optional_scorer.h"
#include "test_scorers.h"

namespace kestrow::search::query {
using formats::query::DOC_BLOCK_LEN;
using formats::query::DocId;
using formats::query::DocSet;
using formats::query::TERMINATED;
namespace {

using testing::VecScorer;

// The callers here keep each doc below max_value, so 256 goes with docs up to 255 and 0 only with
// an empty list.
kestrow_common::BitSet bitset_of(uint32_t max_value, const std::vector<uint32_t>& docs) {
  auto set = kestrow_common::BitSet::with_max_value(max_value);
  for (uint32_t d : docs) set.insert(d);
  return set;
}

// Reads doc() before the first advance(), because a doc set already stands on its first document
// when built; advancing first would lose it. It starts from wherever the set stands and leaves it
// at TERMINATED, so a set can be drained only once.
std::vector<DocId> drain(DocSet& set) {
  std::vector<DocId> out;
  for (DocId d = set.doc(); d != TERMINATED; d = set.advance()) out.push_back(d);
  return out;
}

TEST(BitSetDocSet, WalksAndSeeksTheSetBits) {
  // 63, 64 and 65 lie around a multiple of 64, and 255 is the last value below the maximum, so a
  // slip at either edge would drop or repeat a doc.
  const std::vector<uint32_t> docs = {0, 3, 63, 64, 65, 200, 255};
  BitSetDocSet all(bitset_of(256, docs));
  EXPECT_EQ(all.size_hint(), 7u);
  EXPECT_EQ(drain(all), docs);

  struct Step {
    DocId seek;  // TERMINATED: advance instead
    DocId expected;
  };
  struct Case {
    uint32_t max_value;
    std::vector<uint32_t> docs;
    DocId first;
    std::vector<Step> steps;
  } cases[] = {
      {0, {}, TERMINATED, {}},
      {256, {3, 64, 200}, 3, {{65, 200}, {TERMINATED, TERMINATED}}},
      {256, {3, 64, 200}, 3, {{3, 3}, {4, 64}, {64, 64}, {201, TERMINATED}}},
      {256, {3, 64, 200}, 3, {{256, TERMINATED}}},
      {130, {129}, 129, {{129, 129}, {TERMINATED, TERMINATED}}},
      {128, {1, 2}, 1, {{100, TERMINATED}}},
  };
  for (const Case& c : cases) {
    BitSetDocSet set(bitset_of(c.max_value, c.docs));
    EXPECT_EQ(set.doc(), c.first);
    // The steps share one set, so each starts where the last one ended. In the third case seek(3)
    // stays on 3, seek(4) moves to 64, seek(64) stays there and seek(201) runs off the end, as 200
    // is the last doc.
    for (const Step& step : c.steps) {
      const DocId got = step.seek == TERMINATED ? set.advance() : set.seek(step.seek);
      EXPECT_EQ(got, step.expected) << "seek " << step.seek;
      EXPECT_EQ(set.doc(), step.expected);
    }
  }
}

TEST(BitSetDocSet, BlocksAndCounts) {
  std::vector<uint32_t> docs;
  // A hundred docs, the multiples of 3 from 0 to 297.
  for (uint32_t d = 0; d < 300; d += 3) docs.push_back(d);
  BitSetDocSet set(bitset_of(300, docs));
  std::array<DocId, DOC_BLOCK_LEN> block;
  EXPECT_EQ(set.fill_buffer(block), 64u);
  // The 64th doc is 63 * 3 = 189. The buffer took 64 of the 100 docs, so the count that follows
  // finds the 36 still ahead.
  EXPECT_EQ(block[63], 189u);
  EXPECT_EQ(set.count_including_deleted(), 36u);
  // Needs a new set, since the first has been consumed. Of the deleted docs 0, 1 and 3, doc 1 is
  // not in the set, so only two of the 100 are taken off.
  BitSetDocSet counted(bitset_of(300, docs));
  EXPECT_EQ(
      counted.count(formats::fastfield::AliveBitSet::for_test_from_deleted_docs({0, 1, 3}, 300)),
      98u);
}

TEST(ConstScorer, GivesTheDocSetsDocsOneScore) {
  ConstScorer<BitSetDocSet> scorer(BitSetDocSet(bitset_of(100, {5, 50, 99})), 0.25f);
  EXPECT_EQ(scorer.size_hint(), 3u);
  EXPECT_EQ(scorer.score(), 0.25f);
  EXPECT_EQ(scorer.seek(6), 50u);
  EXPECT_EQ(scorer.score(), 0.25f);
  // Counting begins with the current doc: after the seek to 50 that leaves 50 and 99.
  EXPECT_EQ(scorer.count_including_deleted(), 2u);
}

TEST(Exclude, DropsTheExcludedDocs) {
  struct Case {
    std::vector<DocId> underlying;
    std::vector<DocId> excluded;
    std::vector<DocId> expected;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5}, {1, 3, 5}, {0, 2, 4}},
      {{0, 1, 2, 3}, {0, 1, 2, 3}, {}},  // exhausted at creation
      {{2, 4, 6}, {0, 1, 3, 5, 7}, {2, 4, 6}},
      {{0, 10, 20}, {}, {0, 10, 20}},
      {{5, 6, 7}, {5, 6}, {7}},
  };
  for (const Case& c : cases) {
    Exclude<VecScorer, VecScorer> scorer(VecScorer::of_docs(c.underlying, 2.0f),
                                         VecScorer::of_docs(c.excluded));
    EXPECT_EQ(scorer.size_hint(), c.underlying.size()) << "not reduced by the exclusion";
    // When everything is excluded the scorer starts at TERMINATED and there is no current doc to
    // score.
    if (scorer.doc() != TERMINATED) {
      EXPECT_EQ(scorer.score(), 2.0f);
    }
    // drain() takes the current doc first, so the constructor must already have moved past
    // excluded docs: {5, 6, 7} without {5, 6} has to open on 7.
    EXPECT_EQ(drain(scorer), c.expected);
  }
  // A seek onto an excluded doc moves on to the next one that is not excluded.
  Exclude<> boxed(std::make_unique<VecScorer>(VecScorer::of_docs({1, 2, 3, 4, 8})),
                  std::make_unique<VecScorer>(VecScorer::of_docs({3, 4})));
  EXPECT_EQ(boxed.seek(3), 8u);
  EXPECT_EQ(boxed.advance(), TERMINATED);
}

TEST(RequiredOptionalScorer, OptionalMatchesAddToTheScore) {
  RequiredOptionalScorer<VecScorer, VecScorer, SumWithCoordsCombiner> scorer(
      VecScorer({{1, 1.0f}, {2, 2.0f}, {5, 4.0f}}), VecScorer({{2, 0.5f}, {3, 8.0f}, {5, 0.25f}}));
  std::vector<std::pair<DocId, float>> got;
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
    got.emplace_back(d, scorer.score());
  }
  // Doc 3 is held by the optional side alone and so is not a match. Doc 2 scores 2 + 0.5 and doc 5
  // scores 4 + 0.25, sums that floats hold exactly, so plain equality works.
  EXPECT_EQ(got, (std::vector<std::pair<DocId, float>>{{1, 1.0f}, {2, 2.5f}, {5, 4.25f}}));
  EXPECT_EQ(scorer.size_hint(), 3u);
}

TEST(RequiredOptionalScorer, ComputesAScoreOnce) {
  auto required = std::make_unique<VecScorer>(VecScorer({{4, 1.0f}, {9, 1.0f}}));
  auto optional = std::make_unique<VecScorer>(VecScorer({{4, 3.0f}}));
  // Taken before the moves below, which empty the unique_ptrs; the pointers stay usable as long as
  // the scorer owns the objects.
  VecScorer* req = required.get();
  VecScorer* opt = optional.get();
  RequiredOptionalScorer<> scorer(std::move(required), std::move(optional));
  EXPECT_EQ(scorer.score(), 4.0f);
  EXPECT_EQ(scorer.score(), 4.0f);
  // The second score() call must come from the cache: neither side is scored again, and the
  // optional side is not sought again.
  EXPECT_EQ(req->scores(), 1u);
  EXPECT_EQ(opt->scores(), 1u);
  EXPECT_EQ(opt->seeks(), 1u);
  EXPECT_EQ(scorer.advance(), 9u);
  EXPECT_EQ(scorer.score(), 1.0f) << "the cache is dropped when the scorer moves";
}

TEST(RequiredOptionalScorer, DoNothingCombinerScoresOneButPositionsTheOptional) {
  auto optional = std::make_unique<VecScorer>(VecScorer({{1, 3.0f}, {7, 3.0f}}));
  VecScorer* opt = optional.get();
  RequiredOptionalScorer<VecScorer, BoxedScorer, DoNothingCombiner> scorer(VecScorer({{7, 5.0f}}),
                                                                           std::move(optional));
  EXPECT_EQ(scorer.score(), 1.0f);
  // The optional side began on doc 1, so standing on 7 shows that it was moved to the required
  // doc, although the combiner reads neither 5.0 nor 3.0.
  EXPECT_EQ(opt->doc(), 7u);
  EXPECT_EQ(opt->scores(), 0u);
}

TEST(ScoreCombiners, ResetReturnsToTheInitialState) {
  VecScorer clause({{0, 1.5f}});
  SumWithCoordsCombiner sum;
  sum.add_clause(clause);
  // Adding the same clause twice counts it twice, 1.5 + 1.5, as the combiner doesn't check for
  // repeats.
  sum.add_clause(clause);
  EXPECT_EQ(sum.combined_score(), 3.0f);
  EXPECT_EQ(sum.matched_clauses, 2u);
  sum.reset();
  EXPECT_EQ(sum.combined_score(), 0.0f);
  EXPECT_EQ(sum.matched_clauses, 0u);
  DoNothingCombiner nothing;
  nothing.add_clause(clause);
  EXPECT_EQ(nothing.combined_score(), 1.0f);
}

}  // namespace
}  // namespace kestrow::search::query
