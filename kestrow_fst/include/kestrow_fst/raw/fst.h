// Fst: an immutable transducer over shared bytes (a map from byte strings to u64 outputs).
//
// The whole byte range is the transducer: a 16-byte header (version, type), the nodes, and a
// 16-byte footer (key count, root address). Read-only; any number of threads may read one Fst at
// once. Copies share the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrow_common/owned_bytes.h"
#include "kestrow_fst/raw/error.h"
#include "kestrow_fst/raw/node.h"

namespace kestrow_fst::raw {

struct FstMeta {
  uint64_t version = 0;
  CompiledAddr root_addr = 0;
  uint64_t ty = 0;
  uint64_t len = 0;

  // The output of the empty key, or nothing when the empty key is absent.
  static std::optional<Output> empty_final_output(const FstMeta& meta,
                                                  std::span<const uint8_t> data);
};

class Fst {
 public:
  // Opens the bytes as a transducer: NotAnFst (under 32 bytes, or root address 0 with a length
  // other than 32) or VersionMismatch (version word other than 1 or 2). On failure the bytes are
  // released.
  static Result<Fst> open(kestrow_common::OwnedBytes data);
  static Result<Fst> from_vec(std::vector<uint8_t> data);

  // The key's output, or nothing when the key is absent.
  std::optional<Output> get(std::span<const uint8_t> key) const {
    node::Node n = root();
    Output out = 0;
    Transition t;
    for (uint8_t b : key) {
      if (!n.find_transition(b, t)) return std::nullopt;
      out += t.output;
      n = node(t.target);
    }
    if (!n.is_final()) return std::nullopt;
    return out + n.final_output();
  }
  bool contains_key(std::span<const uint8_t> key) const { return get(key).has_value(); }

  // The output of the empty key, or nothing.
  std::optional<Output> empty_final_output() const {
    return FstMeta::empty_final_output(meta_, data_.as_slice());
  }

  const FstMeta& meta() const { return meta_; }
  uint64_t len() const { return meta_.len; }
  CompiledAddr root_addr() const { return meta_.root_addr; }
  const kestrow_common::OwnedBytes& as_bytes() const { return data_; }
  size_t size_bytes() const { return data_.size(); }

  node::Node root() const { return node(meta_.root_addr); }
  node::Node node(CompiledAddr addr) const {
    return node::Node::decode(data_.data(), data_.len(), meta_.version, addr);
  }

 private:
  Fst(kestrow_common::OwnedBytes data, FstMeta meta) : data_(std::move(data)), meta_(meta) {}

  kestrow_common::OwnedBytes data_;
  FstMeta meta_;
};

}  // namespace kestrow_fst::raw
