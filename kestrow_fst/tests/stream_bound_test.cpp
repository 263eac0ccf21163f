// The work of a stream step is bounded: a crafted transducer whose nodes are shared along 2^n
// paths ends after work linear in its size, and on well-formed transducers the bound changes no
// result, with or without automata and bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace kestrow_fst {
namespace {

using namespace kestrow_fst::testing;
using KV = std::vector<std::pair<std::string, uint64_t>>;

// A transducer of `levels` nodes above a non-final leaf, each node with transitions on a and b that
// both lead to the node below. Nothing is final, so it holds no key, and a walk that explores every
// path takes 2^levels steps.
std::vector<uint8_t> shared_chain(int levels) {
  std::vector<uint8_t> bytes(16, 0);
  bytes[0] = 2;
  bytes.insert(bytes.end(), {0x00, 0x00, 0x00});  // the leaf: sizes, count 0, state
  for (int i = 0; i < levels; ++i) {
    // Deltas (b, a), inputs (b, a), sizes (one delta byte, no outputs), state: two transitions.
    // Each target is the node just below, whose last byte precedes this node's first.
    bytes.insert(bytes.end(), {0x01, 0x01, 'b', 'a', 0x10, 0x02});
  }
  const uint64_t root = bytes.size() - 1;
  for (int i = 0; i < 8; ++i) bytes.push_back(0);  // no keys
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(root >> (8 * i)));
  return bytes;
}

// Counts the transitions a stream takes. Past `budget` it prunes everything, so that a walk that
// would take exponentially many steps ends (and fails the test) instead of running for ages.
template <typename StateT>
struct Counting {
  using State = StateT;
  size_t budget;
  mutable size_t accepts = 0;
  State start() const { return State{}; }
  State accept(State s, uint8_t) const {
    ++accepts;
    return s;
  }
  bool is_match(State) const { return true; }
  bool may_match(State) const { return accepts < budget; }
};

struct Stateless {
  friend bool operator==(Stateless, Stateless) = default;
};
struct Counter {  // compared by its bytes: no operator==
  uint32_t value;
};

// One side of a stream's range.
struct Limit {
  enum Kind { None, Ge, Gt, Le, Lt } kind = None;
  std::string key;
};

template <typename A>
void apply(raw::StreamBuilder<A>& sb, const Limit& limit) {
  switch (limit.kind) {
    case Limit::None:
      break;
    case Limit::Ge:
      sb.ge(std::string_view(limit.key));
      break;
    case Limit::Gt:
      sb.gt(std::string_view(limit.key));
      break;
    case Limit::Le:
      sb.le(std::string_view(limit.key));
      break;
    case Limit::Lt:
      sb.lt(std::string_view(limit.key));
      break;
  }
}

template <typename A>
void expect_no_key_after_linear_work(const std::vector<uint8_t>& bytes, Limit lo, Limit hi) {
  const raw::Fst fst = open(bytes);
  const A aut{1'000'000};
  raw::StreamBuilder<A> builder = raw::search(fst, aut);
  apply(builder, lo);
  apply(builder, hi);
  auto stream = builder.into_stream();
  EXPECT_FALSE(stream.next().has_value());
  EXPECT_LE(aut.accepts, 4 * bytes.size()) << bytes.size() << " bytes";
  EXPECT_FALSE(stream.next().has_value());
}

TEST(FstStreamBound, SharedChainWithoutKeysEndsAfterLinearWork) {
  const struct {
    const char* name;
    Limit lo, hi;
  } ranges[] = {
      {"unbounded", {}, {}},
      {"from a lower bound on a path", {Limit::Ge, "abab"}, {}},
      {"after an exclusive lower bound", {Limit::Gt, "a"}, {}},
      {"up to an upper bound", {}, {Limit::Le, "ba"}},
  };
  for (int levels : {28, 64}) {
    const std::vector<uint8_t> bytes = shared_chain(levels);
    for (const auto& r : ranges) {
      SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(levels) + " levels");
      expect_no_key_after_linear_work<Counting<Stateless>>(bytes, r.lo, r.hi);
      expect_no_key_after_linear_work<Counting<Counter>>(bytes, r.lo, r.hi);
    }
  }
  const raw::Fst fst = open(shared_chain(64));
  auto plain = raw::range(fst).into_stream();
  EXPECT_FALSE(plain.next().has_value());
}

