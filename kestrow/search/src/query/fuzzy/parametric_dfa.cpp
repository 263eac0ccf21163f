#include "parametric_dfa.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "kestrow_common/assert.h"

namespace kestrow::search::query::fuzzy::detail {
namespace {

// Before renormalisation a step can reach two positions past the window of its source state.
inline constexpr uint32_t RAW_POSITIONS = MAX_POSITIONS + 2;

struct RawState {
  std::array<uint8_t, RAW_POSITIONS> plain;
  std::array<uint8_t, RAW_POSITIONS> transposed;
};

inline void keep_fewest(uint8_t& slot, uint32_t edits) {
  if (edits < slot) slot = static_cast<uint8_t>(edits);
}

inline bool bit(uint32_t chi, uint32_t p) { return ((chi >> p) & 1) != 0; }

uint64_t state_key(const ParametricState& s) {
  uint64_t key = 0;
  for (uint32_t p = 0; p < MAX_POSITIONS; ++p) {
    key = (key << 4) | (s.plain[p] == NO_ENTRY ? 0xF : s.plain[p]);
    key = (key << 4) | (s.transposed[p] == NO_ENTRY ? 0xF : s.transposed[p]);
  }
  return key;
}

ParametricState empty_state() {
  ParametricState s;
  s.plain.fill(NO_ENTRY);
  s.transposed.fill(NO_ENTRY);
  return s;
}

}  // namespace

ParametricDfa::ParametricDfa(uint32_t max_distance, bool transposition_cost_one, bool prefix)
    : k_(max_distance),
      transposition_(transposition_cost_one),
      prefix_(prefix),
      window_(2 * max_distance + 2),
      num_inputs_((uint32_t{1} << (window_ + 1)) - 1) {
  KESTROW_ASSERT(max_distance <= MAX_DISTANCE, "Levenshtein distance above 2 is not supported");
  const uint32_t k = k_;
  const uint32_t w = window_;

  // One step of every alignment in s over a character with vector chi, r positions of the window
  // lying inside the query. Edits beyond k are never recorded.
  auto step = [&](const ParametricState& s, uint32_t chi, uint32_t r, ParametricState& out) {
    RawState raw;
    raw.plain.fill(NO_ENTRY);
    raw.transposed.fill(NO_ENTRY);
    for (uint32_t p = 0; p < MAX_POSITIONS; ++p) {
      const uint32_t e = s.plain[p];
      // A position past the end of the query cannot occur for a real query.
      if (e == NO_ENTRY || p > r) continue;
      if (e < k) keep_fewest(raw.plain[p], e + 1);  // the character is inserted
      // Delete j query characters, then read q[i] against the character.
      for (uint32_t j = 0; e + j <= k; ++j) {
        const uint32_t i = p + j;
        if (i >= r) break;
        if (bit(chi, i)) keep_fewest(raw.plain[i + 1], e + j);  // match
        if (e + j < k) {
          keep_fewest(raw.plain[i + 1], e + j + 1);  // substitution
          if (transposition_ && i + 1 < r && bit(chi, i + 1)) {
            keep_fewest(raw.transposed[i], e + j + 1);  // first half of a swap
          }
        }
      }
      // Prefix mode: once the rest of the query is deleted, any further character is free.
      if (prefix_ && r < w && p <= r && e + (r - p) <= k) keep_fewest(raw.plain[r], e + (r - p));
    }
    for (uint32_t p = 0; p < MAX_POSITIONS; ++p) {
      const uint32_t e = s.transposed[p];
      if (e != NO_ENTRY && p < r && bit(chi, p)) keep_fewest(raw.plain[p + 2], e);
    }

    // Drop plain entries that another one subsumes: from position a with e_a edits every word
    // costs at most |a - b| more than from b, so b with e_b >= e_a + |a - b| never does better.
    std::array<bool, RAW_POSITIONS> subsumed{};
    for (uint32_t b = 0; b < RAW_POSITIONS; ++b) {
      if (raw.plain[b] == NO_ENTRY) continue;
      for (uint32_t a = 0; a < RAW_POSITIONS && !subsumed[b]; ++a) {
        if (a == b || raw.plain[a] == NO_ENTRY) continue;
        const uint32_t dist = a > b ? a - b : b - a;
        if (uint32_t{raw.plain[a]} + dist <= raw.plain[b]) subsumed[b] = true;
      }
    }
    for (uint32_t b = 0; b < RAW_POSITIONS; ++b) {
      if (subsumed[b]) raw.plain[b] = NO_ENTRY;
    }

    uint32_t lo = RAW_POSITIONS;
    uint32_t hi = 0;
    for (uint32_t p = 0; p < RAW_POSITIONS; ++p) {
      if (raw.plain[p] != NO_ENTRY || raw.transposed[p] != NO_ENTRY) {
        lo = std::min(lo, p);
        hi = std::max(hi, p);
      }
    }
    out = empty_state();
    if (lo == RAW_POSITIONS) return uint32_t{0};
    KESTROW_ASSERT(hi - lo < MAX_POSITIONS, "Levenshtein state wider than its window");
    for (uint32_t p = lo; p <= hi; ++p) {
      out.plain[p - lo] = raw.plain[p];
      out.transposed[p - lo] = raw.transposed[p];
    }
    return lo;
  };

  std::unordered_map<uint64_t, uint32_t> ids;
  auto intern = [&](const ParametricState& s) {
    auto [it, added] = ids.try_emplace(state_key(s), static_cast<uint32_t>(states_.size()));
    if (added) {
      states_.push_back(s);
      table_.resize(states_.size() * num_inputs_);
    }
    return it->second;
  };
  intern(empty_state());
  ParametricState start = empty_state();
  start.plain[0] = 0;
  intern(start);

  // Breadth first over every input; the dead state keeps its all-zero row.
  for (uint32_t id = START; id < states_.size(); ++id) {
    for (uint32_t r = 0; r <= w; ++r) {
      for (uint32_t chi = 0; chi < (uint32_t{1} << r); ++chi) {
        ParametricState next;
        const uint32_t shift = step(states_[id], chi, r, next);
        const uint32_t next_id = intern(next);
        ParametricTransition& t =
            table_[static_cast<size_t>(id) * num_inputs_ + input_index(chi, r)];
        t.next = next_id;
        t.shift = next_id == DEAD ? 0 : shift;
      }
    }
  }
}

uint32_t ParametricDfa::distance(uint32_t state, uint32_t remaining) const {
  const ParametricState& s = states_[state];
  uint32_t best = k_ + 1;
  for (uint32_t p = 0; p < MAX_POSITIONS; ++p) {
    if (s.plain[p] == NO_ENTRY || p > remaining) continue;
    best = std::min(best, s.plain[p] + (remaining - p));
  }
  return best;
}

}  // namespace kestrow::search::query::fuzzy::detail
