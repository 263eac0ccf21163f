// LevenshteinAutomatonBuilder: made once per (maximum distance 0..2, transposition counts as one
// edit), it derives for any query text a LevenshteinDfa accepting the texts within that distance
// (build_dfa) or the texts that begin with such a text (build_prefix_dfa). With transposition on,
// distances are those of the restricted Damerau-Levenshtein measure (optimal string alignment:
// swapping two adjacent characters is one edit, and no character is edited twice); without it,
// plain Levenshtein distances. Building the builder does the heavy work once (the universal
// automaton); a query's DFA then costs time linear in its length. Read-only after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "kestrow/search/query/fuzzy/levenshtein_dfa.h"

namespace kestrow::search::query::fuzzy {

namespace detail {
class ParametricDfa;
}

class LevenshteinAutomatonBuilder {
 public:
  // A distance above 2 is a caller error (assertion).
  LevenshteinAutomatonBuilder(uint8_t max_distance, bool transposition_cost_one);
  ~LevenshteinAutomatonBuilder();
  LevenshteinAutomatonBuilder(LevenshteinAutomatonBuilder&&) noexcept;
  LevenshteinAutomatonBuilder& operator=(LevenshteinAutomatonBuilder&&) noexcept;

  uint8_t max_distance() const { return max_distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }

  // `text` must be valid UTF-8 (a caller error otherwise, assertion).
  LevenshteinDfa build_dfa(std::string_view text) const;
  LevenshteinDfa build_prefix_dfa(std::string_view text) const;

 private:
  uint8_t max_distance_;
  bool transposition_cost_one_;
  std::unique_ptr<const detail::ParametricDfa> whole_;
  std::unique_ptr<const detail::ParametricDfa> prefix_;
};

}  // namespace kestrow::search::query::fuzzy
