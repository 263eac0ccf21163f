/*
 * Writes and reads the 28-byte doc store footer: the version in bytes 0 to 3, the offset in 4 to
 * 11 and the decompressor id in byte 12, with the other 15 bytes written as zero.
 */
#include "kestrow/formats/store/footer.h"

#include <fmt/format.h>

#include <cstring>

#include "kestrow_common/assert.h"

namespace kestrow::formats::store {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;

std::array<uint8_t, DocStoreFooter::SIZE_IN_BYTES> DocStoreFooter::serialize() const {
  std::array<uint8_t, SIZE_IN_BYTES> out{};
  const uint32_t version = VERSION;
  std::memcpy(out.data(), &version, 4);
  std::memcpy(out.data() + 4, &offset, 8);
  out[12] = compressors::decompressor_id(decompressor);
  return out;
}

IoResult<DocStoreFooter> DocStoreFooter::deserialize(std::span<const uint8_t> bytes) {
  // The caller must cut out exactly the footer. A wrong size trips the assertion, while bad
  // contents come back as InvalidData.
  KESTROW_ASSERT(bytes.size() == SIZE_IN_BYTES, "doc store footer must be 28 bytes");
  uint32_t version;
  std::memcpy(&version, bytes.data(), 4);
  // Tested first, as the positions of the other values hold for this version only.
  if (version != VERSION) {
    return std::unexpected(
        IoError::make(IoErrorKind::InvalidData,
                      fmt::format("Unsupported doc store version {} (this build reads version {})",
                                  version, VERSION)));
  }
  DocStoreFooter footer;
  std::memcpy(&footer.offset, bytes.data() + 4, 8);
  auto decompressor = compressors::decompressor_from_id(bytes[12]);
  if (!decompressor) {
    return std::unexpected(IoError::make(
        IoErrorKind::InvalidData,
        fmt::format("Unknown doc store compressor id {} (expected 0 for none or 1 for lz4)",
                    bytes[12])));
  }
  footer.decompressor = *decompressor;
  return footer;
}

}  // namespace kestrow::formats::store
