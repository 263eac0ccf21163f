/*
 * Tests the query generator on a made-up corpus: that a seed fixes the queries, that each kind has
 * the right number of terms and finds something, and that the query text parses into the intended
 * tree. The fixture builds the corpus and its index once, and its tests only read them. The last
 * test uses tiny corpora of its own to reach the errors.
 */
#include "bench_corpus/query_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "kestrow_query_grammar/query_grammar.h"

namespace bench_corpus {
namespace {

// 3000 lines of 3 to 14 words from a 600-word vocabulary with a steep frequency curve, some with
// punctuation, so the generator meets common, middling and rare terms.
Corpus synthetic_corpus() {
  // A fixed start value makes the corpus the same on every run, whatever the standard library.
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so only the top 31 are used.
    return state >> 33;
  };
  Corpus c{.name = "synthetic", .documents = {}};
  for (int d = 0; d < 3000; ++d) {
    std::string line;
    const int words = 3 + static_cast<int>(next() % 12);
    // Word numbers run from 0 to 598, as 599 * 599 / 600 rounds down to 598. The two draws may be
    // evaluated in either order without changing their product.
    for (int w = 0; w < words; ++w) {
      // The product of two uniform draws favours small word numbers.
      const uint64_t word = (next() % 600) * (next() % 600) / 600;
      line += "Word" + std::to_string(word) + (next() % 7 == 0 ? ", " : " ");
    }
    c.documents.push_back(line);
  }
  return c;
}

// The corpus and index are shared by all tests of the suite, since building them for each one
// would repeat the same work.
class QueryGeneratorTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    corpus_ = new Corpus(synthetic_corpus());
    index_ = new ReferenceIndex(*corpus_);
  }
  static void TearDownTestSuite() {
    delete index_;
    delete corpus_;
  }
  static inline Corpus* corpus_ = nullptr;
  static inline ReferenceIndex* index_ = nullptr;
};

