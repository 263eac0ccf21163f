// Compression of document-store blocks.
//
// Compressor (writing) and Decompressor (reading, chosen by the store footer's id): None (id 0,
// "none") keeps the raw block; Lz4 (id 1, "lz4") stores the raw length as u32 little-endian and
// then the raw block in the LZ4 block format (no frame). Decompression checks the stored bytes
// before trusting them: a block under 4 bytes, a raw length beyond what LZ4 can expand the
// compressed bytes to (255 x length + 16), a decoding failure and a short result are InvalidData
// errors; nothing larger than that bound is ever allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"
#include "marrowby_json/record.h"

namespace kestrow::formats::store::compressors {

enum class Compressor : uint8_t { None = 0, Lz4 = 1 };
enum class Decompressor : uint8_t { None = 0, Lz4 = 1 };

inline uint8_t compressor_id(Compressor c) { return static_cast<uint8_t>(c); }
inline uint8_t decompressor_id(Decompressor d) { return static_cast<uint8_t>(d); }
inline Decompressor decompressor_of(Compressor c) { return static_cast<Decompressor>(c); }
// The decompressor of a footer id; none for an unknown id.
std::optional<Decompressor> decompressor_from_id(uint8_t id);

// "none" or "lz4"; debug forms "None" and "Lz4".
const char* compressor_name(Compressor c);
const char* compressor_debug_name(Compressor c);
const char* decompressor_debug_name(Decompressor d);

// Appends the stored form of a raw block to `out`, which is cleared first and reused between
// blocks. An LZ4 failure (a block over LZ4's input limit) is an InvalidData error.
kestrow_common::IoResult<void> compress(Compressor c, std::span<const uint8_t> raw,
                                        std::vector<uint8_t>& out);

// The raw block of a stored block. None gives the stored bytes themselves (no copy).
kestrow_common::IoResult<kestrow_common::OwnedBytes> decompress(
    Decompressor d, const kestrow_common::OwnedBytes& stored);

// The compressor's JSON string.
inline std::string to_json(Compressor c) { return compressor_name(c); }
// Reads "none" or "lz4". "zstd" is refused with a hint at the feature that would read it; other
// strings with the reader's unknown-variant error; other values with an invalid-type error.
marrowby_json::Failure read(const marrowby_json::Node& node, Compressor& out);

}  // namespace kestrow::formats::store::compressors

namespace kestrow::formats::store {
using compressors::Compressor;
using compressors::Decompressor;
}  // namespace kestrow::formats::store
