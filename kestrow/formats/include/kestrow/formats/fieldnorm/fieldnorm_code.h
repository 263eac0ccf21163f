// The field-norm code: a field's length in tokens kept as one byte per document.
//
// FIELDNORM_LENGTHS holds 256 strictly increasing lengths indexed by the one-byte fieldnorm id:
// the id itself below 40, then 24 + ((8 + (id - 40) mod 8) << ((id - 40) div 8 + 1)), so that
// larger lengths lose precision in steps of about an eighth. A length is stored as the id of the
// largest entry not above it.
#pragma once

#include <array>
#include <cstdint>

namespace kestrow::formats::fieldnorm {

constexpr uint32_t fieldnorm_table_entry(uint32_t id) {
  return id < 40 ? id : 24 + ((8 + (id - 40) % 8) << ((id - 40) / 8 + 1));
}

inline constexpr std::array<uint32_t, 256> FIELDNORM_LENGTHS = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t id = 0; id < 256; ++id) table[id] = fieldnorm_table_entry(id);
  return table;
}();

constexpr uint32_t fieldnorm_id_to_length(uint8_t id) { return FIELDNORM_LENGTHS[id]; }

// The largest id whose length is at most `length` (a binary search without branches: 8 steps).
constexpr uint8_t length_to_fieldnorm_id(uint32_t length) {
  uint32_t idx = 0;
  for (uint32_t step = 128; step != 0; step >>= 1) {
    idx += FIELDNORM_LENGTHS[idx + step] <= length ? step : 0;
  }
  return static_cast<uint8_t>(idx);
}

}  // namespace kestrow::formats::fieldnorm
