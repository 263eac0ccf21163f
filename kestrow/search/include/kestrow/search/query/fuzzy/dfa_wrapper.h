// DfaWrapper: a Levenshtein DFA seen as an automaton that steers a term-dictionary stream
// (kestrow_fst::inner_automaton::Automaton). States are the DFA's state numbers; a state matches
// when its distance is exact (within the limit), and only the dead state 0 stops the stream from
// descending.
#pragma once

#include <cstdint>
#include <utility>

#include "kestrow/search/query/fuzzy/levenshtein_dfa.h"
#include "kestrow_fst/raw/automaton.h"

namespace kestrow::search::query::fuzzy {

class DfaWrapper {
 public:
  using State = uint32_t;

  explicit DfaWrapper(LevenshteinDfa dfa) : dfa_(std::move(dfa)) {}

  State start() const { return dfa_.initial_state(); }
  State accept(State state, uint8_t byte) const { return dfa_.transition(state, byte); }
  bool is_match(State state) const { return dfa_.distance(state).is_exact(); }
  bool may_match(State state) const { return state != LevenshteinDfa::DEAD_STATE; }

  const LevenshteinDfa& dfa() const { return dfa_; }

 private:
  LevenshteinDfa dfa_;
};

static_assert(kestrow_fst::inner_automaton::Automaton<DfaWrapper>);

}  // namespace kestrow::search::query::fuzzy
