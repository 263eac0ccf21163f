// DeadEnds: the (node, automaton state) pairs of one stream whose whole subtree was walked without
// yielding a key.
//
// Entering such a pair again yields nothing either (the walk below a node depends only on the node
// and the automaton state on arrival), so a stream may skip it without changing its results. With
// every dead end skipped, a node is walked at most once per automaton state between two keys, which
// bounds the work of a stream step by the transducer's size (times the states met at one node)
// even when nodes are shared along exponentially many paths, as a crafted transducer can do
// without holding a single key.
//
// States are told apart by their operator== or, without one, by their bytes when these represent
// the value uniquely; states of any other type cannot be remembered (`kRemembers` is false).
// Stateless automata (an empty State) need one bit per byte of the transducer.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kestrow_fst/raw/node.h"

namespace kestrow_fst::raw {

template <typename S>
class DeadEnds {
 public:
  static constexpr bool kRemembers =
      std::equality_comparable<S> || std::has_unique_object_representations_v<S>;

  // Nothing is remembered or found before this call.
  void activate(uint64_t transducer_len) {
    if (active_) return;
    active_ = kRemembers;
    if constexpr (kStateless) by_addr_.assign(transducer_len, false);
  }
  bool active() const { return active_; }

  bool contains(CompiledAddr addr, const S& state) const {
    if constexpr (kStateless) {
      (void)state;
      return addr < by_addr_.size() && by_addr_[addr];
    } else {
      const auto it = by_node_.find(addr);
      if (it == by_node_.end()) return false;
      for (const S& s : it->second) {
        if (same(s, state)) return true;
      }
      return false;
    }
  }

  void insert(CompiledAddr addr, const S& state) {
    if constexpr (kStateless) {
      (void)state;
      if (addr < by_addr_.size()) by_addr_[addr] = true;
    } else if constexpr (kRemembers) {
      by_node_[addr].push_back(state);
    }
  }

 private:
  static constexpr bool kStateless = std::is_empty_v<S> && std::equality_comparable<S>;

  static bool same(const S& a, const S& b) {
    if constexpr (std::equality_comparable<S>) {
      return a == b;
    } else if constexpr (std::has_unique_object_representations_v<S>) {
      return std::memcmp(&a, &b, sizeof(S)) == 0;
    } else {
      return false;
    }
  }

  bool active_ = false;
  std::vector<bool> by_addr_;                                 // stateless automata
  std::unordered_map<CompiledAddr, std::vector<S>> by_node_;  // any other
};

}  // namespace kestrow_fst::raw
