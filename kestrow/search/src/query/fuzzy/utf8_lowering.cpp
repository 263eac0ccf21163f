// Lowering a character automaton to UTF-8 bytes.
//
// Each character state keeps its number and reads single-byte characters directly. A lead byte
// of a multi-byte character goes either into the state's own copy of the trie of the query's
// multi-byte characters (when some query character starts with it) or into a shared chain that
// checks the continuation bytes of any other character and then takes the "other" column. Only
// valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) gets through; every other
// byte leads to the dead state. Bytes are grouped into classes that every state treats alike, so
// a row holds one target per class.
#include <algorithm>
#include <optional>

#include "char_dfa.h"
#include "id_map.h"
#include "kestrow_common/assert.h"

namespace kestrow::search::query::fuzzy::detail {
namespace {

// The length of the character a lead byte starts (0: not a lead byte) and the range its second
// byte must lie in.
struct Lead {
  uint8_t len = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
};

Lead lead_of(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {};
}

// The continuation bytes still to read of a character outside the query: how many, and the range
// the next one must lie in. Each kind is one state of a chain that ends at the "other" target.
struct SkipKind {
  uint8_t lo, hi, left, then;  // then: the kind after this byte (left == 1: the target)
};
inline constexpr SkipKind kSkipKinds[] = {
    {0x80, 0xBF, 1, 0}, {0x80, 0xBF, 2, 0}, {0x80, 0xBF, 3, 1}, {0xA0, 0xBF, 2, 0},
    {0x80, 0x9F, 2, 0}, {0x90, 0xBF, 3, 1}, {0x80, 0x8F, 3, 1},
};
inline constexpr uint32_t kNumSkipKinds = 7;

uint32_t skip_kind(uint8_t lo, uint8_t hi, uint8_t left) {
  uint32_t i = 0;
  while (i < kNumSkipKinds &&
         (kSkipKinds[i].lo != lo || kSkipKinds[i].hi != hi || kSkipKinds[i].left != left)) {
    ++i;
  }
  KESTROW_ASSERT(i < kNumSkipKinds, "UTF-8 continuation range without a skip state");
  return i;
}

// What one byte class does from a character state or from a state inside a query character.
struct Action {
  enum Kind : uint8_t { Dead, Column, Prefix, Skip } kind = Dead;
  uint32_t index = 0;  // Column: the column; Prefix: the trie node; Skip: the skip kind
};

// A proper prefix of a multi-byte query character: a node of the query's character trie.
struct TrieNode {
  std::array<uint8_t, 4> bytes{};
  uint8_t depth = 0;
  uint8_t len = 0;                                     // length of the characters below it
  std::vector<std::pair<uint8_t, uint32_t>> children;  // (next byte, node)
};

class Lowering {
 public:
  explicit Lowering(const CharDfa& dfa) : dfa_(dfa) {
    make_classes();
    make_trie();
  }

  LevenshteinDfa run() {
    const uint32_t chars = static_cast<uint32_t>(dfa_.rows.size());
    // Room for the character states and about seven skip states each.
    const size_t expected = size_t{chars} * 8;
    table_.reserve(expected * num_classes_);
    distances_.reserve(expected);
    table_.assign(static_cast<size_t>(chars) * num_classes_, 0);
    distances_.assign(dfa_.distances.begin(), dfa_.distances.end());
    node_ids_.assign(trie_.size(), NOT_NEEDED);
    std::vector<uint32_t> needed;
    for (uint32_t s = 1; s < chars; ++s) {
      const CharRow& row = dfa_.rows[s];
      uint32_t skip_base = NO_CHAIN;
      // Only the trie nodes above the window's characters lead anywhere but where any other
      // character leads; the others are the skip states of that other target.
      needed.clear();
      for (uint32_t i = 0; i < row.count; ++i) {
        for (uint32_t t : column_nodes_[row.columns[i]]) {
          if (std::find(needed.begin(), needed.end(), t) == needed.end()) needed.push_back(t);
        }
      }
      std::sort(needed.begin(), needed.end(),
                [&](uint32_t a, uint32_t b) { return trie_[a].depth > trie_[b].depth; });
      // Deepest nodes first, so that a node from which no byte leads anywhere becomes the dead
      // state before its parent points at it: the stream then stops at the lead byte already.
      for (uint32_t t : needed) {
        const uint32_t id = add_state();
        bool alive = false;
        for (uint32_t c = 0; c < num_classes_; ++c) {
          const uint32_t target = resolve(trie_actions_[t * num_classes_ + c], row, skip_base);
          table_[static_cast<size_t>(id) * num_classes_ + c] = target;
          alive |= target != 0;
        }
        node_ids_[t] = alive ? id : 0;
      }
      for (uint32_t c = 0; c < num_classes_; ++c) {
        table_[static_cast<size_t>(s) * num_classes_ + c] =
            resolve(root_actions_[c], row, skip_base);
      }
      for (uint32_t t : needed) node_ids_[t] = NOT_NEEDED;
    }
    return LevenshteinDfa(1, dfa_.max_distance, num_classes_, classes_, std::move(table_),
                          std::move(distances_));
  }

