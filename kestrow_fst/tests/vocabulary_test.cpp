// A transducer of a real word list: every key, ordered ranges and automaton streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "test_util.h"

namespace kestrow_fst {
namespace {

using namespace kestrow_fst::testing;

constexpr const char* WORDS_PATH = "/usr/share/dict/words";

// The transducer is built once for the suite and maps each word to its position in the sorted
// list, so a test can work out any expected output by binary search in words_. Tests read the
// shared list and bytes and must leave both unchanged.
class Vocabulary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(WORDS_PATH);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) words_->push_back(line);
    // Byte order, as the transducer keeps keys (the list itself is sorted by locale).
    std::sort(words_->begin(), words_->end());
    // std::unique drops only adjacent duplicates, hence the sort first. A repeated word would have
    // two positions, but a key holds one output.
    words_->erase(std::unique(words_->begin(), words_->end()), words_->end());
    auto builder = raw::build::Builder<std::vector<uint8_t>>::new_type({}, 0);
    for (size_t i = 0; i < words_->size(); ++i) ASSERT_TRUE(builder->insert(b((*words_)[i]), i));
    bytes_ = new std::vector<uint8_t>(*std::move(*builder).into_inner());
  }
  static void TearDownTestSuite() {
    delete bytes_;
    bytes_ = nullptr;
  }
  void SetUp() override {
    // Without the word file, SetUpTestSuite returns before bytes_ is set. Skipping here keeps the
    // test bodies from dereferencing the null pointer.
    if (words_->empty()) GTEST_SKIP() << WORDS_PATH << " is missing (Debian package wamerican)";
  }

  // Allocated during static initialization, so SetUp can ask for empty() even when no file was
  // read.
  static inline std::vector<std::string>* words_ = new std::vector<std::string>();
  static inline std::vector<uint8_t>* bytes_ = nullptr;
};

TEST_F(Vocabulary, EveryWordLooksUpWithItsOrdinal) {
  const std::vector<std::string>& words = *words_;
  ASSERT_GT(words.size(), 50000u);
  const raw::Fst fst = open(*bytes_);
  EXPECT_EQ(fst.len(), words.size());
  // Shared prefixes and suffixes: far smaller than the words themselves.
  size_t raw_bytes = 0;
  for (const auto& w : words) raw_bytes += w.size();
  EXPECT_LT(fst.size_bytes(), raw_bytes / 2);
  for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(fst.get(b(words[i])), i) << words[i];
  // Near misses are absent.
  for (size_t i = 0; i < words.size(); i += 97) {
    const std::string& w = words[i];
    // The walk for this key gets through all of w and then needs one more transition, so it
    // catches a lookup that stops at a final state with input left over.
    const std::string extended = w + "\x01";
    if (!std::binary_search(words.begin(), words.end(), extended)) {
      EXPECT_FALSE(fst.get(b(extended)));
    }
    // The cut key ends inside the path of w, where only some states are final. It may split a
    // multibyte character, which is fine because keys are bytes. For an empty word the length
    // wraps to npos and substr gives the empty word again.
    const std::string cut = w.substr(0, w.size() - 1);
    const bool is_word = std::binary_search(words.begin(), words.end(), cut);
    EXPECT_EQ(fst.get(b(cut)).has_value(), is_word) << cut;
  }
}

