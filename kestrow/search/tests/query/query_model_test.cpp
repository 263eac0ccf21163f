// The query model's small queries (empty, all, boost) over real segments, their iteration defaults,
// explanations and debug texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/search/query/all_query.h"
#include "kestrow/search/query/boost_query.h"
#include "kestrow/search/query/empty_query.h"
#include "support/segment_fixture.h"
#include "test_scorers.h"

namespace kestrow::search::query {
using formats::query::DOC_BLOCK_LEN;
using formats::query::DocId;
using formats::query::Explanation;
using formats::query::TERMINATED;
namespace {

using segment::index::SegmentReader;

// Builds segments of blank documents in a RAM index and checks how the empty, all and boost
// queries iterate, count, explain and print themselves. A test gives document counts and deleted
// ids; segment() writes them, and the segment is then either opened directly by reader() or
// committed and reached through searcher(). run_for_each() drains a weight through its scoring and
// its block iteration into a Collected, which the tests compare with the expected ids, scores and
// block sizes. The tests of decimal texts and of query terms need no index at all.
class QueryModelTest : public kestrow::testing::RamIndexTest {
 protected:
  segment::index::SegmentMeta segment(uint32_t num_docs, std::vector<uint32_t> deleted = {}) {
    return write(
        {.docs = std::vector<documents::schema::KestrowDocument>(num_docs), .deleted = deleted});
  }
  // Opens the segment straight from its meta, without the commit that searcher() makes, so it
  // serves tests that work on one weight and one segment.
  SegmentReader reader(uint32_t num_docs, std::vector<uint32_t> deleted = {}) {
    auto reader = SegmentReader::open(index_->segment(segment(num_docs, std::move(deleted))));
    EXPECT_TRUE(reader) << reader.error().to_string();
    return std::move(*reader);
  }
  // A searcher over segments of these sizes (the second list: deleted docs of each).
  Searcher searcher(const std::vector<uint32_t>& sizes,
                    const std::vector<std::vector<uint32_t>>& deleted = {}) {
    std::vector<segment::index::SegmentMeta> metas;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The second list may be shorter than the first: searcher({3}) passes no deletions, and each
      // size without an entry gets an empty list.
      metas.push_back(segment(sizes[i], i < deleted.size() ? deleted[i] : std::vector<uint32_t>{}));
    }
    // The commit has to come before the reader is built, since the reader serves the committed
    // segments.
    EXPECT_TRUE(kestrow::testing::commit(*index_, metas));
    auto reader = index_->reader_builder().refresh_policy(SearcherRefresh::Manual).try_into();
    EXPECT_TRUE(reader) << reader.error().to_string();
    return reader->searcher();
  }
};

struct Collected {
  std::vector<DocId> docs;
  std::vector<float> scores;
  std::vector<size_t> blocks;
};

// Runs the weight twice: for_each fills docs and scores, for_each_no_score fills the block sizes.
// The checks are EXPECT because gtest's ASSERT macros return without a value and so can't stand in
// a function that returns one.
Collected run_for_each(const Weight& weight, const SegmentReader& reader) {
  Collected c;
  EXPECT_TRUE(weight.for_each(reader, [&](DocId doc, float score) {
    c.docs.push_back(doc);
    c.scores.push_back(score);
  }));
  EXPECT_TRUE(weight.for_each_no_score(
      reader, [&](std::span<const DocId> b) { c.blocks.push_back(b.size()); }));
  return c;
}

TEST_F(QueryModelTest, EmptyQueryMatchesNothing) {
  const SegmentReader segment = reader(4);
  EmptyQuery query;
  auto weight = query.weight(ScoringMode::disabled_from_schema(fields_.schema));
  ASSERT_TRUE(weight);
  const Collected c = run_for_each(**weight, segment);
  EXPECT_TRUE(c.docs.empty());
  EXPECT_EQ(c.blocks, std::vector<size_t>{0}) << "one call, with an empty block";
  EXPECT_EQ(*(*weight)->count(segment), 0u);
  bool offered = false;
  // A threshold of -1 would let even a score of 0 through, so the callback stays uncalled only
  // because there is no document.
  ASSERT_TRUE((*weight)->for_each_pruning(-1.0f, segment, [&](DocId, float) {
    offered = true;
    return 0.0f;
  }));
  EXPECT_FALSE(offered);
  // Doc 3 is the last of the four, so the error stands for a document that exists but does not
  // match.
  auto explained = (*weight)->explain(segment, 3);
  ASSERT_FALSE(explained);
  EXPECT_EQ(explained.error().to_string(),
            "An invalid argument was passed: 'Document #(3) does not match'");
  auto scorer = (*weight)->scorer(segment, 1.0f);
  ASSERT_TRUE(scorer);
  // The scorer is at TERMINATED from the start, before any advance.
  EXPECT_EQ((*scorer)->doc(), TERMINATED);
  EXPECT_EQ((*scorer)->size_hint(), 0u);
  EXPECT_EQ(*query.count(searcher({3})), 0u);
  EXPECT_EQ(query.debug_string(), "EmptyQuery");
}

TEST_F(QueryModelTest, AllWeightIteratesEveryDocInBlocks) {
  struct Case {
    uint32_t max_doc;
    // Iteration ends with the first block shorter than 64. 130 docs give 64 + 64 + 2, while
    // exactly 64 docs give a full block and then an empty one that marks the end.
    std::vector<size_t> blocks;
  } cases[] = {{0, {0}}, {5, {5}}, {64, {64, 0}}, {130, {64, 64, 2}}};
  AllWeight weight;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_doc);
    const SegmentReader segment = reader(c.max_doc);
    const Collected collected = run_for_each(weight, segment);
    ASSERT_EQ(collected.docs.size(), c.max_doc);
    for (uint32_t d = 0; d < c.max_doc; ++d) {
      EXPECT_EQ(collected.docs[d], d);
      EXPECT_EQ(collected.scores[d], 1.0f);
    }
    EXPECT_EQ(collected.blocks, c.blocks);
    EXPECT_EQ(*weight.count(segment), c.max_doc);
  }
}

