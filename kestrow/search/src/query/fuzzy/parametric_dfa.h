// The universal (parametric) Levenshtein automaton for one maximum distance k (0..2), one
// transposition rule and one matching mode (whole text or prefix).
//
// It is built once and serves every query text. A state of a concrete query's automaton is a
// pair (offset o, parametric state P): P lists, relative to o, the query positions i that some
// alignment of the word read so far can stand at, each with the fewest edits e <= k that reach it;
// "T" entries stand half-way through a transposition (the next character must be q[i]). One step
// reads a character c as its characteristic vector over the window q[o .. o + W) (bit p set when
// q[o + p] == c, W = 2k + 2) together with r = min(n - o, W), the part of the window that lies
// inside the query (bits at and beyond r are always clear). The step yields the next P and how far
// the offset moves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrow::search::query::fuzzy::detail {

inline constexpr uint32_t MAX_DISTANCE = 2;
// Positions a state can hold relative to its offset: 0 .. 2k.
inline constexpr uint32_t MAX_POSITIONS = 2 * MAX_DISTANCE + 1;
// Query characters one step looks at: 2k + 2.
inline constexpr uint32_t MAX_WINDOW = 2 * MAX_DISTANCE + 2;
inline constexpr uint8_t NO_ENTRY = 0xFF;

struct ParametricTransition {
  uint32_t next = 0;  // parametric state, 0 = dead
  uint32_t shift = 0;
};

// Per relative position, the fewest edits of a plain entry and of a half-done transposition.
struct ParametricState {
  std::array<uint8_t, MAX_POSITIONS> plain;
  std::array<uint8_t, MAX_POSITIONS> transposed;
};

class ParametricDfa {
 public:
  static constexpr uint32_t DEAD = 0;
  static constexpr uint32_t START = 1;

  ParametricDfa(uint32_t max_distance, bool transposition_cost_one, bool prefix);

  uint32_t max_distance() const { return k_; }
  uint32_t window() const { return window_; }
  uint32_t num_states() const { return static_cast<uint32_t>(states_.size()); }

  // The input number of a characteristic vector chi (below 2^r) with r = min(n - o, W).
  static uint32_t input_index(uint32_t chi, uint32_t r) { return ((uint32_t{1} << r) - 1) + chi; }

  const ParametricTransition& transition(uint32_t state, uint32_t input) const {
    return table_[static_cast<size_t>(state) * num_inputs_ + input];
  }

  // The fewest edits between the query and the word read so far (prefix mode: the best prefix of
  // the word), where `remaining` = n - o; k + 1 when none is within k.
  uint32_t distance(uint32_t state, uint32_t remaining) const;

 private:
  uint32_t k_;
  bool transposition_;
  bool prefix_;
  uint32_t window_;
  uint32_t num_inputs_;
  std::vector<ParametricState> states_;
  std::vector<ParametricTransition> table_;
};

}  // namespace kestrow::search::query::fuzzy::detail
