// Term queries over real segments: statistics across segments, scoring modes, counting,
// explanations, errors, and the single-term pruning loop against the exhaustive evaluation.
#include "kestrow/search/query/term_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/query/block_wand.h"
#include "scoring_fixture.h"

namespace kestrow::search::query {
using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::Explanation;
using formats::query::TERMINATED;
namespace {

using testing::ScoringIndex;
using Hits = std::vector<std::pair<DocId, float>>;

// Checks term queries by building small indexes through ScoringIndex, asking a TermQuery for its
// weight, and comparing what the weight yields with BM25 values worked out by hand or with an
// exhaustive scan. The helpers form a chain: all_hits lists what for_each reports, top_k turns
// that list into the reference answer, and collected runs the real TopDocs collector, whose result
// has to equal it. A searcher fixes the segments and statistics at the moment it is taken, so the
// order of add_segment and searcher() calls decides what each test sees.
constexpr float kLowestScore = std::numeric_limits<float>::lowest();

// Deleted documents are in the list too, since for_each reports them: the first test expects doc 1
// of its second segment although that doc is deleted. Callers that want alive hits pass the list
// through top_k.
Hits all_hits(const Weight& weight, const segment::index::SegmentReader& reader) {
  Hits hits;
  EXPECT_TRUE(weight.for_each(reader, [&](DocId d, float s) { hits.emplace_back(d, s); }));
  return hits;
}

// The best k of the hits (alive ones only), by score then doc.
Hits top_k(Hits hits, size_t k, const segment::index::SegmentReader& reader) {
  // Deleted docs go before the cut; removed afterwards, they would have taken places among the k
  // and left the reference short.
  std::erase_if(hits, [&](const auto& h) { return reader.is_deleted(h.first); });
  // Doc ids are distinct within a segment, so the doc tie-break makes this a total order. Without
  // it, std::sort could leave equal scores in any order and the exact comparison with the
  // collector would be unreliable.
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // The guard matters because resize on a shorter list would append made-up {0, 0.0f} hits.
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// The segment ordinal passed is 0 whichever reader is given; that is harmless here because just
// the doc id is taken from each address. The fruit holds (score, address) pairs, which are turned
// round to match Hits.
Hits collected(const Weight& weight, const segment::index::SegmentReader& reader, size_t k) {
  auto fruit = TopDocs::with_limit(k).collect_segment(weight, 0, reader);
  EXPECT_TRUE(fruit) << fruit.error().to_string();
  Hits hits;
  for (const auto& [score, address] : *fruit) hits.emplace_back(address.doc_id, score);
  return hits;
}

TEST(TermQuery, ScoresWithTheStatisticsOfEverySegment) {
  ScoringIndex index;
  index.add_segment({"a b", "b c", "a a a d"});
  index.add_segment({"e", "a e"}, {1});  // deleted docs still count in the statistics
  const Searcher searcher = index.searcher();
  const auto& f = index.fields();
  const TermQuery query(index.term(f.body, "a"), documents::schema::IndexRecordOption::WithFreqs);
  // specialized_weight gives the concrete weight, which the test needs for specialized_scorer;
  // weight() puts it behind a pointer, hence the double dereference in other tests.
  auto weight = query.specialized_weight(ScoringMode::enabled_from_searcher(searcher));
  ASSERT_TRUE(weight) << weight.error().to_string();

  // "a" is in 3 of 5 documents; the body holds 2 + 2 + 4 + 1 + 2 tokens.
  const Bm25Weight expected = Bm25Weight::for_one_term(3, 5, 11.0f / 5.0f);
  // Bm25Weight::score takes the one-byte fieldnorm id of a length, not the token count itself, so
  // the lengths 2 and 4 are converted first.
  const uint8_t len2 = formats::fieldnorm::FieldNormReader::fieldnorm_to_id(2);
  const uint8_t len4 = formats::fieldnorm::FieldNormReader::fieldnorm_to_id(4);
  // Doc 0 "a b" has length 2 and frequency 1, doc 2 "a a a d" has length 4 and frequency 3; doc 1
  // lacks the term.
  EXPECT_EQ(all_hits(*weight, searcher.segment_reader(0)),
            (Hits{{0, expected.score(len2, 1)}, {2, expected.score(len4, 3)}}));
  EXPECT_EQ(all_hits(*weight, searcher.segment_reader(1)), (Hits{{1, expected.score(len2, 1)}}));

  // A boost scales the score and nothing else.
  auto boosted = weight->specialized_scorer(searcher.segment_reader(0), 2.0f);
  ASSERT_TRUE(boosted);
  // A new scorer already stands on its first match, doc 0, so its score can be read without an
  // advance.
  EXPECT_EQ(boosted->score(), expected.boost_by(2.0f).score(len2, 1));
  EXPECT_EQ(boosted->max_score(), expected.boost_by(2.0f).max_score());

  // Count: alive documents with deletes, the doc frequency without.
  EXPECT_EQ(*query.count(searcher), 2u);
  // "e" is missing from the first segment and in both docs of the second, where doc 1 is deleted:
  // 0 + 1 = 1. Summing document frequencies would give 2.
  const TermQuery e(index.term(f.body, "e"), documents::schema::IndexRecordOption::WithFreqs);
  EXPECT_EQ(*e.count(searcher), 1u);
}

// A weight keeps each segment's dictionary entry found while counting the term's documents; a
// segment it did not count (one committed after it was made) is looked up in that segment.
TEST(TermQuery, AWeightReadsSegmentsItDidNotCount) {
  ScoringIndex index;
  index.add_segment({"a b", "b c"});
  const Searcher before = index.searcher();
  const auto& f = index.fields();
  const TermQuery query(index.term(f.body, "a"), documents::schema::IndexRecordOption::WithFreqs);
  auto weight = query.specialized_weight(ScoringMode::enabled_from_searcher(before));
  ASSERT_TRUE(weight) << weight.error().to_string();
  // Added after the weight was made, so the weight has no dictionary entry for this segment.
  index.add_segment({"c", "a c a", "a"});
  const Searcher after = index.searcher();
  ASSERT_EQ(after.segment_readers().size(), 2u);

  // The statistics are those of the first searcher: "a" in 1 of 2 documents of 4 tokens.
  const Bm25Weight expected = Bm25Weight::for_one_term(1, 2, 2.0f);
  const auto id = formats::fieldnorm::FieldNormReader::fieldnorm_to_id;
  for (const segment::index::SegmentReader& reader : after.segment_readers()) {
    // Segments are told apart by id, so the test does not depend on the order in which the new
    // searcher lists them.
    const bool counted = reader.segment_id() == before.segment_reader(0).segment_id();
    // In the later segment, doc 1 "a c a" has length 3 and frequency 2, and doc 2 "a" has length 1
    // and frequency 1. Both are scored with the old statistics, although "a" is by now in 3 of 5
    // documents.
    const Hits want = counted ? Hits{{0, expected.score(id(2), 1)}}
                              : Hits{{1, expected.score(id(3), 2)}, {2, expected.score(id(1), 1)}};
    EXPECT_EQ(all_hits(*weight, reader), want) << counted;
    // The limit of 10 exceeds the number of matches, so the collector's size is the full match
    // count.
    EXPECT_EQ(collected(*weight, reader, 10).size(), want.size()) << counted;
    auto count = weight->count(reader);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, want.size()) << counted;
  }
}

TEST(TermQuery, FieldsAndModesThatChangeTheScore) {
  ScoringIndex index;
  index.add_segment({"x y y", "x", "y y y y y"});
  const Searcher searcher = index.searcher();
  const auto& f = index.fields();
  const segment::index::SegmentReader& reader = searcher.segment_reader(0);
  struct Case {
    const char* name;
    documents::schema::Field field;
    bool scoring;
    documents::schema::IndexRecordOption option;
    // An empty optional makes the loop compute the hits from the case's field and option. The {}
    // in the table gives such an empty optional, not an empty list of hits.
    std::optional<Hits> expected;  // nothing: every doc scores as length 1 with its frequency
  } cases[] = {
      {"scoring off: every match scores 1", f.body, false,
       documents::schema::IndexRecordOption::WithFreqs, Hits{{0, 1.0f}, {2, 1.0f}}},
      {"no field norms: length 1",
       f.tag,
       true,
       documents::schema::IndexRecordOption::WithFreqs,
       {}},
      {"basic option: frequency 1", f.body, true, documents::schema::IndexRecordOption::Basic, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TermQuery query(index.term(c.field, "y"), c.option);
    auto weight = query.weight(c.scoring ? ScoringMode::enabled_from_searcher(searcher)
                                         : ScoringMode::disabled_from_searcher(searcher));
    ASSERT_TRUE(weight);
    Hits expected;
    if (c.expected) {
      expected = *c.expected;
    } else {
      // For the body this is (3 + 1 + 5) / 3 = 3 tokens per document.
      const float avg = static_cast<float>(*searcher.total_num_tokens(c.field)) / 3.0f;
      const Bm25Weight w = Bm25Weight::for_one_term(2, 3, avg);
      const bool freqs = c.option != documents::schema::IndexRecordOption::Basic;
      // Without field norms both docs get the fixed id 1, so their scores differ by frequency
      // alone, 2 against 5. In the basic case it is the reverse: both frequencies count as 1 and
      // just the lengths 3 and 5 differ.
      const uint8_t len =
          c.field == f.tag ? 1 : formats::fieldnorm::FieldNormReader::fieldnorm_to_id(3);
      const uint8_t len5 =
          c.field == f.tag ? 1 : formats::fieldnorm::FieldNormReader::fieldnorm_to_id(5);
      expected = {{0, w.score(len, freqs ? 2 : 1)}, {2, w.score(len5, freqs ? 5 : 1)}};
    }
    EXPECT_EQ(all_hits(**weight, reader), expected);
  }
}

TEST(TermQuery, AbsentTermsAndUnindexedFields) {
  ScoringIndex index;
  index.add_segment({"a", "b"});
  const Searcher searcher = index.searcher();
  const auto& f = index.fields();
  const segment::index::SegmentReader& reader = searcher.segment_reader(0);

  const TermQuery absent(index.term(f.body, "zzz"),
                         documents::schema::IndexRecordOption::WithFreqs);
  // A term that no segment holds still gives a valid weight; the absence shows up as empty
  // results, not as an error.
  auto weight = absent.weight(ScoringMode::enabled_from_searcher(searcher));
  ASSERT_TRUE(weight);
  EXPECT_TRUE(all_hits(**weight, reader).empty());
  std::vector<size_t> blocks;
  // The expected list {0} means one call with an empty block, so a callback given to
  // for_each_no_score has to cope with a span of length zero.
  ASSERT_TRUE((*weight)->for_each_no_score(
      reader, [&](std::span<const DocId> b) { blocks.push_back(b.size()); }));
  EXPECT_EQ(blocks, std::vector<size_t>{0});
  EXPECT_EQ(*(*weight)->count(reader), 0u);
  EXPECT_TRUE(collected(**weight, reader, 3).empty());
  auto explained = (*weight)->explain(reader, 0);
  ASSERT_FALSE(explained);
  EXPECT_EQ(explained.error().to_string(),
            "An invalid argument was passed: 'Document #(0) does not match'");

  const TermQuery unindexed(index.term(f.note, "a"),
                            documents::schema::IndexRecordOption::WithFreqs);
  // Tried with scoring on and off, because the refusal must not depend on whether statistics are
  // needed.
  for (const ScoringMode& mode : {ScoringMode::enabled_from_searcher(searcher),
                                  ScoringMode::disabled_from_searcher(searcher)}) {
    auto refused = unindexed.weight(mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Schema error: 'Field \"note\" is not indexed.'");
  }
}

TEST(TermQuery, ExplainsMatchedDocuments) {
  ScoringIndex index;
  index.add_segment({"a b", "c", "a a"});
  const Searcher searcher = index.searcher();
  const TermQuery query(index.term(index.fields().body, "a"),
                        documents::schema::IndexRecordOption::WithFreqs);
  EXPECT_EQ(query.debug_string(), "TermQuery(Term(field=0, type=Str, \"a\"))");
  std::vector<std::pair<std::string, bool>> visited;
  // Visiting through a clone also checks that box_clone carries the term over. The flag is false
  // because a term query needs no positions.
  query.box_clone()->query_terms([&](const documents::schema::Term& t, bool positions) {
    visited.emplace_back(t.debug_string(), positions);
  });
  EXPECT_EQ(visited,
            (std::vector<std::pair<std::string, bool>>{{"Term(field=0, type=Str, \"a\")", false}}));

  auto explained = query.explain(searcher, DocAddress{0, 2});
  ASSERT_TRUE(explained) << explained.error().to_string();
  EXPECT_EQ(explained->description(), "TermQuery, product of...");
  ASSERT_TRUE(explained->details());
  std::vector<std::string> details;
  for (const Explanation& d : *explained->details()) details.push_back(d.description());
  EXPECT_EQ(details, (std::vector<std::string>{
                         "(K1+1)", "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))",
                         "freq / (freq + k1 * (1 - b + b * dl / avgdl))"}));
  // The third factor is the frequency part, and its first detail is the frequency itself: 2 in "a
  // a".
  EXPECT_EQ(explained->details()->at(2).details()->at(0).value(), 2.0f) << "the frequency";
  EXPECT_EQ(explained->context(),
            std::optional<std::vector<std::string>>({"Term=Term(field=0, type=Str, \"a\")"}));
  auto weight = query.weight(ScoringMode::enabled_from_searcher(searcher));
  // The matches are docs 0 and 2, so index 1 is doc 2, the one explained. The comparison is exact:
  // the explanation must reach the same float as the scorer.
  EXPECT_EQ(explained->value(), all_hits(**weight, searcher.segment_reader(0)).at(1).second);

  // Doc 1 exists but lacks the term, 3 is just past the last doc, 2, and 1000 is far past it; all
  // three get the same error.
  for (DocId unmatched : {1u, 3u, 1000u}) {
    auto refused = query.explain(searcher, DocAddress{0, unmatched});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "An invalid argument was passed: 'Document #(" +
                                               std::to_string(unmatched) + ") does not match'");
  }
}

// Documents over a tiny vocabulary, each term with random frequencies and lengths, so that its
// posting list spans many blocks of 128 whose bounds differ.
std::vector<std::string> random_texts(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"x", "y", "z", "w"};
  std::vector<std::string> texts;
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    // Seven times in eight the length is 1 to 6, otherwise 1 to 40. This mix is what makes the
    // length norms, and so the block bounds, vary.
    const size_t len = 1 + rng() % (rng() % 8 == 0 ? 40 : 6);
    for (size_t j = 0; j < len; ++j) {
      // The first word is drawn from x, y and z, so "w" never opens a text and a one-word text
      // never holds it.
      text += words[rng() % (j == 0 ? 3 : 4)];
      text += ' ';
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST(TermQuery, PruningGivesTheExhaustiveTopHitsInEveryField) {
  ScoringIndex index;
  index.add_segment(random_texts(3000, 7));
  // The deletions include the first and the last doc, 0 and 699. A deleted hit must not raise the
  // pruning threshold, or alive hits could be lost.
  index.add_segment(random_texts(700, 8), {0, 5, 6, 300, 699});
  const Searcher searcher = index.searcher();
  const auto& f = index.fields();
  for (documents::schema::Field field : {f.body, f.tag, f.flag}) {
    for (const char* word : {"x", "w"}) {
      const TermQuery query(index.term(field, word),
                            documents::schema::IndexRecordOption::WithFreqs);
      auto weight = query.weight(ScoringMode::enabled_from_searcher(searcher));
      ASSERT_TRUE(weight);
      for (uint32_t ord = 0; ord < 2; ++ord) {
        const segment::index::SegmentReader& reader = searcher.segment_reader(ord);
        const Hits all = all_hits(**weight, reader);
        // More than 256 matches means more than two blocks of 128, so there are full blocks that
        // pruning can pass over.
        ASSERT_GT(all.size(), 256u);
        for (size_t k : {1u, 10u, 100u}) {
          SCOPED_TRACE(::testing::Message() << "field " << field.field_id() << " " << word
                                            << " segment " << ord << " top " << k);
          EXPECT_EQ(collected(**weight, reader, k), top_k(all, k, reader));
        }
      }
    }
  }
}

TEST(TermQuery, PruningThresholdsAtTheEnds) {
  ScoringIndex index;
  index.add_segment(random_texts(2000, 11));
  const Searcher searcher = index.searcher();
  const segment::index::SegmentReader& reader = searcher.segment_reader(0);
  const TermQuery query(index.term(index.fields().body, "x"),
                        documents::schema::IndexRecordOption::WithFreqs);
  auto weight = query.specialized_weight(ScoringMode::enabled_from_searcher(searcher));
  ASSERT_TRUE(weight);
  const Hits all = all_hits(*weight, reader);

  // The lowest threshold that is kept: every document, in order.
  Hits offered;
  // The callback's return value is the threshold for the docs that follow; returning the same
  // lowest value keeps pruning from ever starting. lowest() is the most negative finite float,
  // whereas min() would be a small positive one.
  ASSERT_TRUE(weight->for_each_pruning(kLowestScore, reader, [&](DocId d, float s) {
    offered.emplace_back(d, s);
    return kLowestScore;
  }));
  EXPECT_EQ(offered, all);

  // Above every bound: nothing, and the blocks passed over are never decoded.
  auto scorer = weight->specialized_scorer(reader, 1.0f);
  ASSERT_TRUE(scorer);
  ASSERT_TRUE(scorer->has_block_bounds());
  bool any = false;
  // Twice the maximum score lies above each block's bound, so the callback should not run; if it
  // did, the flag would record it.
  block_wand_single_scorer(*scorer, scorer->max_score() * 2.0f, [&](DocId, float) {
    any = true;
    return 0.0f;
  });
  EXPECT_FALSE(any);
  EXPECT_FALSE(scorer->postings().block_cursor().is_loaded()) << "the tail was not decoded";
  EXPECT_EQ(scorer->last_doc_in_block(), TERMINATED);

  // A threshold equal to a score does not offer that score.
  const float tie = top_k(all, 1, reader).at(0).second;
  offered.clear();
  // The threshold is the best score in the segment and must be beaten, not met, so nothing is
  // offered. This fits the doc tie-break: when a collector is full, a later doc with an equal
  // score loses anyway.
  ASSERT_TRUE(weight->for_each_pruning(tie, reader, [&](DocId d, float s) {
    offered.emplace_back(d, s);
    return tie;
  }));
  EXPECT_TRUE(offered.empty());
}

}  // namespace
}  // namespace kestrow::search::query

namespace kestrow::search::query {
namespace {

// A segment of short documents has a small average length, so its skip entries take the short
// documents as the best of their blocks; scored with the longer average of the whole corpus, a
// long document with many occurrences beats that bound. Pruning must still find it.
TEST(TermQuery, PruningHoldsWhenTheCorpusAverageDiffersFromTheSegments) {
  ScoringIndex index;
  // Each doc holds "x", so posting positions equal doc ids: the first block covers docs 0 to 127
  // and the second 128 to 255.
  std::vector<std::string> short_docs(300, "x");
  // The best of the first block; three of them raise a top-1 collector's threshold to their score.
  for (size_t d : {5, 6, 7}) short_docs[d] = "x x";
  std::string long_doc;
  for (int i = 0; i < 10; ++i) long_doc += "x ";
  for (int i = 0; i < 50; ++i) long_doc += "filler ";
  // Doc 200 is in the second block, so the threshold has already risen when that block's bound is
  // checked. The segment now has 296 + 3 * 2 + 60 = 362 tokens, about 1.2 per document.
  short_docs[200] = long_doc;  // scores best with the corpus average
  index.add_segment(short_docs);
  std::string y100;
  for (int i = 0; i < 100; ++i) y100 += "y ";
  // These docs hold no "x" and serve to lift the corpus average to (362 + 20000) / 500, about 40.7
  // tokens.
  index.add_segment(std::vector<std::string>(200, y100));
  const Searcher searcher = index.searcher();
  const TermQuery query(index.term(index.fields().body, "x"),
                        documents::schema::IndexRecordOption::WithFreqs);
  auto top = searcher.search(query, TopDocs::with_limit(1));
  ASSERT_TRUE(top) << top.error().to_string();
  ASSERT_EQ(top->size(), 1u);
  // The second segment ends at doc 199, so the id 200 identifies the long document without a look
  // at the segment ordinal.
  EXPECT_EQ(top->at(0).second.doc_id, 200u);
}

}  // namespace
}  // namespace kestrow::search::query
