#include "search_vs_peers/checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace search_vs_peers {
namespace {

using bench_corpus::Positions;
using bench_corpus::Query;
using bench_corpus::QueryKind;

// "cat" scores: doc 1 (tf 2, short) > docs 3 and 4 (tf 1, length 2, tied) > doc 5 (length 3) > doc
// 0 (length 5). "the cat" is a phrase in doc 0 only.
bench_corpus::Corpus fixture() {
  return {
      .name = "f",
      .documents = {"the cat sat on mats", "cat cat", "dog", "cat dog", "cat hat", "the hat cat"}};
}

TEST(CheckHits, FindsEveryKindOfUnsoundAnswer) {
  const bench_corpus::ReferenceIndex ref(fixture());
  const Query cat{QueryKind::Term, {"cat"}};
  const Query the_cat{QueryKind::Phrase2, {"the", "cat"}};
  struct Case {
    const Query* q;
    size_t k;
    std::vector<Hit> hits;
    std::string problem;  // empty: sound
  };
  const std::vector<Case> cases = {
      {&cat, 3, {{1, 3.0}, {3, 2.0}, {4, 2.0}}, ""},
      {&cat, 3, {{1, 3.0}, {3, 2.0}}, "2 hits, 3 expected"},               // stopped early
      {&cat, 10, {{1, 3}, {3, 2}, {4, 2}, {0, 1}}, "4 hits, 5 expected"},  // dropped a match
      {&cat, 3, {{1, 3.0}, {2, 2.0}, {4, 2.0}}, "document 2 does not match"},
      {&cat, 3, {{1, 3.0}, {1, 2.0}, {4, 2.0}}, "document 1 comes twice"},
      {&cat, 3, {{1, 3.0}, {3, 2.0}, {4, 2.5}}, "scores rise at hit 2 (2.5 after 2)"},
      {&cat, 3, {{1, NAN}, {3, 2.0}, {4, 2.0}}, "document 1 has score nan"},
      {&cat, 3, {{1, 3.0}, {3, 2.0}, {9, 2.0}}, "hit 9 is no document"},
      {&the_cat, 20, {{0, 1.0}}, ""},
      {&the_cat, 20, {{5, 1.0}}, "document 5 does not match"},  // both words, not as a phrase
      {&the_cat, 20, {}, "0 hits, 1 expected"},
  };
  for (const auto& c : cases) {
    const auto problem = check_hits(ref, *c.q, c.k, Positions::WithGaps, c.hits);
    EXPECT_EQ(problem.value_or(""), c.problem) << bench_corpus::query_text(*c.q) << " k " << c.k;
  }
}

TEST(MatchesBm25Top, AllowsOnlyTiesToTradePlaces) {
  const bench_corpus::ReferenceIndex ref(fixture());
  const Query cat{QueryKind::Term, {"cat"}};
  struct Case {
    size_t k;
    std::vector<uint32_t> docs;
    bool agrees;
  };
  const std::vector<Case> cases = {
      {3, {1, 3, 4}, true},       {3, {1, 4, 3}, true},  // tied documents in either order
      {2, {1, 3}, true},  // the cut falls inside the tie: either tied document may stand
      {2, {1, 4}, true},          {2, {1, 0}, false},  // a lower score in place of a tied one
      {3, {3, 1, 4}, false},                           // out of order
      {3, {1, 3}, false},                              // too few
      {3, {1, 3, 2}, false},                           // a document without the term
      {5, {1, 3, 4, 5, 0}, true},
  };
  for (const auto& c : cases) {
    std::vector<Hit> hits;
    for (uint32_t d : c.docs) hits.push_back({d, 1.0});
    EXPECT_EQ(matches_bm25_top(ref, cat, c.k, hits), c.agrees) << testing::PrintToString(c.docs);
  }
  EXPECT_TRUE(matches_bm25_top(ref, {QueryKind::Term, {"unknown"}}, 5, {}));
}

}  // namespace
}  // namespace search_vs_peers
