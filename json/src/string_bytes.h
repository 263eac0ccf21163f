#pragma once
// The tests the string reader, the writer and the relay run over several bytes at once: whether any
// of them is one that a JSON string cannot hold as it is (below U+0020, a quote, a backslash) or the
// start or part of a multi-byte UTF-8 sequence. Bytes that pass are plain ASCII, copied or skipped
// whole.
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marrowby_json::detail {

// The writer's escape of a byte below 0x80 in string content (empty: the byte as it is); `twice`:
// escaped once more, for a string inside a string.
std::string_view escape_of(unsigned char c, bool twice);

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

// Whether `c` is one a JSON string cannot hold as it is, or, with StopAtHigh, a byte from 0x80.
template <bool StopAtHigh>
inline bool unplain(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || c == '"' || c == '\\' || (StopAtHigh && b >= 0x80);
}

// The first byte from `p` on that a JSON string cannot hold as it is (below U+0020, a quote, a
// backslash) or, with StopAtHigh, a byte from 0x80; `end` when there is none. Sixteen bytes at a
// time where the processor has the instructions for it, else eight.
template <bool StopAtHigh>
inline const char* find_unplain(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));  // v <= 0x1F
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if constexpr (StopAtHigh) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
#endif
  // Eight bytes at a time for what is left (the last bytes of a string, a short key).
  for (; end - p >= 8; p += 8) {
    if constexpr (StopAtHigh) {
      if (!plain_ascii8(p)) break;
    } else {
      constexpr uint64_t kOnes = 0x0101010101010101u;
      constexpr uint64_t kHigh = 0x8080808080808080u;
      uint64_t x;
      std::memcpy(&x, p, sizeof x);
      const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      // A byte below 0x20 borrows when 0x20 is taken from it (a byte from 0x80 never flags).
      if ((((x - kOnes * 0x20) & ~x & kHigh) | has_zero(x ^ (kOnes * '"')) |
           has_zero(x ^ (kOnes * '\\'))) != 0)
        break;
    }
  }
  while (p != end && !unplain<StopAtHigh>(*p)) ++p;
  return p;
}

}  // namespace marrowby_json::detail
