// BlockCompressor: zstd at level 3 for the blocks of a table writer. One context, reused from
// block to block (the output does not depend on it being fresh). Move-only; one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrow_common/io_error.h"

struct ZSTD_CCtx_s;

namespace kestrow_sstable {

class BlockCompressor {
 public:
  BlockCompressor() = default;
  BlockCompressor(BlockCompressor&&) noexcept = default;
  BlockCompressor& operator=(BlockCompressor&&) noexcept = default;

  // Replaces dst by one zstd frame of src (dst is sized to the compress bound first).
  kestrow_common::IoResult<void> compress(std::span<const uint8_t> src, std::vector<uint8_t>& dst);

 private:
  struct CCtxDeleter {
    void operator()(ZSTD_CCtx_s* ctx) const;
  };
  std::unique_ptr<ZSTD_CCtx_s, CCtxDeleter> cctx_;
};

}  // namespace kestrow_sstable
