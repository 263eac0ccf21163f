/*
 * Remembers the addresses of nodes so that a node equal to an earlier one can be answered with
 * that address. The hash picks a row and two neighbouring cells are tried; a hit in the second
 * swaps it to the front, so a miss replaces the less recently used one.
 */
#include "kestrow_fst/raw/registry.h"

#include <utility>

namespace kestrow_fst::raw::registry {

namespace {
constexpr uint64_t FNV_PRIME = 1099511628211ull;
constexpr uint64_t FNV_OFFSET = 14695981039346656037ull;

// Equality decides, since different nodes can hash to one row; an unset address never counts as
// found.
bool matches(const RegistryCell& cell, const build::BuilderNode& node) {
  return cell.addr != UNSET_ADDR && cell.node == node;
}
}  // namespace

uint64_t Registry::hash(const build::BuilderNode& node) {
  uint64_t h = FNV_OFFSET;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * FNV_PRIME; };
  mix(node.is_final ? 1 : 0);
  mix(node.final_output);
  for (const Transition& t : node.trans) {
    mix(t.input);
    mix(t.output);
    mix(t.target);
  }
  return h;
}

Registry::Entry Registry::entry(const build::BuilderNode& node) {
  const size_t row = static_cast<size_t>(hash(node) % TABLE_SIZE);
  const size_t front = MRU_SIZE * row;
  const size_t second = front + 1;
  if (matches(cells_[front], node)) return Entry{true, cells_[front].addr, front};
  if (matches(cells_[second], node)) {
    std::swap(cells_[front], cells_[second]);
    return Entry{true, cells_[front].addr, front};
  }
  // Overwrite the older cell (its address is replaced once the node is written), then make it the
  // front.
  cells_[second].node.clone_from(node);
  std::swap(cells_[front], cells_[second]);
  return Entry{false, UNSET_ADDR, front};
}

}  // namespace kestrow_fst::raw::registry
