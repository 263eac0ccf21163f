// ByteCount: a number of bytes with a human-readable form ("999 B", "1.50 KB", "1.00 PB").
#pragma once

#include <cstdint>
#include <string>

namespace kestrow_common {

class ByteCount {
 public:
  constexpr ByteCount() = default;
  constexpr explicit ByteCount(uint64_t bytes) : bytes_(bytes) {}
  constexpr uint64_t get_bytes() const { return bytes_; }
  // Below 1000: "N B"; otherwise two decimals of the largest decimal unit not above the count.
  std::string to_string() const;
  std::string debug_string() const { return to_string(); }
  friend constexpr auto operator<=>(ByteCount, ByteCount) = default;
  ByteCount operator+(ByteCount o) const { return ByteCount(bytes_ + o.bytes_); }

 private:
  uint64_t bytes_ = 0;
};

}  // namespace kestrow_common
