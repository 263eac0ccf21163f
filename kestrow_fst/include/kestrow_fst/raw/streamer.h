// Streamer: anything that yields (key, output) pairs in ascending key order, one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kestrow_fst::stream {

struct StreamItem {
  std::span<const uint8_t> key;  // valid until the next call of next()
  uint64_t output;
};

class Streamer {
 public:
  virtual ~Streamer() = default;
  // The next item, or nothing at the end (and ever after).
  virtual std::optional<StreamItem> next() = 0;
};

}  // namespace kestrow_fst::stream
