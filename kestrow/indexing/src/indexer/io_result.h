// Private helper of the segment writer, serializer and merger: an I/O result as the engine's
// result (the I/O error becomes an IoError).
#pragma once

#include "kestrow/files/error.h"
#include "kestrow_common/io_error.h"

namespace kestrow::indexing::indexer::detail {

template <typename T>
Result<T> from_io(kestrow_common::IoResult<T> r) {
  if (!r) return std::unexpected(KestrowError(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace kestrow::indexing::indexer::detail
