// Test helpers for the Levenshtein automata: texts as code points, their UTF-8 bytes, random texts
// near a query, and the brute-force edit distances the automata are compared with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kestrow/search/query/fuzzy/levenshtein_dfa.h"

namespace kestrow::search::query::fuzzy {

inline void PrintTo(const Distance& d, std::ostream* os) {
  *os << (d.is_exact() ? "exact(" : "at_least(") << int{d.value()} << ")";
}

}  // namespace kestrow::search::query::fuzzy

namespace kestrow::search::query::fuzzy::testing {

using Chars = std::vector<char32_t>;

inline std::string utf8(const Chars& chars) {
  std::string out;
  for (char32_t c : chars) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

inline std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The edit-distance table between a (rows) and b (columns): d[i][j] is the distance between the
// first i characters of a and the first j of b. With transposition, swapping two adjacent
// characters is one edit (optimal string alignment).
class EditTable {
 public:
  EditTable(const Chars& a, const Chars& b, bool transposition)
      : rows_(a.size() + 1), cols_(b.size() + 1), d_(rows_ * cols_) {
    for (size_t i = 0; i < rows_; ++i) at(i, 0) = static_cast<uint32_t>(i);
    for (size_t j = 0; j < cols_; ++j) at(0, j) = static_cast<uint32_t>(j);
    for (size_t i = 1; i < rows_; ++i) {
      for (size_t j = 1; j < cols_; ++j) {
        uint32_t best = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1,
                                  at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0u : 1u)});
        if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
          best = std::min(best, at(i - 2, j - 2) + 1);
        }
        at(i, j) = best;
      }
    }
  }

  // Distance between all of a and all of b.
  uint32_t whole() const { return at(rows_ - 1, cols_ - 1); }
  // Fewest edits between all of a and some prefix of b.
  uint32_t best_prefix_of_b() const {
    uint32_t best = UINT32_MAX;
    for (size_t j = 0; j < cols_; ++j) best = std::min(best, at(rows_ - 1, j));
    return best;
  }
  // Fewest edits between some prefix of a and all of b: no extension of b can come closer to a.
  uint32_t best_prefix_of_a() const {
    uint32_t best = UINT32_MAX;
    for (size_t i = 0; i < rows_; ++i) best = std::min(best, at(i, cols_ - 1));
    return best;
  }

 private:
  uint32_t& at(size_t i, size_t j) { return d_[i * cols_ + j]; }
  uint32_t at(size_t i, size_t j) const { return d_[i * cols_ + j]; }
  size_t rows_, cols_;
  std::vector<uint32_t> d_;
};

inline Chars random_text(std::mt19937& rng, const Chars& alphabet, size_t max_len) {
  Chars out(rng() % (max_len + 1));
  for (char32_t& c : out) c = alphabet[rng() % alphabet.size()];
  return out;
}

// The text after `edits` random insertions, deletions, substitutions and adjacent swaps.
inline Chars edited(std::mt19937& rng, Chars text, const Chars& alphabet, int edits) {
  for (int e = 0; e < edits; ++e) {
    const size_t pos = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 4) {
      case 0:
        text.insert(text.begin() + static_cast<ptrdiff_t>(pos), alphabet[rng() % alphabet.size()]);
        break;
      case 1:
        if (pos < text.size()) text.erase(text.begin() + static_cast<ptrdiff_t>(pos));
        break;
      case 2:
        if (pos < text.size()) text[pos] = alphabet[rng() % alphabet.size()];
        break;
      default:
        if (pos + 1 < text.size()) std::swap(text[pos], text[pos + 1]);
        break;
    }
  }
  return text;
}

}  // namespace kestrow::search::query::fuzzy::testing