// The third set differs only in its seed, so a generator that ignored the seed would fail here.
TEST_F(QueryGeneratorTest, SameSeedSameQueriesOtherSeedOthers) {
  auto a = generate_queries(*index_, {.per_kind = 50, .seed = 7});
  auto b = generate_queries(*index_, {.per_kind = 50, .seed = 7});
  auto c = generate_queries(*index_, {.per_kind = 50, .seed = 8});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST_F(QueryGeneratorTest, EveryKindHasItsShapeAndItsHits) {
  const size_t per_kind = 200;
  auto queries = generate_queries(*index_, {.per_kind = per_kind, .seed = 1});
  ASSERT_TRUE(queries.has_value()) << queries.error();
  ASSERT_EQ(queries->size(), per_kind * kAllKinds.size());

  // Collects every term count seen for a kind. Comparing whole sets below proves both that no
  // other count occurs and that each allowed one does.
  std::map<QueryKind, std::set<size_t>> sizes;
  std::vector<size_t> term_ranks;
  const auto order = index_->terms_by_frequency();
  for (size_t i = 0; i < queries->size(); ++i) {
    const Query& q = (*queries)[i];
    // With 200 queries for each kind, query 450 falls in group 2, the third kind.
    ASSERT_EQ(q.kind, kAllKinds[i / per_kind]) << "queries are grouped by kind";
    sizes[q.kind].insert(q.terms.size());
    for (const auto& t : q.terms) ASSERT_TRUE(index_->term_id(t).has_value()) << t;
    // Phrases are left out of the check that follows, because running text can repeat a word.
    const std::set<std::string> distinct(q.terms.begin(), q.terms.end());
    if (is_disjunction(q.kind) || is_conjunction(q.kind)) {
      EXPECT_EQ(distinct.size(), q.terms.size()) << query_text(q);
    }
    // AND terms come from one document and phrases from its text: each has at least one hit.
    if (is_conjunction(q.kind) || is_phrase(q.kind)) {
      // A limit of 1 is enough to show that a hit exists. WithGaps is the stricter reading for
      // phrases, and the generator picks only runs without a gap.
      EXPECT_GE(index_->count_matches(q, 1, Positions::WithGaps), 1u) << query_text(q);
    }
    if (q.kind == QueryKind::Term) {
      // The rank is the term's place in the frequency order, counted from 0 for the most common.
      const uint32_t id = *index_->term_id(q.terms[0]);
      term_ranks.push_back(
          static_cast<size_t>(std::find(order.begin(), order.end(), id) - order.begin()));
    }
  }
  EXPECT_EQ(sizes[QueryKind::Term], (std::set<size_t>{1}));
  EXPECT_EQ(sizes[QueryKind::Or], (std::set<size_t>{2, 3, 4}));
  EXPECT_EQ(sizes[QueryKind::And], (std::set<size_t>{2, 3}));
  EXPECT_EQ(sizes[QueryKind::Phrase2], (std::set<size_t>{2}));
  EXPECT_EQ(sizes[QueryKind::Phrase3], (std::set<size_t>{3}));
  EXPECT_EQ(sizes[QueryKind::And3], (std::set<size_t>{3}));
  EXPECT_EQ(sizes[QueryKind::Or3], (std::set<size_t>{3}));

  // Single terms span the frequency range: the ten most common words and the rarer half both occur.
  const size_t v = index_->vocabulary_size();
  // Ranks are drawn log-uniformly, so with 599 terms about 37 in 100 draws fall in the first ten
  // and about 11 in 100 in the rarer half. Among 200 draws both are all but certain, and the fixed
  // seed keeps the outcome stable.
  EXPECT_TRUE(std::any_of(term_ranks.begin(), term_ranks.end(), [](size_t r) { return r < 10; }));
  EXPECT_TRUE(
      std::any_of(term_ranks.begin(), term_ranks.end(), [v](size_t r) { return r >= v / 2; }));
}

// The query text is what the engine's query parser will be given; the grammar must read it as the
// intended tree.
TEST_F(QueryGeneratorTest, QueryTextParsesAsIntended) {
  namespace g = kestrow_query_grammar;
  using g::user_input_ast::Delimiter;
  using g::user_input_ast::UserInputAst;
  using g::user_input_ast::UserInputLiteral;

  // Gives null both for a tree that is not a leaf and for a leaf of another type, so callers must
  // test the result before using it.
  auto literal_of = [](const UserInputAst& ast) -> const UserInputLiteral* {
    const auto* leaf = ast.as_leaf();
    return leaf ? leaf->leaf->get_if<UserInputLiteral>() : nullptr;
  };

  auto queries = generate_queries(*index_, {.per_kind = 20, .seed = 3});
  ASSERT_TRUE(queries.has_value());
  for (const Query& q : *queries) {
    const std::string text = query_text(q);
    auto ast = g::query_grammar::parse_query(text);
    ASSERT_TRUE(ast.has_value()) << text;
    // A phrase must come back as one quoted literal, not as a clause of separate words.
    if (q.kind == QueryKind::Term || is_phrase(q.kind)) {
      const auto* lit = literal_of(*ast);
      ASSERT_NE(lit, nullptr) << text;
      EXPECT_FALSE(lit->field.has_value());
      if (q.kind == QueryKind::Term) {
        EXPECT_EQ(lit->phrase, q.terms[0]);
        EXPECT_EQ(lit->delimiter, Delimiter::Unquoted);
      } else {
        EXPECT_EQ(lit->phrase,
                  q.terms[0] + " " + q.terms[1] + (q.terms.size() == 3 ? " " + q.terms[2] : ""));
        EXPECT_EQ(lit->delimiter, Delimiter::DoubleQuotes);
      }
      continue;
    }
    const auto* clause = ast->as_clause();
    ASSERT_NE(clause, nullptr) << text;
    ASSERT_EQ(clause->entries.size(), q.terms.size()) << text;
    // AND makes every entry required and OR makes every entry optional; the entries must also keep
    // the order of the query's terms.
    const auto want = is_conjunction(q.kind) ? g::occur::Occur::Must : g::occur::Occur::Should;
    for (size_t i = 0; i < q.terms.size(); ++i) {
      EXPECT_EQ(clause->entries[i].occur, want) << text;
      const auto* lit = literal_of(clause->entries[i].ast);
      ASSERT_NE(lit, nullptr) << text;
      EXPECT_EQ(lit->phrase, q.terms[i]);
    }
  }
}

TEST(QueryGenerator, FailsWhenTheCorpusCannotGiveAKind) {
  // One word a line: terms and OR queries, but no AND of two terms and no phrase.
  const ReferenceIndex single(
      Corpus{.name = "w", .documents = {"alpha", "beta", "gamma", "delta"}});
  // Four terms are just enough for OR queries, so the first failure is the And kind. That kind
  // draws 2 or 3 terms, so the number in the message depends on the seed and on the draws made
  // before it.
  auto r = generate_queries(single, {.per_kind = 3, .seed = 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot draw and queries: no document has 2 distinct terms");

  // Text of punctuation alone gives no tokens, so the vocabulary is empty and the call fails
  // before anything is drawn.
  const ReferenceIndex empty(Corpus{.name = "e", .documents = {"...", "--"}});
  EXPECT_FALSE(generate_queries(empty, {.per_kind = 1, .seed = 1}).has_value());
}

}  // namespace
}  // namespace bench_corpus
