// Each peer, built for real on a small corpus: it must index the benchmarks' tokenizer's terms (not
// its own tokenizer's), find exactly what the reference finds, and rank single terms in exact BM25 order.
#include "search_vs_peers/engines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "bench_corpus/query_generator.h"
#include "bench_corpus/reference_index.h"
#include "fixture_corpus.h"
#include "search_vs_peers/checks.h"
#include "testing/fixtures.h"

namespace search_vs_peers {
namespace {

using bench_corpus::Query;
using bench_corpus::QueryKind;

// Runs each test below once per engine factory. The corpus and its reference index are built once
// and shared by the whole suite, so tests must leave them unchanged; the engine and its folder are
// made afresh for each test.
class PeerTest : public ::testing::TestWithParam<EngineFactory> {
 protected:
  static void SetUpTestSuite() {
    corpus_ = new bench_corpus::Corpus(testing::fixture_corpus());
    reference_ = new bench_corpus::ReferenceIndex(*corpus_);
  }
  static void TearDownTestSuite() {
    delete reference_;
    delete corpus_;
  }

  // Build comes first, then prepare_answers, which FTS5 needs because it answers from a second
  // table loaded after the timed one. A failed assertion here makes gtest skip the test body, so
  // no test searches a half-built engine.
  void SetUp() override {
    engine_ = GetParam().make();
    auto built = engine_->build(*corpus_, dir_.path());
    ASSERT_TRUE(built.has_value()) << built.error();
    auto answers = engine_->prepare_answers(*corpus_);
    ASSERT_TRUE(answers.has_value()) << answers.error();
  }

  // Collecting into a set drops the ranking and hides a document returned twice; check_hits covers
  // both in the generated-query test. A failed search is recorded without stopping the caller.
  std::set<uint32_t> docs_of(const Query& q, size_t k = 20) {
    std::vector<Hit> hits;
    auto r = engine_->search(q, k, hits);
    EXPECT_TRUE(r.has_value()) << r.error();
    std::set<uint32_t> out;
    for (const auto& h : hits) out.insert(h.doc);
    return out;
  }

