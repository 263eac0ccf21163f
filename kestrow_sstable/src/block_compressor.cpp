/*
 * Compresses one block at a time into a zstd frame of its own, through a context that the first
 * call creates and later calls reuse.
 */
#include "kestrow_sstable/block_compressor.h"

#include <zstd.h>

#include "kestrow_sstable/error.h"
#include "kestrow_sstable/sstable.h"

namespace kestrow_sstable {

void BlockCompressor::CCtxDeleter::operator()(ZSTD_CCtx_s* ctx) const { ZSTD_freeCCtx(ctx); }

kestrow_common::IoResult<void> BlockCompressor::compress(std::span<const uint8_t> src,
                                                         std::vector<uint8_t>& dst) {
  if (!cctx_) {
    cctx_.reset(ZSTD_createCCtx());
    if (!cctx_) {
      return std::unexpected(IoError::make(IoErrorKind::Other, "failed to create zstd context"));
    }
    const size_t r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, ZSTD_LEVEL);
    if (ZSTD_isError(r)) {
      // A context kept after this failure would skip the setup on the next call and compress at
      // zstd's default level.
      cctx_.reset();
      return std::unexpected(zstd_error(r));
    }
  }
  // Worst-case size, cut to the written length below.
  dst.resize(ZSTD_compressBound(src.size()));
  const size_t n = ZSTD_compress2(cctx_.get(), dst.data(), dst.size(), src.data(), src.size());
  if (ZSTD_isError(n)) return std::unexpected(zstd_error(n));
  dst.resize(n);
  return {};
}

}  // namespace kestrow_sstable
