// The BM25 weight: idf, the length table, the several ways to make a weight, boosts, bounds and the
// explanation tree.
#include "kestrow/formats/query/bm25.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "kestrow_common/assert.h"

namespace kestrow::formats::query {
namespace {

using documents::schema::Field;
using documents::schema::Term;

TEST(Bm25, Idf) {
  EXPECT_FLOAT_EQ(bm25::idf(0, 10), 3.0910425f);  // ln 22
  // The 1 added inside the logarithm keeps a term that occurs in every document above zero: 0.5 /
  // 1000.5 is about 0.0005, so the weight is tiny but still positive.
  const float every_doc = bm25::idf(1000, 1000);
  EXPECT_GT(every_doc, 0.0f);
  EXPECT_FLOAT_EQ(every_doc, std::log(1.0f + 0.5f / 1000.5f));
  // A document frequency above the document count is a caller error and throws instead of
  // returning a number. The text puts the count first, hence "10 >= 11".
  try {
    (void)bm25::idf(11, 10);
    FAIL();
  } catch (const AssertionFailure& e) {
    EXPECT_EQ(e.text(), "10 >= 11");
  }
}

TEST(Bm25, LengthTableAndScores) {
  const Bm25Weight w = Bm25Weight::for_one_term(3, 100, 4.0f);
  EXPECT_EQ(w.cache()[4], 1.2f);  // ((4 × 0.75) / 4 + 0.25) × 1.2 exactly
  EXPECT_EQ(w.weight(), bm25::idf(3, 100) * 2.2f);
  // The factor is freq / (freq + cache entry), so length id 4 with one occurrence gives 1 / (1 +
  // 1.2).
  EXPECT_EQ(w.tf_factor(4, 1), 1.0f / (1.2f + 1.0f));
  EXPECT_EQ(w.score(4, 1), w.weight() * w.tf_factor(4, 1));
  EXPECT_EQ(w.max_score(), w.score(255, 2013265944u));

  // With scoring disabled every matching document scores exactly 1.
  const Bm25Weight disabled = Bm25Weight::new_weight(Explanation("<no score>", 1.0f), 1.0f);
  EXPECT_EQ(disabled.weight(), 2.2f);
  EXPECT_EQ(disabled.cache()[1], 1.2f);
  // The 1 comes from two values cancelling: 2.2 × 1 / (1 + 1.2). It needs both length id 1 and a
  // frequency of 1.
  EXPECT_EQ(disabled.score(1, 1), 1.0f);

  // A boost yields a new weight and scales just the multiplier; the length table stays equal.
  // Doubling a float is exact, so the comparisons need no tolerance.
  const Bm25Weight boosted = w.boost_by(2.0f);
  EXPECT_EQ(boosted.score(7, 3), 2.0f * w.score(7, 3));
  EXPECT_EQ(boosted.max_score(), 2.0f * w.max_score());
  EXPECT_EQ(boosted.cache(), w.cache());

  EXPECT_FALSE(Bm25Weight::for_one_term_without_explain(3, 100, 4.0f).idf_explain().has_value());
  EXPECT_EQ(Bm25Weight::for_one_term_without_explain(3, 100, 4.0f).score(9, 2), w.score(9, 2));
}

// In-memory statistics with 4000 tokens in 1000 documents, so the average field length is 4.
// Frequencies are keyed by the term's value bytes and ignore the field; a text missing from the
// map makes at() throw.
class FakeStatistics final : public Bm25StatisticsProvider {
 public:
  std::map<std::string, uint64_t> doc_freqs;
  bool fail_tokens = false;
  Result<uint64_t> total_num_tokens(Field) const override {
    if (fail_tokens) return std::unexpected(KestrowError::system_error("tokens"));
    return 4000;
  }
  Result<uint64_t> total_num_docs() const override { return 1000; }
  Result<uint64_t> doc_freq(const Term& term) const override {
    auto v = term.serialized_value_bytes();
    return doc_freqs.at(std::string(v.begin(), v.end()));
  }
};

TEST(Bm25, ForTerms) {
  FakeStatistics stats;
  stats.doc_freqs = {{"a", 10}, {"b", 300}};
  const std::vector<Term> one = {Term::from_field_text(Field(0), "a")};
  const Bm25Weight single = *Bm25Weight::for_terms(stats, one);
  const Bm25Weight direct = Bm25Weight::for_one_term(10, 1000, 4.0f);
  EXPECT_EQ(single.weight(), direct.weight());
  EXPECT_EQ(single.cache(), direct.cache());
  EXPECT_EQ(single.idf_explain()->description(),
            "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  EXPECT_EQ(single.idf_explain()->details()->size(), 2u);

  const std::vector<Term> two = {Term::from_field_text(Field(0), "a"),
                                 Term::from_field_text(Field(0), "b")};
  const Bm25Weight pair = *Bm25Weight::for_terms(stats, two);
  // For several terms the idf values are added first and the sum is multiplied by 2.2 once. The
  // explanation then shrinks to a bare "idf" without details.
  EXPECT_EQ(pair.weight(), (bm25::idf(10, 1000) + bm25::idf(300, 1000)) * 2.2f);
  EXPECT_EQ(pair.idf_explain()->description(), "idf");
  EXPECT_FALSE(pair.idf_explain()->details().has_value());

  stats.fail_tokens = true;
  EXPECT_EQ(Bm25Weight::for_terms(stats, one).error().kind(), KestrowError::Kind::SystemError);

  // Returns the assertion text, or "none" if nothing was thrown. The token count still fails at
  // this point, so both checks on the terms have to fire before that error is returned.
  auto assertion_text = [&](std::vector<Term> terms) {
    try {
      (void)Bm25Weight::for_terms(stats, terms);
    } catch (const AssertionFailure& e) {
      return e.text();
    }
    return std::string("none");
  };
  EXPECT_EQ(assertion_text({}), "Bm25 requires at least one term");
  EXPECT_EQ(
      assertion_text({Term::from_field_text(Field(0), "a"), Term::from_field_text(Field(1), "a")}),
      "All terms must belong to the same field.");
}

TEST(Bm25, ExplanationTree) {
  // Boosting first shows where the factor 3 goes: it is part of the root value, while the three
  // child nodes multiply to the unboosted score.
  const Bm25Weight w = Bm25Weight::for_one_term(10, 1000, 4.0f).boost_by(3.0f);
  const Explanation e = w.explain(12, 2);
  EXPECT_EQ(e.description(), "TermQuery, product of...");
  EXPECT_EQ(e.value(), w.score(12, 2));
  ASSERT_EQ(e.details()->size(), 3u);
  const auto& d = *e.details();
  EXPECT_EQ(d[0].description(), "(K1+1)");
  EXPECT_EQ(d[0].value(), 2.2f);
  EXPECT_EQ(d[1].value(), bm25::idf(10, 1000));  // the boost is not a node of its own
  EXPECT_EQ(d[2].description(), "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
  // Worked through: 2 / (2 + 1.2 × (0.25 + 0.75 × 12 / 4)) = 2 / 5 = 0.4.
  EXPECT_EQ(d[2].value(), w.tf_factor(12, 2));
  const std::vector<std::pair<std::string, float>> tf_details = {
      {"freq, occurrences of term within document", 2.0f},
      {"k1, term saturation parameter", 1.2f},
      {"b, length normalization parameter", 0.75f},
      {"dl, length of field", 12.0f},
      {"avgdl, average length of field", 4.0f}};
  ASSERT_EQ(d[2].details()->size(), tf_details.size());
  for (size_t i = 0; i < tf_details.size(); ++i) {
    EXPECT_EQ((*d[2].details())[i].description(), tf_details[i].first);
    EXPECT_EQ((*d[2].details())[i].value(), tf_details[i].second);
  }
  // Without an idf explanation the tree has two details.
  EXPECT_EQ(Bm25Weight::for_one_term_without_explain(1, 2, 1.0f).explain(1, 1).details()->size(),
            2u);
}

}  // namespace
}  // namespace kestrow::formats::query
