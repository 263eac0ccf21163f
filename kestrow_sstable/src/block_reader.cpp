#include "kestrow_sstable/block_reader.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <memory>

#include "kestrow_sstable/error.h"

namespace kestrow_sstable {

namespace {

// Decoded size assumed when zstd cannot bound a frame.
constexpr size_t UNBOUNDED_FRAME_CAPACITY = 1 << 20;
// Frames that announce more than this are decoded in steps, so that a damaged size field in a
// frame header cannot make us reserve memory the frame does not really fill.
constexpr size_t DIRECT_DECODE_LIMIT = 8 << 20;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// One decompression context per thread: a decode runs to completion inside read_block, so the
// streams of a thread can share it, and opening a stream costs no context allocation.
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  return ctx.get();
}

}  // namespace

BlockReader::BlockReader(kestrow_common::OwnedBytes data) : data_(std::move(data)) {}

kestrow_common::IoResult<bool> BlockReader::read_block() {
  buffer_.clear();
  block_ = {};
  if (data_.is_empty()) return false;
  if (data_.len() < 4) return std::unexpected(block_len_error());
  uint32_t len = 0;
  std::memcpy(&len, data_.data(), 4);
  data_.advance(4);
  if (len <= 1) return false;
  if (data_.is_empty() || data_.len() - 1 < len - 1) {
    return std::unexpected(block_content_error());
  }
  const uint8_t flag = data_.read_u8();
  const std::span<const uint8_t> content(data_.data(), len - 1);
  if (flag == 1) {
    if (auto r = decompress(content); !r) return std::unexpected(r.error());
    block_ = buffer_;
  } else {
    block_ = content;
  }
  data_.advance(len - 1);
  return true;
}

kestrow_common::IoResult<void> BlockReader::decompress(std::span<const uint8_t> frame) {
  ZSTD_DCtx* const dctx = thread_dctx();
  if (dctx == nullptr) {
    return std::unexpected(IoError::make(IoErrorKind::Other, "failed to create zstd context"));
  }
  const unsigned long long bound = ZSTD_decompressBound(frame.data(), frame.size());
  const size_t capacity =
      bound == ZSTD_CONTENTSIZE_ERROR ? UNBOUNDED_FRAME_CAPACITY : static_cast<size_t>(bound);
  if (capacity <= DIRECT_DECODE_LIMIT) {
    buffer_.resize(capacity);
    const size_t n =
        ZSTD_decompressDCtx(dctx, buffer_.data(), buffer_.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return std::unexpected(zstd_error(n));
    buffer_.resize(n);
    return {};
  }
  // Streamed: the buffer grows only as far as the frame really decodes.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t produced = 0;
  buffer_.resize(UNBOUNDED_FRAME_CAPACITY);
  for (;;) {
    if (produced == buffer_.size()) {
      if (buffer_.size() >= capacity) {
        return std::unexpected(
            IoError::make(IoErrorKind::Other, ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)));
      }
      buffer_.resize(std::min(capacity, buffer_.size() * 2));
    }
    ZSTD_outBuffer out{buffer_.data(), buffer_.size(), produced};
    const size_t r = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
    produced = out.pos;
    if (in.pos == in.size) {
      if (r == 0) break;
      // Input used up in the middle of a frame.
      if (out.pos < out.size) {
        return std::unexpected(
            IoError::make(IoErrorKind::Other, ZSTD_getErrorString(ZSTD_error_srcSize_wrong)));
      }
    }
  }
  buffer_.resize(produced);
  return {};
}

}  // namespace kestrow_sstable
