// The VInt runs of postings tails: up to 128 VInts decoded into a 128-slot buffer whose remaining
// slots take a fill value, so that readers never check lengths per access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kestrow_common/assert.h"
#include "kestrow_common/vint.h"

namespace kestrow::formats::postings::block_decoder {

using Output = std::span<uint32_t, 128>;

// Decodes count (<= 128) VInts, each added to a running value starting at offset, into the first
// count slots; the other slots get fill. Returns the bytes consumed, or nothing when the data ends
// (or holds a VInt longer than 5 bytes) before count values.
inline std::optional<size_t> uncompress_vint_sorted(std::span<const uint8_t> data, uint32_t offset,
                                                    size_t count, uint32_t fill, Output out) {
  KESTROW_ASSERT(count <= out.size(), "assertion failed: num_els <= COMPRESSION_BLOCK_SIZE");
  std::span<const uint8_t> rest = data;
  uint32_t value = offset;
  for (size_t i = 0; i < count; ++i) {
    uint32_t delta;
    if (!kestrow_common::try_read_u32_vint(rest, delta)) return std::nullopt;
    value += delta;
    out[i] = value;
  }
  for (size_t i = count; i < out.size(); ++i) out[i] = fill;
  return data.size() - rest.size();
}

// As uncompress_vint_sorted, storing the decoded values themselves.
inline std::optional<size_t> uncompress_vint_unsorted(std::span<const uint8_t> data, size_t count,
                                                      uint32_t fill, Output out) {
  KESTROW_ASSERT(count <= out.size(), "assertion failed: num_els <= COMPRESSION_BLOCK_SIZE");
  std::span<const uint8_t> rest = data;
  for (size_t i = 0; i < count; ++i) {
    if (!kestrow_common::try_read_u32_vint(rest, out[i])) return std::nullopt;
  }
  for (size_t i = count; i < out.size(); ++i) out[i] = fill;
  return data.size() - rest.size();
}

}  // namespace kestrow::formats::postings::block_decoder
