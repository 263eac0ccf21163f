/*
 * Lets tests state keys as text while the transducer works on bytes. Key and output pairs go
 * through a builder into serialized bytes, the bytes open as a raw::Fst, and a stream drains back
 * into pairs of the same form, so input and result compare directly.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrow_fst/fst.h"

namespace kestrow_fst::testing {

// The span borrows the characters of s, which have to outlive it.
inline std::span<const uint8_t> b(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

// Inserts the pairs in the order given; nothing is sorted here.
inline std::vector<uint8_t> build(const std::vector<std::pair<std::string, uint64_t>>& kvs) {
  auto builder = raw::build::Builder<std::vector<uint8_t>>::new_type({}, 0);
  EXPECT_TRUE(builder.has_value());
  for (const auto& [k, v] : kvs) {
    auto r = builder->insert(b(k), v);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  }
  auto bytes = std::move(*builder).into_inner();
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

inline raw::Fst open(std::vector<uint8_t> bytes) {
  auto fst = raw::Fst::from_vec(std::move(bytes));
  EXPECT_TRUE(fst.has_value()) << (fst ? "" : fst.error().message());
  return *fst;
}

// The limit is tested before next(), so a capped call leaves the following item in the stream.
template <typename S>
std::vector<std::pair<std::string, uint64_t>> collect(S& stream, size_t limit = SIZE_MAX) {
  std::vector<std::pair<std::string, uint64_t>> out;
  while (out.size() < limit) {
    auto item = stream.next();
    if (!item) break;
    out.emplace_back(std::string(item->key.begin(), item->key.end()), item->output);
  }
  return out;
}

// Reads eight bytes as a little-endian number, starting from_end bytes before the end: 8 gives the
// last word, 16 the one before it.
inline uint64_t footer_word(const std::vector<uint8_t>& bytes, size_t from_end) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[bytes.size() - from_end + i];
  return v;
}

}  // namespace kestrow_fst::testing
