// Ordered streams over a transducer, between optional bounds and under an automaton.
//
// StreamBuilder collects the bounds; StreamWithState walks the transducer depth first, yielding
// keys in ascending byte order (a key before its extensions). The lower bound is applied by seeking
// to it; the upper bound ends the stream at the first key beyond it; the automaton prunes every
// subtree whose state cannot match any more. The stream keeps the transducer's bytes alive and
// borrows the automaton, which must outlive it. No allocation per key: the key buffer and the state
// stack only grow.
//
// Every step is bounded: once a step has taken more transitions than the transducer has bytes
// (which a well-formed transducer walked without an automaton never needs), the stream remembers
// the dead ends it walks (DeadEnds) and skips them from then on, with the same results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrow_fst/raw/automaton.h"
#include "kestrow_fst/raw/dead_ends.h"
#include "kestrow_fst/raw/fst.h"
#include "kestrow_fst/raw/streamer.h"

namespace kestrow_fst::raw {

class Bound {
 public:
  enum class Kind { Unbounded, Included, Excluded };

  static Bound unbounded() { return Bound(Kind::Unbounded, {}); }
  static Bound included(std::span<const uint8_t> key) { return Bound(Kind::Included, key); }
  static Bound excluded(std::span<const uint8_t> key) { return Bound(Kind::Excluded, key); }

  Kind kind() const { return kind_; }
  bool is_unbounded() const { return kind_ == Kind::Unbounded; }
  bool is_inclusive() const { return kind_ == Kind::Included; }
  const std::vector<uint8_t>& key() const { return key_; }
  bool is_empty_key() const { return kind_ != Kind::Unbounded && key_.empty(); }

  // As an upper bound: true when key lies beyond it.
  bool exceeded_by(std::span<const uint8_t> key) const {
    if (kind_ == Kind::Unbounded) return false;
    const auto cmp =
        std::lexicographical_compare_three_way(key.begin(), key.end(), key_.begin(), key_.end());
    return kind_ == Kind::Included ? cmp > 0 : cmp >= 0;
  }

 private:
  Bound(Kind kind, std::span<const uint8_t> key) : kind_(kind), key_(key.begin(), key.end()) {}
  Kind kind_;
  std::vector<uint8_t> key_;
};

// The current key of a stream: starts as 128 zero bytes and doubles when full.
class Buffer {
 public:
  Buffer() : buf_(128, 0) {}
  void push(uint8_t b) {
    if (len_ == buf_.size()) buf_.resize(buf_.size() * 2, 0);
    buf_[len_++] = b;
  }
  void pop() {
    if (len_ != 0) --len_;
  }
  std::span<const uint8_t> view() const { return {buf_.data(), len_}; }
  size_t len() const { return len_; }

 private:
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
};

template <typename S>
struct StreamState {
  node::Node node;
  uint32_t trans;  // next transition to follow, ascending input order
  Output out;      // accumulated on the way to the node
  S aut_state;     // on arrival at the node
  bool done;       // no transition left to follow
};

template <inner_automaton::Automaton A>
class StreamWithState final : public stream::Streamer {
 public:
  using State = typename A::State;
  // Without it a step past the budget would walk every shared path again: no longer bounded.
  static_assert(DeadEnds<State>::kRemembers,
                "an automaton's State must have operator== or bytes that represent it uniquely, "
                "so that a stream can remember its dead ends");

  StreamWithState(Fst fst, const A& aut, Bound min, Bound max)
      : fst_(std::move(fst)), aut_(&aut), max_(std::move(max)), step_budget_(fst_.size_bytes()) {
    stack_.reserve(16);
    seek_min(min);
  }

  std::optional<stream::StreamItem> next() override {
    if (empty_output_) {
      const Output out = *empty_output_;
      empty_output_.reset();
      return stream::StreamItem{{}, out};
    }
    while (!stack_.empty()) {
      StreamState<State> state = stack_.back();
      stack_.pop_back();
      if (state.done || !aut_->may_match(state.aut_state)) {
        if (dead_ends_.active()) [[unlikely]] {
          // The state leaves the stack: a dead end when no key was yielded while it was there.
          const size_t index = stack_.size();
          if (index >= yielded_below_) {
            if (state.done) dead_ends_.insert(state.node.addr(), state.aut_state);
          } else {
            yielded_below_ = index;
          }
        }
        if (state.node.addr() != fst_.root_addr()) buffer_.pop();
        continue;
      }
      const node::Node& n = state.node;
      const uint8_t input = n.input(state.trans);
      const Output out = state.out + n.output(state.trans);
      const State next_state = aut_->accept(state.aut_state, input);
      const node::Node next_node = fst_.node(n.target(state.trans));
      buffer_.push(input);
      state.trans += 1;
      state.done = state.trans >= n.len();
      stack_.push_back(state);
      if (max_.exceeded_by(buffer_.view())) {
        stack_.clear();
        return std::nullopt;
      }
      // Past the budget (then set to 0, so that every later step comes here), dead ends are
      // remembered and skipped.
      if (++steps_since_yield_ > step_budget_) [[unlikely]] {
        if (!dead_ends_.active()) start_remembering();
        if (dead_ends_.contains(next_node.addr(), next_state)) {
          buffer_.pop();
          continue;
        }
      }
      stack_.push_back(StreamState<State>{next_node, 0, out, next_state, next_node.is_empty()});
      if (next_node.is_final() && aut_->is_match(next_state)) {
        // Every state on the stack now lies on the path of a yielded key.
        if (dead_ends_.active()) yielded_below_ = stack_.size();
        steps_since_yield_ = 0;
        return stream::StreamItem{buffer_.view(), out + next_node.final_output()};
      }
    }
    return std::nullopt;
  }

