/*
 * Builds tables in memory, opens them again and turns their streams into plain lists that tests
 * can compare. Keys or entries go through a writer into a byte vector, which a test either
 * inspects with the little-endian readers and the block walker or opens as a dictionary and
 * collects. Failures inside these helpers are recorded as test failures where they occur. The key
 * generator depends only on its arguments, so a failing case can be repeated.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrow_sstable/kestrow_sstable.h"

namespace kestrow_sstable::testing {

// The span only refers to the characters, so the string must outlive it.
inline std::span<const uint8_t> b(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Tokens are split at whitespace of any width, so test data can group its bytes with extra spaces.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

inline void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Starts at the highest byte and shifts down, so 01 02 followed by zeros reads as 0x0201. There is
// no bounds check: at + 8 must not exceed the size.
inline uint64_t read_u64_at(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[at + i];
  return v;
}
inline uint32_t read_u32_at(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + i];
  return v;
}

inline std::vector<uint8_t> build_void(const std::vector<std::string>& keys) {
  Writer<VoidSSTable, std::vector<uint8_t>> w({});
  for (const auto& k : keys) EXPECT_TRUE(w.insert(k).has_value());
  auto out = std::move(w).finish();
  EXPECT_TRUE(out.has_value());
  return *out;
}

struct RangeEntry {
  std::string key;
  kestrow_common::ByteRange range;
};

// Keys with contiguous ranges of the given lengths, starting at `start`.
inline std::vector<uint8_t> build_range(const std::vector<RangeEntry>& entries) {
  Writer<RangeSSTable, std::vector<uint8_t>> w({});
  for (const auto& e : entries) EXPECT_TRUE(w.insert(e.key, e.range).has_value());
  auto out = std::move(w).finish();
  EXPECT_TRUE(out.has_value());
  return *out;
}

template <typename K>
Dictionary<K> open_dict(const std::vector<uint8_t>& bytes) {
  auto d = Dictionary<K>::from_bytes(kestrow_common::OwnedBytes::from_vector(bytes));
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
  return *d;
}

struct Item {
  std::string key;
  uint64_t ord;
  friend bool operator==(const Item&, const Item&) = default;
};

// Lets GoogleTest print items when a comparison fails; it is found through the namespace of Item.
inline std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << "(" << i.key << ", " << i.ord << ")";
}

// Every (key, ordinal) of a stream; the stream must end without an error.
template <typename K>
std::vector<Item> collect(Streamer<K>& s) {
  std::vector<Item> out;
  while (s.advance()) out.push_back({std::string(s.key().begin(), s.key().end()), s.term_ord()});
  EXPECT_TRUE(s.status().has_value()) << s.error()->to_string();
  return out;
}

// Sorted distinct keys of varied lengths and shared prefixes, deterministic.
inline std::vector<std::string> generated_keys(size_t n, uint32_t seed = 7) {
  std::vector<std::string> keys;
  uint64_t x = seed;
  auto next = [&] {
    // A linear congruential step that relies on unsigned wrap-around. The shift keeps the upper 31
    // bits, because the low bits of such a generator repeat after short periods.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(x >> 33);
  };
  for (size_t i = 0; i < n; ++i) {
    std::string k = "k" + std::to_string(i % 97) + "/";
    const size_t len = next() % 24;
    for (size_t j = 0; j < len; ++j) k.push_back(static_cast<char>('a' + next() % 26));
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  // unique() removes only adjacent duplicates, hence the sort before it. The result can be shorter
  // than n, for instance when two keys with the same number get an empty suffix.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace kestrow_sstable::testing

namespace kestrow_sstable::testing {

// The flag byte and byte range of every data block, found by walking the block lengths.
struct RawBlock {
  uint8_t flag;
  uint64_t start;
  uint64_t end;
};
inline std::vector<RawBlock> walk_blocks(const std::vector<uint8_t>& table) {
  std::vector<RawBlock> out;
  size_t pos = 0;
  for (;;) {
    const uint32_t len = read_u32_at(table, pos);
    // A zero length is the end marker; a real block has a flag and at least one content byte. For
    // "abc" and "abd" the walk records [0, 11) and stops at the zero length at 11.
    if (len <= 1) return out;
    out.push_back({table[pos + 4], pos, pos + 4 + len});
    pos += 4 + len;
  }
}

}  // namespace kestrow_sstable::testing