// The full stream has to deliver the words in order with outputs 0, 1, 2 and so on. Then 60 ranges
// are compared with the slices of the sorted list that binary search finds for the same bounds.
TEST_F(Vocabulary, FullStreamAndRandomRanges) {
  const std::vector<std::string>& words = *words_;
  const raw::Fst fst = open(*bytes_);
  auto all = raw::range(fst).into_stream();
  size_t n = 0;
  while (auto item = all.next()) {
    ASSERT_LT(n, words.size());
    ASSERT_EQ(std::string(item->key.begin(), item->key.end()), words[n]);
    ASSERT_EQ(item->output, n);
    ++n;
  }
  EXPECT_EQ(n, words.size());

  // The fixed seed makes a failing range come up again on the next run.
  std::mt19937 rng(17);
  for (int q = 0; q < 60; ++q) {
    // Bounds that are words, and bounds that are not (a word with a byte changed).
    std::string lo = words[rng() % words.size()];
    std::string hi = words[rng() % words.size()];
    if (q % 2) lo.back() = static_cast<char>(lo.back() + 1);
    if (q % 3 == 0) hi += "zz";
    // Both bounds are drawn independently and then altered, so they can come out in reverse order.
    if (hi < lo) std::swap(lo, hi);
    // The periods 4 and 5 share no factor, so each pairing of open and closed bounds occurs within
    // 20 rounds. For q = 6, 6 % 4 = 2 makes the lower bound exclusive and 6 % 5 = 1 the upper one
    // inclusive.
    const bool lo_incl = q % 4 < 2, hi_incl = q % 5 < 2;
    auto sb = raw::range(fst);
    lo_incl ? sb.ge(b(lo)) : sb.gt(b(lo));
    hi_incl ? sb.le(b(hi)) : sb.lt(b(hi));
    auto stream = sb.into_stream();
    // lower_bound finds the first word not below lo, upper_bound the first one above it. For the
    // end of the slice the roles swap, since last points one past the final match.
    auto first = lo_incl ? std::lower_bound(words.begin(), words.end(), lo)
                         : std::upper_bound(words.begin(), words.end(), lo);
    auto last = hi_incl ? std::upper_bound(words.begin(), words.end(), hi)
                        : std::lower_bound(words.begin(), words.end(), hi);
    // The test is < and not !=, because first can lie behind last: with lo == hi, both exclusive
    // and the word in the list, first is one past the word and last is at it. The range is then
    // empty.
    for (auto it = first; it < last; ++it) {
      auto item = stream.next();
      ASSERT_TRUE(item.has_value()) << "missing " << *it << " in [" << lo << ", " << hi << "]";
      ASSERT_EQ(std::string(item->key.begin(), item->key.end()), *it);
      ASSERT_EQ(item->output, static_cast<uint64_t>(it - words.begin()));
    }
    ASSERT_FALSE(stream.next().has_value()) << "[" << lo << ", " << hi << "]";
  }
}

// Words within edit distance 1 of a target (a small Levenshtein automaton: the state is the last
// row of the edit-distance table, capped at 2).
struct Distance1 {
  // At most 31 bytes, since a row of 32 cells needs one cell for each prefix length from 0 to
  // target.size().
  std::string target;
  struct State {
    // Cell i is the distance between the key bytes read so far and the first i bytes of target. A
    // 2 stands for two or more, which is enough because only 0 and 1 count as a match.
    std::array<uint8_t, 32> row;
  };
  // Before any input, reaching a prefix of length i costs i insertions: "cat" starts as 0, 1, 2,
  // 2.
  State start() const {
    State s{};
    for (size_t i = 0; i <= target.size(); ++i)
      s.row[i] = static_cast<uint8_t>(std::min<size_t>(i, 2));
    return s;
  }
  // Computes the next row from the previous one. For "cat", reading c turns 0, 1, 2, 2 into 1, 0,
  // 1, 2: cell 1 matches at no cost, and cell 2 is one insertion away from it.
  State accept(const State& s, uint8_t c) const {
    State n{};
    n.row[0] = static_cast<uint8_t>(std::min(s.row[0] + 1, 2));
    for (size_t i = 1; i <= target.size(); ++i) {
      const int sub = s.row[i - 1] + (static_cast<uint8_t>(target[i - 1]) != c);
      const int v = std::min({sub, s.row[i] + 1, n.row[i - 1] + 1, 2});
      n.row[i] = static_cast<uint8_t>(v);
    }
    return n;
  }
  bool is_match(const State& s) const { return s.row[target.size()] <= 1; }
  // Each new cell derives from a cell of the old row or from its left neighbour at no negative
  // cost, so the row minimum never falls. Once it reaches 2, no longer key can match.
  bool may_match(const State& s) const {
    return *std::min_element(s.row.begin(), s.row.begin() + target.size() + 1) <= 1;
  }
};

