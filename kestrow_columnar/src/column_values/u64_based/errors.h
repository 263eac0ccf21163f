// Errors of loading u64 codec payloads.
#pragma once

#include <string>

#include "kestrow_common/io_error.h"

namespace kestrow_columnar::column_values::u64_based {

inline kestrow_common::IoError invalid_data(std::string message) {
  return kestrow_common::IoError::make(kestrow_common::IoErrorKind::InvalidData,
                                       std::move(message));
}

inline kestrow_common::IoError unreadable_width_error(unsigned num_bits) {
  return invalid_data("bit width " + std::to_string(num_bits) + " of a column is not readable");
}

inline kestrow_common::IoError short_data_error() {
  return invalid_data("column data shorter than its rows need");
}

// Widths that the bit stream can read: 0 to 56 and 64.
inline bool readable_width(unsigned num_bits) { return num_bits <= 56 || num_bits == 64; }

}  // namespace kestrow_columnar::column_values::u64_based