 private:
  // The states on the stack now are taken as having seen a key: their walk began before anything
  // was tracked, and the seek to the lower bound skipped part of some of them.
  void start_remembering() {
    dead_ends_.activate(fst_.size_bytes());
    yielded_below_ = stack_.size();
    step_budget_ = 0;
  }

  void seek_min(const Bound& min) {
    const State start = aut_->start();
    // The empty key, when both bounds admit it and the automaton accepts it.
    const bool min_admits_empty = min.is_unbounded() || (min.is_inclusive() && min.key().empty());
    const bool max_admits_empty = max_.is_unbounded() || max_.is_inclusive() || !max_.key().empty();
    if (min_admits_empty && max_admits_empty && aut_->is_match(start)) {
      empty_output_ = fst_.empty_final_output();
    }
    if (min.is_unbounded() || min.is_empty_key()) {
      const node::Node root = fst_.root();
      stack_.push_back(StreamState<State>{root, 0, 0, start, root.is_empty()});
      return;
    }
    node::Node n = fst_.root();
    Output out = 0;
    State state = start;
    for (uint8_t b : min.key()) {
      if (const auto i = n.find_input(b)) {
        stack_.push_back(StreamState<State>{n, *i + 1, out, state, *i + 1 >= n.len()});
        state = aut_->accept(state, b);
        buffer_.push(b);
        out += n.output(*i);
        n = fst_.node(n.target(*i));
      } else {
        // The bound is not a path: resume at the first transition above b.
        uint32_t pos = 0;
        while (pos < n.len() && n.input(pos) <= b) ++pos;
        stack_.push_back(StreamState<State>{n, pos, out, state, pos >= n.len()});
        return;
      }
    }
    // The whole bound key is a path of the transducer.
    if (min.is_inclusive()) {
      StreamState<State>& top = stack_.back();
      top.trans -= 1;
      top.done = false;
      buffer_.pop();
    } else {
      stack_.push_back(StreamState<State>{n, 0, out, state, n.is_empty()});
    }
  }

  Fst fst_;
  const A* aut_;
  Buffer buffer_;
  std::optional<Output> empty_output_;
  std::vector<StreamState<State>> stack_;
  Bound max_;
  uint64_t step_budget_;            // transitions in a step before dead ends are remembered
  uint64_t steps_since_yield_ = 0;  // transitions taken since the last key
  size_t yielded_below_ = 0;        // while remembering: the states below this index saw a key
  DeadEnds<State> dead_ends_;
};

template <inner_automaton::Automaton A = inner_automaton::AlwaysMatch>
class StreamBuilder {
 public:
  StreamBuilder(Fst fst, const A& aut) : fst_(std::move(fst)), aut_(&aut) {}

  StreamBuilder& ge(std::span<const uint8_t> key) {
    min_ = Bound::included(key);
    return *this;
  }
  StreamBuilder& gt(std::span<const uint8_t> key) {
    min_ = Bound::excluded(key);
    return *this;
  }
  StreamBuilder& le(std::span<const uint8_t> key) {
    max_ = Bound::included(key);
    return *this;
  }
  StreamBuilder& lt(std::span<const uint8_t> key) {
    max_ = Bound::excluded(key);
    return *this;
  }
  StreamBuilder& ge(std::string_view key) { return ge(as_bytes(key)); }
  StreamBuilder& gt(std::string_view key) { return gt(as_bytes(key)); }
  StreamBuilder& le(std::string_view key) { return le(as_bytes(key)); }
  StreamBuilder& lt(std::string_view key) { return lt(as_bytes(key)); }

  StreamWithState<A> into_stream() const { return StreamWithState<A>(fst_, *aut_, min_, max_); }

  const Bound& min() const { return min_; }
  const Bound& max() const { return max_; }

 private:
  static std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  Fst fst_;
  const A* aut_;
  Bound min_ = Bound::unbounded();
  Bound max_ = Bound::unbounded();
};

// A plain stream builder (the trivial automaton).
inline const inner_automaton::AlwaysMatch& always_match() {
  static const inner_automaton::AlwaysMatch aut;
  return aut;
}
inline StreamBuilder<> range(const Fst& fst) { return StreamBuilder<>(fst, always_match()); }
template <inner_automaton::Automaton A>
StreamBuilder<A> search(const Fst& fst, const A& aut) {
  return StreamBuilder<A>(fst, aut);
}

}  // namespace kestrow_fst::raw
