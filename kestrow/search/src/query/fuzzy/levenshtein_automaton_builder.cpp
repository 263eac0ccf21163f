/*
 * Turns a query text into a byte-level Levenshtein DFA. The constructor computes two
 * query-independent parametric automata, one for whole-text and one for prefix matching. Each
 * build call then runs one of them over the characters of the text in build_char_dfa, which
 * explores the reachable states breadth first, and passes the result to lower_to_utf8. Text must
 * be valid UTF-8, since characters are split by lead byte alone.
 */
#include "kestrow/search/query/fuzzy/levenshtein_automaton_builder.h"

#include <algorithm>

#include "char_dfa.h"
#include "id_map.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/serialize.h"
#include "parametric_dfa.h"

namespace kestrow::search::query::fuzzy {
namespace detail {
namespace {

uint8_t utf8_len(uint8_t lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// Big-endian packing keeps the byte order, which for UTF-8 is the code point order.
uint32_t char_key(const Utf8Char& c) {
  // Unused trailing bytes are zero, so the two-byte character C3 A9 becomes 0xC3A90000.
  return (uint32_t{c.bytes[0]} << 24) | (uint32_t{c.bytes[1]} << 16) | (uint32_t{c.bytes[2]} << 8) |
         c.bytes[3];
}

std::vector<Utf8Char> split_chars(std::string_view text) {
  std::vector<Utf8Char> out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    Utf8Char c;
    c.len = utf8_len(static_cast<uint8_t>(text[pos]));
    for (uint8_t i = 0; i < c.len; ++i) c.bytes[i] = static_cast<uint8_t>(text[pos + i]);
    pos += c.len;
    out.push_back(c);
  }
  return out;
}

}  // namespace

CharDfa build_char_dfa(const ParametricDfa& parametric, std::string_view text) {
  const std::vector<Utf8Char> query = split_chars(text);
  const uint32_t n = static_cast<uint32_t>(query.size());
  const uint32_t window = parametric.window();
  const uint32_t k = parametric.max_distance();

  CharDfa dfa;
  dfa.max_distance = static_cast<uint8_t>(k);
  std::vector<uint32_t> keys;
  keys.reserve(n);
  for (const Utf8Char& c : query) keys.push_back(char_key(c));
  std::vector<uint32_t> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Column of each query position.
  std::vector<uint32_t> column(n);
  dfa.alphabet.resize(sorted.size());
  for (uint32_t i = 0; i < n; ++i) {
    // The key is always found, as sorted holds every query character once. For "abca" the columns
    // are 0, 1, 2, 0, and repeats just rewrite the same alphabet entry below.
    column[i] = static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), keys[i]) -
                                      sorted.begin());
    dfa.alphabet[column[i]] = query[i];
  }

  // A state is (offset, parametric state); 0 is the dead one.
  struct Pair {
    uint32_t offset;
    uint32_t parametric;
  };
  // A query's automaton has a few dozen states per character at distance 2.
  const size_t expected = 8 * (size_t{n} + 1) * (k + 1);
  std::vector<Pair> states;
  states.reserve(expected);
  // Pushed directly, not through intern, so that ids, states and rows stay aligned and the next id
  // handed out is 1.
  states.push_back({0, ParametricDfa::DEAD});
  dfa.rows.reserve(expected);
  dfa.rows.emplace_back();
  IdMap ids(expected);
  auto intern = [&](uint32_t offset, uint32_t p) -> uint32_t {
    // Every dead pair collapses into state 0, whatever its offset.
    if (p == ParametricDfa::DEAD) return 0;
    const auto [id, added] =
        ids.find_or_add((uint64_t{offset} << 32) | p, static_cast<uint32_t>(states.size()));
    if (added) {
      states.push_back({offset, p});
      dfa.rows.emplace_back();
    }
    return id;
  };
  // Takes id 1, which lowering uses as the initial state.
  intern(0, ParametricDfa::START);

  // The list grows while it is walked: follow appends newly met states, and the loop ends once no
  // transition yields a new pair.
  for (uint32_t id = 1; id < states.size(); ++id) {
    // A copy, because intern may reallocate states while this entry is still in use.
    const Pair here = states[id];
    // Near the end of the query fewer positions remain than the window holds: with n = 5, offset 3
    // and window 6, r is 2.
    const uint32_t r = std::min(n - here.offset, window);
    // The characteristic vector of each distinct character of the window.
    CharRow row;
    std::array<uint32_t, MAX_WINDOW> chis{};
    for (uint32_t p = 0; p < r; ++p) {
      const uint32_t col = column[here.offset + p];
      uint32_t i = 0;
      while (i < row.count && row.columns[i] != col) ++i;
      if (i == row.count) row.columns[row.count++] = col;
      // A repeated character collects several bits in one vector. For a window "abab", a gets
      // 0b0101 = 5 and b gets 0b1010 = 10.
      chis[i] |= uint32_t{1} << p;
    }
    auto follow = [&](uint32_t chi) {
      // Both chi and r select the input, since the same bits mean something else when the query
      // ends sooner: chi 5 with r 4 is input 15 + 5 = 20.
      const ParametricTransition& t =
          parametric.transition(here.parametric, ParametricDfa::input_index(chi, r));
      // The shift is relative to the current offset, so pairs reached along different paths meet
      // in the same id.
      return intern(here.offset + t.shift, t.next);
    };
    // A character outside the window acts like one outside the query.
    row.other = follow(0);
    for (uint32_t i = 0; i < row.count; ++i) row.targets[i] = follow(chis[i]);
    // Stored only now because intern appends to dfa.rows, which could invalidate a reference held
    // into it during the loop.
    dfa.rows[id] = row;
  }

  dfa.distances.reserve(states.size());
  // Entry 0 belongs to the dead state; the loop below adds the others in id order, keeping
  // distances parallel to rows.
  dfa.distances.push_back(Distance::at_least(static_cast<uint8_t>(k + 1)));
  for (uint32_t id = 1; id < states.size(); ++id) {
    // The second argument is the number of query characters after the offset, which still have to
    // be accounted for if the word ends here. The result is k + 1 when nothing is within k, so
    // with k = 2 a 3 is reported as "at least 3".
    const uint32_t d = parametric.distance(states[id].parametric, n - states[id].offset);
    dfa.distances.push_back(d <= k ? Distance::exact(static_cast<uint8_t>(d))
                                   : Distance::at_least(static_cast<uint8_t>(k + 1)));
  }
  return dfa;
}

}  // namespace detail

LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(uint8_t max_distance,
                                                         bool transposition_cost_one)
    : max_distance_(max_distance), transposition_cost_one_(transposition_cost_one) {
  KESTROW_ASSERT(max_distance <= detail::MAX_DISTANCE,
                 "Levenshtein distance above 2 is not supported");
  // The last argument selects prefix mode. Both tables are computed up front, so the build methods
  // only read them.
  whole_ =
      std::make_unique<const detail::ParametricDfa>(max_distance, transposition_cost_one, false);
  prefix_ =
      std::make_unique<const detail::ParametricDfa>(max_distance, transposition_cost_one, true);
}

// Defaulted here, where ParametricDfa is a complete type, as the owning pointers need that to
// delete it.
LevenshteinAutomatonBuilder::~LevenshteinAutomatonBuilder() = default;
LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(LevenshteinAutomatonBuilder&&) noexcept =
    default;
LevenshteinAutomatonBuilder& LevenshteinAutomatonBuilder::operator=(
    LevenshteinAutomatonBuilder&&) noexcept = default;

LevenshteinDfa LevenshteinAutomatonBuilder::build_dfa(std::string_view text) const {
  // split_chars takes the length from the lead byte without checking the end of the text, so a
  // truncated character would make it read too far.
  KESTROW_ASSERT(kestrow_common::serialize::is_valid_utf8(text),
                 "Levenshtein automaton text is not valid UTF-8");
  return detail::lower_to_utf8(detail::build_char_dfa(*whole_, text));
}

LevenshteinDfa LevenshteinAutomatonBuilder::build_prefix_dfa(std::string_view text) const {
  KESTROW_ASSERT(kestrow_common::serialize::is_valid_utf8(text),
                 "Levenshtein automaton text is not valid UTF-8");
  return detail::lower_to_utf8(detail::build_char_dfa(*prefix_, text));
}

}  // namespace kestrow::search::query::fuzzy
