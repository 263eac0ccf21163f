// Top-N collection: the computer's order and threshold, per-segment collection through the
// pruning loop, and the merge of segments.
#include "kestrow/search/collector/top_docs.h"

#include <gtest/gtest.h>

#include <limits>

#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/search/collector/top_n_computer.h"
#include "kestrow/segment/index/segment_reader.h"
#include "query/test_scorers.h"
#include "support/segment_fixture.h"

namespace kestrow::search::collector {
namespace {

using formats::query::DocId;
using query::testing::ScoredDoc;
using query::testing::VecWeight;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<std::pair<float, DocId>> sorted_hits(TopNComputer<DocId> computer) {
  std::vector<std::pair<float, DocId>> out;
  for (const auto& hit : std::move(computer).into_sorted_vec())
    out.emplace_back(hit.score, hit.doc);
  return out;
}

TEST(TopNComputer, KeepsTheBestInScoreThenDocOrder) {
  struct Case {
    const char* name;
    size_t top_n;
    std::vector<ScoredDoc> pushed;
    std::vector<std::pair<float, DocId>> expected;
  } cases[] = {
      {"ties go to the smaller doc",
       3,
       {{9, 1.0f}, {1, 1.0f}, {5, 1.0f}, {0, 1.0f}, {7, 1.0f}, {2, 1.0f}, {3, 1.0f}},
       {{1.0f, 0}, {1.0f, 1}, {1.0f, 2}}},
      {"fewer than top_n", 5, {{4, 0.5f}, {2, 3.0f}}, {{3.0f, 2}, {0.5f, 4}}},
      {"nothing", 2, {}, {}},
      {"zero signs are equal", 2, {{1, -0.0f}, {0, 0.0f}, {2, -1.0f}}, {{0.0f, 0}, {-0.0f, 1}}},
      {"NaN ranks last",
       2,
       {{0, kNaN}, {1, -5.0f}, {2, kNaN}, {3, 7.0f}, {4, kNaN}},
       {{7.0f, 3}, {-5.0f, 1}}},
      {"infinities",
       3,
       {{0, -std::numeric_limits<float>::infinity()},
        {1, std::numeric_limits<float>::infinity()},
        {2, 0.0f},
        {3, kNaN}},
       {{std::numeric_limits<float>::infinity(), 1},
        {0.0f, 2},
        {-std::numeric_limits<float>::infinity(), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopNComputer<DocId> computer(c.top_n);
    for (const ScoredDoc& d : c.pushed) computer.push(d.score, d.doc);
    const auto hits = sorted_hits(std::move(computer));
    ASSERT_EQ(hits.size(), c.expected.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].second, c.expected[i].second) << i;
      EXPECT_EQ(std::signbit(hits[i].first), std::signbit(c.expected[i].first)) << i;
    }
  }
}

TEST(TopNComputer, ThresholdIsTheBestDroppedScore) {
  TopNComputer<DocId> computer(2);  // buffer of 4
  for (DocId d = 0; d < 4; ++d) computer.push(static_cast<float>(d), d);
  EXPECT_EQ(computer.threshold(), std::nullopt);
  computer.push(10.0f, 4);  // full: keep {3, 2}, threshold 1.0
  EXPECT_EQ(computer.threshold(), 1.0f);
  EXPECT_EQ(computer.len(), 3u);
  computer.push(0.5f, 5);  // below the threshold: ignored
  EXPECT_EQ(computer.len(), 3u);
  computer.push(1.0f, 6);  // equal: taken
  EXPECT_EQ(computer.len(), 4u);
  computer.push(kNaN, 7);  // never above any threshold
  EXPECT_EQ(computer.len(), 4u);
  EXPECT_EQ(sorted_hits(std::move(computer)),
            (std::vector<std::pair<float, DocId>>{{10.0f, 4}, {3.0f, 3}}));
}

TEST(TopNComputer, ANaNAtTheCutLeavesTheThresholdAbsent) {
  TopNComputer<DocId> computer(1);  // buffer of 2
  computer.push(kNaN, 0);
  computer.push(kNaN, 1);
  computer.push(kNaN, 2);  // full: the cut falls on a NaN
  EXPECT_EQ(computer.threshold(), std::nullopt);
  computer.push(-1.0f, 3);
  computer.push(kNaN, 4);
  EXPECT_EQ(sorted_hits(std::move(computer)), (std::vector<std::pair<float, DocId>>{{-1.0f, 3}}));
}

TEST(TopNComputer, OrderIsAStrictWeakOrderingWithNaNs) {
  // std::sort over a comparator that is not a strict weak ordering may read out of bounds; this
  // one must sort NaN-laden input into the documented order.
  TopNComputer<DocId> computer(1000);
  for (DocId d = 0; d < 1000; ++d) computer.push(d % 3 == 0 ? kNaN : static_cast<float>(d % 7), d);
  const auto hits = sorted_hits(std::move(computer));
  ASSERT_EQ(hits.size(), 1000u);
  for (size_t i = 1; i < hits.size(); ++i) {
    const auto& [a, da] = hits[i - 1];
    const auto& [b, db] = hits[i];
    if (std::isnan(a)) {
      ASSERT_TRUE(std::isnan(b)) << i;
      ASSERT_LT(da, db);
    } else if (!std::isnan(b)) {
      ASSERT_TRUE(a > b || (a == b && da < db)) << i;
    }
  }
}

TEST(TopDocs, ALimitOfZeroIsABrokenContract) {
  try {
    (void)TopDocs::with_limit(0);
    FAIL() << "no assertion";
  } catch (const AssertionFailure& e) {
    EXPECT_EQ(e.text(), "Limit must be strictly greater than 0.");
  }
}

class TopDocsTest : public kestrow::testing::RamIndexTest {
 protected:
  segment::index::SegmentReader reader(uint32_t num_docs, std::vector<uint32_t> deleted = {}) {
    const segment::index::SegmentMeta meta = write(
        {.docs = std::vector<documents::schema::KestrowDocument>(num_docs), .deleted = deleted});
    auto reader = segment::index::SegmentReader::open(index_->segment(meta));
    EXPECT_TRUE(reader) << reader.error().to_string();
    return std::move(*reader);
  }
};

std::vector<DocAddress> addresses(const ScoredDocs& docs) {
  std::vector<DocAddress> out;
  for (const auto& [score, address] : docs) out.push_back(address);
  return out;
}

std::vector<ScoredDoc> all_scoring(DocId n, float score) {
  std::vector<ScoredDoc> out;
  for (DocId d = 0; d < n; ++d) out.push_back({d, score});
  return out;
}

TEST_F(TopDocsTest, CollectsTheBestOfASegment) {
  const segment::index::SegmentReader segment = reader(10, {});
  const segment::index::SegmentReader with_deletes = reader(10, {2, 7});
  struct Case {
    const char* name;
    size_t limit;
    std::vector<ScoredDoc> matches;
    const segment::index::SegmentReader* segment;
    std::vector<DocId> expected;
  } cases[] = {
      {"equal scores", 3, all_scoring(10, 1.0f), &segment, {0, 1, 2}},
      {"tie at the top", 1, {{1, 0.5f}, {5, 2.0f}, {9, 2.0f}}, &segment, {5}},
      {"nothing matches", 4, {}, &segment, {}},
      {"fewer than the limit", 5, {{3, 0.1f}, {4, 0.9f}}, &segment, {4, 3}},
      {"deleted docs never appear",
       3,
       {{1, 1.0f}, {2, 9.0f}, {7, 8.0f}, {8, 0.5f}},
       &with_deletes,
       {1, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = TopDocs::with_limit(c.limit).collect_segment(VecWeight(c.matches), 4, *c.segment);
    ASSERT_TRUE(hits);
    std::vector<DocAddress> expected;
    for (DocId d : c.expected) expected.push_back({4, d});
    EXPECT_EQ(addresses(*hits), expected);
  }
}

// A weight that offers every match and records the thresholds the collector hands back.
class RecordingWeight final : public query::Weight {
 public:
  explicit RecordingWeight(std::vector<ScoredDoc> docs) : inner_(std::move(docs)) {}
  Result<query::BoxedScorer> scorer(const segment::index::SegmentReader& r,
                                    float boost) const override {
    return inner_.scorer(r, boost);
  }
  Result<formats::query::Explanation> explain(const segment::index::SegmentReader& r,
                                              DocId doc) const override {
    return inner_.explain(r, doc);
  }
  Result<void> for_each_pruning(float threshold, const segment::index::SegmentReader& reader,
                                query::PruningCallback callback) const override {
    thresholds.push_back(threshold);
    return inner_.for_each(
        reader, [&](DocId doc, float score) { thresholds.push_back(callback(doc, score)); });
  }
  mutable std::vector<float> thresholds;

 private:
  VecWeight inner_;
};

TEST_F(TopDocsTest, HandsTheThresholdBackToThePruningLoop) {
  const segment::index::SegmentReader segment = reader(8, {});
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  RecordingWeight weight({{0, 5.0f}, {1, kNaN}, {2, 3.0f}, {3, kNaN}, {4, 4.0f}, {5, 6.0f}});
  auto hits = TopDocs::with_limit(1).collect_segment(weight, 0, segment);
  ASSERT_TRUE(hits);
  EXPECT_EQ(addresses(*hits), (std::vector<DocAddress>{DocAddress{0, 5}}));
  // Buffer of 2. Doc 2 finds it full with {5, NaN}: the cut falls on the NaN, the threshold stays
  // absent. Doc 3 cuts {5, 3} at 3.0; doc 4 cuts {5, NaN} at the NaN, keeping 3.0; doc 5 cuts
  // {5, 4} at 4.0.
  EXPECT_EQ(weight.thresholds,
            (std::vector<float>{kLowest, kLowest, kLowest, kLowest, 3.0f, 3.0f, 4.0f}));
}

// With the exact threshold the collector hands back the limit-th best score taken so far once it
// has that many (the previous value for a deleted document), and its hits are the plain one's.
TEST_F(TopDocsTest, WithTheExactThresholdHandsBackTheLimitThBestScore) {
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  const segment::index::SegmentReader segment = reader(8, {});
  const segment::index::SegmentReader with_deletes = reader(8, {4});
  const std::vector<ScoredDoc> matches = {{0, 5.0f}, {1, kNaN}, {2, 3.0f}, {3, kNaN},
                                          {4, 7.0f}, {5, 6.0f}, {6, 5.0f}};
  struct Case {
    const char* name;
    size_t limit;
    const segment::index::SegmentReader* segment;
    std::vector<float> thresholds;
  } cases[] = {
      // A NaN never becomes the threshold; 3.0 and 5.0 are below the best one.
      {"limit 1", 1, &segment, {kLowest, 5.0f, 5.0f, 5.0f, 5.0f, 7.0f, 7.0f, 7.0f}},
      // The second best: 3.0 once two real scores are in, then 5.0, 6.0; a tie changes nothing.
      {"limit 2", 2, &segment, {kLowest, kLowest, kLowest, 3.0f, 3.0f, 5.0f, 6.0f, 6.0f}},
      // The deleted 7.0 is not taken: the threshold stays, and 6.0 and 5.0 make the second best.
      {"limit 2, deletes",
       2,
       &with_deletes,
       {kLowest, kLowest, kLowest, 3.0f, 3.0f, 3.0f, 5.0f, 5.0f}},
      {"more than the matches",
       20,
       &segment,
       {kLowest, kLowest, kLowest, kLowest, kLowest, kLowest, kLowest, kLowest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWeight weight(matches);
    const TopDocs exact = TopDocs::with_limit(c.limit).with_exact_threshold();
    ASSERT_TRUE(exact.collect_segment(weight, 0, *c.segment));
    EXPECT_EQ(weight.thresholds, c.thresholds);
    // A weight that prunes on what it is handed back: the same hits as with the plain threshold.
    auto hits = exact.collect_segment(VecWeight(matches), 0, *c.segment);
    auto plain = TopDocs::with_limit(c.limit).collect_segment(VecWeight(matches), 0, *c.segment);
    ASSERT_TRUE(hits && plain);
    EXPECT_EQ(addresses(*hits), addresses(*plain));
  }
}

TEST(TopCollector, MergesSegmentsInOrder) {
  struct Case {
    const char* name;
    size_t limit;
    size_t offset;
    std::vector<ScoredDocs> fruits;
    std::vector<DocAddress> expected;
  } cases[] = {
      {"equal scores: segment 0 first",
       3,
       0,
       {{{1.0f, {0, 4}}, {1.0f, {0, 9}}}, {{1.0f, {1, 0}}, {1.0f, {1, 2}}}},
       {{0, 4}, {0, 9}, {1, 0}}},
      {"two best of three segments",
       2,
       0,
       {{{3.0f, {0, 1}}, {1.0f, {0, 2}}},
        {{2.0f, {1, 1}}, {0.5f, {1, 2}}},
        {{4.0f, {2, 0}}, {0.1f, {2, 3}}}},
       {{2, 0}, {0, 1}}},
      {"offset skips the best",
       2,
       1,
       {{{3.0f, {0, 1}}, {2.0f, {0, 2}}, {1.0f, {0, 3}}}},
       {{0, 2}, {0, 3}}},
      {"offset past the hits", 2, 5, {{{3.0f, {0, 1}}}}, {}},
      {"no segments", 2, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = TopCollector(c.limit, c.offset).merge_fruits(c.fruits);
    ASSERT_TRUE(merged);
    EXPECT_EQ(addresses(*merged), c.expected);
  }
}

}  // namespace
}  // namespace kestrow::search::collector