// An uncapped reference for Distance1, kept in a single row. diag saves the cell up and to the
// left, which the row has already overwritten.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({diag + (a[i - 1] != b[j - 1]), up + 1, row[j - 1] + 1});
      diag = up;
    }
  }
  return row[b.size()];
}

// The expected words come from measuring the whole list with edit_distance. They stay in byte
// order, so comparing the vectors checks the order of the stream as well as its content.
TEST_F(Vocabulary, AutomatonStreamsReturnExactlyTheMatchingWords) {
  const std::vector<std::string>& words = *words_;
  const raw::Fst fst = open(*bytes_);
  for (const char* target : {"house", "lecture", "cat", "zebra", "q"}) {
    const Distance1 aut{target};
    std::vector<std::string> expected;
    for (const auto& w : words) {
      if (edit_distance(w, target) <= 1) expected.push_back(w);
    }
    ASSERT_FALSE(expected.empty()) << target;
    auto stream = raw::search(fst, aut).into_stream();
    std::vector<std::string> got;
    while (auto item = stream.next()) {
      got.emplace_back(item->key.begin(), item->key.end());
      const auto it = std::lower_bound(words.begin(), words.end(), got.back());
      ASSERT_EQ(item->output, static_cast<uint64_t>(it - words.begin()));
    }
    EXPECT_EQ(got, expected) << target;
    // With a lower bound: the same words from the bound on.
    auto bounded = raw::search(fst, aut).ge(b(expected[expected.size() / 2])).into_stream();
    std::vector<std::string> tail;
    while (auto item = bounded.next()) tail.emplace_back(item->key.begin(), item->key.end());
    // The bound is itself a match and ge keeps it: with five matches, it is expected[2] and three
    // words remain.
    EXPECT_EQ(tail,
              std::vector<std::string>(expected.begin() + expected.size() / 2, expected.end()));
  }
}

// Words at even positions go into f0 and those at odd positions into f1. Every tenth word is also
// put into f1 with a larger output, so the union has to merge equal keys as well as interleave
// different ones.
TEST_F(Vocabulary, UnionOfTwoHalvesIsTheWholeList) {
  const std::vector<std::string>& words = *words_;
  std::vector<std::pair<std::string, uint64_t>> even, odd;
  for (size_t i = 0; i < words.size(); ++i) (i % 2 ? odd : even).emplace_back(words[i], i);
  for (size_t i = 0; i < words.size(); i += 10)
    odd.emplace_back(words[i], i + 1'000'000);  // overlap
  // The overlapping words were appended behind the odd ones, so the keys need sorting again before
  // build inserts them. None repeats, as multiples of 10 are even.
  std::sort(odd.begin(), odd.end());
  const raw::Fst f0 = open(build(even));
  const raw::Fst f1 = open(build(odd));
  raw::ops::OpBuilder op;
  op.push(std::make_unique<inner_map::Stream>(raw::range(f0).into_stream()));
  op.push(std::make_unique<inner_map::Stream>(raw::range(f1).into_stream()));
  auto u = std::move(op).into_union();
  size_t n = 0;
  while (auto item = u.next()) {
    ASSERT_EQ(std::string(item->key.begin(), item->key.end()), words[n]);
    // Word 20 is in both inputs, with outputs 20 and 1000020, and has to arrive as one item with
    // two values.
    if (n % 10 == 0) {
      ASSERT_EQ(item->values.size(), 2u) << words[n];
      EXPECT_EQ(item->values[0].value, n);  // the smaller output first
      EXPECT_EQ(item->values[1].value, n + 1'000'000);
    } else {
      ASSERT_EQ(item->values.size(), 1u) << words[n];
      // The index follows the order of the push calls: 0 for f0, 1 for f1.
      EXPECT_EQ(item->values[0].index, n % 2);
    }
    ++n;
  }
  EXPECT_EQ(n, words.size());
}

}  // namespace
}  // namespace kestrow_fst
