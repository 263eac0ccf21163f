// The byte-packed node format of the transducer, and its decoding in place.
//
// A node is read from its last byte (the state byte) backwards; its address is that last byte's
// offset. Kinds by the state byte's top two bits: 11 one transition to the node written just
// before, output 0; 10 one transition; 00/01 any number of transitions (0x40 = final). Input bytes
// among the 63 most common have a code in the state byte; outputs and deltas take the fewest whole
// bytes. Nodes of more than 32 transitions carry a 256-byte index from input byte to transition
// position.
//
// Decoding never reads outside the transducer's bytes: a node that would is decoded as a node with
// no transitions that is not final (its keys read as absent).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kestrow_fst::raw {

using Output = uint64_t;
using CompiledAddr = uint64_t;

inline constexpr uint64_t VERSION = 2;
inline constexpr CompiledAddr EMPTY_NODE_ADDR = 0;
inline constexpr CompiledAddr UNSET_ADDR = 1;

struct Transition {
  uint8_t input = 0;
  Output output = 0;
  CompiledAddr target = 0;
  friend bool operator==(const Transition&, const Transition&) = default;
};

namespace node {

inline constexpr char COMMON_INPUTS[] =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(sizeof(COMMON_INPUTS) == 64);

// Code of a byte (1..63), 0 when it is not a common input.
struct CommonInputTables {
  std::array<uint8_t, 256> code{};
  std::array<uint8_t, 64> input{};
  constexpr CommonInputTables() {
    for (int c = 1; c <= 63; ++c) {
      const auto b = static_cast<uint8_t>(COMMON_INPUTS[c - 1]);
      code[b] = static_cast<uint8_t>(c);
      input[c] = b;
    }
  }
};
inline constexpr CommonInputTables COMMON = CommonInputTables();

inline constexpr uint8_t common_idx(uint8_t input) { return COMMON.code[input]; }
inline constexpr uint8_t common_input(uint8_t code) { return COMMON.input[code & 0x3F]; }

// W(v): the smallest k in 1..8 with v < 2^(8k).
inline constexpr uint8_t pack_size(uint64_t v) {
  uint8_t k = 1;
  while (k < 8 && (v >> (8 * k)) != 0) ++k;
  return k;
}

// Bytes of the delta from a node starting at node_start to target (1 byte for the empty node).
inline constexpr uint8_t pack_delta_size(CompiledAddr node_start, CompiledAddr target) {
  return pack_size(target == EMPTY_NODE_ADDR ? 0 : node_start - target);
}

// Little-endian unsigned of n bytes (n <= 8).
inline uint64_t read_le(const uint8_t* p, uint32_t n) {
  uint64_t v = 0;
  for (uint32_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

enum class State : uint8_t { OneTransNext, OneTrans, AnyTrans, EmptyFinal, Invalid };

// A node decoded in place over the transducer's bytes. Small and trivially copyable.
class Node {
 public:
  Node() = default;

  // Decodes the node whose last byte is at addr (0 is the empty final node).
  static Node decode(const uint8_t* data, uint64_t len, uint64_t version, CompiledAddr addr) {
    Node n;
    n.data_ = data;
    n.addr_ = addr;
    if (addr == EMPTY_NODE_ADDR) {
      n.state_ = State::EmptyFinal;
      n.is_final_ = true;
      return n;
    }
    if (addr >= len) return invalid(n);
    const uint8_t s = data[addr];
    n.state_byte_ = s;
    switch (s >> 6) {
      case 3: {  // one transition to the node written just before
        n.state_ = State::OneTransNext;
        const uint8_t code = s & 0x3F;
        uint64_t start = addr;
        if (code == 0) {
          if (addr < 1) return invalid(n);
          n.one_input_ = data[addr - 1];
          start = addr - 1;
        } else {
          n.one_input_ = common_input(code);
        }
        n.start_ = start;
        n.ntrans_ = 1;
        n.one_target_ = start - 1;  // start 0 wraps and reads as outside the bytes later
        return n;
      }
      case 2: {  // one transition
        n.state_ = State::OneTrans;
        const uint8_t code = s & 0x3F;
        uint64_t pos = addr;  // the byte above the sizes byte
        if (code == 0) {
          if (addr < 1) return invalid(n);
          n.one_input_ = data[addr - 1];
          pos = addr - 1;
        } else {
          n.one_input_ = common_input(code);
        }
        if (pos < 1) return invalid(n);
        const uint8_t sizes = data[pos - 1];
        const uint32_t tsize = sizes >> 4, osize = sizes & 0x0F;
        if (tsize > 8 || osize > 8 || pos - 1 < uint64_t{tsize} + osize) return invalid(n);
        const uint64_t delta_at = pos - 1 - tsize;
        const uint64_t delta = read_le(data + delta_at, tsize);
        n.start_ = delta_at - osize;
        n.one_output_ = osize == 0 ? 0 : read_le(data + n.start_, osize);
        n.one_target_ = delta == 0 ? EMPTY_NODE_ADDR : n.start_ - delta;
        n.ntrans_ = 1;
        return n;
      }
      default: {  // any number of transitions
        n.state_ = State::AnyTrans;
        n.is_final_ = (s & 0x40) != 0;
        uint64_t pos = addr;  // the byte above the sizes byte
        uint32_t ntrans = s & 0x3F;
        if (ntrans == 0) {
          if (addr < 1) return invalid(n);
          ntrans = data[addr - 1];
          if (ntrans == 1) ntrans = 256;
          pos = addr - 1;
        }
        if (pos < 1) return invalid(n);
        const uint8_t sizes = data[pos - 1];
        const uint32_t tsize = sizes >> 4, osize = sizes & 0x0F;
        if (tsize > 8 || osize > 8) return invalid(n);
        const uint64_t index_len = (version >= 2 && ntrans > 32) ? 256 : 0;
        const uint64_t final_len = (n.is_final_ && osize != 0) ? osize : 0;
        const uint64_t body = index_len + uint64_t{ntrans} * (1 + tsize + osize) + final_len;
        if (pos - 1 < body) return invalid(n);
        n.ntrans_ = ntrans;
        n.tsize_ = static_cast<uint8_t>(tsize);
        n.osize_ = static_cast<uint8_t>(osize);
        n.has_index_ = index_len != 0;
        n.inputs_end_ = pos - 1 - index_len;
        n.deltas_end_ = n.inputs_end_ - ntrans;
        n.outputs_end_ = n.deltas_end_ - uint64_t{ntrans} * tsize;
        n.start_ = pos - 1 - body;
        n.final_output_ = final_len != 0 ? read_le(data + n.start_, osize) : 0;
        return n;
      }
    }
  }

  CompiledAddr addr() const { return addr_; }
  uint64_t start() const { return start_; }
  bool is_final() const { return is_final_; }
  Output final_output() const { return final_output_; }
  uint32_t len() const { return ntrans_; }
  bool is_empty() const { return ntrans_ == 0; }
  State state() const { return state_; }
  uint8_t state_byte() const { return state_byte_; }
  uint8_t tsize() const { return tsize_; }
  uint8_t osize() const { return osize_; }

  // Position (ascending input order) of the transition on b, or nothing.
  std::optional<uint32_t> find_input(uint8_t b) const {
    switch (state_) {
      case State::OneTransNext:
      case State::OneTrans:
        if (one_input_ == b) return 0u;
        return std::nullopt;
      case State::AnyTrans:
        return find_any_trans(b);
      default:
        return std::nullopt;
    }
  }

  // The transition on b, decoded with one dispatch on the node kind (the look-up path).
  bool find_transition(uint8_t b, Transition& t) const {
    if (state_ == State::AnyTrans) {
      const auto i = find_any_trans(b);
      if (!i) return false;
      t.input = b;
      t.output =
          osize_ == 0 ? 0 : read_le(data_ + outputs_end_ - uint64_t{*i + 1} * osize_, osize_);
      const uint64_t delta = read_le(data_ + deltas_end_ - uint64_t{*i + 1} * tsize_, tsize_);
      t.target = delta == 0 ? EMPTY_NODE_ADDR : start_ - delta;
      return true;
    }
    if (ntrans_ == 0 || one_input_ != b) return false;
    t = Transition{b, one_output_, one_target_};
    return true;
  }

  uint8_t input(uint32_t i) const {
    if (state_ != State::AnyTrans) return one_input_;
    return data_[inputs_end_ - 1 - i];
  }
  Output output(uint32_t i) const {
    if (state_ != State::AnyTrans) return one_output_;
    if (osize_ == 0) return 0;
    return read_le(data_ + outputs_end_ - uint64_t{i + 1} * osize_, osize_);
  }
  CompiledAddr target(uint32_t i) const {
    if (state_ != State::AnyTrans) return one_target_;
    const uint64_t delta = read_le(data_ + deltas_end_ - uint64_t{i + 1} * tsize_, tsize_);
    return delta == 0 ? EMPTY_NODE_ADDR : start_ - delta;
  }
  Transition transition(uint32_t i) const { return Transition{input(i), output(i), target(i)}; }

 private:
  std::optional<uint32_t> find_any_trans(uint8_t b) const {
    if (has_index_) {
      const uint32_t i = data_[inputs_end_ + b];
      if (i >= ntrans_) return std::nullopt;
      return i;
    }
    // Inputs are stored in descending order: the byte at offset j is transition n-1-j. Nodes here
    // hold at most 32 transitions (more in version 1), mostly a handful: a plain scan beats memchr.
    const uint8_t* inputs = data_ + deltas_end_;
    for (uint32_t j = 0; j < ntrans_; ++j) {
      if (inputs[j] == b) return ntrans_ - 1 - j;
    }
    return std::nullopt;
  }

  static Node invalid(Node n) {
    n.state_ = State::Invalid;
    n.ntrans_ = 0;
    n.is_final_ = false;
    return n;
  }

  const uint8_t* data_ = nullptr;
  CompiledAddr addr_ = 0;
  uint64_t start_ = 0;
  Output final_output_ = 0;
  // One-transition kinds.
  Output one_output_ = 0;
  CompiledAddr one_target_ = 0;
  // Any-transition kind: ends (exclusive) of the blocks, counted as byte offsets.
  uint64_t inputs_end_ = 0;   // just below the index or the sizes byte; for the index, its start
  uint64_t deltas_end_ = 0;   // = start of the inputs block
  uint64_t outputs_end_ = 0;  // = start of the deltas block
  uint32_t ntrans_ = 0;
  State state_ = State::EmptyFinal;
  bool is_final_ = false;
  bool has_index_ = false;
  uint8_t one_input_ = 0;
  uint8_t state_byte_ = 0;
  uint8_t tsize_ = 0;
  uint8_t osize_ = 0;
};

}  // namespace node

}  // namespace kestrow_fst::raw
