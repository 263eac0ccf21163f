// DocStoreFooter: the last 28 bytes of a store file, little-endian:
//   u32 version (1) | u64 offset where the skip index starts (= length of the data) |
//   u8 compressor id (0 none, 1 LZ4) | 15 reserved zero bytes
// Reading refuses another version and an unknown compressor id with InvalidData errors.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kestrow/formats/store/compressors.h"
#include "kestrow_common/io_error.h"

namespace kestrow::formats::store {

struct DocStoreFooter {
  static constexpr size_t SIZE_IN_BYTES = 28;
  static constexpr uint32_t VERSION = 1;

  uint64_t offset = 0;
  Decompressor decompressor = Decompressor::None;

  std::array<uint8_t, SIZE_IN_BYTES> serialize() const;
  // `bytes` must be exactly the 28 footer bytes.
  static kestrow_common::IoResult<DocStoreFooter> deserialize(std::span<const uint8_t> bytes);

  friend bool operator==(const DocStoreFooter&, const DocStoreFooter&) = default;
};

}  // namespace kestrow::formats::store
