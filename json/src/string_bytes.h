#pragma once
// The test the string reader and writer run over eight bytes at once: whether any of them is one
// that a JSON string cannot hold as it is (below U+0020, a quote, a backslash) or the start or part
// of a multi-byte UTF-8 sequence. Eight bytes that pass are plain ASCII, copied or skipped whole.
#include <cstdint>
#include <cstring>

namespace marrowby_json::detail {

inline bool plain_ascii8(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v; };
  // A byte below 0x20 borrows when 0x20 is taken from it; a high bit set anywhere fails too.
  const uint64_t flags =
      ((x - kOnes * 0x20) | x | zero_byte(x ^ (kOnes * '"')) | zero_byte(x ^ (kOnes * '\\'))) &
      kHigh;
  return flags == 0;
}

}  // namespace marrowby_json::detail
