// DfaWrapper steering a real term-dictionary transducer stream: the terms it yields are exactly
// those a brute-force distance filter keeps, in byte order, and the dead state prunes subtrees.
#include "kestrow/search/query/fuzzy/dfa_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kestrow/search/query/fuzzy/builder_cache.h"
#include "kestrow_fst/fst.h"
#include "levenshtein_test_support.h"

namespace kestrow::search::query::fuzzy::testing {
namespace {

// Builds a term dictionary as an FST and streams it through a Levenshtein automaton, comparing the
// keys that come out with a result known without the automaton. The first test runs 96 random
// queries (3 distances, 2 transposition modes, 2 match modes, 8 each) and takes its expectation
// from EditTable. The second wraps the automaton in a counter of transitions, so that pruning
// shows up as a number. Keys have to reach the builder in ascending byte order, which both tests
// arrange before building; each key's value is its index.
kestrow_fst::raw::Fst build_fst(const std::vector<std::string>& sorted_keys) {
  auto builder = kestrow_fst::raw::build::Builder<std::vector<uint8_t>>::new_type({}, 0);
  EXPECT_TRUE(builder.has_value());
  for (size_t i = 0; i < sorted_keys.size(); ++i) {
    EXPECT_TRUE(builder->insert(bytes_of(sorted_keys[i]), i).has_value());
  }
  auto bytes = std::move(*builder).into_inner();
  EXPECT_TRUE(bytes.has_value());
  auto fst = kestrow_fst::raw::Fst::from_vec(std::move(*bytes));
  EXPECT_TRUE(fst.has_value());
  return *fst;
}

// Counts every node the stream enters, to see pruning at work.
struct CountingWrapper {
  using State = DfaWrapper::State;
  // Both pointers are borrowed, so the automaton and the counter must outlive the stream. Counting
  // through a pointer lets the const accept() update it, and copies of the wrapper still share one
  // total.
  const DfaWrapper* inner;
  size_t* accepts;
  State start() const { return inner->start(); }
  State accept(State s, uint8_t b) const {
    ++*accepts;
    return inner->accept(s, b);
  }
  bool is_match(State s) const { return inner->is_match(s); }
  bool may_match(State s) const { return inner->may_match(s); }
};

TEST(DfaWrapper, StreamYieldsExactlyTheTermsWithinDistance) {
  std::mt19937 rng(7);
  // The letters take one, two or three UTF-8 bytes, so one edited character can span several
  // accept() calls.
  const Chars letters = {'a', 'b', 'c', 'd', 0xE9, 0x4E2D};
  // Random short texts repeat; the set drops duplicates, so the loop runs until 2000 distinct
  // texts exist.
  std::set<Chars> dictionary_chars;
  while (dictionary_chars.size() < 2000) {
    dictionary_chars.insert(random_text(rng, letters, 7));
  }
  std::vector<std::string> keys;
  for (const Chars& c : dictionary_chars) keys.push_back(utf8(c));
  // std::string compares its chars as unsigned, so this is byte order even for bytes from 0x80 up.
  std::sort(keys.begin(), keys.end());
  const kestrow_fst::raw::Fst fst = build_fst(keys);

  size_t matched = 0;
  for (uint8_t k = 0; k <= 2; ++k) {
    for (bool transposition : {false, true}) {
      for (bool prefix : {false, true}) {
        for (int q = 0; q < 8; ++q) {
          const Chars query = random_text(rng, letters, 6);
          const LevenshteinAutomatonBuilder& builder = levenshtein_builder(k, transposition);
          const DfaWrapper aut(prefix ? builder.build_prefix_dfa(utf8(query))
                                      : builder.build_dfa(utf8(query)));
          std::vector<std::string> expected;
          for (const Chars& term : dictionary_chars) {
            const EditTable table(query, term, transposition);
            // For query "ab" and term "abcd", whole() is 2 but best_prefix_of_b() is 0, as the
            // term begins with "ab".
            if ((prefix ? table.best_prefix_of_b() : table.whole()) <= k) {
              expected.push_back(utf8(term));
            }
          }
          std::sort(expected.begin(), expected.end());
          matched += expected.size();

          std::vector<std::string> got;
          auto stream = kestrow_fst::raw::search(fst, aut).into_stream();
          while (auto item = stream.next()) got.emplace_back(item->key.begin(), item->key.end());
          EXPECT_EQ(got, expected) << "query=\"" << utf8(query) << "\" k=" << int{k}
                                   << " transposition=" << transposition << " prefix=" << prefix;
        }
      }
    }
  }
  EXPECT_GT(matched, 500u);  // the queries do reach the dictionary
}

TEST(DfaWrapper, DeadStatePrunesTheDictionary) {
  std::vector<std::string> keys;
  // The nested loops emit all 17576 keys already in byte order, so no sort is needed.
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      for (char c = 'a'; c <= 'z'; ++c) keys.push_back(std::string{a, b, c});
    }
  }
  const kestrow_fst::raw::Fst fst = build_fst(keys);
  const DfaWrapper aut(levenshtein_builder(0, false).build_dfa("kes"));
  EXPECT_TRUE(aut.may_match(aut.start()));
  EXPECT_FALSE(aut.may_match(LevenshteinDfa::DEAD_STATE));
  EXPECT_FALSE(aut.is_match(aut.start()));

  size_t accepts = 0;
  const CountingWrapper counting{&aut, &accepts};
  auto stream = kestrow_fst::raw::search(fst, counting).into_stream();
  std::vector<std::string> got;
  while (auto item = stream.next()) got.emplace_back(item->key.begin(), item->key.end());
  EXPECT_EQ(got, std::vector<std::string>{"kes"});
  // Only the 26 first bytes, 26 second bytes under "k" and 26 third under "ke" are read: every
  // other subtree ends at its first byte.
  EXPECT_EQ(accepts, 3u * 26u);
}

}  // namespace
}  // namespace kestrow::search::query::fuzzy::testing
