/*
 * Opens an encoded transducer by reading its 16-byte header (version, type) and 16-byte footer
 * (key count, root address), and looks up the output of the empty key at the root.
 */
#include "kestrow_fst/raw/fst.h"

namespace kestrow_fst::raw {

namespace {
uint64_t read_u64_le(const uint8_t* p) { return node::read_le(p, 8); }
}  // namespace

std::optional<Output> FstMeta::empty_final_output(const FstMeta& meta,
                                                  std::span<const uint8_t> data) {
  if (meta.root_addr == EMPTY_NODE_ADDR) return Output{0};
  // The builder writes a final node only in the AnyTrans form, so a root of another form does not
  // hold the empty key.
  const node::Node root =
      node::Node::decode(data.data(), data.size(), meta.version, meta.root_addr);
  if (root.state() == node::State::AnyTrans && root.is_final()) return root.final_output();
  return std::nullopt;
}

Result<Fst> Fst::open(kestrow_common::OwnedBytes data) {
  const uint64_t len = data.len();
  // Header and footer take 32 bytes together; this check must come before the fixed-offset reads
  // below.
  if (len < 32) return std::unexpected(Error(error::Error::not_an_fst()));
  const uint8_t* p = data.data();
  FstMeta meta;
  meta.version = read_u64_le(p);
  if (meta.version != 1 && meta.version != 2) {
    return std::unexpected(Error(error::Error::version_mismatch(VERSION, meta.version)));
  }
  meta.root_addr = read_u64_le(p + len - 8);
  // A root at EMPTY_NODE_ADDR takes no bytes, so nothing may lie between header and footer.
  if (meta.root_addr == EMPTY_NODE_ADDR && len != 32) {
    return std::unexpected(Error(error::Error::not_an_fst()));
  }
  meta.ty = read_u64_le(p + 8);
  meta.len = read_u64_le(p + len - 16);
  return Fst(std::move(data), meta);
}

Result<Fst> Fst::from_vec(std::vector<uint8_t> data) {
  return open(kestrow_common::OwnedBytes::from_vector(std::move(data)));
}

}  // namespace kestrow_fst::raw
