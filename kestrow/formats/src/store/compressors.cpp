/*
 * Packs and unpacks doc store blocks, either as they are or as LZ4 data behind a four-byte raw
 * length. compress writes that length; decompress uses it to size its buffer and checks it against
 * the compressed size before decoding and against the real output after. The rest maps compressors
 * to stored ids and to the names used in settings.
 */
#include "kestrow/formats/store/compressors.h"

#include <fmt/format.h>
#include <lz4.h>

#include <array>
#include <cstring>
#include <memory>
#include <string_view>

namespace kestrow::formats::store::compressors {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;
using kestrow_common::OwnedBytes;

// An unknown id gives nullopt, which DocStoreFooter::deserialize turns into an error. The numbers
// are part of the stored format and must not change.
std::optional<Decompressor> decompressor_from_id(uint8_t id) {
  switch (id) {
    case 0:
      return Decompressor::None;
    case 1:
      return Decompressor::Lz4;
    default:
      return std::nullopt;
  }
}

// These helpers test for None and name everything else LZ4, so a further enum value needs a change
// in each of them.
const char* compressor_name(Compressor c) { return c == Compressor::None ? "none" : "lz4"; }
const char* compressor_debug_name(Compressor c) { return c == Compressor::None ? "None" : "Lz4"; }
const char* decompressor_debug_name(Decompressor d) {
  return d == Decompressor::None ? "None" : "Lz4";
}

// Replaces the contents of out, which is empty after any error. raw must not point into out, since
// out is cleared before raw is read.
IoResult<void> compress(Compressor c, std::span<const uint8_t> raw, std::vector<uint8_t>& out) {
  out.clear();
  if (c == Compressor::None) {
    out.assign(raw.begin(), raw.end());
    return {};
  }
  // Checked before the size is cast to int for the LZ4 calls.
  if (raw.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return std::unexpected(
        IoError::make(IoErrorKind::InvalidData,
                      fmt::format("LZ4 cannot compress a block of {} bytes (at most {})",
                                  raw.size(), LZ4_MAX_INPUT_SIZE)));
  }
  // Room for the raw length and the worst case of the LZ4 output (at most raw x 1.1 + 24 bytes).
  const int bound = LZ4_compressBound(static_cast<int>(raw.size()));
  // For 1000 raw bytes the LZ4 bound is 1000 + 3 + 16 = 1019, so out grows to 1023 bytes here and
  // is cut to the real length at the end.
  out.resize(4 + static_cast<size_t>(bound));
  const auto raw_len = static_cast<uint32_t>(raw.size());
  std::memcpy(out.data(), &raw_len, 4);
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                           reinterpret_cast<char*>(out.data() + 4),
                                           static_cast<int>(raw.size()), bound);
  if (written <= 0) {
    out.clear();
    return std::unexpected(IoError::make(IoErrorKind::InvalidData, "LZ4 compression failed"));
  }
  out.resize(4 + static_cast<size_t>(written));
  return {};
}

namespace {

// A decompressed block's bytes, allocated with the holder and never cleared first: the
// decompressor writes every byte of them or the block is refused.
class RawBlock final : public kestrow_common::ByteHolder {
 public:
  explicit RawBlock(size_t len)
      : bytes_(std::make_unique_for_overwrite<uint8_t[]>(len)), len_(len) {}
  std::span<const uint8_t> bytes() const override { return {bytes_.get(), len_}; }
  uint8_t* data() { return bytes_.get(); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t len_;
};

}  // namespace

IoResult<OwnedBytes> decompress(Decompressor d, const OwnedBytes& stored) {
  // Blocks stored without compression have no length prefix, so the bytes are already the result.
  if (d == Decompressor::None) return stored;
  if (stored.len() < 4) return std::unexpected(IoError::make(IoErrorKind::InvalidData, ""));
  uint32_t raw_len;
  std::memcpy(&raw_len, stored.data(), 4);
  // Kept in 64 bits so that the product in the next check is not cut to 32. Ten compressed bytes
  // allow at most 255 x 10 + 16 = 2566 raw bytes.
  const uint64_t compressed_len = stored.len() - 4;
  // One byte of an LZ4 sequence expands to at most 255 bytes: a larger announced length cannot
  // come from a valid block and must not size an allocation.
  if (raw_len > 255 * compressed_len + 16 || compressed_len > static_cast<uint64_t>(INT32_MAX)) {
    return std::unexpected(IoError::make(
        IoErrorKind::InvalidData,
        fmt::format("doc store block announces {} raw bytes, more than its {} compressed bytes "
                    "can hold, data corruption",
                    raw_len, compressed_len)));
  }
  auto raw = std::make_shared<RawBlock>(raw_len);
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4),
                                      reinterpret_cast<char*>(raw->data()),
                                      static_cast<int>(compressed_len), static_cast<int>(raw_len));
  if (got < 0) {
    return std::unexpected(IoError::make(
        IoErrorKind::InvalidData, "LZ4 decompression failed: malformed block, data corruption"));
  }
  // A block can decode without an error and still yield fewer bytes than announced. The rest of
  // the buffer would then be uninitialised, so the block is refused.
  if (static_cast<uint32_t>(got) != raw_len) {
    return std::unexpected(IoError::make(
        IoErrorKind::InvalidData, "doc store block not completely decompressed, data corruption"));
  }
  return OwnedBytes::make(std::move(raw));
}

// Returns nullopt on success; on failure out keeps its old value. Names must match exactly, so
// "LZ4" in capitals is refused.
marrowby_json::Failure read(const marrowby_json::Node& node, Compressor& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"none", "lz4"};
  if (node.kind != marrowby_json::Node::Kind::String) {
    return marrowby_json::invalid_type(node, "a string");
  }
  if (node.string == "none") {
    out = Compressor::None;
  } else if (node.string == "lz4") {
    out = Compressor::Lz4;
  } else if (node.string == "zstd") {
    return marrowby_json::error_at(
        node, "unsupported variant `zstd`, please enable Kestrow's `zstd-compression` feature");
  } else {
    return marrowby_json::error_at(node,
                                   marrowby_json::unknown_variant_message(node.string, kNames));
  }
  return std::nullopt;
}

}  // namespace kestrow::formats::store::compressors
