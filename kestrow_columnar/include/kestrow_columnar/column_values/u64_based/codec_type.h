// CodecType: the code byte in front of every u64 codec payload.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrow_columnar {
namespace column_values {
namespace u64_based {

enum class CodecType : uint8_t {
  Bitpacked = 0,        // always applicable
  Linear = 1,           // 512 values or more
  BlockwiseLinear = 2,  // always applicable
};

inline std::optional<CodecType> codec_type_from_code(uint8_t code) {
  if (code > 2) return std::nullopt;
  return static_cast<CodecType>(code);
}

}  // namespace u64_based
}  // namespace column_values
}  // namespace kestrow_columnar
