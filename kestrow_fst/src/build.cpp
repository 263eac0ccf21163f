/*
 * Writes a transducer while keys arrive in ascending order, keeping in memory the path of the last
 * key, where each node may have one open transition whose target is not yet written. An insert
 * follows the path as far as the new key shares it, moving outputs so that earlier keys keep their
 * sums. It then writes the nodes below that point, deepest first because a transition stores its
 * target's address, and stacks the rest of the key. finish() writes the remaining nodes, the root
 * last, and the footer.
 */
#include "kestrow_fst/raw/build.h"

#include <algorithm>
#include <cstring>

#include "kestrow_common/assert.h"

namespace kestrow_fst::raw::build {

namespace {

// Least significant byte first: put_le(out, 0x1234, 3) appends 34 12 00. Bytes of v beyond nbytes
// are dropped.
void put_le(std::vector<uint8_t>& out, uint64_t v, uint32_t nbytes) {
  for (uint32_t i = 0; i < nbytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// ---- BuilderNodeUnfinished ----

void BuilderNodeUnfinished::last_compiled(CompiledAddr addr) {
  // The target's address is known only once that node is written, so the open transition joins the
  // finished ones here.
  if (last) {
    node.trans.push_back(Transition{last->input, last->output, addr});
    last.reset();
  }
}

// Takes over an output removed from the transition into this node: adding it to every way out,
// ending here included, keeps the sum of each key unchanged.
void BuilderNodeUnfinished::add_output_prefix(Output prefix) {
  if (node.is_final) node.final_output = prefix + node.final_output;
  for (Transition& t : node.trans) t.output = prefix + t.output;
  if (last) last->output = prefix + last->output;
}

// ---- UnfinishedNodes ----

UnfinishedNodes::UnfinishedNodes() {
  stack_.reserve(64);
  push_empty(false);
}

// Slots above len_ keep old contents so that their storage can be reused; hence every field is
// reset.
BuilderNodeUnfinished& UnfinishedNodes::push_empty(bool is_final) {
  if (len_ == stack_.size()) stack_.emplace_back();
  BuilderNodeUnfinished& e = stack_[len_++];
  e.node.trans.clear();
  e.node.final_output = 0;
  e.node.is_final = is_final;
  e.last.reset();
  return e;
}

// Returns the number of shared bytes and the output still to be placed. After "ab" with 5, the key
// "ac" with 3 leaves 3 on a, moves the extra 2 down onto b and returns {1, 0}.
std::pair<size_t, Output> UnfinishedNodes::find_common_prefix_and_set_output(
    std::span<const uint8_t> key, Output out) {
  size_t i = 0;
  while (i < key.size()) {
    std::optional<LastTransition>& last = stack_[i].last;
    if (!last || last->input != key[i]) break;
    ++i;
    const Output common = std::min(last->output, out);
    const Output extra = last->output - common;
    out -= common;
    last->output = common;
    if (extra != 0) stack_[i].add_output_prefix(extra);
  }
  return {i, out};
}

// The first new transition carries all of the remaining output and the others 0. The last node
// pushed is final and has no open transition, which pop_empty() checks for.
void UnfinishedNodes::add_suffix(std::span<const uint8_t> bytes, Output out) {
  if (bytes.empty()) return;
  const size_t last = len_ - 1;
  KESTROW_ASSERT(!stack_[last].last.has_value(),
                 "assertion failed: self.stack[last].last.is_none()");
  stack_[last].last = LastTransition{bytes[0], out};
  for (size_t i = 1; i < bytes.size(); ++i) {
    push_empty(false).last = LastTransition{bytes[i], 0};
  }
  push_empty(true);
}

void UnfinishedNodes::set_root_output(Output out) {
  stack_[0].node.is_final = true;
  stack_[0].node.final_output = out;
}

// The node stays in its stack slot, so the reference must be used before push_empty() takes that
// slot again.
BuilderNode& UnfinishedNodes::pop_empty() {
  BuilderNodeUnfinished& e = stack_[--len_];
  KESTROW_ASSERT(!e.last.has_value(), "assertion failed: unfinished.last.is_none()");
  return e.node;
}

BuilderNode& UnfinishedNodes::pop_freeze(CompiledAddr addr) {
  BuilderNodeUnfinished& e = stack_[--len_];
  e.last_compiled(addr);
  return e.node;
}

void UnfinishedNodes::top_last_freeze(CompiledAddr addr) { stack_[len_ - 1].last_compiled(addr); }

BuilderNode& UnfinishedNodes::pop_root() {
  KESTROW_ASSERT(len_ == 1, "assertion failed: self.stack.len() == 1");
  KESTROW_ASSERT(!stack_[0].last.has_value(), "assertion failed: self.stack[0].last.is_none()");
  --len_;
  return stack_[0].node;
}

// ---- BuilderCore ----

BuilderCore::BuilderCore(void* sink, counting_writer::CountingWriter::WriteFn write)
    : wtr_(sink, write) {
  scratch_.reserve(64);
}

Result<void> BuilderCore::write_header(uint64_t ty) {
  uint8_t header[16];
  for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(VERSION >> (8 * i));
  for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<uint8_t>(ty >> (8 * i));
  if (auto r = wtr_.write_all(header); !r) return std::unexpected(Error(std::move(r.error())));
  return {};
}

Result<void> BuilderCore::insert(std::span<const uint8_t> key, Output value) {
  if (has_last_key_) {
    const std::span<const uint8_t> last(last_key_);
    const auto cmp =
        std::lexicographical_compare_three_way(key.begin(), key.end(), last.begin(), last.end());
    if (cmp == 0) return std::unexpected(Error(error::Error::key_repeated(key)));
    if (cmp < 0) return std::unexpected(Error(error::Error::key_out_of_order(last, key)));
  }
  last_key_.assign(key.begin(), key.end());
  has_last_key_ = true;
  // The empty key sorts before every other, so the order check lets it through only as the first
  // key.
  if (key.empty()) {
    len_ = 1;
    unfinished_.set_root_output(value);
    return {};
  }
  const auto [prefix_len, out] = unfinished_.find_common_prefix_and_set_output(key, value);
  if (prefix_len == key.size()) {
    // Only a repeated key ends here, and that was refused above.
    KESTROW_ASSERT(out == 0, "assertion failed: out.is_zero()");
    return {};
  }
  ++len_;
  // Later keys sort after this one, so the nodes past the shared prefix are complete. Writing them
  // also closes the transition at prefix_len, without which add_suffix() would assert.
  if (auto r = compile_from(prefix_len); !r) return r;
  unfinished_.add_suffix(key.subspan(prefix_len), out);
  return {};
}

// With 4 stacked nodes and istate 1, node 3 is written as it stands, node 2 with its open
// transition closed to node 3, and node 1 only receives node 2's address and stays on the stack.
Result<void> BuilderCore::compile_from(size_t istate) {
  CompiledAddr addr = UNSET_ADDR;
  while (istate + 1 < unfinished_.len()) {
    const BuilderNode& node =
        addr == UNSET_ADDR ? unfinished_.pop_empty() : unfinished_.pop_freeze(addr);
    auto r = compile(node);
    if (!r) return std::unexpected(std::move(r.error()));
    addr = *r;
  }
  // If nothing was popped, addr is still UNSET_ADDR, but the top node then has no open transition
  // and nothing is stored.
  unfinished_.top_last_freeze(addr);
  return {};
}

Result<void> BuilderCore::finish() {
  if (auto r = compile_from(0); !r) return r;
  const BuilderNode& root = unfinished_.pop_root();
  auto root_addr = compile(root);
  if (!root_addr) return std::unexpected(std::move(root_addr.error()));
  uint8_t footer[16];
  for (int i = 0; i < 8; ++i) footer[i] = static_cast<uint8_t>(len_ >> (8 * i));
  for (int i = 0; i < 8; ++i) footer[8 + i] = static_cast<uint8_t>(*root_addr >> (8 * i));
  if (auto r = wtr_.write_all(footer); !r) return std::unexpected(Error(std::move(r.error())));
  return {};
}

Result<CompiledAddr> BuilderCore::compile(const BuilderNode& node) {
  if (node.is_final && node.trans.empty() && node.final_output == 0) return EMPTY_NODE_ADDR;
  const registry::Registry::Entry entry = registry_.entry(node);
  if (entry.found) return entry.addr;
  KESTROW_ASSERT(node.trans.size() <= 256, "assertion failed: node.trans.len() <= 256");
  const CompiledAddr start = wtr_.count();
  scratch_.clear();
  if (!node.is_final && node.trans.size() == 1) {
    const Transition& t = node.trans[0];
    // The node written last ends right before start, so its address need not be stored: one byte
    // is enough, or two when the input has no code.
    if (t.target == last_addr_ && t.output == 0) {
      const uint8_t code = node::common_idx(t.input);
      if (code == 0) scratch_.push_back(t.input);
      scratch_.push_back(static_cast<uint8_t>(0xC0 | code));
    } else {
      encode_one_trans(node, start);
    }
  } else {
    encode_any_trans(node, start);
  }
  if (auto r = wtr_.write_all(scratch_); !r) return std::unexpected(Error(std::move(r.error())));
  last_addr_ = wtr_.count() - 1;
  registry_.set_addr(entry.cell, last_addr_);
  return last_addr_;
}

void BuilderCore::encode_one_trans(const BuilderNode& node, CompiledAddr start) {
  const Transition& t = node.trans[0];
  const uint8_t osize = t.output == 0 ? 0 : node::pack_size(t.output);
  // Targets are stored as distances back from start. A written node ends before start, so a real
  // distance is at least 1 and 0 can stand for EMPTY_NODE_ADDR.
  const uint64_t delta = t.target == EMPTY_NODE_ADDR ? 0 : start - t.target;
  const uint8_t tsize = node::pack_size(delta);
  if (osize != 0) put_le(scratch_, t.output, osize);
  put_le(scratch_, delta, tsize);
  scratch_.push_back(static_cast<uint8_t>(tsize << 4 | osize));
  const uint8_t code = node::common_idx(t.input);
  if (code == 0) scratch_.push_back(t.input);
  scratch_.push_back(static_cast<uint8_t>(0x80 | code));
}

void BuilderCore::encode_any_trans(const BuilderNode& node, CompiledAddr start) {
  const size_t n = node.trans.size();
  bool any_outputs = node.final_output != 0;
  uint8_t osize = node::pack_size(node.final_output);
  uint8_t tsize = 0;
  for (const Transition& t : node.trans) {
    any_outputs |= t.output != 0;
    osize = std::max(osize, node::pack_size(t.output));
    tsize = std::max(tsize, node::pack_delta_size(start, t.target));
  }
  if (any_outputs) {
    if (node.is_final) put_le(scratch_, node.final_output, osize);
    // The arrays run from the last transition to the first, which puts transition 0 nearest the
    // state byte, the node's address.
    for (size_t i = n; i-- > 0;) put_le(scratch_, node.trans[i].output, osize);
  }
  for (size_t i = n; i-- > 0;) {
    const CompiledAddr target = node.trans[i].target;
    put_le(scratch_, target == EMPTY_NODE_ADDR ? 0 : start - target, tsize);
  }
  for (size_t i = n; i-- > 0;) scratch_.push_back(node.trans[i].input);
  if (n > 32) {
    uint8_t index[256];
    std::memset(index, 255, sizeof index);
    // Below 256 transitions the highest index is 254, so 255 marks an absent input; with all 256,
    // no input is absent.
    for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<uint8_t>(i);
    scratch_.insert(scratch_.end(), index, index + 256);
  }
  scratch_.push_back(static_cast<uint8_t>(tsize << 4 | (any_outputs ? osize : 0)));
  // Counts 1 to 63 go into the state byte, so a count byte of 1 is free to mean 256, which does
  // not fit in a byte.
  if (n == 0 || n >= 64) scratch_.push_back(n == 256 ? 1 : static_cast<uint8_t>(n));
  uint8_t state = node.is_final ? 0x40 : 0x00;
  if (n >= 1 && n <= 63) state |= static_cast<uint8_t>(n);
  scratch_.push_back(state);
}

}  // namespace kestrow_fst::raw::build
