#include "bench_corpus/reference_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kestrow/formats/fieldnorm/fieldnorm_reader.h"

namespace bench_corpus {
namespace {

const std::string kLong(40, 'x');  // dropped by the tokenizer, but it takes a position

Corpus fixture() {
  return Corpus{.name = "fixture",
                .documents = {
                    "The cat sat on the mat.",  // 0
                    "A cat! A CAT?",            // 1
                    "dogs and cats",            // 2
                    "-- ==",                    // 3: no token at all
                    "the mat, the cat",         // 4
                    "red " + kLong + " fox",    // 5
                    "red fox",                  // 6
                }};
}

TEST(ReferenceIndex, CountsTermsAndLengthsAsThePipelineSplitsThem) {
  const ReferenceIndex index(fixture());
  EXPECT_EQ(index.num_docs(), 7u);
  EXPECT_EQ(index.total_tokens(), 6u + 4u + 3u + 0u + 4u + 2u + 2u);
  EXPECT_EQ(index.doc_length(0), 6u);
  EXPECT_EQ(index.doc_length(3), 0u);
  EXPECT_EQ(index.doc_length(5), 2u);  // the long token is not counted
  EXPECT_FALSE(index.term_id(kLong).has_value());
  EXPECT_FALSE(index.term_id("Cat").has_value());  // terms are lower-cased

  const uint32_t cat = *index.term_id("cat");
  ASSERT_EQ(index.postings(cat).size(), 3u);
  EXPECT_EQ(index.postings(cat)[1].doc, 1u);
  EXPECT_EQ(index.postings(cat)[1].term_freq, 2u);

  // Positions keep the gap of the dropped token.
  const auto pos = index.doc_positions(5);
  ASSERT_EQ(pos.size(), 2u);
  EXPECT_EQ(pos[0], 0u);
  EXPECT_EQ(pos[1], 2u);

  // By falling document frequency, ties in byte order: cat 3, the 2 ... then a 1, and 1, cats 1.
  const auto order = index.terms_by_frequency();
  std::vector<std::string> first;
  for (size_t i = 0; i < 6; ++i) first.push_back(index.term(order[i]));
  EXPECT_EQ(first, (std::vector<std::string>{"cat", "fox", "mat", "red", "the", "a"}));
}

TEST(ReferenceIndex, MatchesAndCountsEveryKind) {
  const ReferenceIndex index(fixture());
  struct Case {
    Query q;
    std::vector<uint32_t> gaps;        // matching documents, dropped tokens keeping their positions
    std::vector<uint32_t> contiguous;  // when only the indexed tokens are numbered
  };
  using K = QueryKind;
  const std::vector<Case> cases = {
      {{K::Term, {"cat"}}, {0, 1, 4}, {0, 1, 4}},
      {{K::Term, {"unknown"}}, {}, {}},
      {{K::Or, {"dogs", "mat", "unknown"}}, {0, 2, 4}, {0, 2, 4}},
      {{K::And, {"the", "cat"}}, {0, 4}, {0, 4}},
      {{K::And, {"cat", "dogs"}}, {}, {}},
      {{K::And, {"cat", "unknown"}}, {}, {}},
      {{K::Phrase2, {"the", "cat"}}, {0, 4}, {0, 4}},
      {{K::Phrase2, {"cat", "the"}}, {}, {}},
      {{K::Phrase3, {"the", "mat", "the"}}, {4}, {4}},
      {{K::Phrase3, {"cat", "sat", "the"}}, {}, {}},
      {{K::Phrase2, {"red", "fox"}}, {6}, {5, 6}},
  };
  for (const auto& c : cases) {
    for (auto mode : {Positions::WithGaps, Positions::Contiguous}) {
      const auto& want = mode == Positions::WithGaps ? c.gaps : c.contiguous;
      std::vector<uint32_t> got;
      for (uint32_t d = 0; d < index.num_docs(); ++d) {
        if (index.matches(c.q, d, mode)) got.push_back(d);
      }
      EXPECT_EQ(got, want) << query_text(c.q);
      EXPECT_EQ(index.count_matches(c.q, 100, mode), want.size()) << query_text(c.q);
      EXPECT_EQ(index.count_matches(c.q, 1, mode), want.empty() ? 0u : 1u) << query_text(c.q);
    }
  }
}

TEST(ReferenceIndex, Bm25FollowsTheFormulaAndRanksByIt) {
  const ReferenceIndex index(fixture());
  const uint32_t cat = *index.term_id("cat");
  // N = 7, n = 3, avgdl = 21 / 7 = 3; document 1 has tf 2 and length 4.
  const double idf = std::log(1.0 + (7 - 3 + 0.5) / (3 + 0.5));
  const double want = idf * 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 4 / 3.0));
  EXPECT_NEAR(index.bm25(cat, 1), want, 1e-12);
  EXPECT_EQ(index.bm25(cat, 2), 0.0);

  // tf 2 in a short document beats tf 1; equal length and tf tie, broken by document.
  const auto top = index.bm25_top(cat, 2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].doc, 1u);
  EXPECT_EQ(top[1].doc, 4u);  // length 4 beats document 0's 6
  EXPECT_EQ(index.bm25_top(cat, 10).size(), 3u);

  const uint32_t fox = *index.term_id("fox");
  const auto foxes = index.bm25_top(fox, 5);
  ASSERT_EQ(foxes.size(), 2u);
  EXPECT_EQ(foxes[0].score, foxes[1].score);
  EXPECT_EQ(foxes[0].doc, 5u);
}

// With field-norm lengths a long document's length is the one its one-byte norm keeps, so BM25
// follows the formula over that length, while short documents keep their exact length.
TEST(ReferenceIndex, FieldNormLengthsAreTheLengthsANormKeeps) {
  std::string long_doc = "cat";
  for (int i = 0; i < 56; ++i) long_doc += " w" + std::to_string(i);  // 57 tokens
  const ReferenceIndex index(Corpus{.name = "norms", .documents = {long_doc, "cat dog"}});
  const uint32_t cat = *index.term_id("cat");
  const double kept = kestrow::formats::fieldnorm::FieldNormReader::id_to_fieldnorm(
      kestrow::formats::fieldnorm::FieldNormReader::fieldnorm_to_id(57));
  ASSERT_LT(kept, 57.0);
  const double idf = std::log(1.0 + (2 - 2 + 0.5) / (2 + 0.5));
  const double avg = 59.0 / 2;
  auto bm25 = [&](double length) { return idf * 2.2 / (1 + 1.2 * (0.25 + 0.75 * length / avg)); };
  EXPECT_NEAR(index.bm25(cat, 0), bm25(57), 1e-12);
  EXPECT_NEAR(index.bm25(cat, 0, Lengths::FieldNorm), bm25(kept), 1e-12);
  EXPECT_NEAR(index.bm25(cat, 1, Lengths::FieldNorm), bm25(2), 1e-12);
  EXPECT_EQ(index.bm25_top(cat, 1, Lengths::FieldNorm).front().doc, 1u);
}

}  // namespace
}  // namespace bench_corpus
