// Registry: the builder's cache of written nodes, so that identical suffixes are written once.
//
// 10,000 rows of 2 cells (cell 2r is the row's most recently used). A node hashes (FNV-1a over
// whole 64-bit values) to one row; a miss overwrites the row's older cell in place, reusing its
// storage. The rows, cells and hash decide which nodes are shared and so are part of the bytes a
// build produces.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrow_fst/raw/node.h"

namespace kestrow_fst::raw::build {

// A node while it is built: transitions ascending by input.
struct BuilderNode {
  std::vector<Transition> trans;
  Output final_output = 0;
  bool is_final = false;

  // Copies other into this node, reusing this node's transition storage.
  void clone_from(const BuilderNode& other) {
    trans.assign(other.trans.begin(), other.trans.end());
    final_output = other.final_output;
    is_final = other.is_final;
  }
  friend bool operator==(const BuilderNode& a, const BuilderNode& b) {
    return a.is_final == b.is_final && a.final_output == b.final_output && a.trans == b.trans;
  }
};

}  // namespace kestrow_fst::raw::build

namespace kestrow_fst::raw::registry {

inline constexpr size_t TABLE_SIZE = 10'000;
inline constexpr size_t MRU_SIZE = 2;

struct RegistryCell {
  build::BuilderNode node;
  CompiledAddr addr = UNSET_ADDR;
};

class Registry {
 public:
  Registry() : cells_(TABLE_SIZE * MRU_SIZE) {}

  struct Entry {
    bool found;
    CompiledAddr addr;  // when found
    size_t cell;        // when not found: the reserved cell that receives the address
  };

  // Finds an equal written node, or reserves the row's front cell for this one.
  Entry entry(const build::BuilderNode& node);

  void set_addr(size_t cell, CompiledAddr addr) { cells_[cell].addr = addr; }

  static uint64_t hash(const build::BuilderNode& node);

 private:
  std::vector<RegistryCell> cells_;
};

}  // namespace kestrow_fst::raw::registry