  static inline bench_corpus::Corpus* corpus_ = nullptr;
  static inline bench_corpus::ReferenceIndex* reference_ = nullptr;
  // Declared before the engine, so it is destroyed after it: the engine lets go of its index while
  // the folder still exists.
  marrowby_lib::testing::TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

// Wanted numbers are zero-based places in the corpus, and sets must match exactly, so a surplus
// document fails like a missing one. The length limit counts bytes, not letters: the 18-letter
// Greek word takes 36 bytes and is kept, while two more letters make 40 and it is dropped.
TEST_P(PeerTest, IndexesThePipelinesTerms) {
  struct Case {
    Query q;
    std::set<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {{QueryKind::Term, {"don"}}, {1}},              // "Don't" splits at the apostrophe
      {{QueryKind::Term, {"café"}}, {1}},             // Unicode lower-casing
      {{QueryKind::Term, {"abc123"}}, {1}},           // letters and digits stay one word
      {{QueryKind::Term, {"bar"}}, {4}},              // the underscore separates
      {{QueryKind::Term, {testing::kLongWord}}, {}},  // 40 bytes: dropped
      {{QueryKind::Term, {"the"}}, {0}},
      {{QueryKind::And, {"red", "hen"}}, {3}},
      {{QueryKind::Or, {"hen", "lazy", "nothing"}}, {0, 3}},
      {{QueryKind::And3, {"red", "fox", "hen"}}, {3}},
      {{QueryKind::And3, {"red", "fox", "jumps"}}, {}},
      {{QueryKind::Or3, {"panic", "baz", "nothing"}}, {1, 4}},
      {{QueryKind::Phrase2, {"brown", "fox"}}, {0}},
      {{QueryKind::Phrase3, {"the", "lazy", "dog"}}, {0}},
      {{QueryKind::Phrase2, {"fox", "brown"}}, {}},
      // Long words: found where they are kept, whatever their letters' sizes and places.
      {{QueryKind::Term, {"electromagnetism"}}, {0, 6, 7}},
      {{QueryKind::Term, {"characterization"}}, {6, 9}},
      {{QueryKind::Term, {"internationalization"}}, {10}},
      {{QueryKind::Term, {"pseudopseudohypoparathyroidismforeverly"}}, {8}},  // 39 bytes
      {{QueryKind::Term, {"ηλεκτρομαγνητισμός"}}, {7}},
      {{QueryKind::Term, {testing::kGeorgian39}}, {8, 10}},
      {{QueryKind::Term, {"𐐼𐐯𐑅𐐯𐑉𐐯𐐻"}}, {9, 10}},
      {{QueryKind::Phrase2, {"of", testing::kGeorgian39}}, {10}},
      {{QueryKind::Term, {"ηλεκτρομαγνητισμόςαα"}}, {}},  // 40 bytes and more: dropped
      {{QueryKind::Term, {testing::kGeorgian42}}, {}},
      {{QueryKind::Term, {"𐐼𐐯𐑅𐐯𐑉𐐯𐐻𐐯𐐻𐐯"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(docs_of(c.q), c.want) << bench_corpus::query_text(c.q);
}

// The one place where the peers differ: FTS5 numbers only the tokens it is given, so a dropped
// token leaves no gap between its neighbours.
TEST_P(PeerTest, PhraseAcrossADroppedToken) {
  const Query red_fox{QueryKind::Phrase2, {"red", "fox"}};
  // In document 2 a dropped token stands between the two words. With gaps kept they are two
  // positions apart and form no phrase; numbered contiguously they become neighbours and match.
  const std::set<uint32_t> want = engine_->positions() == bench_corpus::Positions::WithGaps
                                      ? std::set<uint32_t>{3}
                                      : std::set<uint32_t>{2, 3};
  EXPECT_EQ(docs_of(red_fox), want);
  // Compares two booleans, so it fails both if FTS5 reports gaps and if another engine reports
  // contiguous positions.
  EXPECT_EQ(GetParam().id == "fts5", engine_->positions() == bench_corpus::Positions::Contiguous);
}

TEST_P(PeerTest, EveryGeneratedQueryAnsweredCompletelyAndInBm25Order) {
  auto queries = bench_corpus::generate_queries(*reference_, {.per_kind = 40, .seed = 5});
  ASSERT_TRUE(queries.has_value()) << queries.error();
  // Reused for every query, so a search must clear it first; leftovers would show up as surplus
  // hits.
  std::vector<Hit> hits;
  for (const auto& q : *queries) {
    auto r = engine_->search(q, 20, hits);
    ASSERT_TRUE(r.has_value()) << r.error();
    // Passing the engine's own position rule lets the reference judge phrases as that engine
    // numbers them.
    const auto problem = check_hits(*reference_, q, 20, engine_->positions(), hits);
    EXPECT_FALSE(problem.has_value()) << bench_corpus::query_text(q) << ": " << *problem;
    // Only single terms are held to the reference's BM25 order; other kinds are checked for
    // matching documents, hit count and falling scores.
    if (q.kind == QueryKind::Term) {
      EXPECT_TRUE(matches_bm25_top(*reference_, q, 20, hits, engine_->lengths()))
          << bench_corpus::query_text(q);
    }
  }
}

// Builds a second corpus in another folder with the same engine. Finding "beta" in both new
// documents shows the new index answers; finding no "fox", a word of the first corpus, shows the
// old one is gone.
TEST_P(PeerTest, BuildingAgainReplacesTheIndex) {
  marrowby_lib::testing::TempDir other;
  const bench_corpus::Corpus small{.name = "small", .documents = {"alpha beta", "beta gamma"}};
  auto r = engine_->build(small, other.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  r = engine_->prepare_answers(small);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(docs_of({QueryKind::Term, {"beta"}}), (std::set<uint32_t>{0, 1}));
  EXPECT_EQ(docs_of({QueryKind::Term, {"fox"}}), (std::set<uint32_t>{}));
}

// A fresh engine must report an error, not an empty success that would pass for a query without
// matches.
TEST(Peers, SearchBeforeBuildFails) {
  for (const auto& f : engine_factories()) {
    std::vector<Hit> hits;
    EXPECT_FALSE(f.make()->search({QueryKind::Term, {"a"}}, 20, hits).has_value()) << f.id;
  }
}

// The factory id becomes part of the test name, so ids must be unique and use only characters
// gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Engines, PeerTest, ::testing::ValuesIn(engine_factories()),
                         [](const auto& info) { return info.param.id; });

}  // namespace
}  // namespace search_vs_peers