TEST_F(QueryModelTest, AllScorerFillsBlocksAndSeeks) {
  AllScorer scorer(130);
  std::array<DocId, DOC_BLOCK_LEN> block;
  // Each call continues where the last one stopped: docs 0 to 63, 64 to 127, then 128 and 129.
  // Only as many entries as the returned count are valid, and once the docs run out the count is
  // 0.
  EXPECT_EQ(scorer.fill_buffer(block), 64u);
  EXPECT_EQ(block[63], 63u);
  EXPECT_EQ(scorer.fill_buffer(block), 64u);
  EXPECT_EQ(scorer.fill_buffer(block), 2u);
  EXPECT_EQ(block[1], 129u);
  EXPECT_EQ(scorer.doc(), TERMINATED);
  EXPECT_EQ(scorer.fill_buffer(block), 0u);

  AllScorer seeking(10);
  EXPECT_EQ(seeking.seek(7), 7u);
  // Seeking to the current doc leaves the scorer there. The count that follows covers what is left
  // from that position: docs 7, 8 and 9.
  EXPECT_EQ(seeking.seek(7), 7u);
  EXPECT_EQ(seeking.count_including_deleted(), 3u);
  AllScorer past(10);
  // Doc 10 is one past the last doc of ten, so the seek ends the scorer.
  EXPECT_EQ(past.seek(10), TERMINATED);
  EXPECT_EQ(AllScorer(0).doc(), TERMINATED);
}

TEST_F(QueryModelTest, AllWeightExplainsDocsBelowMaxDoc) {
  const SegmentReader segment = reader(5);
  auto found = AllWeight().explain(segment, 4);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->description(), "AllQuery");
  EXPECT_EQ(found->value(), 1.0f);
  EXPECT_FALSE(found->details());
  EXPECT_FALSE(found->context());
  // Ids run from 0 to 4 here, so 5 is the smallest one that must be refused.
  auto beyond = AllWeight().explain(segment, 5);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), KestrowError::Kind::InvalidArgument);
  EXPECT_EQ(beyond.error().text(), "Document #(5) does not match");
}

TEST_F(QueryModelTest, CountsOnlyAliveDocs) {
  // Ten docs less three deleted ones leave 7. Over the two segments below it is (10 - 3) + 6 = 13,
  // so the deletions of one segment must not touch the other.
  EXPECT_EQ(*AllWeight().count(reader(10, {0, 4, 9})), 7u);
  const Searcher s = searcher({10, 6}, {{1, 2, 3}, {}});
  EXPECT_EQ(*AllQuery().count(s), 13u);
  // A boosted query counts what its inner query counts.
  EXPECT_EQ(*BoostQuery(std::make_unique<AllQuery>(), 3.0f).count(s), 13u);
}

