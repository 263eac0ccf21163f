/*
 * Formats a byte count in decimal units, with two decimals from 1000 bytes up: 1500 gives "1.50
 * KB", 999 gives "999 B".
 */
#include "kestrow_common/byte_count.h"

#include <fmt/format.h>

namespace kestrow_common {

std::string ByteCount::to_string() const {
  static constexpr struct {
    uint64_t size;
    const char* name;
  } kUnits[] = {{1000000000000000ULL, "PB"},
                {1000000000000ULL, "TB"},
                {1000000000ULL, "GB"},
                {1000000ULL, "MB"},
                {1000ULL, "KB"}};
  // Units run from largest to smallest, so the first match is the largest that fits.
  for (const auto& u : kUnits) {
    if (bytes_ >= u.size) {
      return fmt::format("{:.2f} {}", static_cast<double>(bytes_) / static_cast<double>(u.size),
                         u.name);
    }
  }
  return fmt::format("{} B", bytes_);
}

}  // namespace kestrow_common
