// Copies of a few bytes whose count is known only at run time (a word, a term key): for up to 32
// bytes two overlapping loads and stores of the widest piece that fits, instead of a call to
// memcpy; longer copies call it. Reads and writes exactly the n bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrow_common {

namespace detail {
template <typename Word>
inline void copy_two_pieces(uint8_t* out, const uint8_t* in, size_t n) {
  Word head, tail;
  std::memcpy(&head, in, sizeof(Word));
  std::memcpy(&tail, in + n - sizeof(Word), sizeof(Word));
  std::memcpy(out, &head, sizeof(Word));
  std::memcpy(out + n - sizeof(Word), &tail, sizeof(Word));
}
struct Bytes16 {
  uint64_t lo, hi;
};
}  // namespace detail

inline void copy_short(void* out, const void* in, size_t n) {
  auto* o = static_cast<uint8_t*>(out);
  const auto* i = static_cast<const uint8_t*>(in);
  if (n >= 8) {
    if (n >= 16) {
      if (n > 32) {
        std::memcpy(o, i, n);
        return;
      }
      detail::copy_two_pieces<detail::Bytes16>(o, i, n);
      return;
    }
    detail::copy_two_pieces<uint64_t>(o, i, n);
  } else if (n >= 4) {
    detail::copy_two_pieces<uint32_t>(o, i, n);
  } else {
    for (size_t k = 0; k < n; ++k) o[k] = i[k];
  }
}

}  // namespace kestrow_common
