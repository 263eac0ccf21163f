// Levenshtein DFAs against brute-force edit distances: every state's distance (exact within the
// limit, a lower bound beyond it), the dead state, prefix automata, UTF-8 handling, and the
// process-wide builder table.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "kestrow/search/query/fuzzy/builder_cache.h"
#include "kestrow/search/query/fuzzy/levenshtein_automaton_builder.h"
#include "kestrow_common/assert.h"
#include "levenshtein_test_support.h"

namespace kestrow::search::query::fuzzy::testing {
namespace {

struct Alphabets {
  const char* name;
  Chars query;      // characters queries are made of
  Chars candidate;  // characters of candidate words: the query's and others
};

// The Unicode set mixes 1- to 4-byte characters and candidates that share one, two or three
// leading bytes with a query character (é ü ö; € U+20AC, U+20AD, U+2190; U+1D11E, U+1D11F,
// U+1D400, U+10348), so words step through the query's character trie and leave it at every
// depth.
const Alphabets kAlphabets[] = {
    {"ascii", {'a', 'b', 'c'}, {'a', 'b', 'c', 'd'}},
    {"unicode",
     {'a', 0xE9, 0xFC, 0x20AC, 0x1D11E, 0x4E2D},
     {'a', 0xE9, 0xFC, 0x20AC, 0x1D11E, 0x4E2D, 0xF6, 0x20AD, 0x2190, 0x1D11F, 0x1D400, 0x10348,
      'z', 0x7FF, 0x10FFFF}},
};

// Checks the state after every byte of `word`: mid-character states never match; after each
// whole character the distance is exact iff the brute-force distance is within k, and the state
// is dead iff no extension of the word can match.
void check_word(const LevenshteinDfa& dfa, const Chars& query, const Chars& word, uint32_t k,
                bool transposition, bool prefix) {
  const std::string bytes = utf8(word);
  uint32_t state = dfa.initial_state();
  size_t chars_read = 0;
  size_t next_boundary = 0;
  for (size_t pos = 0; pos <= bytes.size(); ++pos) {
    if (pos == next_boundary) {
      const Chars read(word.begin(), word.begin() + static_cast<ptrdiff_t>(chars_read));
      const EditTable table(query, read, transposition);
      const uint32_t d = prefix ? table.best_prefix_of_b() : table.whole();
      const Distance got = dfa.distance(state);
      SCOPED_TRACE(::testing::Message()
                   << "k=" << k << " transposition=" << transposition << " prefix=" << prefix
                   << " query=\"" << utf8(query) << "\" word=\"" << utf8(read) << "\"");
      if (d <= k) {
        EXPECT_EQ(got, Distance::exact(static_cast<uint8_t>(d)));
      } else {
        EXPECT_EQ(got, Distance::at_least(static_cast<uint8_t>(k + 1)));
      }
      const bool can_match = table.best_prefix_of_a() <= k || (prefix && d <= k);
      EXPECT_EQ(state == LevenshteinDfa::DEAD_STATE, !can_match);
      if (chars_read < word.size()) next_boundary += utf8({word[chars_read]}).size();
      ++chars_read;
    } else {
      EXPECT_FALSE(dfa.distance(state).is_exact()) << "inside a character";
    }
    if (pos < bytes.size()) state = dfa.transition(state, static_cast<uint8_t>(bytes[pos]));
  }
}

TEST(LevenshteinDfa, MatchesBruteForceDistances) {
  std::mt19937 rng(20240611);
  for (const Alphabets& abc : kAlphabets) {
    for (uint32_t k = 0; k <= 2; ++k) {
      for (bool transposition : {false, true}) {
        const LevenshteinAutomatonBuilder& builder =
            levenshtein_builder(static_cast<uint8_t>(k), transposition);
        for (int q = 0; q < 60; ++q) {
          const Chars query = random_text(rng, abc.query, 7);
          const LevenshteinDfa whole = builder.build_dfa(utf8(query));
          const LevenshteinDfa prefix = builder.build_prefix_dfa(utf8(query));
          for (int w = 0; w < 30; ++w) {
            Chars word = w % 3 == 0 ? random_text(rng, abc.candidate, 9)
                                    : edited(rng, query, abc.candidate,
                                                      static_cast<int>(rng() % 4));
            check_word(whole, query, word, k, transposition, false);
            // A near word followed by anything tests prefix matching past the query's end.
            const Chars tail = random_text(rng, abc.candidate, 3);
            word.insert(word.end(), tail.begin(), tail.end());
            check_word(prefix, query, word, k, transposition, true);
          }
        }
      }
    }
  }
}

TEST(LevenshteinDfa, EditKindsAtEachDistance) {
  struct Case {
    const char* query;
    const char* word;
    uint8_t k;
    bool transposition;
    bool prefix;
    bool matches;
  };
  const Case cases[] = {
      {"abcd", "abdc", 1, true, false, true},    // one swap is one edit
      {"abcd", "abdc", 1, false, false, false},  // ... or two without transposition
      {"abcd", "abdc", 2, false, false, true},
      {"abcd", "abcd", 0, false, false, true},  // distance 0 is an exact match
      {"abcd", "abce", 0, true, false, false},
      {"abcd", "abc", 0, false, false, false},
      {"abc", "abcdef", 0, false, true, true},  // prefix, distance 0: exact prefix
      {"abc", "abxdef", 0, false, true, false},
      {"abc", "axcdef", 1, false, true, true},
      {"abc", "bacxyz", 1, true, true, true},
      {"", "anything", 0, false, true, true},
      {"", "ab", 1, false, false, false},
      // Restricted: no character is edited twice, so "ca" -> "abc" takes 3 edits, not 2.
      {"ca", "abc", 2, true, false, false},
      {"日本語", "日本", 1, false, false, true},  // characters count, not bytes
      {"日本語", "日", 1, false, false, false},
      {"naïve", "naive", 1, false, false, true},
  };
  for (const Case& c : cases) {
    const LevenshteinAutomatonBuilder& builder = levenshtein_builder(c.k, c.transposition);
    const LevenshteinDfa dfa =
        c.prefix ? builder.build_prefix_dfa(c.query) : builder.build_dfa(c.query);
    const std::string word = c.word;
    EXPECT_EQ(dfa.distance(dfa.walk(bytes_of(word))).is_exact(), c.matches)
        << c.query << " / " << c.word << " k=" << int{c.k} << " transposition=" << c.transposition
        << " prefix=" << c.prefix;
  }
}

TEST(LevenshteinDfa, DeadStateIsASinkThatNeverMatches) {
  const LevenshteinDfa dfa = levenshtein_builder(1, true).build_dfa("kestrow");
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(dfa.transition(LevenshteinDfa::DEAD_STATE, static_cast<uint8_t>(b)),
              LevenshteinDfa::DEAD_STATE);
  }
  EXPECT_FALSE(dfa.distance(LevenshteinDfa::DEAD_STATE).is_exact());
  EXPECT_NE(dfa.initial_state(), LevenshteinDfa::DEAD_STATE);
  EXPECT_EQ(dfa.walk(bytes_of("zzz")), LevenshteinDfa::DEAD_STATE);
  EXPECT_NE(dfa.walk(bytes_of("kes")), LevenshteinDfa::DEAD_STATE);

