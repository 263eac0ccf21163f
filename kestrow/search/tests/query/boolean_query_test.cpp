// Boolean queries over real segments: the clause combinations, explanations and debug text, and
// a property test on random indexes: every path (the plain scorers, top-N collection through
// block-max WAND and the pruning loops) gives the documents and scores of the exhaustive
// evaluation of the clauses.
#include "kestrow/search/query/boolean_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/query/all_query.h"
#include "kestrow/search/query/block_wand.h"
#include "kestrow/search/query/term_query.h"
#include "kestrow/search/query/term_weight.h"
#include "scoring_fixture.h"

namespace kestrow::search::query {
using formats::query::Bm25Weight;
using formats::query::DocId;
using formats::query::Explanation;
namespace {

using testing::ScoringIndex;
using Hits = std::vector<std::pair<DocId, float>>;

constexpr float kLowest = std::numeric_limits<float>::lowest();

BoxedQuery term_query(const ScoringIndex& index, documents::schema::Field field,
                      std::string_view word) {
  return std::make_unique<TermQuery>(index.term(field, word),
                                     documents::schema::IndexRecordOption::WithFreqs);
}

BooleanQuery boolean(Occur o1, BoxedQuery q1, Occur o2, BoxedQuery q2) {
  std::vector<std::pair<Occur, BoxedQuery>> clauses;
  clauses.emplace_back(o1, std::move(q1));
  clauses.emplace_back(o2, std::move(q2));
  return BooleanQuery(std::move(clauses));
}

Hits for_each_hits(const Weight& weight, const segment::index::SegmentReader& reader) {
  Hits hits;
  auto r = weight.for_each(reader, [&](DocId d, float s) { hits.emplace_back(d, s); });
  EXPECT_TRUE(r) << r.error().to_string();
  return hits;
}

Hits scorer_hits(const Weight& weight, const segment::index::SegmentReader& reader) {
  auto scorer = weight.scorer(reader, 1.0f);
  EXPECT_TRUE(scorer);
  Hits hits;
  for_each_scored_doc(**scorer, [&](DocId d, float s) { hits.emplace_back(d, s); });
  return hits;
}

std::vector<DocId> block_docs(const Weight& weight, const segment::index::SegmentReader& reader) {
  std::vector<DocId> docs;
  EXPECT_TRUE(weight.for_each_no_score(
      reader, [&](std::span<const DocId> b) { docs.insert(docs.end(), b.begin(), b.end()); }));
  return docs;
}

class BooleanQueryTest : public ::testing::Test {
 protected:
  BooleanQueryTest() {
    index_.add_segment({"a b", "a", "b c", "c", "a c", "d"});
    searcher_.emplace(index_.searcher());
  }
  const segment::index::SegmentReader& reader() const { return searcher_->segment_reader(0); }
  BoxedWeight weight(const Query& query, bool scoring = true) const {
    auto w = query.weight(scoring ? ScoringMode::enabled_from_searcher(*searcher_)
                                  : ScoringMode::disabled_from_searcher(*searcher_));
    EXPECT_TRUE(w) << w.error().to_string();
    return std::move(*w);
  }
  // The term's score in every document that holds it.
  std::map<DocId, float> term_scores(std::string_view word) const {
    std::map<DocId, float> out;
    for (const auto& [d, s] : for_each_hits(*weight(*term(word)), reader())) out[d] = s;
    return out;
  }
  BoxedQuery term(std::string_view word) const {
    return term_query(index_, index_.fields().body, word);
  }

