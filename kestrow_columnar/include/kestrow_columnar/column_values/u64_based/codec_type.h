// CodecType: the code byte in front of every u64 codec payload; ColumnCodec: a codec's reader,
// its estimator, and the loading of its payload.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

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

template <typename R, typename E>
struct ColumnCodec {
  using Reader = R;
  using Estimator = E;
  // The payload after the code byte.
  static kestrow_common::IoResult<Reader> load(kestrow_common::OwnedBytes data) {
    return Reader::load(std::move(data));
  }
};

}  // namespace u64_based
}  // namespace column_values
}  // namespace kestrow_columnar