// Each boost weight multiplies its factor into the boost it hands to the inner weight, so the
// product arrives at the innermost scorer: 1.5 x 2 = 3, and with an outer boost of 10 it is 30.
TEST_F(QueryModelTest, BoostsMultiplyIntoTheInnermostScorer) {
  const Searcher s = searcher({3});
  BoostQuery query(std::make_unique<BoostQuery>(std::make_unique<AllQuery>(), 1.5f), 2.0f);
  auto weight = query.weight(ScoringMode::enabled_from_searcher(s));
  ASSERT_TRUE(weight);
  EXPECT_NE(dynamic_cast<const BoostWeight*>(weight->get()), nullptr);
  const Collected c = run_for_each(**weight, s.segment_reader(0));
  EXPECT_EQ(c.scores, (std::vector<float>{3.0f, 3.0f, 3.0f}));
  auto scorer = (*weight)->scorer(s.segment_reader(0), 10.0f);
  ASSERT_TRUE(scorer);
  EXPECT_EQ((*scorer)->score(), 30.0f);
  EXPECT_NE(dynamic_cast<BoostScorer<AllScorer>*>(scorer->get()), nullptr)
      << "no wrapper scorer per boost level";

  auto explained = query.explain(s, DocAddress{0, 2});
  ASSERT_TRUE(explained) << explained.error().to_string();
  EXPECT_EQ(explained->description(), "Boost x2 of ...");
  EXPECT_EQ(explained->value(), 3.0f);
  ASSERT_EQ(explained->details()->size(), 1u);
  // The explanation keeps one level per boost, unlike the scorer: 3 for the outer query, 1.5 for
  // the inner one, then the plain AllQuery.
  const Explanation& inner = explained->details()->front();
  EXPECT_EQ(inner.description(), "Boost x1.5 of ...");
  EXPECT_EQ(inner.value(), 1.5f);
  ASSERT_EQ(inner.details()->size(), 1u);
  EXPECT_EQ(inner.details()->front().description(), "AllQuery");
  // The segment has docs 0 to 2. The error of the innermost weight comes through both boosts with
  // its text unchanged.
  auto not_matching = query.explain(s, DocAddress{0, 3});
  ASSERT_FALSE(not_matching);
  EXPECT_EQ(not_matching.error().text(), "Document #(3) does not match");

  // Without scoring a boost has no effect, so both levels vanish and the weight of the inner query
  // is returned itself.
  auto disabled = query.weight(ScoringMode::disabled_from_searcher(s));
  ASSERT_TRUE(disabled);
  EXPECT_NE(dynamic_cast<const AllWeight*>(disabled->get()), nullptr);
  EXPECT_EQ(query.debug_string(), "Boost(query=Boost(query=AllQuery, boost=1.5), boost=2)");
  EXPECT_EQ(query.box_clone()->debug_string(), query.debug_string());
}

// The text is written without an exponent, whatever the magnitude, and has just enough significant
// digits to read back as the same float; zeros fill the rest.
TEST(ShortestDecimal, ReadsBackAsTheSameFloat) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {2.0f, "2"},
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {-0.0f, "-0"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "0.0000001"},
      {-2.5e-5f, "-0.000025"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortest_decimal(c.value), c.text);
    // NaN is unequal even to itself and would fail the comparison, so values that are not finite
    // are checked by their text alone.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::stof(shortest_decimal(c.value)), c.value);
    }
  }
}

TEST_F(QueryModelTest, PruningOffersOnlyScoresAboveTheThreshold) {
  const SegmentReader segment = reader(5);
  struct Case {
    float threshold;
    float raised_to;  // what the callback returns
    std::vector<DocId> offered;
  } cases[] = {
      {1.0f, 0.0f, {}},               // ties are not offered
      {0.5f, 0.5f, {0, 1, 2, 3, 4}},  // every doc beats the threshold
      {0.5f, 1.0f, {0}},              // the raised threshold applies at once
      {std::numeric_limits<float>::quiet_NaN(), 0.0f, {}},
  };
  // Every doc scores 1, and the callback's return value becomes the threshold for the next doc.
  // With 0.5 raised to 1.0, doc 0 passes and the others only tie. A NaN threshold makes every
  // comparison false.
  for (const Case& c : cases) {
    std::vector<DocId> offered;
    ASSERT_TRUE(AllWeight().for_each_pruning(c.threshold, segment, [&](DocId doc, float) {
      offered.push_back(doc);
      return c.raised_to;
    }));
    EXPECT_EQ(offered, c.offered) << c.threshold << " -> " << c.raised_to;
  }

  // A score that is not a number is never greater than the threshold.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The callback returns the starting threshold again, so only the NaN scores can hold a doc back.
  // Doc 2 shows that the walk goes on after a NaN.
  testing::VecScorer scorer({{0, 2.0f}, {1, nan}, {2, 3.0f}, {3, nan}});
  std::vector<DocId> offered;
  for_each_pruned_doc(-1.0f, scorer, [&](DocId doc, float) {
    offered.push_back(doc);
    return -1.0f;
  });
  EXPECT_EQ(offered, (std::vector<DocId>{0, 2}));
}

// A query that uses one term.
class OneTermQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<OneTermQuery>(); }
  std::string debug_string() const override { return "OneTermQuery"; }
  Result<BoxedWeight> weight(const ScoringMode&) const override {
    // The tests call only query_terms on this query, so a weight that matches nothing is enough.
    return std::make_unique<EmptyWeight>();
  }
  void query_terms(TermVisitor visitor) const override {
    visitor(documents::schema::Term::from_field_text(documents::schema::Field(0), "x"), true);
  }
};

TEST(QueryTerms, DefaultReportsNothingAndBoostForwards) {
  std::vector<std::string> seen;
  auto visit = [&](const documents::schema::Term& term, bool positions) {
    seen.push_back(term.debug_string() + (positions ? " +pos" : ""));
  };
  AllQuery().query_terms(visit);
  EmptyQuery().query_terms(visit);
  EXPECT_TRUE(seen.empty());
  // The boost must pass on both arguments of the visitor: the term and the positions flag, which
  // shows up as "+pos".
  BoostQuery(std::make_unique<OneTermQuery>(), 2.0f).query_terms(visit);
  EXPECT_EQ(seen, std::vector<std::string>{"Term(field=0, type=Str, \"x\") +pos"});
}

}  // namespace
}  // namespace kestrow::search::query
