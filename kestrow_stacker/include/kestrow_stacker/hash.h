// Key hashing and comparison of the arena hash map.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace kestrow_stacker {

// Turns byte keys into 32-bit hashes and tests two keys for equality. SharedArenaHashMap compares
// stored hashes first and then the bytes, because different keys can share a hash. Neither step
// keeps state or allocates.
inline constexpr uint32_t MURMUR_SEED = 0xc13f64afu;

// 32-bit MurmurHash2 (multiplier 0x5bd1e995, shift 24) of the bytes with the map's fixed seed.
inline uint32_t murmurhash2(std::span<const uint8_t> key) {
  constexpr uint32_t m = 0x5bd1e995u;
  constexpr int r = 24;
  const uint8_t* data = key.data();
  size_t len = key.size();
  uint32_t h = MURMUR_SEED ^ static_cast<uint32_t>(len);
  while (len >= 4) {
    // Built byte by byte, so the hash doesn't depend on the machine's byte order or the key's
    // alignment.
    uint32_t k = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                 uint32_t{data[3]} << 24;
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  // One to three bytes remain: a 7-byte key mixes one word, then enters at case 3.
  switch (len) {
    case 3:
      h ^= uint32_t{data[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint32_t{data[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= uint32_t{data[0]};
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

namespace detail {
// memcpy permits unaligned addresses; native byte order is enough for equality.
inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace detail

// Equality of two short byte strings, word by word with overlapping first and last pieces.
inline bool fast_short_slice_compare(std::span<const uint8_t> left,
                                     std::span<const uint8_t> right) {
  const size_t len = left.size();
  if (len != right.size()) return false;
  const uint8_t* a = left.data();
  const uint8_t* b = right.data();
  if (len >= 8) {
    // For 11 bytes the loads cover 0–7 and 3–10, so none is missed or read past the end.
    if (len <= 16) {
      return detail::load_u64(a) == detail::load_u64(b) &&
             detail::load_u64(a + len - 8) == detail::load_u64(b + len - 8);
    }
    const size_t whole = len & ~size_t{15};
    for (size_t i = 0; i < whole; i += 16) {
      if (std::memcmp(a + i, b + i, 16) != 0) return false;
    }
    // Covers the tail by overlap: at 20 bytes the loop checks 0–15, this 4–19.
    return std::memcmp(a + len - 16, b + len - 16, 16) == 0;
  }
  if (len >= 4) {
    return detail::load_u32(a) == detail::load_u32(b) &&
           detail::load_u32(a + len - 4) == detail::load_u32(b + len - 4);
  }
  // At most three bytes; empty keys compare equal without a read.
  for (size_t i = 0; i < len; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace kestrow_stacker
