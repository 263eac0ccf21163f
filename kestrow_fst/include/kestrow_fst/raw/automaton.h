// The interface by which a stream is steered byte by byte.
//
// An automaton has a copyable State type and: start() (before any byte), accept(state, byte) (the
// next state), is_match(state) (the bytes read so far are accepted) and may_match(state) (some
// continuation can still be accepted; false prunes the whole subtree). Their results must depend
// on their arguments alone. The State must have operator== or bytes that represent its value
// uniquely (such as integers), so that a stream can skip a node it has already walked in that
// state without a match (raw/dead_ends.h); a stream over another State does not compile.
#pragma once

#include <concepts>
#include <cstdint>

namespace kestrow_fst::inner_automaton {

template <typename A>
concept Automaton = std::copyable<typename A::State> &&
    requires(const A& a, const typename A::State& s, uint8_t b) {
  { a.start() } -> std::convertible_to<typename A::State>;
  { a.accept(s, b) } -> std::convertible_to<typename A::State>;
  { a.is_match(s) } -> std::convertible_to<bool>;
  { a.may_match(s) } -> std::convertible_to<bool>;
};

// The trivial automaton of plain streams: one state, everything matches.
struct AlwaysMatch {
  struct State {
    friend bool operator==(State, State) = default;
  };
  State start() const { return {}; }
  State accept(State, uint8_t) const { return {}; }
  bool is_match(State) const { return true; }
  bool may_match(State) const { return true; }
};

}  // namespace kestrow_fst::inner_automaton
