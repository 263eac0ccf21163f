// The I/O errors that reading and writing sorted string tables report.
#pragma once

#include <cstdint>
#include <string>

#include "kestrow_common/io_error.h"

namespace kestrow_sstable {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;

// A damaged footer or index region (InvalidData "SSTable corruption").
IoError corruption_error();
// One to three bytes where a block length is due (UnexpectedEof "failed to read block_len").
IoError block_len_error();
// A block cut short (UnexpectedEof) or damaged inside (InvalidData): "failed to read block
// content".
IoError block_content_error(IoErrorKind kind = IoErrorKind::UnexpectedEof);
// Other "Unsuported sstable version, expected one of [2, 3], found {version}".
IoError unsupported_version_error(uint32_t version);
// A zstd failure: Other, carrying zstd's error name.
IoError zstd_error(size_t code);

}  // namespace kestrow_sstable