// Keys whose byte sum is r modulo m. It never prunes, so with a large m most subtrees are walked
// without a match: the dead ends that a stream remembers.
struct SumModulo {
  using State = uint32_t;
  uint32_t m, r;
  mutable size_t accepts = 0;
  State start() const { return 0; }
  State accept(State s, uint8_t byte) const {
    ++accepts;
    return (s + byte) % m;
  }
  bool is_match(State s) const { return s == r; }
  bool may_match(State) const { return true; }
};

// The same among keys of at most max_len bytes; longer paths are pruned. Its state has no
// operator== and is compared by its bytes.
struct ShortSumModulo {
  struct State {
    uint16_t sum;
    uint16_t len;
  };
  uint16_t m, r, max_len;
  mutable size_t accepts = 0;
  State start() const { return {0, 0}; }
  State accept(State s, uint8_t byte) const {
    ++accepts;
    return {static_cast<uint16_t>((s.sum + byte) % m), static_cast<uint16_t>(s.len + 1)};
  }
  bool is_match(State s) const { return s.sum == r; }
  bool may_match(State s) const { return s.len < max_len; }
};

// What a stream must yield, from the sorted keys alone: those within the limits whose path the
// automaton never pruned (may_match on the state before each byte) and that it accepts.
template <typename A>
KV expected_items(const KV& keys, const A& aut, const Limit& lo, const Limit& hi) {
  KV out;
  for (const auto& [key, value] : keys) {
    if ((lo.kind == Limit::Ge && key < lo.key) || (lo.kind == Limit::Gt && key <= lo.key)) continue;
    if ((hi.kind == Limit::Le && key > hi.key) || (hi.kind == Limit::Lt && key >= hi.key)) continue;
    typename A::State state = aut.start();
    bool pruned = false;
    for (char c : key) {
      if (!aut.may_match(state)) pruned = true;
      state = aut.accept(state, static_cast<uint8_t>(c));
    }
    if (!pruned && aut.is_match(state)) out.emplace_back(key, value);
  }
  return out;
}

// The transitions a walk without remembered dead ends takes over the whole transducer: one per
// distinct non-empty key prefix whose parent state may match.
template <typename A>
size_t plain_walk_transitions(const KV& keys, const A& aut) {
  std::set<std::string> prefixes;
  for (const auto& [key, value] : keys) {
    for (size_t len = 1; len <= key.size(); ++len) prefixes.insert(key.substr(0, len));
  }
  size_t transitions = 0;
  for (const std::string& p : prefixes) {
    typename A::State state = aut.start();
    bool pruned = false;
    for (char c : p) {
      if (!aut.may_match(state)) pruned = true;
      state = aut.accept(state, static_cast<uint8_t>(c));
    }
    if (!pruned) ++transitions;
  }
  return transitions;
}

std::string random_word(std::mt19937& rng, std::string_view alphabet, size_t max_len) {
  std::string w(std::uniform_int_distribution<size_t>(0, max_len)(rng), '\0');
  for (char& c : w)
    c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
  return w;
}

