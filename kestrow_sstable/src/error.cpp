/*
 * Builds the IoError values shared by the table code, so that one sort of damage carries the same
 * text wherever it is met.
 */
#include "kestrow_sstable/error.h"

#include <zstd.h>

namespace kestrow_sstable {

IoError corruption_error() { return IoError::make(IoErrorKind::InvalidData, "SSTable corruption"); }

IoError block_len_error() {
  return IoError::make(IoErrorKind::UnexpectedEof, "failed to read block_len");
}

IoError block_content_error(IoErrorKind kind) {
  return IoError::make(kind, "failed to read block content");
}

IoError unsupported_version_error(uint32_t version) {
  return IoError::make(
      IoErrorKind::Other,
      "Unsuported sstable version, expected one of [2, 3], found " + std::to_string(version));
}

// The code must be one for which ZSTD_isError holds, as the callers check first.
IoError zstd_error(size_t code) {
  return IoError::make(IoErrorKind::Other, ZSTD_getErrorName(code));
}

}  // namespace kestrow_sstable