 private:
  static constexpr uint32_t NO_CHAIN = ~uint32_t{0};
  static constexpr uint32_t NOT_NEEDED = ~uint32_t{0};
  // Not an alphabet index: CharRow::target gives the "other" target for it.
  static constexpr uint32_t OTHER_COLUMN = ~uint32_t{0};

  void make_classes() {
    std::array<bool, 257> starts{};
    for (int b :
         {0x00, 0x80, 0x90, 0xA0, 0xC0, 0xC2, 0xE0, 0xE1, 0xED, 0xEE, 0xF0, 0xF1, 0xF4, 0xF5}) {
      starts[b] = true;
    }
    for (const Utf8Char& ch : dfa_.alphabet) {
      for (uint8_t i = 0; i < ch.len; ++i) {
        starts[ch.bytes[i]] = true;
        starts[ch.bytes[i] + 1] = true;
      }
    }
    int cls = -1;
    for (int b = 0; b < 256; ++b) {
      if (starts[b]) {
        ++cls;
        reps_.push_back(static_cast<uint8_t>(b));
      }
      classes_[b] = static_cast<uint8_t>(cls);
    }
    num_classes_ = static_cast<uint32_t>(reps_.size());
  }

  // The alphabet column of a whole character; OTHER_COLUMN when the query lacks it.
  uint32_t column_of(const uint8_t* bytes, uint8_t len) const {
    Utf8Char key;
    std::copy(bytes, bytes + len, key.bytes.begin());
    key.len = len;
    const auto it = std::lower_bound(dfa_.alphabet.begin(), dfa_.alphabet.end(), key, char_less);
    if (it != dfa_.alphabet.end() && it->len == len &&
        std::equal(bytes, bytes + len, it->bytes.begin())) {
      return static_cast<uint32_t>(it - dfa_.alphabet.begin());
    }
    return OTHER_COLUMN;
  }

  static bool char_less(const Utf8Char& a, const Utf8Char& b) { return a.bytes < b.bytes; }

  static constexpr uint32_t NO_NODE = ~uint32_t{0};

  uint32_t child_of(uint32_t node, uint8_t b) const {
    if (node == NO_NODE) return root_nodes_[b];
    for (const auto& [byte, child] : trie_[node].children) {
      if (byte == b) return child;
    }
    return NO_NODE;
  }

  // The action of byte b at a character state (node NO_NODE) or at a trie node.
  Action action(uint32_t node, uint8_t b) const {
    if (node == NO_NODE) {
      const Lead lead = lead_of(b);
      if (lead.len == 0) return {};
      if (lead.len == 1) return {Action::Column, column_of(&b, 1)};
      if (const uint32_t child = child_of(NO_NODE, b); child != NO_NODE) {
        return {Action::Prefix, child};
      }
      return {Action::Skip, skip_kind(lead.lo, lead.hi, static_cast<uint8_t>(lead.len - 1))};
    }
    const TrieNode& t = trie_[node];
    const Lead lead = lead_of(t.bytes[0]);
    const uint8_t lo = t.depth == 1 ? lead.lo : 0x80;
    const uint8_t hi = t.depth == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) return {};
    const uint8_t have = static_cast<uint8_t>(t.depth + 1);
    if (have == t.len) {
      std::array<uint8_t, 4> bytes = t.bytes;
      bytes[t.depth] = b;
      return {Action::Column, column_of(bytes.data(), have)};
    }
    if (const uint32_t child = child_of(node, b); child != NO_NODE) return {Action::Prefix, child};
    return {Action::Skip, skip_kind(0x80, 0xBF, static_cast<uint8_t>(t.len - have))};
  }

