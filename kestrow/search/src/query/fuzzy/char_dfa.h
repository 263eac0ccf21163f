// The two stages of a query's Levenshtein DFA: first over characters (the query's own characters
// and one column for every other character), then lowered to UTF-8 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrow/search/query/fuzzy/levenshtein_dfa.h"
#include "parametric_dfa.h"

namespace kestrow::search::query::fuzzy::detail {

// One character as its UTF-8 bytes.
struct Utf8Char {
  std::array<uint8_t, 4> bytes{};
  uint8_t len = 0;
};

// The transitions of one character state: a target for each query character of the state's window
// (at most MAX_WINDOW), and one for every other character.
struct CharRow {
  uint32_t other = 0;
  uint32_t count = 0;
  std::array<uint32_t, MAX_WINDOW> columns{};  // indexes into the alphabet
  std::array<uint32_t, MAX_WINDOW> targets{};

  uint32_t target(uint32_t column) const {
    for (uint32_t i = 0; i < count; ++i) {
      if (columns[i] == column) return targets[i];
    }
    return other;
  }
};

// States 0 (dead) to rows.size() - 1; state 1 is the initial one.
struct CharDfa {
  std::vector<Utf8Char> alphabet;  // distinct query characters in byte order
  std::vector<CharRow> rows;
  std::vector<Distance> distances;
  uint8_t max_distance = 0;
};

// `text` is valid UTF-8.
CharDfa build_char_dfa(const ParametricDfa& parametric, std::string_view text);

// The same automaton over bytes: character states keep their numbers, the states inside
// multi-byte characters follow them.
LevenshteinDfa lower_to_utf8(const CharDfa& dfa);

}  // namespace kestrow::search::query::fuzzy::detail
