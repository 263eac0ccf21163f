/*
 * Repeats partial writes until the whole buffer is accepted, retrying after an interruption and
 * stopping at any other error.
 */
#include "kestrow_common/writer.h"

namespace kestrow_common {

IoResult<void> Write::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto r = write(bytes);
    if (!r) {
      if (r.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(r.error());
    }
    // Without this check a writer that accepts nothing would loop forever.
    if (*r == 0) {
      return std::unexpected(IoError::make(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    bytes = bytes.subspan(*r);
  }
  return {};
}

}  // namespace kestrow_common