  void make_trie() {
    root_nodes_.fill(NO_NODE);
    column_nodes_.resize(dfa_.alphabet.size());
    for (uint32_t a = 0; a < dfa_.alphabet.size(); ++a) {
      const Utf8Char& ch = dfa_.alphabet[a];
      uint32_t parent = NO_NODE;
      for (uint8_t d = 1; d < ch.len; ++d) {
        const uint8_t b = ch.bytes[d - 1];
        uint32_t node = child_of(parent, b);
        if (node == NO_NODE) {
          node = static_cast<uint32_t>(trie_.size());
          TrieNode fresh;
          std::copy(ch.bytes.begin(), ch.bytes.begin() + d, fresh.bytes.begin());
          fresh.depth = d;
          fresh.len = ch.len;
          trie_.push_back(std::move(fresh));
          if (parent == NO_NODE) {
            root_nodes_[b] = node;
          } else {
            trie_[parent].children.emplace_back(b, node);
          }
        }
        column_nodes_[a].push_back(node);
        parent = node;
      }
    }
    for (const TrieNode& node : trie_) {
      const Lead lead = lead_of(node.bytes[0]);
      node_skip_kinds_.push_back(
          node.depth == 1 ? skip_kind(lead.lo, lead.hi, static_cast<uint8_t>(node.len - 1))
                          : skip_kind(0x80, 0xBF, static_cast<uint8_t>(node.len - node.depth)));
    }
    for (uint32_t c = 0; c < num_classes_; ++c) root_actions_.push_back(action(NO_NODE, reps_[c]));
    for (uint32_t t = 0; t < trie_.size(); ++t) {
      for (uint32_t c = 0; c < num_classes_; ++c) trie_actions_.push_back(action(t, reps_[c]));
    }
  }

  uint32_t add_state() {
    const uint32_t id = static_cast<uint32_t>(distances_.size());
    distances_.push_back(Distance::at_least(static_cast<uint8_t>(dfa_.max_distance + 1)));
    table_.resize(table_.size() + num_classes_, 0);
    return id;
  }

  uint32_t resolve(const Action& a, const CharRow& row, uint32_t& skip_base) {
    switch (a.kind) {
      case Action::Dead:
        return 0;
      case Action::Column:
        return row.target(a.index);
      case Action::Prefix:
        if (node_ids_[a.index] != NOT_NEEDED) return node_ids_[a.index];
        return skip_state(row, skip_base, node_skip_kinds_[a.index]);
      case Action::Skip:
        return skip_state(row, skip_base, a.index);
    }
    return 0;
  }

  uint32_t skip_state(const CharRow& row, uint32_t& skip_base, uint32_t kind) {
    if (skip_base == NO_CHAIN) skip_base = row.other == 0 ? 0 : skip_chain(row.other);
    return skip_base == 0 ? 0 : skip_base + kind;
  }

  // The first of the chain of skip states (one per kind, in kind order) that read the rest of a
  // character outside the query and then go to `target`; shared by every character state with the
  // same target.
  uint32_t skip_chain(uint32_t target) {
    const auto [base, added] = skips_.find_or_add(target, static_cast<uint32_t>(distances_.size()));
    if (!added) return base;
    for (uint32_t i = 0; i < kNumSkipKinds; ++i) add_state();
    for (uint32_t i = 0; i < kNumSkipKinds; ++i) {
      const SkipKind& kind = kSkipKinds[i];
      const uint32_t then = kind.left == 1 ? target : base + kind.then;
      uint32_t* row = &table_[static_cast<size_t>(base + i) * num_classes_];
      for (uint32_t c = 0; c < num_classes_; ++c) {
        if (reps_[c] >= kind.lo && reps_[c] <= kind.hi) row[c] = then;
      }
    }
    return base;
  }

  const CharDfa& dfa_;
  std::array<uint8_t, 256> classes_{};
  std::vector<uint8_t> reps_;  // first byte of each class
  uint32_t num_classes_ = 0;
  std::vector<TrieNode> trie_;
  std::array<uint32_t, 256> root_nodes_{};           // per lead byte, its trie node or NO_NODE
  std::vector<std::vector<uint32_t>> column_nodes_;  // per alphabet character, its trie nodes
  std::vector<uint32_t> node_skip_kinds_;            // per trie node, the skip state it acts like
  std::vector<uint32_t> node_ids_;                   // per trie node, its state for the current row
  std::vector<Action> root_actions_;
  std::vector<Action> trie_actions_;
  std::vector<uint32_t> table_;
  std::vector<Distance> distances_;
  IdMap skips_;
};

}  // namespace

LevenshteinDfa lower_to_utf8(const CharDfa& dfa) { return Lowering(dfa).run(); }

}  // namespace kestrow::search::query::fuzzy::detail
