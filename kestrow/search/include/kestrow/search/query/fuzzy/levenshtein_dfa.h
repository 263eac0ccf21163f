// LevenshteinDfa: a deterministic automaton over UTF-8 bytes for one query text and one maximum
// distance k. Distances count Unicode characters; the automaton reads bytes.
//
// States are dense u32 numbers. State 0 is the dead state: every byte leads back to it and no
// word that passes through it matches, so a walk can stop there. Each state carries a distance:
// exact (at most k) when the bytes read so far are a whole UTF-8 text within k of the query (prefix
// automata: that begins with a text within k), otherwise only the lower bound k + 1. Bytes that are
// not valid UTF-8 lead to the dead state; a state in the middle of a character never matches.
// A DFA is immutable and may be read by several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kestrow::search::query::fuzzy {

class Distance {
 public:
  static constexpr Distance exact(uint8_t d) { return Distance(true, d); }
  static constexpr Distance at_least(uint8_t d) { return Distance(false, d); }

  constexpr bool is_exact() const { return exact_; }
  constexpr uint8_t value() const { return value_; }
  friend constexpr bool operator==(Distance, Distance) = default;

 private:
  constexpr Distance(bool exact, uint8_t value) : exact_(exact), value_(value) {}
  bool exact_;
  uint8_t value_;
};

class LevenshteinDfa {
 public:
  static constexpr uint32_t DEAD_STATE = 0;

  // Built by LevenshteinAutomatonBuilder: `table` holds num_classes targets per state, `classes`
  // maps each byte to its column.
  LevenshteinDfa(uint32_t initial, uint8_t max_distance, uint32_t num_classes,
                 std::array<uint8_t, 256> classes, std::vector<uint32_t> table,
                 std::vector<Distance> distances)
      : initial_(initial),
        max_distance_(max_distance),
        num_classes_(num_classes),
        classes_(classes),
        table_(std::move(table)),
        distances_(std::move(distances)) {}

  uint32_t initial_state() const { return initial_; }
  uint32_t transition(uint32_t state, uint8_t byte) const {
    return table_[static_cast<size_t>(state) * num_classes_ + classes_[byte]];
  }
  Distance distance(uint32_t state) const { return distances_[state]; }
  uint8_t max_distance() const { return max_distance_; }
  uint32_t num_states() const { return static_cast<uint32_t>(distances_.size()); }

  // The state after reading all of `bytes` from the initial state.
  uint32_t walk(std::span<const uint8_t> bytes) const {
    uint32_t s = initial_;
    for (uint8_t b : bytes) s = transition(s, b);
    return s;
  }

 private:
  uint32_t initial_;
  uint8_t max_distance_;
  uint32_t num_classes_;
  std::array<uint8_t, 256> classes_;
  std::vector<uint32_t> table_;
  std::vector<Distance> distances_;
};

}  // namespace kestrow::search::query::fuzzy