// Key sets of three shapes: random words, concatenations of three small word lists, and all words
// of a length over two letters; the last two share nodes along many paths.
KV random_keys(std::mt19937& rng) {
  std::set<std::string> words;
  switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
    case 0:
      for (int n = std::uniform_int_distribution<int>(0, 300)(rng); n > 0; --n)
        words.insert(random_word(rng, std::string_view("abc\0\xff", 5), 8));
      break;
    case 1: {
      std::vector<std::string> parts[3];
      for (auto& list : parts) {
        for (int n = std::uniform_int_distribution<int>(1, 12)(rng); n > 0; --n)
          list.push_back(random_word(rng, "abcd", 4));
      }
      for (const auto& x : parts[0])
        for (const auto& y : parts[1])
          for (const auto& z : parts[2]) words.insert(x + y + z);
      break;
    }
    default: {
      const int len = std::uniform_int_distribution<int>(4, 11)(rng);
      for (uint32_t bits = 0; bits < (1u << len); ++bits) {
        std::string w;
        for (int i = 0; i < len; ++i) w += (bits >> i & 1) ? 'b' : 'a';
        words.insert(w);
      }
    }
  }
  // Outputs as a set (all 0), as a term dictionary (ordinals) or random; only the first two let
  // suffixes be shared.
  const int outputs = std::uniform_int_distribution<int>(0, 2)(rng);
  KV keys;
  for (const auto& w : words) {
    const uint64_t value = outputs == 0   ? 0
                           : outputs == 1 ? keys.size()
                                          : std::uniform_int_distribution<uint64_t>(0, 1000)(rng);
    keys.emplace_back(w, value);
  }
  return keys;
}

Limit random_limit(std::mt19937& rng, const KV& keys, bool lower) {
  Limit limit;
  const int kind = std::uniform_int_distribution<int>(-1, 2)(rng);  // unbounded half the time
  if (kind <= 0) return limit;
  limit.kind = lower ? (kind == 1 ? Limit::Ge : Limit::Gt) : (kind == 1 ? Limit::Le : Limit::Lt);
  if (!keys.empty() && std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
    limit.key = keys[std::uniform_int_distribution<size_t>(0, keys.size() - 1)(rng)].first;
  } else {
    limit.key = random_word(rng, "abcd", 6);
  }
  return limit;
}

template <typename A>
bool compare_stream(const raw::Fst& fst, const KV& keys, const A& aut, const Limit& lo,
                    const Limit& hi, const std::string& trace) {
  raw::StreamBuilder<A> builder = raw::search(fst, aut);
  apply(builder, lo);
  apply(builder, hi);
  auto stream = builder.into_stream();
  const KV got = collect(stream);
  EXPECT_FALSE(stream.next().has_value()) << trace;
  const size_t accepts = aut.accepts;  // before plain_walk_transitions runs the automaton too
  const bool skipped = accepts < plain_walk_transitions(keys, aut);
  EXPECT_EQ(got, expected_items(keys, aut, lo, hi)) << trace;
  return skipped;
}

TEST(FstStreamBound, WellFormedTransducersYieldWhatAPlainWalkYields) {
  std::mt19937 rng(20260117);
  size_t unbounded_with_skips = 0;
  for (int round = 0; round < 400; ++round) {
    const KV keys = random_keys(rng);
    const raw::Fst fst = open(build(keys));
    const Limit lo = random_limit(rng, keys, true);
    const Limit hi = random_limit(rng, keys, false);
    const std::string trace = "round " + std::to_string(round) + ", " +
                              std::to_string(keys.size()) + " keys, bounds " + lo.key + " / " +
                              hi.key;
    const auto m = std::uniform_int_distribution<uint16_t>(2, 400)(rng);
    const auto r = std::uniform_int_distribution<uint16_t>(0, m - 1)(rng);
    const auto max_len = std::uniform_int_distribution<uint16_t>(0, 12)(rng);
    compare_stream(fst, keys, Counting<inner_automaton::AlwaysMatch::State>{SIZE_MAX}, lo, hi,
                   trace);
    bool skipped = compare_stream(fst, keys, SumModulo{m, r}, lo, hi, trace + ", sum");
    skipped |= compare_stream(fst, keys, ShortSumModulo{m, r, max_len}, lo, hi, trace + ", short");
    if (lo.kind == Limit::None && hi.kind == Limit::None && skipped) ++unbounded_with_skips;
  }
  // The comparison means something only if dead ends were actually skipped.
  EXPECT_GT(unbounded_with_skips, 10u);
}

}  // namespace
}  // namespace kestrow_fst