  ScoringIndex index_;
  std::optional<Searcher> searcher_;
};

TEST_F(BooleanQueryTest, ClauseCombinations) {
  const auto a = term_scores("a");
  const auto b = term_scores("b");
  const auto c = term_scores("c");
  struct Case {
    const char* name;
    std::vector<std::pair<Occur, std::string>> clauses;
    bool scoring;
    Hits expected;
  } cases[] = {
      {"no clause", {}, true, {}},
      {"one MustNot", {{Occur::MustNot, "a"}}, true, {}},
      {"MustNot only", {{Occur::MustNot, "a"}, {Occur::MustNot, "b"}}, true, {}},
      {"one Should", {{Occur::Should, "b"}}, true, {{0, b.at(0)}, {2, b.at(2)}}},
      {"one Must", {{Occur::Must, "c"}}, true, {{2, c.at(2)}, {3, c.at(3)}, {4, c.at(4)}}},
      {"Should a, Should b",
       {{Occur::Should, "a"}, {Occur::Should, "b"}},
       true,
       {{0, a.at(0) + b.at(0)}, {1, a.at(1)}, {2, b.at(2)}, {4, a.at(4)}}},
      {"Should with scoring off scores 1",
       {{Occur::Should, "a"}, {Occur::Should, "b"}},
       false,
       {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {4, 1.0f}}},
      {"Must c, Should a",
       {{Occur::Must, "c"}, {Occur::Should, "a"}},
       true,
       {{2, c.at(2)}, {3, c.at(3)}, {4, c.at(4) + a.at(4)}}},
      {"Must c, Should a, scoring off: the Must docs",
       {{Occur::Must, "c"}, {Occur::Should, "a"}},
       false,
       {{2, 1.0f}, {3, 1.0f}, {4, 1.0f}}},
      {"Must a, MustNot b",
       {{Occur::Must, "a"}, {Occur::MustNot, "b"}},
       true,
       {{1, a.at(1)}, {4, a.at(4)}}},
      {"Must a, Must c", {{Occur::Must, "a"}, {Occur::Must, "c"}}, true, {{4, a.at(4) + c.at(4)}}},
      {"Should a, Should c, MustNot b",
       {{Occur::Should, "a"}, {Occur::Should, "c"}, {Occur::MustNot, "b"}},
       true,
       {{1, a.at(1)}, {3, c.at(3)}, {4, a.at(4) + c.at(4)}}},
      {"absent term among Should",
       {{Occur::Should, "zzz"}, {Occur::Should, "d"}},
       true,
       {{5, term_scores("d").at(5)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<Occur, BoxedQuery>> clauses;
    for (const auto& [occur, word] : c.clauses) clauses.emplace_back(occur, term(word));
    const BooleanQuery query(std::move(clauses));
    const BoxedWeight w = weight(query, c.scoring);
    EXPECT_EQ(scorer_hits(*w, reader()), c.expected);
    EXPECT_EQ(for_each_hits(*w, reader()), c.expected);
    std::vector<DocId> docs;
    for (const auto& hit : c.expected) docs.push_back(hit.first);
    EXPECT_EQ(block_docs(*w, reader()), docs);
    EXPECT_EQ(*w->count(reader()), docs.size());
    EXPECT_EQ(*query.count(*searcher_), docs.size());
    Hits pruned;
    ASSERT_TRUE(w->for_each_pruning(kLowest, reader(), [&](DocId d, float s) {
      pruned.emplace_back(d, s);
      return kLowest;
    }));
    EXPECT_EQ(pruned, c.expected) << "the lowest threshold offers every document";
  }
}

TEST_F(BooleanQueryTest, ANonTermShouldClauseIsSummedByTheUnion) {
  const auto a = term_scores("a");
  const BooleanQuery query =
      boolean(Occur::Should, term("a"), Occur::Should, std::make_unique<AllQuery>());
  const BoxedWeight w = weight(query);
  const Hits expected = {{0, a.at(0) + 1.0f}, {1, a.at(1) + 1.0f}, {2, 1.0f},
                         {3, 1.0f},           {4, a.at(4) + 1.0f}, {5, 1.0f}};
  EXPECT_EQ(for_each_hits(*w, reader()), expected);
  auto top = searcher_->search(query, TopDocs::with_limit(2));
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ(top->at(0).first, std::max({a.at(0), a.at(1), a.at(4)}) + 1.0f);
}

TEST_F(BooleanQueryTest, ExplanationsAndDebugText) {
  const BooleanQuery query = boolean(Occur::Should, term("a"), Occur::Should, term("b"));
  EXPECT_EQ(query.box_clone()->debug_string(),
            "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), "
            "(Should, TermQuery(Term(field=0, type=Str, \"b\")))] }");
  std::vector<std::string> terms;
  query.query_terms(
      [&](const documents::schema::Term& t, bool) { terms.push_back(t.debug_string()); });
  EXPECT_EQ(terms.size(), 2u);

  const auto a = term_scores("a");
  const auto b = term_scores("b");
  auto both = query.explain(*searcher_, DocAddress{0, 0});
  ASSERT_TRUE(both) << both.error().to_string();
  EXPECT_EQ(both->description(), "BooleanClause. sum of ...");
  EXPECT_EQ(both->value(), a.at(0) + b.at(0));
  ASSERT_EQ(both->details()->size(), 2u);
  for (const Explanation& d : *both->details())
    EXPECT_EQ(d.description(), "TermQuery, product of...");
  auto one = query.explain(*searcher_, DocAddress{0, 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->details()->size(), 1u);
  EXPECT_EQ(one->value(), a.at(1));
  auto none = query.explain(*searcher_, DocAddress{0, 3});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "An invalid argument was passed: 'Document #(3) does not match'");

  const BoxedWeight unscored = weight(query, false);
  auto flat = unscored->explain(reader(), 2);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->description(), "BooleanQuery with no scoring");
  EXPECT_EQ(flat->value(), 1.0f);
  EXPECT_FALSE(flat->details());
}

TEST_F(BooleanQueryTest, AClauseThatCannotBeBuiltFailsTheQuery) {
  const BooleanQuery query =
      boolean(Occur::Should, term("a"), Occur::Must, term_query(index_, index_.fields().note, "a"));
  auto w = query.weight(ScoringMode::enabled_from_searcher(*searcher_));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "Schema error: 'Field \"note\" is not indexed.'");
}

TEST(BlockWandTest, BlocksWhoseSummedBoundsCannotBeatTheThresholdAreNotDecoded) {
  // Every text has five tokens, so every document has the average length. "x" is in three of
  // every four documents (18 blocks of 128), "y" in every eighth (3 blocks), and two documents
  // hold "x" four times: only the blocks of "x" around them can beat the threshold.
  constexpr DocId kDocs = 3072;
  const std::set<DocId> hot = {1000, 2504};
  std::vector<std::string> texts;
  for (DocId d = 0; d < kDocs; ++d) {
    if (hot.contains(d)) {
      texts.push_back("x x x x y");
    } else if (d % 8 == 0) {
      texts.push_back("x y f f f");
    } else if (d % 4 != 3) {
      texts.push_back("x f f f f");
    } else {
      texts.push_back("f f f f f");
    }
  }
  ScoringIndex index;
  index.add_segment(texts);
  const Searcher searcher = index.searcher();
  const segment::index::SegmentReader& reader = searcher.segment_reader(0);
  const ScoringMode mode = ScoringMode::enabled_from_searcher(searcher);
  auto weight_of = [&](std::string_view word) {
    auto w = TermQuery(index.term(index.fields().body, word),
                       documents::schema::IndexRecordOption::WithFreqs)
                 .specialized_weight(mode);
    EXPECT_TRUE(w) << w.error().to_string();
    return std::move(*w);
  };
  const TermWeight x = weight_of("x");
  const TermWeight y = weight_of("y");
  std::vector<TermScorer> scorers;
  for (const TermWeight* w : {&x, &y}) {
    auto scorer = w->specialized_scorer(reader, 1.0f);
    ASSERT_TRUE(scorer) << scorer.error().to_string();
    ASSERT_TRUE(scorer->has_block_bounds());
    scorers.push_back(std::move(*scorer));
  }
  ASSERT_EQ(scorers[0].size_hint(), 18u * 128u);

  const Bm25Weight& bx = scorers[0].similarity_weight();
  const Bm25Weight& by = scorers[1].similarity_weight();
  const uint8_t norm = reader.get_fieldnorms_reader(index.fields().body)->fieldnorm_id(0);
  const float plain = by.score(norm, 1) + bx.score(norm, 1);
  const float best = by.score(norm, 1) + bx.score(norm, 4);
  const float threshold = (plain + best) / 2.0f;
  // Neither term alone can beat the threshold on its whole-list bound, so every pivot needs both,
  // and only the blocks of "x" that hold a hot document have bounds that sum above it.
  ASSERT_LE(scorers[0].max_score(), threshold);
  ASSERT_LT(plain, threshold);
  ASSERT_GT(best, threshold);

  std::vector<DocId> offered;
  block_wand(scorers, threshold, [&](DocId d, float score) {
    offered.push_back(d);
    EXPECT_EQ(score, best) << d;
    return threshold;
  });
  EXPECT_EQ(offered, (std::vector<DocId>(hot.begin(), hot.end())));
  // "x": the block loaded on opening and the two blocks of the hot documents; the fifteen others
  // were passed over on their skip entries.
  EXPECT_EQ(scorers[0].postings().block_cursor().blocks_decoded(), 3u);
}

TEST(BlockWandTest, ALonePivotIsPassedOverOnlyWithinTheBlocksBehindIt) {
  // Every text has five tokens. "x" is in every third document, twice, and "y" in every other
  // one, once, except the first document of each block of "y", which holds it four times alone:
  // the summed block bounds pass everywhere, while no document of "x" twice and "y" once can beat
  // the threshold. Only the few documents "x x x x y" can, and most blocks of "x" hold none of
  // them, so their bound is too low for them: a walk over "y" that trusted the bound of the block
  // "x" stood on past that block's end would pass over some of them.
  constexpr DocId kDocs = 6144;
  std::vector<std::string> texts;
  std::set<DocId> winners;
  uint32_t y_docs = 0;
  for (DocId d = 0; d < kDocs; ++d) {
    const bool winner = d % 1000 == 700;
    const bool x = d % 3 == 0 || winner;
    const bool y = d % 2 == 0 || winner;
    if (y && y_docs++ % 128 == 0) {
      texts.push_back("y y y y f");
    } else if (winner) {
      texts.push_back("x x x x y");
      winners.insert(d);
    } else {
      texts.push_back(std::string(x ? "x x " : "f f ") + (y ? "y " : "f ") + "f f");
    }
  }
  ScoringIndex index;
  index.add_segment(texts);
  const Searcher searcher = index.searcher();
  const segment::index::SegmentReader& reader = searcher.segment_reader(0);
  const ScoringMode mode = ScoringMode::enabled_from_searcher(searcher);
  std::vector<TermWeight> weights;
  std::vector<std::map<DocId, float>> term_scores;
  for (std::string_view word : {"x", "y"}) {
    auto w = TermQuery(index.term(index.fields().body, word),
                       documents::schema::IndexRecordOption::WithFreqs)
                 .specialized_weight(mode);
    ASSERT_TRUE(w) << w.error().to_string();
    std::map<DocId, float> scores;
    ASSERT_TRUE(w->for_each(reader, [&](DocId d, float s) { scores[d] = s; }));
    term_scores.push_back(std::move(scores));
    weights.push_back(std::move(*w));
  }
  std::map<DocId, float> reference;
  for (const auto& scores : term_scores) {
    for (const auto& [d, s] : scores) reference[d] += s;
  }
  const uint8_t norm = reader.get_fieldnorms_reader(index.fields().body)->fieldnorm_id(0);
  const Bm25Weight& bx = weights[0].similarity_weight();
  const Bm25Weight& by = weights[1].similarity_weight();
  const float winner = bx.score(norm, 4) + by.score(norm, 1);
  const float threshold = std::nextafter(winner, 0.0f);

  // Pivots need both terms; the blocks pass on their bounds, the single documents do not.
  std::vector<TermScorer> scorers;
  for (const TermWeight& w : weights) {
    auto scorer = w.specialized_scorer(reader, 1.0f);
    ASSERT_TRUE(scorer) << scorer.error().to_string();
    ASSERT_LE(scorer->max_score(), threshold);
    scorers.push_back(std::move(*scorer));
  }
  ASSERT_GT(bx.score(norm, 2) + by.score(norm, 4), threshold);
  ASSERT_LE(bx.score(norm, 2) + by.score(norm, 1), threshold);

  std::set<DocId> expected;
  for (const auto& [d, s] : reference) {
    if (s > threshold) expected.insert(d);
  }
  ASSERT_EQ(expected, winners);
  std::set<DocId> offered;
  block_wand(scorers, threshold, [&](DocId d, float score) {
    EXPECT_TRUE(offered.insert(d).second) << "offered twice: " << d;
    EXPECT_EQ(score, reference.at(d)) << d;
    return threshold;
  });
  EXPECT_EQ(offered, expected);
}

// --- Property test ------------------------------------------------------------------------------

// Words of very different frequencies, so that posting lists span many blocks of 128 and their
// block bounds differ; a few long documents spread the field lengths.
std::vector<std::string> random_texts(std::mt19937& rng, size_t n) {
  static const char* words[] = {"a", "b", "c", "d", "e", "f", "g"};
  static const uint32_t weights[] = {30, 20, 12, 8, 4, 2, 1};
  std::discrete_distribution<size_t> pick(std::begin(weights), std::end(weights));
  std::vector<std::string> texts;
  for (size_t i = 0; i < n; ++i) {
    const size_t len = 1 + rng() % (rng() % 10 == 0 ? 30 : 5);
    std::string text;
    for (size_t j = 0; j < len; ++j) {
      text += words[pick(rng)];
      text += ' ';
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

struct Clause {
  Occur occur;
  std::string word;
};

// Scores of one or two clauses are sums whose order does not matter, so they must be equal to the
// bit; three or more may be added up in another order than the reference's, and then round apart.
bool same_score(float a, float b, bool exact) {
  if (exact) return a == b;
  return std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::fabs(b));
}

void expect_score(float got, float reference, bool exact) {
  if (exact) {
    EXPECT_EQ(got, reference);
  } else {
    EXPECT_TRUE(same_score(got, reference, false)) << got << " vs " << reference;
  }
}

// The documents of one segment and their scores, from the clauses' own term scores and the
// boolean rules (alive documents only when `alive_only`).
std::map<DocId, float> exhaustive(const std::vector<Clause>& clauses,
                                  const std::vector<std::map<DocId, float>>& term_scores,
                                  uint32_t max_doc) {
  std::map<DocId, float> out;
  bool has_must = false, has_positive = false;
  for (const Clause& c : clauses) {
    has_must |= c.occur == Occur::Must;
    has_positive |= c.occur != Occur::MustNot;
  }
  if (!has_positive) return out;
  for (DocId d = 0; d < max_doc; ++d) {
    bool any_should = false, all_must = true, excluded = false;
    float score = 0.0f;
    for (size_t i = 0; i < clauses.size(); ++i) {
      const bool holds = term_scores[i].count(d) != 0;
      switch (clauses[i].occur) {
        case Occur::Should:
          any_should |= holds;
          break;
        case Occur::Must:
          all_must &= holds;
          break;
        case Occur::MustNot:
          excluded |= holds;
          break;
      }
      if (holds && clauses[i].occur != Occur::MustNot) score += term_scores[i].at(d);
    }
    if (excluded || !(has_must ? all_must : any_should)) continue;
    out[d] = score;
  }
  return out;
}

// The hits must be a top-k of the reference: as many, each with its reference score, every
// reference hit clearly above the k-th score included, none clearly below it.
void expect_top_k(const std::vector<std::pair<float, DocAddress>>& got,
                  const std::map<DocAddress, float>& reference, size_t k, bool exact) {
  auto close = [exact](float a, float b) { return same_score(a, b, exact); };
  std::vector<float> scores;
  for (const auto& [address, score] : reference) scores.push_back(score);
  std::sort(scores.rbegin(), scores.rend());
  ASSERT_EQ(got.size(), std::min(k, scores.size()));
  if (got.empty()) return;
  const float kth = scores[got.size() - 1];
  std::set<DocAddress> taken;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& [score, address] = got[i];
    const auto it = reference.find(address);
    ASSERT_NE(it, reference.end())
        << "not a match: " << address.segment_ord << "/" << address.doc_id;
    expect_score(score, it->second, exact);
    EXPECT_FALSE(it->second < kth && !close(it->second, kth)) << "below the k-th best";
    if (i > 0) {
      EXPECT_GE(got[i - 1].first, score);
    }
    taken.insert(address);
  }
  for (const auto& [address, score] : reference) {
    if (score > kth && !close(score, kth)) {
      EXPECT_EQ(taken.count(address), 1u)
          << "missing " << address.segment_ord << "/" << address.doc_id << " " << score;
    }
  }
}

TEST(BooleanQueryProperty, EveryPathGivesTheExhaustiveResult) {
  std::mt19937 rng(2024);
  ScoringIndex index;
  const size_t sizes[] = {2500, 900, 300};
  for (size_t n : sizes) {
    std::vector<uint32_t> deleted;
    for (uint32_t d = 0; d < n; ++d) {
      if (rng() % 9 == 0) deleted.push_back(d);
    }
    index.add_segment(random_texts(rng, n), n == 900 ? std::vector<uint32_t>{} : deleted);
  }
  const Searcher searcher = index.searcher();
  const auto& f = index.fields();
  const documents::schema::Field fields[] = {f.body, f.tag, f.flag};
  const char* words[] = {"a", "b", "c", "d", "e", "f", "g", "zzz"};

  for (int round = 0; round < 120; ++round) {
    const documents::schema::Field field = fields[(round / 3) % 3];
    std::vector<Clause> clauses;
    const size_t n = 2 + rng() % 5;
    // A third of the queries are pure disjunctions (the block-max WAND path).
    for (size_t i = 0; i < n; ++i) {
      const Occur occur = round % 3 == 1 ? Occur::Should : static_cast<Occur>(rng() % 3);
      clauses.push_back({occur, words[rng() % 8]});
    }
    size_t positive = 0;
    for (const Clause& c : clauses) positive += c.occur != Occur::MustNot;
    const bool exact = positive <= 2;
    auto close = [exact](float a, float b) { return same_score(a, b, exact); };
    std::string text;
    for (const Clause& c : clauses) text += std::string(to_string(c.occur)) + ":" + c.word + " ";
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << " field " << field.field_id() << " " << text);

    std::vector<std::pair<Occur, BoxedQuery>> subqueries;
    for (const Clause& c : clauses)
      subqueries.emplace_back(c.occur, term_query(index, field, c.word));
    const BooleanQuery query(std::move(subqueries));
    auto weight = query.weight(ScoringMode::enabled_from_searcher(searcher));
    ASSERT_TRUE(weight);

    std::map<DocAddress, float> alive_reference;
    for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      const segment::index::SegmentReader& reader = searcher.segment_reader(ord);
      std::vector<std::map<DocId, float>> term_scores;
      for (const Clause& c : clauses) {
        auto tw =
            term_query(index, field, c.word)->weight(ScoringMode::enabled_from_searcher(searcher));
        std::map<DocId, float> scores;
        for (const auto& [d, s] : for_each_hits(**tw, reader)) scores[d] = s;
        term_scores.push_back(std::move(scores));
      }
      const auto reference = exhaustive(clauses, term_scores, reader.max_doc());
      for (const auto& [d, s] : reference) {
        if (!reader.is_deleted(d)) alive_reference[DocAddress{ord, d}] = s;
      }
      // The plain scorer and for_each: exactly the documents and their scores.
      for (const Hits& hits : {for_each_hits(**weight, reader), scorer_hits(**weight, reader)}) {
        ASSERT_EQ(hits.size(), reference.size());
        auto it = reference.begin();
        for (const auto& [d, s] : hits) {
          EXPECT_EQ(d, it->first);
          SCOPED_TRACE(d);
          expect_score(s, it->second, exact);
          ++it;
        }
      }
      // Pruning with a threshold held at one reference score: exactly the documents above it.
      if (!reference.empty()) {
        std::vector<float> scores;
        for (const auto& [d, s] : reference) scores.push_back(s);
        std::nth_element(scores.begin(), scores.begin() + scores.size() / 10, scores.end(),
                         std::greater<float>());
        const float threshold = scores[scores.size() / 10];
        std::set<DocId> offered;
        ASSERT_TRUE((*weight)->for_each_pruning(threshold, reader, [&](DocId d, float s) {
          EXPECT_GT(s, threshold);
          const auto it = reference.find(d);
          EXPECT_NE(it, reference.end()) << "not a match: " << d;
          if (it != reference.end()) expect_score(s, it->second, exact);
          offered.insert(d);
          return threshold;
        }));
        for (const auto& [d, s] : reference) {
          if (s > threshold && !close(s, threshold)) {
            EXPECT_EQ(offered.count(d), 1u) << "skipped " << d << " scoring " << s;
          }
        }
      }
    }
    for (size_t k : {1u, 10u, 100u}) {
      for (const TopDocs& collector :
           {TopDocs::with_limit(k), TopDocs::with_limit(k).with_exact_threshold()}) {
        SCOPED_TRACE(::testing::Message() << "top " << k);
        auto top = searcher.search(query, collector);
        ASSERT_TRUE(top) << top.error().to_string();
        expect_top_k(*top, alive_reference, k, exact);
      }
    }
  }
}

}  // namespace
}  // namespace kestrow::search::query