  // Pruning starts at the first byte of a character that can only lead to no match, also when
  // that byte begins one of the query's own multi-byte characters.
  const LevenshteinDfa exact = levenshtein_builder(0, false).build_dfa("é€");
  EXPECT_EQ(exact.walk(bytes_of("é€\xC3")), LevenshteinDfa::DEAD_STATE);
  EXPECT_EQ(exact.walk(bytes_of("é\xC3")), LevenshteinDfa::DEAD_STATE);
  EXPECT_EQ(exact.walk(bytes_of("é\xE2\x82\xAD")), LevenshteinDfa::DEAD_STATE);
  EXPECT_NE(exact.walk(bytes_of("é\xE2\x82")), LevenshteinDfa::DEAD_STATE);
}

TEST(LevenshteinDfa, InvalidUtf8LeadsToTheDeadState) {
  // The query holds characters of every length; its prefix automaton accepts every valid word
  // that starts with it, so only the invalid bytes can make a word fail.
  const Chars query = {'a', 0xE9, 0x20AC, 0x1D11E};
  const LevenshteinDfa dfa = levenshtein_builder(2, false).build_prefix_dfa(utf8(query));
  const std::string head = utf8(query);
  const std::vector<std::vector<uint8_t>> invalid = {
      {0x80},                    // continuation without a lead
      {0xC0, 0x80},              // overlong
      {0xC1, 0xBF},              // overlong
      {0xE0, 0x80, 0x80},        // overlong three-byte form
      {0xED, 0xA0, 0x80},        // surrogate
      {0xF0, 0x80, 0x80, 0x80},  // overlong four-byte form
      {0xF4, 0x90, 0x80, 0x80},  // above U+10FFFF
      {0xF5},
      {0xFF},
      {0xC3, 'a'},        // cut character
      {0xE2, 0x82, 'a'},  // cut inside the query's own trie
  };
  for (const auto& tail : invalid) {
    std::vector<uint8_t> word(head.begin(), head.end());
    word.insert(word.end(), tail.begin(), tail.end());
    EXPECT_EQ(dfa.walk(word), LevenshteinDfa::DEAD_STATE) << ::testing::PrintToString(tail);
  }
  // A word that ends inside a character is no match, but it can still become one.
  std::vector<uint8_t> cut(head.begin(), head.end());
  for (uint8_t b : {0xF0, 0x9D, 0x84}) cut.push_back(b);
  EXPECT_FALSE(dfa.distance(dfa.walk(cut)).is_exact());
  EXPECT_NE(dfa.walk(cut), LevenshteinDfa::DEAD_STATE);
  std::vector<uint8_t> valid(head.begin(), head.end());
  for (uint8_t b : {0xF4, 0x8F, 0xBF, 0xBF}) valid.push_back(b);  // U+10FFFF
  EXPECT_TRUE(dfa.distance(dfa.walk(valid)).is_exact());
}

TEST(LevenshteinDfa, LongTextsStayLinear) {
  // 400 distinct characters of every length spread over many lead bytes: the automaton grows
  // with the text (not with text length times alphabet), and measures distances at both ends.
  Chars query;
  for (char32_t i = 0; i < 400; ++i) {
    const char32_t picks[] = {'a' + i % 26, 0x80 + i * 5, 0x800 + i * 151 % 0xD000,
                              0x10000 + i * 2713 % 0xFFFFF};
    query.push_back(picks[i % 4]);
  }
  const LevenshteinDfa dfa = levenshtein_builder(2, true).build_dfa(utf8(query));
  Chars word = query;
  std::swap(word[0], word[1]);
  word.erase(word.end() - 1);
  EXPECT_EQ(dfa.distance(dfa.walk(bytes_of(utf8(word)))), Distance::exact(2));
  word.erase(word.begin() + 200);
  EXPECT_FALSE(dfa.distance(dfa.walk(bytes_of(utf8(word)))).is_exact());
  // About 170 states per character here; a table per character and alphabet letter would be
  // well over 400 * 400.
  EXPECT_LT(dfa.num_states(), 400u * 200u);
}

TEST(LevenshteinBuilderTable, OneBuilderPerCellSharedAcrossThreads) {
  std::set<const LevenshteinAutomatonBuilder*> distinct;
  for (uint8_t d = 0; d < LEV_BUILDER_DISTANCES; ++d) {
    for (bool t : {false, true}) {
      const LevenshteinAutomatonBuilder& b = levenshtein_builder(d, t);
      EXPECT_EQ(b.max_distance(), d);
      EXPECT_EQ(b.transposition_cost_one(), t);
      distinct.insert(&b);
    }
  }
  EXPECT_EQ(distinct.size(), 6u);

  std::vector<const LevenshteinAutomatonBuilder*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &levenshtein_builder(2, true); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto* b : seen) EXPECT_EQ(b, &levenshtein_builder(2, true));
}

TEST(LevenshteinBuilderTable, DistanceThreeIsACallerError) {
  EXPECT_THROW(levenshtein_builder(3, false), kestrow::AssertionFailure);
  EXPECT_THROW(LevenshteinAutomatonBuilder(3, true), kestrow::AssertionFailure);
  EXPECT_THROW(levenshtein_builder(1, false).build_dfa("\xff"), kestrow::AssertionFailure);
}

}  // namespace
}  // namespace kestrow::search::query::fuzzy::testing
